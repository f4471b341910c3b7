#include "trisk/cmd/package/release/bundle.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/error.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "proc/process.h"
#include "trisk/cmd/core/interrupt.h"

namespace trisk::cmd::package::release {

namespace fs = std::filesystem;

ScopedRemoveAll::~ScopedRemoveAll() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool ensure_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  throw base::errorf("mkdir {}: {}", path, base::errno_text(err));
}

proc::Command stopped_by_interrupts(proc::Command command) {
  if (command.inherit_stdin) return command;
  command.own_process_group = true;
  // The signal the command caught (SIGTERM when the stop came another way).
  command.stop_signal = [] {
    const int caught = core::interrupt_signal();
    return caught != 0 ? caught : SIGTERM;
  };
  return command;
}

std::string pushed_bundle_location(std::string_view output) {
  constexpr std::string_view kPrefix = "Pushed";
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.starts_with(kPrefix)) continue;
    std::string ref;
    for (char c : line.substr(kPrefix.size())) {
      if (c != '\'' && c != ' ' && c != '\r') ref.push_back(c);
    }
    if (ref.empty()) break;
    return ref;
  }
  throw base::Error("Could not get hurlex bundle location");
}

namespace {

// A path inside the working directory: relative and not climbing out of it.
void check_inside(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.empty() || p.is_absolute() || *p.begin() == "..") {
    throw base::errorf(
        "Include path '{}' must be relative to the working directory and stay inside it", path);
  }
}

constexpr auto kCopyOptions = fs::copy_options::recursive | fs::copy_options::overwrite_existing;

// `p` absolute and normal, without a trailing separator.
fs::path normal(const fs::path& p) {
  fs::path n = fs::absolute(p).lexically_normal();
  return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();
}

// Whether `inner` is `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
  const fs::path in = normal(inner), out = normal(outer);
  return std::mismatch(out.begin(), out.end(), in.begin(), in.end()).first == out.end();
}

// fs::copy of a folder that holds the staging folder somewhere below it (an include path of "."):
// the staging folder is left out, so the copy does not recurse into its own output.
void copy_around(const fs::path& from, const fs::path& to, const fs::path& staging,
                 std::error_code& ec) {
  fs::create_directory(to, from, ec);  // with `from`'s attributes, as fs::copy makes folders
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (normal(entry) == normal(staging)) continue;
    if (is_within(staging, entry) && it->is_directory(ec)) {
      copy_around(entry, to / entry.filename(), staging, ec);
    } else if (!ec) {
      fs::copy(entry, to / entry.filename(), kCopyOptions, ec);
    }
  }
}

// Copies `from` (named `shown` in the error) to `to`, which lies in the staging folder.
void copy_into(const std::string& shown, const fs::path& from, const fs::path& to,
               const fs::path& staging) {
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  if (!ec && is_within(staging, from) && fs::is_directory(from, ec)) {
    copy_around(from, to, staging, ec);
  } else if (!ec) {
    fs::copy(from, to, kCopyOptions, ec);
  }
  if (ec) throw base::errorf("Copying '{}' into the bundle: {}", shown, ec.message());
}

// The staging folder "bundle-<ref with '-' for '/'>-XXXXXX" in the working folder; the error names
// it relative to that folder.
base::TempDir make_staging_dir(const std::string& image_ref, const core::WorkDir& work) {
  std::string name = image_ref;
  std::replace(name.begin(), name.end(), '/', '-');
  const core::WorkDir parent(work.dir().empty() ? "." : work.dir());
  try {
    return parent.relative_errors(
        [&] { return base::TempDir("bundle-" + name + "-", parent.dir()); });
  } catch (const base::Error& e) {
    throw base::wrap(e, "Creating bundle directory: {}");
  }
}

// Copies the paths (relative to the working folder) into the staging folder.
void stage_paths(const BundlePush& push, const core::WorkDir& work, const fs::path& staging) {
  if (push.target_dir.empty()) {
    for (const auto& p : push.paths) {
      copy_into(p, work.path(p), staging / fs::path(p).lexically_normal(), staging);
    }
    return;
  }
  const fs::path target = staging / push.target_dir;
  ensure_dir(target.string());
  for (const auto& p : push.paths) {
    std::error_code ec;
    const bool dir = fs::is_directory(work.path(p), ec);
    copy_into(p, work.path(p), dir ? target : target / fs::path(p).filename(), staging);
  }
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::string push_bundle(const BundlePush& push, const core::WorkDir& work, core::AuthoringUI& ui) {
  if (push.target_dir.empty()) {
    for (const auto& p : push.paths) check_inside(p);
  }
  const base::TempDir staging = make_staging_dir(push.image_ref, work);
  stage_paths(push, work, staging.path());
  if (push.use_lock) {
    const fs::path lock_dir = fs::path(staging.path()) / kHurlexDir;
    ensure_dir(lock_dir.string());
    copy_into(push.lock_path, work.path(push.lock_path), lock_dir / "images.yml", staging.path());
  }

  ui.print_informational_text(push.intro_text);
  ui.print_header_text("Pushing hurlex bundle");
  // hurlex starts in the working folder, so the staging folder is named as it is there.
  const std::string staging_name = fs::path(staging.path()).filename().string();
  std::vector<std::string> args = {"push", "-b", push.image_ref, "-f", staging_name, "--tty=true"};
  std::vector<std::string> line = {"hurlex"};
  line.insert(line.end(), args.begin(), args.end());
  ui.print_cmd_execution_output("$ " + join(line));

  std::string out, err;
  proc::ExitState state;
  try {
    state = proc::run(stopped_by_interrupts(proc::Command{.name = "hurlex",
                                                          .args = args,
                                                          .dir = work.dir(),
                                                          .stdout_writer = proc::append_to(out),
                                                          .stderr_writer = proc::append_to(err)}),
                      core::interrupt_token());
  } catch (const base::Error& e) {
    throw base::wrap(e, "Running hurlex: {}");
  }
  if (!state.success()) {
    std::string_view text = base::trim_right_space(err);
    throw base::errorf("Running hurlex: {}", text.empty() ? state.string() : std::string(text));
  }
  ui.print_cmd_execution_output(out);
  return pushed_bundle_location(out);
}

}  // namespace trisk::cmd::package::release
