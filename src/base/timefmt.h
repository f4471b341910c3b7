#pragma once
// Time stamps in the formats the system prints: RFC 3339 in UTC to the second
// ("2006-01-02T15:04:05Z"), the local 12-hour clock ("3:04:05PM", padded "03:04:05PM") and the long
// default form "2006-01-02 15:04:05.999999999 -0700 MST". Local time follows TZ as read once per
// process: `init_time_zone()` reads it, at the start of main before any thread exists (the
// formatting here never re-reads it, since re-reading races with every other thread's use).

#include <chrono>
#include <string>
#include <string_view>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

// Reads the local time zone (TZ, else the system's) for the process. Call it in main before any
// thread starts; a later change of TZ takes effect only through another call.
void init_time_zone();

// "2006-01-02T15:04:05Z" (fraction dropped).
std::string format_rfc3339(TimePoint t);
// Local "3:04:05PM".
std::string format_clock(TimePoint t);
// Local "03:04:05PM".
std::string format_clock_padded(TimePoint t);
// Local "2006-01-02 15:04:05.123 -0700 MST"; the fraction appears only when non-zero, trailing
// zeros trimmed. With `utc` the zone is "+0000 UTC".
std::string format_long(TimePoint t, bool utc = false);

// Parses RFC 3339 ("2006-01-02T15:04:05Z", "...05.5+02:00", lower-case t/z accepted). Throws
// base::Error naming the text.
TimePoint parse_rfc3339(std::string_view text);

}  // namespace base
