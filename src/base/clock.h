#pragma once
// The wall clock as whole seconds since the Unix epoch, the number that default versions and
// bundle tags of a release are built from ("0.0.0+build.<seconds>", "build-<seconds>").

#include <chrono>
#include <cstdint>

namespace base {

inline std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace base
