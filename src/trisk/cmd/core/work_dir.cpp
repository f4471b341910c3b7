/*
 * Resolves names against a chosen folder, checks that the folder can be entered, and turns error
 * texts back to the names the user gave. The process's own current directory is never changed.
 */
#include "trisk/cmd/core/work_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/text.h"

namespace trisk::cmd::core {

namespace fs = std::filesystem;

std::string WorkDir::path(std::string_view name) const {
  const fs::path p(name);
  if (dir_.empty() || p.is_absolute()) return std::string(name);
  return (fs::path(dir_) / p).string();
}

namespace {

// Why a process could not make `dir` its current directory (the errno of chdir), 0 when it could.
int folder_error(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Entering a folder takes search permission, which is what `X_OK` asks for on a directory.
  return ::access(dir.c_str(), X_OK) != 0 ? errno : 0;
}

}  // namespace

void WorkDir::check() const {
  if (dir_.empty()) return;
  const int err = folder_error(dir_);
  if (err != 0) throw base::errorf("chdir {}: {}", dir_, base::errno_text(err));
}

namespace {

// Expects a non-empty prefix, since an empty one would match forever without advancing;
// `relative_errors` ensures this by rethrowing early when no folder is set. With "d/", "open
// d/d/x" becomes "open d/x": the second match follows a slash, so it stays.
std::string without_prefix(std::string_view text, std::string_view prefix) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(prefix, from);
    if (at == std::string_view::npos) break;
    const bool starts_path =
        at == 0 || std::string_view(" '\"(").find(text[at - 1]) != std::string_view::npos;
    out.append(text.substr(from, at - from));
    if (!starts_path) out.append(prefix);
    from = at + prefix.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

base::Error WorkDir::relative(const base::Error& e) const {
  // Appending an empty part adds a slash only if there is none, so "d" and "d/" both give "d/".
  const std::string prefix = (fs::path(dir_) / "").string();
  std::string message = without_prefix(e.message(), prefix);
  base::Error out =
      e.cause() ? base::Error(std::move(message), *e.cause()) : base::Error(std::move(message));
  // The rebuilt error starts without a tag, so it is copied over for callers that tell errors
  // apart by it.
  if (!e.tag().empty()) out.with_tag(e.tag());
  return out;
}

}  // namespace trisk::cmd::core
