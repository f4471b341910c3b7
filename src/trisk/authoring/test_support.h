#pragma once
// Test fixtures shared by the authoring tests: a scratch directory removed afterwards.

#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_dir.h"

namespace trisk::authoring::testing {

// A base::TempDir "authoring-XXXXXX" with helpers for the files in it.
class ScratchDir {
 public:
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return file(name);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  base::TempDir dir_{"authoring-"};
  std::filesystem::path path_ = dir_.path();
};

// Ten levels of ten aliases each: 10^10 nodes once expanded.
inline std::string yaml_bomb() {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

}  // namespace trisk::authoring::testing
