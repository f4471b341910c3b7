/*
 * Drives libfyaml's parser over a text one event at a time and returns the count, with a
 * diagnostics object created before the parser and destroyed after it.
 */
#include "raw_parse.h"

#include <libfyaml.h>
#include <string.h>

static void discard(struct fy_diag* diag, void* user, const char* text, size_t len) {
  (void)diag;
  (void)user;
  (void)text;
  (void)len;
}

long yaml_raw_parse(const char* text, size_t size) {
  struct fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = NULL;
  diag_cfg.output_fn = discard;
  diag_cfg.level = FYET_ERROR;
  struct fy_diag* diag = fy_diag_create(&diag_cfg);
  if (!diag) return -1;
  fy_diag_set_collect_errors(diag, true);

  struct fy_parse_cfg cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.flags = FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_DISABLE_DEPTH_LIMIT |
              FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS;
  cfg.diag = diag;
  struct fy_parser* parser = fy_parser_create(&cfg);
  if (!parser) {
    fy_diag_destroy(diag);
    return -1;
  }
  long events = 0;
  /* An empty text is passed as a literal, so a null pointer with size 0 never reaches the parser. */
  if (fy_parser_set_string(parser, size ? text : "", size) != 0) {
    events = -1;
  } else {
    struct fy_event* event;
    while ((event = fy_parser_parse(parser)) != NULL) {
      ++events;
      fy_parser_event_free(parser, event);
    }
    /* The loop ends on NULL both at the stream's end and on an error; this check tells them apart. */
    if (fy_parser_get_stream_error(parser)) events = -1;
  }
  fy_parser_destroy(parser);
  fy_diag_destroy(diag);
  return events;
}
