/*
 * Checks formatting and parsing around one reference instant, which the cases shift by small
 * durations or view from other zones. The fixture changes the TZ variable of the whole process and
 * puts it back after each test, so the tests must not run concurrently in threads of one process.
 * Zones are given as POSIX rules such as "PST8", which need no zone database. In these the sign
 * counts hours west of UTC, the opposite of the printed offset.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/error.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// 2006-01-02T15:04:05Z
const TimePoint kRef = TimePoint(std::chrono::seconds(1136214245));

// Saves TZ before each test and restores it afterwards, so a zone set by one test does not reach
// the next.
class TimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because later setenv calls may invalidate the pointer from getenv. had_
    // keeps an unset TZ distinct from an empty one.
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Restoring the variable alone is not enough: the C library keeps the last zone loaded until
    // it is read again.
    init_time_zone();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    init_time_zone();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(TimeFormat, Rfc3339InUtcToTheSecond) {
  // A zone eight hours behind UTC would show up in the output if local time were used by mistake.
  zone("PST8");
  EXPECT_EQ(format_rfc3339(kRef), "2006-01-02T15:04:05Z");
  EXPECT_EQ(format_rfc3339(kRef + 999ms), "2006-01-02T15:04:05Z");
  EXPECT_EQ(format_rfc3339(TimePoint()), "1970-01-01T00:00:00Z");
  // Half a second before the epoch belongs to the previous second, so the dropped fraction rounds
  // down, not toward 1970.
  EXPECT_EQ(format_rfc3339(TimePoint() - 500ms), "1969-12-31T23:59:59Z");
}

// The zone is read by init_time_zone() alone: a TZ changed after it leaves the clock as it was
// (reading it on every call raced with the other threads formatting times).
TEST_F(TimeFormat, ZoneIsReadOnlyByInit) {
  zone("UTC0");
  // Deliberately bypasses zone(), so the variable changes while the loaded zone stays UTC.
  setenv("TZ", "PST8", 1);
  EXPECT_EQ(format_clock(kRef), "3:04:05PM");
  EXPECT_EQ(format_long(kRef), "2006-01-02 15:04:05 +0000 UTC");
  init_time_zone();
  EXPECT_EQ(format_clock(kRef), "7:04:05AM");
  EXPECT_EQ(format_long(kRef), "2006-01-02 07:04:05 -0800 PST");
}

TEST_F(TimeFormat, LocalTwelveHourClock) {
  struct Case {
    const char* tz;
    TimePoint t;
    const char* plain;
    const char* padded;
  };
  // The shifts from 15:04:05 land on the edges of the 12-hour clock: 00:00:05, 12:00:05 and
  // 23:59:59. "XST-3" lies three hours east, giving 18:04:05. Padding shows only for one-digit
  // hours.
  const Case cases[] = {
      {"UTC0", kRef, "3:04:05PM", "03:04:05PM"},
      {"PST8", kRef, "7:04:05AM", "07:04:05AM"},
      {"UTC0", kRef - 15h - 4min, "12:00:05AM", "12:00:05AM"},
      {"UTC0", kRef - 3h - 4min, "12:00:05PM", "12:00:05PM"},
      {"UTC0", kRef + 8h + 55min + 54s, "11:59:59PM", "11:59:59PM"},
      {"XST-3", kRef, "6:04:05PM", "06:04:05PM"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(format_clock(c.t), c.plain) << c.tz;
    EXPECT_EQ(format_clock_padded(c.t), c.padded) << c.tz;
  }
}

TEST_F(TimeFormat, LongForm) {
  struct Case {
    const char* tz;
    TimePoint t;
    bool utc;
    const char* want;
  };
  // The fractions cover all nine digits, trimmed trailing zeros (.5) and kept leading zeros
  // (.000001). "IST-5:30" checks an offset with minutes, and the two utc rows must ignore the
  // local zone.
  const Case cases[] = {
      {"PST8", kRef, false, "2006-01-02 07:04:05 -0800 PST"},
      {"PST8", kRef + 123456789ns, false, "2006-01-02 07:04:05.123456789 -0800 PST"},
      {"PST8", kRef + 500ms, false, "2006-01-02 07:04:05.5 -0800 PST"},
      {"PST8", kRef + 1us, true, "2006-01-02 15:04:05.000001 +0000 UTC"},
      {"IST-5:30", kRef, false, "2006-01-02 20:34:05 +0530 IST"},
      {"UTC0", TimePoint() - 500ms, true, "1969-12-31 23:59:59.5 +0000 UTC"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(format_long(c.t, c.utc), c.want);
  }
}

TEST_F(TimeFormat, ParsesRfc3339) {
  struct Case {
    const char* in;
    TimePoint want;
  };
  // The two offset rows name the same instant as kRef: 17:04:05 less two hours, and 10:34:05 plus
  // four and a half.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRef},
      {"2006-01-02t15:04:05z", kRef},
      {"2006-01-02T17:04:05+02:00", kRef},
      {"2006-01-02T10:34:05-04:30", kRef},
      {"2006-01-02T15:04:05.5Z", kRef + 500ms},
      {"2006-01-02T15:04:05.123456789Z", kRef + 123456789ns},
      {"1970-01-01T00:00:00Z", TimePoint()},
      {"2024-02-29T00:00:00Z", TimePoint(std::chrono::seconds(1709164800))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.in), c.want) << c.in;
  EXPECT_EQ(format_rfc3339(parse_rfc3339("2026-12-20T22:05:00Z")), "2026-12-20T22:05:00Z");
}

TEST_F(TimeFormat, RejectsMalformedTimes) {
  // Besides broken syntax, the list has well-formed texts with impossible values, such as 30
  // February or hour 24. The 1677 and 2262 dates fall only minutes outside the clock's range, so
  // they test the limit closely.
  for (const char* in : {"", "garbage", "2006-01-02", "2006-01-02 15:04:05Z", "2006-01-02T15:04:05",
                         "2006-13-02T15:04:05Z", "2006-02-30T15:04:05Z", "2023-02-29T00:00:00Z",
                         "2006-01-02T24:00:00Z", "2006-01-02T15:60:00Z", "2006-01-02T15:04:05.Z",
                         "2006-01-02T15:04:05Zjunk", "2006-01-02T15:04:05+0200",
                         // beyond what the clock's 64-bit nanoseconds hold
                         "0000-01-01T00:00:00Z", "1677-09-21T00:00:00Z", "2262-04-12T00:00:00Z",
                         "9999-12-31T23:59:59Z"}) {
    try {
      parse_rfc3339(in);
      ADD_FAILURE() << "accepted " << in;
    } catch (const Error& e) {
      // The error must quote the input. Plain quotes around it suffice because none of these texts
      // contains a character that quote() escapes.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + in + "\""), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace base
