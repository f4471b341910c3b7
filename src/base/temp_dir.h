#pragma once
// A folder made for one task and removed, with what it holds, when its owner goes: the one
// temporary-folder type of the project. The folder is made with mkdtemp (mode 0700, so files that
// hold secrets are readable by this user only) under `parent`, the system's temporary folder when
// empty, named `prefix` followed by six random characters.
//
//   base::TempDir dir("plon-controller-fetch-");   // throws "mkdtemp /tmp/plon-...XXXXXX: ..."
//   write_file(dir.path() + "/values.yml", text);

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix, const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace base
