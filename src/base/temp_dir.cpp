/*
 * Makes a uniquely named folder with mkdtemp and removes it with its contents on destruction,
 * unless a move has emptied the path.
 */
#include "base/temp_dir.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace base {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  const fs::path root = parent.empty() ? fs::temp_directory_path() : parent;
  const std::string pattern = (root / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp replaces the X's in place and needs a writable, nul-terminated buffer; pattern stays
  // unchanged for the error message.
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw Error(fmt::format("mkdtemp {}: {}", pattern, errno_text(errno)));
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports a failed removal in ec, which is ignored, instead of throwing a
  // filesystem_error from a destructor.
  fs::remove_all(path_, ec);
}

}  // namespace base
