/*
 * Looks up an environment variable and copies the C library's text into an owned string.
 */
#include "base/env.h"

#include <cstdlib>

namespace base {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace base
