/*
 * Tests for a path with a single stat call, which follows symbolic links, so a link whose target
 * is gone counts as missing.
 */
#include "trisk/cmd/package/init/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/text.h"

namespace trisk::cmd::package::init {

bool file_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw base::errorf("stat {}: {}", path, base::errno_text(errno));
}

}  // namespace trisk::cmd::package::init
