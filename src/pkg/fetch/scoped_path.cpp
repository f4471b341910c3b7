#include "pkg/fetch/scoped_path.h"

#include <filesystem>
#include <system_error>

#include "base/error.h"

namespace pkg::fetch {

namespace fs = std::filesystem;

namespace {

// Whether `p` is `root` or lies below it (both lexically normal and absolute).
bool is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) throw base::Error(std::string("Abs path: ") + ec.message());
  abs = abs.lexically_normal();
  // "/a/b/" and "/a/b" name the same directory.
  if (abs.has_filename() == false && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

std::string scoped_path(const std::string& dir, const std::string& path) {
  fs::path root = absolute_normal(dir);
  // An absolute path is joined like a relative one: "/etc/x" names <dir>/etc/x.
  fs::path joined = absolute_normal(root / fs::path(path).relative_path());
  if (!is_within(root, joined)) throw base::Error("Invalid path: " + path);
  // Follow links in what exists of the path: a link may not lead out either.
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) real_root = root;
  fs::path real = fs::weakly_canonical(joined, ec);
  if (!ec && !is_within(real_root, real.lexically_normal())) {
    throw base::Error("Invalid path: " + path);
  }
  return joined.string();
}

}  // namespace pkg::fetch
