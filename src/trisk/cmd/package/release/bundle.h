#pragma once
// Pushing a folder of files as an OCI bundle with `hurlex`: a staging folder "bundle-<ref>-XXXXXX"
// in the working directory (removed afterwards whatever happens) that receives the given paths and,
// on request, the image lock file as ".hurlex/images.yml"; then `hurlex push -b REF -f DIR
// --tty=true` and the digest-pinned reference read from its "Pushed" line.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "trisk/cmd/core/messages_ui.h"

namespace trisk::cmd::package::release {

// ".hurlex/images.yml": where `brek` writes the image lock, relative to the working directory and
// inside a bundle.
inline constexpr std::string_view kHurlexDir = ".hurlex";
inline constexpr std::string_view kImagesLockPath = ".hurlex/images.yml";

struct BundlePush {
  std::string image_ref;           // registry/repository:tag
  std::vector<std::string> paths;  // relative to the working directory
  bool use_lock = false;           // put the lock file in as .hurlex/images.yml
  std::string lock_path{kImagesLockPath};
  // Where the paths go inside the bundle: empty keeps each path at its own relative place;
  // otherwise every path is copied into this sub-folder (a folder's contents, a file by its name).
  std::string target_dir{};
  // The informational text printed before the push.
  std::string intro_text{};
};

// Runs the push; returns the pushed bundle's reference. Throws base::Error: copy and folder
// failures with the file system's text, "Running hurlex: <its standard error>" when `hurlex` fails,
// "Could not get hurlex bundle location" without a "Pushed" line.
std::string push_bundle(const BundlePush& push, core::AuthoringUI& ui);

// The reference of the first line of `output` that begins with "Pushed", with that prefix, every
// "'" and every blank removed. Throws "Could not get hurlex bundle location" when there is no such
// line or nothing is left of it.
std::string pushed_bundle_location(std::string_view output);

// Removes a folder with everything in it when it goes out of scope (unless released).
class ScopedRemoveAll {
 public:
  explicit ScopedRemoveAll(std::string path) : path_(std::move(path)) {}
  ~ScopedRemoveAll();
  ScopedRemoveAll(const ScopedRemoveAll&) = delete;
  ScopedRemoveAll& operator=(const ScopedRemoveAll&) = delete;

 private:
  std::string path_;
};

// While it lives, SIGINT and SIGTERM do not end the process on the spot, which would leave the
// staging and lock folders behind: the tool running meanwhile gets the terminal's Ctrl-C as well
// and ends, and the command then leaves through its error path, which removes them. A second signal
// ends the process at once.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Throws base::Error "Interrupted" once a signal has arrived.
  void check() const;
  // Runs `step`; a signal during it ends it with "Interrupted", also when the step failed because
  // its tool was interrupted.
  template <typename F>
  auto run(F&& step) const {
    try {
      if constexpr (std::is_void_v<decltype(step())>) {
        step();
        check();
      } else {
        auto result = step();
        check();
        return result;
      }
    } catch (const base::Error&) {
      check();
      throw;
    }
  }
};

// Creates `path` with mode 0777 (before the umask) unless it exists; returns whether it created
// it. Throws base::Error naming the folder.
bool ensure_dir(const std::string& path);

}  // namespace trisk::cmd::package::release
