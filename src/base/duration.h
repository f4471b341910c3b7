#pragma once
// Durations in the usual text notation: `go_duration` prints "1h2m3.5s", "300ms", "1.5µs", "0s";
// `parse_duration` reads "1h30m", "2.5s", "-1m", "300ms", "1us"/"1µs", "0" and reports malformed
// texts as `time: invalid duration "abc"`.

#include <chrono>
#include <string>
#include <string_view>

namespace base {

std::string go_duration(std::chrono::nanoseconds d);

// Throws base::Error: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
std::chrono::nanoseconds parse_duration(std::string_view text);

}  // namespace base
