#ifndef JEX_BENCH_YAML_RAW_PARSE_H
#define JEX_BENCH_YAML_RAW_PARSE_H
/* The limit for the YAML reader's speed: libfyaml's event parse of a text with the reader's own
   parser flags and diagnostics set-up, each event taken and given back, nothing built. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The number of events in `text`, or -1 when it is not valid YAML or the parser cannot be made. */
long yaml_raw_parse(const char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
