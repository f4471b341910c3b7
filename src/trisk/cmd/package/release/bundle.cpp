#include "trisk/cmd/package/release/bundle.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "proc/process.h"

namespace trisk::cmd::package::release {

namespace fs = std::filesystem;

ScopedRemoveAll::~ScopedRemoveAll() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::atomic<int> g_signal{0};

extern "C" void on_interrupt(int sig) { g_signal.store(sig); }

void set_interrupt_handler(void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  g_signal.store(0);
  // The first signal is noted; the handler then gives way to the default action.
  set_interrupt_handler(on_interrupt, SA_RESTART | SA_RESETHAND);
}

InterruptGuard::~InterruptGuard() { set_interrupt_handler(SIG_DFL, 0); }

void InterruptGuard::check() const {
  if (g_signal.load() != 0) throw base::Error("Interrupted");
}

bool ensure_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  throw base::errorf("mkdir {}: {}", path, base::errno_text(err));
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

void copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  if (!ec)
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    throw base::errorf("Copying '{}' into the bundle: {}", from.string(), ec.message());
  }
}

std::string make_staging_dir(const std::string& image_ref) {
  std::string name = image_ref;
  std::replace(name.begin(), name.end(), '/', '-');
  std::string tmpl = "bundle-" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw base::errorf("Creating bundle directory: mkdtemp {}: {}", tmpl, base::errno_text(errno));
  }
  return tmpl;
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

std::string push_bundle(const BundlePush& push, core::AuthoringUI& ui) {
  if (push.target_dir.empty()) {
    for (const auto& p : push.paths) check_inside(p);
  }
  const std::string staging = make_staging_dir(push.image_ref);
  ScopedRemoveAll remove_staging(staging);

  if (push.target_dir.empty()) {
    for (const auto& p : push.paths)
      copy_into(p, fs::path(staging) / fs::path(p).lexically_normal());
  } else {
    const fs::path target = fs::path(staging) / push.target_dir;
    ensure_dir(target.string());
    for (const auto& p : push.paths) {
      std::error_code ec;
      bool dir = fs::is_directory(p, ec);
      copy_into(p, dir ? target : target / fs::path(p).filename());
    }
  }
  if (push.use_lock) {
    const fs::path lock_dir = fs::path(staging) / kHurlexDir;
    ensure_dir(lock_dir.string());
    copy_into(push.lock_path, lock_dir / "images.yml");
  }

  ui.print_informational_text(push.intro_text);
  ui.print_header_text("Pushing hurlex bundle");
  std::vector<std::string> args = {"push", "-b", push.image_ref, "-f", staging, "--tty=true"};
  std::vector<std::string> line = {"hurlex"};
  line.insert(line.end(), args.begin(), args.end());
  ui.print_cmd_execution_output("$ " + join(line));

  std::string out, err;
  proc::ExitState state;
  try {
    state = proc::run(proc::Command{.name = "hurlex",
                                    .args = args,
                                    .stdout_writer = proc::append_to(out),
                                    .stderr_writer = proc::append_to(err)});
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
