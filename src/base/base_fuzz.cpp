// Feeds arbitrary bytes to the text helpers: quoting must give valid UTF-8 that starts and ends
// with a double quote, widths and wrapping must not fail, and every duration and time that parses
// must read back the same after printing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/width.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string q = base::quote(text);
  if (!base::valid_utf8(q) || q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  base::display_width(text);
  base::wrap_words(text, size % 40);
  base::trim_space(text);
  base::fields(text);
  try {
    const auto d = base::parse_duration(text);
    if (base::parse_duration(base::go_duration(d)) != d) std::abort();
  } catch (const base::Error&) {
  }
  try {
    const auto t = base::parse_rfc3339(text);
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    if (base::parse_rfc3339(base::format_rfc3339(t)) != whole) std::abort();
  } catch (const base::Error&) {
  }
  return 0;
}
