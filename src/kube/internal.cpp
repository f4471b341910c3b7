/*
 * Answers two questions about the process's surroundings: whether a path exists and what an
 * environment variable holds.
 */
#include "kube/internal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/error.h"

namespace kube::internal {

// Any `stat` failure counts as absent; directories count as present.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A variable set to an empty string yields "", not the fallback.
std::string getenv_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

}  // namespace kube::internal
