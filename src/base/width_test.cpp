/*
 * Checks display width and word wrapping with tables of inputs and expected results, then walks
 * one string through the decoder rune by rune. Malformed input is covered on several paths: width
 * counts an invalid byte as a replacement character, decoding steps over it, and validation
 * rejects it.
 */
#include "base/width.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DisplayWidth, CountsColumns) {
  struct Case {
    const char* in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xE4\xB8\x96\xE7\x95\x8C", 4},              // two CJK ideographs
      {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", 6},  // Hangul syllables
      {"\xEF\xBD\x88", 2},                          // fullwidth h
      {"e\xCC\x81", 1},                             // e + combining acute
      {"\x1B[0m", 3},                               // ESC counts 0, "[0m" three
      {"\xF0\x9F\x98\x80", 2},                      // emoji
      {"\xC3\xA9t\xC3\xA9", 3},
      {"\xE2\x80\x8B", 0},  // zero width space
      {"\xff", 1},          // invalid byte shows as U+FFFD
      {"\xEF\xBD\xB1", 1},  // halfwidth katakana
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.in), c.want) << c.in;
}

TEST(WrapWords, BreaksAtBlanks) {
  struct Case {
    const char* in;
    size_t width;
    const char* want;
  };
  // "the quick" is 9 columns wide, so it fits at widths 10 and 9 but splits at 8. In the last row
  // each word takes 4 columns: two and a blank fill exactly 9, and the third moves down.
  const Case cases[] = {
      {"", 10, ""},
      {"the quick brown fox", 10, "the quick\nbrown fox"},
      {"the quick brown fox", 9, "the quick\nbrown fox"},
      {"the quick brown fox", 8, "the\nquick\nbrown\nfox"},
      {"abcde fghij", 11, "abcde fghij"},
      {"a verylongwordhere b", 5, "a\nverylongwordhere\nb"},
      {"a   b", 10, "a b"},
      {"line one\nline two", 100, "line one\nline two"},
      {"one two\n\nthree four", 7, "one two\n\nthree\nfour"},
      {"\xE4\xB8\x96\xE7\x95\x8C \xE4\xB8\x96\xE7\x95\x8C \xE4\xB8\x96\xE7\x95\x8C", 9,
       "\xE4\xB8\x96\xE7\x95\x8C \xE4\xB8\x96\xE7\x95\x8C\n\xE4\xB8\x96\xE7\x95\x8C"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_words(c.in, c.width), c.want) << c.in;
}

TEST(Utf8, DecodeValidateEncode) {
  std::string_view s = "a\xE2\x82\xAC\xF0\x9F\x98\x80\xff";
  // The runes take 1, 3 and 4 bytes, so `pos` goes through 1, 4 and 8. The invalid last byte moves
  // it by one more.
  size_t pos = 0;
  EXPECT_EQ(decode_rune(s, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(decode_rune(s, pos), U'\u20AC');
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(decode_rune(s, pos), U'\U0001F600');
  EXPECT_EQ(pos, 8u);
  EXPECT_FALSE(valid_rune_at(s, pos));
  EXPECT_EQ(decode_rune(s, pos), kReplacementChar);
  EXPECT_EQ(pos, 9u);

  EXPECT_TRUE(valid_utf8("plain \xE4\xB8\x96"));
  // In order: a byte that never occurs in UTF-8, an overlong NUL, a surrogate, a rune above
  // U+10FFFF, a truncated sequence and a lone continuation byte.
  for (const char* bad :
       {"\xff", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }

  std::string out;
  for (char32_t r : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, r);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  // A surrogate can't be encoded, so the bytes of U+FFFD are expected instead.
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
