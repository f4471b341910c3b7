/*
 * Pins the text helpers to exact output, mostly through tables of input and expected text that a
 * loop compares one by one. Bytes outside ASCII are mostly written as \x escapes, so the expected
 * UTF-8 is visible byte for byte. The GoValue tests go through its implicit constructors, so they
 * check both which stored type an argument selects and how go_value prints it. The base64 tests
 * run the encoder and decoder against the same pairs, then check the position named in each
 * decoding error.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {
namespace {

TEST(Quote, EscapesLikeTheQuoteVerb) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Expected texts in raw strings show the escapes as they must be printed, while those holding
  // kept UTF-8 are ordinary literals so that their \x bytes are real bytes. The control-character
  // input needs its explicit length of 3, since it starts with a NUL that would otherwise end the
  // string at once.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C", "\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji is printable
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD is kept
      {"\xff", R"("\xff")"},                         // invalid byte
      {"a\xE4\xB8", R"("a\xe4\xb8")"},               // truncated sequence: each byte
      {"\xC0\x80", R"("\xc0\x80")"},                 // overlong encoding
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate
      {"\xC2\x80", R"("\u0080")"},                   // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xE2\x80\x8B", R"("\u200b")"},               // zero width space (format)
      {"\xEE\x80\x80", R"("\ue000")"},               // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // language tag (format)
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},       // unassigned
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Quote, Lists) {
  EXPECT_EQ(quote_list({"a", "b c", "\n"}), R"(["a" "b c" "\n"])");
  EXPECT_EQ(quote_list({}), "[]");
}

// Only the delimiter in use is escaped: a single quote gets a backslash here and a double quote
// stays bare, the reverse of quote().
TEST(Quote, Runes) {
  EXPECT_EQ(quote_rune('a'), "'a'");
  EXPECT_EQ(quote_rune('\''), R"('\'')");
  EXPECT_EQ(quote_rune('"'), R"('"')");
  EXPECT_EQ(quote_rune('\n'), R"('\n')");
  EXPECT_EQ(quote_rune(0x4E16), "'\xE4\xB8\x96'");
}

TEST(GoFloat, ShortestFormWithExponentOutsideTheUsualRange) {
  struct Case {
    double in;
    const char* want;
  };
  // The exponent bounds are tested from both sides: 123456 has decimal exponent 5 and stays plain
  // while 1e6 switches, and 0.0001 (exponent -4) stays plain while 0.00001 switches. The sum 0.1 +
  // 0.2 needs 17 digits to read back as the same double.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {3.14, "3.14"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(go_float(c.in), c.want) << c.want;
  // Widened to double, 0.1f would need many more digits to round-trip, so the shortest text must
  // be sought at float precision.
  EXPECT_EQ(go_float32(0.1f), "0.1");
  EXPECT_EQ(go_float32(16777216.0f), "1.6777216e+07");
}

TEST(GoValue, ScalarsListsAndMaps) {
  // The literal selects the const char* constructor. Without it the pointer would convert to bool
  // and print as "true".
  EXPECT_EQ(go_value("text"), "text");
  EXPECT_EQ(go_value(std::string()), "");
  EXPECT_EQ(go_value(-5), "-5");
  // This value does not fit in int64, so it prints correctly only while unsigned integers keep
  // their own alternative in the variant.
  EXPECT_EQ(go_value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(go_value(true), "true");
  EXPECT_EQ(go_value(false), "false");
  EXPECT_EQ(go_value(2.5), "2.5");
  EXPECT_EQ(go_value(1e6), "1e+06");
  EXPECT_EQ(go_value(GoValue()), "<nil>");
  EXPECT_EQ(go_value(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(go_value(std::vector<std::string>{}), "[]");
  // Two empty strings leave just the separator between the brackets, which sets this list apart
  // from the empty one above.
  EXPECT_EQ(go_value(std::vector<std::string>{"", ""}), "[ ]");
  EXPECT_EQ(go_value(GoValue::List{GoValue(), "a", 1, 2.5, true}), "[<nil> a 1 2.5 true]");
  EXPECT_EQ(go_value(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]");
  EXPECT_EQ(go_value(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(go_value(std::map<std::string, int>{}), "map[]");
  EXPECT_EQ(go_value(std::map<std::string, std::vector<std::string>>{{"k", {"x", "y"}}}),
            "map[k:[x y]]");
  // Keys are sorted by value, numbers numerically, whatever order they come in.
  EXPECT_EQ(go_value(GoValue::map({{10, "x"}, {2, "y"}, {-1, "z"}})), "map[-1:z 2:y 10:x]");
  // Strings sort by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(go_value(GoValue::map({{"b", 1}, {"B", 2}, {"a", 3}})), "map[B:2 a:3 b:1]");
  EXPECT_EQ(go_value(GoValue::map({{true, 1}, {false, 2}})), "map[false:2 true:1]");
}

// Numbers lose their integer type on the way through go_value_from_json: 1000000 prints as 1e+06,
// although 1 and -3 look the same either way. Nested objects are sorted too, so x precedes y
// whatever their order in the text.
TEST(GoValue, DecodedJsonPrintsNumbersAsFloats) {
  const auto j =
      nlohmann::json::parse(R"({"b": [1, 2.5, 1000000, true, null], "a": {"y": "text", "x": -3}})");
  EXPECT_EQ(go_value(go_value_from_json(j)), "map[a:map[x:-3 y:text] b:[1 2.5 1e+06 true <nil>]]");
}

TEST(Strings, CaseSplitJoinTrimReplace) {
  // The bytes C3 A4 are a lower-case letter with a diaeresis. They must pass through unchanged,
  // because only ASCII letters are mapped.
  EXPECT_EQ(to_upper("abc-\xC3\xA4Z"), "ABC-\xC3\xA4Z");
  EXPECT_EQ(to_lower("ABC-\xC3\x84z"), "abc-\xC3\x84z");

  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // Split keeps empty pieces, so an empty input gives one piece and a lone separator gives two.
  // The fields() cases below drop them, and blank input gives no pieces at all.
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split(",", ","), (V{"", ""}));
  EXPECT_EQ(split("a->b->c", "->"), (V{"a", "b", "c"}));
  EXPECT_EQ(split("a\xE4\xB8\x96", ""), (V{"a", "\xE4\xB8\x96"}));
  EXPECT_EQ(fields("  a \t b\n\nc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(fields("   "), V{});

  EXPECT_EQ(join({"a", "b", "c"}, " -> "), "a -> b -> c");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"x"}, ","), "x");

  EXPECT_EQ(trim_space("  \t a b \n\r"), "a b");
  // White space of two bytes (U+00A0) and three bytes (U+3000) is removed as whole sequences.
  EXPECT_EQ(trim_space("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space(""), "");
  EXPECT_EQ(trim_space("\xff "), "\xff");

  EXPECT_EQ(replace_all("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replace_all("a.b.c", ".", ""), "abc");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  // Replaced text is not scanned again: the result "baba" itself contains "ab", which a second
  // pass would change.
  EXPECT_EQ(replace_all("abab", "ab", "ba"), "baba");

  EXPECT_TRUE(is_digits("0123"));
  EXPECT_FALSE(is_digits(""));
  EXPECT_FALSE(is_digits("12a"));
}

TEST(Strings, SpaceRunes) {
  for (char32_t r : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\x85', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_space_rune(r)) << static_cast<std::uint32_t>(r);
  }
  // Several of these are invisible, such as U+200B and U+FEFF, yet they do not count as white
  // space and so must survive trimming.
  for (char32_t r : {U'a', U'\0', U'\x1F', U'\u200B', U'\u180E', U'\u2060', U'\uFEFF', U'\uFFFD'}) {
    EXPECT_FALSE(is_space_rune(r)) << static_cast<std::uint32_t>(r);
  }
}

// Leading and inner spaces stay. Trimming from the end has to step back over whole UTF-8 sequences
// and stop at a byte that does not decode, such as \xff.
TEST(Strings, TrimRightSpace) {
  EXPECT_EQ(trim_right_space("text \t\n\u3000\u00a0"), "text");
  EXPECT_EQ(trim_right_space("  inner space  kept  "), "  inner space  kept");
  EXPECT_EQ(trim_right_space(" \n "), "");
  EXPECT_EQ(trim_right_space(""), "");
  EXPECT_EQ(trim_right_space("bad\xff "), "bad\xff");
  EXPECT_EQ(trim_right_space("x\xc2"), "x\xc2");  // a cut sequence is data, not space
}

TEST(Strings, DnsSubdomainForm) {
  // Labels made only of digits and doubled hyphens inside a label are accepted, since only the
  // first and last character of a label are restricted.
  for (const char* ok : {"a", "demo.corp.com", "a-b.c0", "0.0", "x--y"}) {
    EXPECT_TRUE(is_dns_subdomain_form(ok)) << ok;
  }
  for (const char* bad :
       {"", ".", "a.", ".a", "a..b", "-a", "a-", "a.-b", "A.b", "a_b", " a", "a b", "a.b\n"}) {
    EXPECT_FALSE(is_dns_subdomain_form(bad)) << bad;
  }
}

// Exact comparison covers the lowered first letter, as the system's own texts start with a
// capital, for example "No such file or directory".
TEST(ErrnoText, LowerCaseFirstWordUnlessAnAcronym) {
  EXPECT_EQ(errno_text(ENOENT), "no such file or directory");
  EXPECT_EQ(errno_text(EACCES), "permission denied");
  EXPECT_EQ(errno_text(EISDIR), "is a directory");
}

TEST(Base64, EncodesWithPadding) {
  // One left-over byte gives two characters and "==", two give three and "=". For "f" (0x66) the
  // bits split into 011001 and 100000 after zero fill, that is 25 and 32, or "Zg". The last case
  // reaches both non-alphanumeric characters: 00 FF FE splits into 0, 15, 63 and 62, or "AP/+".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(plain), coded) << plain;
    EXPECT_EQ(base64_decode(coded), plain) << coded;
  }
}

TEST(Base64, DecodeSkipsLineBreaksAndNamesTheBadByte) {
  EXPECT_EQ(base64_decode("Zm9v\nYmFy\r\n"), "foobar");
  // A bad character is named by its own position, but an unfinished group of four by its start, so
  // both "Zm9vY" and "Zm9vYm" give 4. Half the padding gives the end of the text, and padding in a
  // wrong place gives the first "=".
  const std::pair<std::string, int> bad[] = {
      {"Zm9v!mFy", 4},  // not in the alphabet
      {"Zm9vY", 4},     // an unfinished quantum
      {"Zm9vYm", 4},    // unpadded
      {"Zg=", 3},       // half the padding
      {"Zg=a", 2},      // padding followed by data
      {"Z===", 1},      // padding too early
      {"Zg==Zg==", 4},  // data after the padding
      {"Zm\n9v!", 5},   // positions count the skipped line breaks
  };
  for (const auto& [text, at] : bad) {
    try {
      base64_decode(text);
      // Reached only if decoding returned normally. The failure is non-fatal, so the remaining
      // texts are still tried.
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "illegal base64 data at input byte " + std::to_string(at)) << text;
    }
  }
}

}  // namespace
}  // namespace base
