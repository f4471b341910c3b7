// Feeds arbitrary text to the version and range parsers. Whatever parses must print back to a text
// that parses to an equal version, and ranges must evaluate without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "semver/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  semver::Version probe;
  bool have_probe = false;
  try {
    const semver::Version v = semver::parse(text);
    if (v.str() != text) std::abort();  // the strict form prints exactly what it read
    probe = v;
    have_probe = true;
  } catch (const base::Error&) {
  }
  try {
    const semver::Version v = semver::parse_tolerant(text);
    if (semver::parse(v.str()) != v) std::abort();
    probe = v;
    have_probe = true;
  } catch (const base::Error&) {
  }
  try {
    const semver::Range r = semver::parse_range(text);
    r(have_probe ? probe : semver::Version{1, 2, 3, {}, {}});
  } catch (const base::Error&) {
  }
  return 0;
}
