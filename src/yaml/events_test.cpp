#include "yaml/events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"

namespace {

using yaml::detail::EventReader;

// Every scalar of `text` as the reader gives it next to the parser's own decoding of it. Only the
// single-quoted scalars with adjacent escaped quotes differ on purpose (the parser decodes those
// wrongly), so they are left out.
void expect_parser_texts(const std::string& text) {
  try {
    EventReader reader(text);
    while (fy_event* e = reader.next()) {
      if (e->type != FYET_SCALAR) continue;
      std::string parsers(yaml::detail::token_text(e->scalar.value));
      std::string ours(reader.scalar_text(e));
      if (fy_token_scalar_style(e->scalar.value) == FYSS_SINGLE_QUOTED &&
          ours.find("''") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(ours, parsers) << "in: " << text;
    }
  } catch (const base::Error&) {
    // Invalid input ends the stream; the scalars before the fault were compared.
  }
}

// Most scalars are taken from the source text instead of the parser's buffers: on one line, plain
// or quoted without escapes. Each of these forms, and every form next to them that needs decoding,
// reads as the parser decodes it.
TEST(YamlEventReader, ScalarTextsAreTheParsersTexts) {
  const char* cases[] = {
      "a: plain\nb: plain with  spaces   \nc: trailing # comment\n",
      "a: \"double\"\nb: \"with \\\"escape\\\" and \\t tab\"\nc: \"\"\nd: \"x\\\\y\"\n",
      "a: 'single'\nb: 'it''s'\nc: ''\nd: '\"'\n",
      "a: [p, \"q\", 'r', {k: v}]\nb: {x: 1, 'y': \"2\"}\n",
      "a: plain\n  continued\n  on lines\nb: \"quoted\n  folded\"\nc: 'single\n\n  kept'\n",
      "a: |\n  literal\n  block\nb: >\n  folded\n  block\n",
      "a: caf\xC3\xA9\nb: \"\xE2\x9C\x93\"\nc: x\xE2\x80\xA8y\nd: \"p\xC2\x85q\"\n",
      "a: tab\there\nb: \"tab\there\"\n",
      "a: b\r\nc: \"d\r\n  e\"\r\nf: g\r\n",
      "\xEF\xBB\277bom: after\n",  // after a byte order mark
      "? explicit key\n: explicit value\n",
      "- item\n- 'quoted item'\n- \"dq item\"\n- - nested\n",
      "k: v\n---\nsecond: doc\n...\n---\nthird\n",
      "url: http://example.com:8080/x?y=z#frag\nneg: -1\nfloat: 1e3\n",
      "a: \"bad \\q escape\"\n",
      "a: [1, 2\n",
  };
  for (const char* text : cases) expect_parser_texts(text);
  // The fuzz corpus: every reading and failing form the fuzzer keeps.
  const std::filesystem::path corpus = std::filesystem::path(JEX_SOURCE_DIR) / "tests/fuzz/yaml";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    expect_parser_texts(content.str());
    ++files;
  }
  EXPECT_GT(files, 10);
}

}  // namespace
