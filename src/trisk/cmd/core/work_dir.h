#pragma once
// The folder an authoring command works in (`--chdir DIR`), used without changing the process's
// current directory: file names are resolved against it, the tools are started in it, and the
// texts keep naming files as they are given, relative to it, so they read the same whether the
// folder was given or is the current one.
//
//   core::WorkDir work(chdir);                                 // "" is the current directory
//   work.check();                                              // "chdir DIR: no such file ..."
//   std::string text = work.relative_errors([&] { return base::read_file(work.path(name)); });
//   proc::run({.name = "tolvan", .args = {"sync", "-f", "tolvan.yml"}, .dir = work.dir()});

#include <string>
#include <string_view>

#include "base/error.h"

namespace trisk::cmd::core {

class WorkDir {
 public:
  explicit WorkDir(std::string dir = {}) : dir_(std::move(dir)) {}

  // The folder as given; empty for the current directory (a process started with it keeps the
  // parent's).
  const std::string& dir() const { return dir_; }
  // `name` resolved against the folder; as given when it is absolute or the folder is the current
  // one.
  std::string path(std::string_view name) const;
  // Throws base::Error "chdir DIR: <reason>" when the folder does not exist, is no folder or cannot
  // be entered.
  void check() const;

  // Runs `step`; a base::Error it throws names files as given: the folder's prefix ("DIR/") is
  // taken out of its text where a path begins (the start, or after a blank, quote or parenthesis).
  template <typename F>
  auto relative_errors(F&& step) const -> decltype(step()) {
    try {
      return step();
    } catch (const base::Error& e) {
      if (dir_.empty()) throw;
      throw relative(e);
    }
  }

 private:
  base::Error relative(const base::Error& e) const;

  std::string dir_;
};

}  // namespace trisk::cmd::core
