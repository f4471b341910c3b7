/*
 * Converts between clock time points and text. The formatters first split a time into whole
 * seconds and a non-negative nanosecond rest, then break the seconds into calendar fields in UTC
 * or local time. The parser moves one cursor from left to right over the text, checks the ranges
 * once the whole text has been read, and subtracts the zone offset to reach UTC. Local output
 * depends on the process-wide zone that init_time_zone() loads, so that call must come first.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

#include "base/error.h"
#include "base/text.h"

namespace base {

namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A time since the epoch in two parts. The nanoseconds count forward from secs even before 1970.
struct Split {
  std::time_t secs;
  std::int64_t nanos;  // 0..999999999
};

Split split_time(TimePoint t) {
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down, not toward zero, keeps the rest non-negative: 500 ms before the epoch becomes
  // secs -1 and nanos 500000000. Truncation would give 0 and a negative fraction.
  const auto whole = floor<seconds>(since);
  return {static_cast<std::time_t>(whole.count()), (since - whole).count()};
}

// The _r form fills a caller-owned struct, so threads share no result buffer. It need not read TZ
// itself, hence init_time_zone().
std::tm local_tm(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::tm utc_tm(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string clock(TimePoint t, bool padded) {
  const std::tm tm = local_tm(split_time(t).secs);
  // Hours 0 and 12 both leave 0 and are shown as 12, so midnight is 12 AM and noon 12 PM, while 15
  // becomes 3 PM.
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  const char* half = tm.tm_hour < 12 ? "AM" : "PM";
  if (padded) return fmt::format("{:02}:{:02}:{:02}{}", hour, tm.tm_min, tm.tm_sec, half);
  return fmt::format("{}:{:02}:{:02}{}", hour, tm.tm_min, tm.tm_sec, half);
}

}  // namespace

void init_time_zone() { tzset(); }

std::string format_rfc3339(TimePoint t) {
  const std::tm tm = utc_tm(split_time(t).secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_clock(TimePoint t) { return clock(t, false); }

std::string format_clock_padded(TimePoint t) { return clock(t, true); }

std::string format_long(TimePoint t, bool utc) {
  const Split sp = split_time(t);
  const std::tm tm = utc ? utc_tm(sp.secs) : local_tm(sp.secs);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (sp.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 1000 ns is "000001000", trimmed to "000001".
    // The trimming stops before the string is empty because nanos is not zero here.
    std::string frac = fmt::format("{:09}", sp.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // tm_gmtoff is in seconds east of UTC, so it is negative to the west.
  const long offset = utc ? 0 : tm.tm_gmtoff;
  // The sign is removed before dividing so that hours and minutes both come out positive: -12600
  // gives 210 minutes, printed as -0330.
  const long abs_min = (offset < 0 ? -offset : offset) / 60;
  const std::string numeric =
      fmt::format("{}{:02}{:02}", offset < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  out += ' ';
  out += numeric;
  out += ' ';
  if (utc) {
    out += "UTC";
  } else if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    out += tm.tm_zone;
  } else {
    // A zone without an abbreviation repeats its numeric offset in place of the name.
    out += numeric;
  }
  return out;
}

TimePoint parse_rfc3339(std::string_view text) {
  // Builds the error but does not throw it; each caller writes the throw.
  auto fail = [&](std::string_view why) {
    return errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": {}", quote(text), why);
  };
  size_t pos = 0;
  // Reads exactly the given number of digits and advances pos only on success. At most four digits
  // are requested, so the int cannot overflow.
  auto number = [&](size_t digits, const char* what) {
    if (pos + digits > text.size()) throw fail(fmt::format("cannot parse {}", what));
    int v = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') throw fail(fmt::format("cannot parse {}", what));
      v = v * 10 + (c - '0');
    }
    pos += digits;
    return v;
  };
  // Consumes one character, which must be among chars; "Tt" is how both cases of the separator are
  // accepted.
  auto expect = [&](std::string_view chars, const char* what) {
    if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos)
      throw fail(fmt::format("cannot parse {}", what));
    ++pos;
  };
  const int year = number(4, "year");
  expect("-", "date");
  const int month = number(2, "month");
  expect("-", "date");
  const int day = number(2, "day");
  expect("Tt", "date-time separator");
  const int hour = number(2, "hour");
  expect(":", "time");
  const int minute = number(2, "minute");
  expect(":", "time");
  const int second = number(2, "second");
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
    // 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) throw fail("cannot parse fraction");
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    ++pos;
    const int oh = number(2, "zone offset");
    expect(":", "zone offset");
    const int om = number(2, "zone offset");
    if (oh > 23 || om > 59) throw fail("zone offset out of range");
    // The sign covers hours and minutes together: "-04:30" is -(4 * 60 + 30) * 60 = -16200
    // seconds. Subtracting it below turns 10:34:05 into 15:04:05 UTC.
    offset = (oh * 60L + om) * 60L * (neg ? -1 : 1);
  } else {
    throw fail("missing zone");
  }
  if (pos != text.size()) throw fail("extra text after the zone");
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Tested before ymd.ok(), which would also fail for a bad month and blame the day. The ok() test
  // then applies month lengths and leap years, refusing 2023-02-29.
  if (month < 1 || month > 12) throw fail("month out of range");
  if (!ymd.ok()) throw fail("day out of range");
  if (hour > 23 || minute > 59 || second > 59) throw fail("time out of range");
  const auto days = std::chrono::sys_days(ymd);
  const auto secs = days.time_since_epoch() + std::chrono::hours(hour) +
                    std::chrono::minutes(minute) + std::chrono::seconds(second) -
                    std::chrono::seconds(offset);
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2262): a time outside that
  // is refused rather than wrapped around.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()) -
      std::chrono::seconds(1);
  // Compared in seconds, before the conversion to clock ticks could overflow. The one second taken
  // off kLimit leaves room for the fraction added in the return.
  if (secs > kLimit || secs < -kLimit) throw fail("year out of range");
  return TimePoint(duration_cast<TimePoint::duration>(secs + nanoseconds(nanos)));
}

}  // namespace base
