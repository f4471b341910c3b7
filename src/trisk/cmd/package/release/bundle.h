#pragma once
// Pushing a folder of files as an OCI bundle with `hurlex`: a staging folder "bundle-<ref>-XXXXXX"
// in the working folder (removed afterwards whatever happens) that receives the given paths and,
// on request, the image lock file as ".hurlex/images.yml"; then `hurlex push -b REF -f DIR
// --tty=true`, started in the working folder, and the digest-pinned reference read from its
// "Pushed" line.

#include <string>
#include <string_view>
#include <vector>

#include "proc/process.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/work_dir.h"

namespace trisk::cmd::package::release {

// ".hurlex/images.yml": where `brek` writes the image lock, relative to the working folder and
// inside a bundle.
inline constexpr std::string_view kHurlexDir = ".hurlex";
inline constexpr std::string_view kImagesLockPath = ".hurlex/images.yml";

struct BundlePush {
  std::string image_ref;           // registry/repository:tag
  std::vector<std::string> paths;  // relative to the working folder
  bool use_lock = false;           // put the lock file in as .hurlex/images.yml
  std::string lock_path{kImagesLockPath};
  // Where the paths go inside the bundle: empty keeps each path at its own relative place;
  // otherwise every path is copied into this sub-folder (a folder's contents, a file by its name).
  std::string target_dir{};
  // The informational text printed before the push.
  std::string intro_text{};
};

// Runs the push in `work`; returns the pushed bundle's reference. Throws base::Error: copy and
// folder failures with the file system's text, "Running hurlex: <its standard error>" when
// `hurlex` fails, "Could not get hurlex bundle location" without a "Pushed" line.
std::string push_bundle(const BundlePush& push, const core::WorkDir& work, core::AuthoringUI& ui);

// The reference of the first line of `output` that begins with "Pushed", with that prefix, every
// "'" and every blank removed. Throws "Could not get hurlex bundle location" when there is no such
// line or nothing is left of it.
std::string pushed_bundle_location(std::string_view output);

// `command` set up to be stopped by an interrupt: the tool leads a process group of its own, and
// when the stop token it runs with fires (core::interrupt_token(): the user's Ctrl-C, or SIGTERM
// from a supervisor sent to this process alone) the tool and what it started get the signal the
// command caught, then SIGKILL if they have not ended within the grace. A tool that reads the
// terminal stays in the terminal's group (it gets the terminal's Ctrl-C itself) and is killed on a
// stop.
proc::Command stopped_by_interrupts(proc::Command command);

// Removes a folder of a fixed name (the lock folder ".hurlex") with everything in it when it goes
// out of scope; an empty path removes nothing.
class ScopedRemoveAll {
 public:
  explicit ScopedRemoveAll(std::string path) : path_(std::move(path)) {}
  ~ScopedRemoveAll();
  ScopedRemoveAll(const ScopedRemoveAll&) = delete;
  ScopedRemoveAll& operator=(const ScopedRemoveAll&) = delete;

 private:
  std::string path_;
};

// Creates `path` with mode 0777 (before the umask) unless it exists; returns whether it created
// it. Throws base::Error naming the folder.
bool ensure_dir(const std::string& path);

}  // namespace trisk::cmd::package::release
