/*
 * Checks printing and parsing of durations through tables of inputs and expected results, then
 * joins both in a round trip. The tables lean on the edges: signs, zero, both micro characters and
 * the limits of a 64-bit nanosecond count. Errors are compared by their full text, so rewording a
 * message in duration.cpp breaks these tests.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(GoDuration, Formats) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  // The last two rows are the int64 limits; the smallest value has no positive counterpart, so it
  // exercises the unsigned negation in go_duration.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {62500ms, "1m2.5s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ns, "1h2m3.000000004s"},
      {-1min, "-1m0s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The expected text is streamed as well, to show which row failed.
  for (const auto& c : cases) EXPECT_EQ(go_duration(c.in), c.want) << c.want;
}

TEST(ParseDuration, Accepts) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  // "-9223372036854775808ns" is accepted only because of its sign; the same number without it is
  // in the rejecting table. The row with nineteen threes checks that a long fraction of an hour
  // still lands on exactly 20 minutes.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"1h30m", 90min},
      {"2.5s", 2500ms},
      {"-1m", -1min},
      {"+5s", 5s},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"10ns", 10ns},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"0.3333333333333333333h", nanoseconds(1200000000000)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.in), c.want) << c.in;
}

TEST(ParseDuration, RejectsWithClearErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The raw literals hold a real backslash followed by "xc2", since the error text escapes
  // non-ASCII bytes. The last three rows overflow at different points: multiplying by the unit,
  // the final limit for positive values, and reading the digits.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5.s", R"(time: missing unit in duration "1.5.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    try {
      parse_duration(c.in);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
}

TEST(ParseDuration, RoundTripsPrintedForm) {
  // The element type is spelled out because the literals have different chrono types, from which
  // no common list type could be deduced.
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 1500ns, 300ms, 62500ms, 30min,
                                                          1h + 2min + 3s + 4ns, -1min}) {
    EXPECT_EQ(parse_duration(go_duration(d)), d) << go_duration(d);
  }
}

}  // namespace
}  // namespace base
