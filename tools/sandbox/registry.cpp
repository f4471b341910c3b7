/*
 * Runs the registry program as a child process on a loopback port and ties its life to the
 * Registry object. start() prepares the storage, writes a config for a freshly chosen port, runs
 * the program on a background thread and polls the port until it answers or the program ends. That
 * thread and start() share the output and end state in Impl. stop() ends the program before it
 * removes what the program was using, and the destructor calls it too.
 */
#include "registry.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "proc/process.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// A port the kernel hands out as free right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw base::Error("registry: no socket: " + base::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname tells which it was. The close below frees the
  // port for the registry; nothing reserves it from then on.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port <= 0) throw base::Error("registry: no free port on 127.0.0.1");
  return port;
}

}  // namespace

// The runner thread uses the other members, so it must be joined before they are destroyed; stop()
// does that in the destructor.
struct Registry::Impl {
  std::jthread runner;
  std::mutex mu;
  std::string output;
  // Set after end_text, so whoever sees it true finds the text in place.
  std::atomic<bool> ended{false};
  std::string end_text;
  std::optional<base::TempDir> temp_dir;  // removed at stop when the storage was ours
};

Registry::Registry(RegistryOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Registry::~Registry() { stop(); }

// Makes a trial connection and closes it without sending anything. Failing to get a socket counts
// as not accepting.
bool accepts_on_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// "/tmp/x/kubeconfig" gives "/tmp/x/registry-address"; a bare file name gives a path relative to
// the working directory.
std::string registry_address_file(const std::string& kubeconfig_path) {
  fs::path dir = fs::path(kubeconfig_path).parent_path();
  return (dir / "registry-address").string();
}

void Registry::start(Server&) { start(); }

void Registry::start() {
  fs::path storage = options_.storage_dir;
  if (storage.empty()) {
    try {
      impl_->temp_dir.emplace("sandbox-registry-");
    } catch (const base::Error& e) {
      throw base::wrap(e, "registry: cannot make a storage folder: {}");
    }
    storage = impl_->temp_dir->path();
  }
  fs::create_directories(storage / "blobs");
  std::string program = proc::look_path(options_.program);

  // A port taken between our look and the registry's bind makes it end at once; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = free_port();
    std::string address = fmt::format("127.0.0.1:{}", port);
    std::string config = fmt::format(
        "version: 0.1\n"
        "log:\n"
        "  level: error\n"
        "storage:\n"
        "  filesystem:\n"
        "    rootdirectory: {}\n"
        "  delete:\n"
        "    enabled: true\n"
        "http:\n"
        "  addr: {}\n",
        (storage / "blobs").string(), address);
    std::string config_path = (storage / "config.yml").string();
    base::write_file_atomic(config_path, config, 0600);

    // On a retry the earlier thread has been joined already, so this reset needs no lock.
    impl_->ended = false;
    impl_->output.clear();
    // The path is captured by value because the thread outlives this loop pass when the start
    // succeeds.
    impl_->runner = std::jthread([this, program, config_path](std::stop_token stop) {
      proc::Command command;
      command.name = program;
      command.args = {"serve", config_path};
      auto keep = [this](std::string_view chunk) {
        std::lock_guard lock(impl_->mu);
        // The size is checked before the append, so the buffer can pass 64 KiB by part of one
        // chunk. Later output is dropped, but still consumed.
        if (impl_->output.size() < std::size_t{64} * 1024) impl_->output.append(chunk);
      };
      command.stdout_writer = keep;
      command.stderr_writer = keep;
      std::string text;
      try {
        text = proc::run(command, stop).string();
      } catch (const base::Error& e) {
        text = e.what();
      }
      std::lock_guard lock(impl_->mu);
      impl_->end_text = text;
      impl_->ended = true;
    });

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!impl_->ended && !accepts_on_loopback(port) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An answering port is not enough: another process may have taken it while our program has
    // already ended.
    if (!impl_->ended && accepts_on_loopback(port)) {
      address_ = address;
      if (!options_.address_file.empty()) {
        base::write_file_atomic(options_.address_file, address_ + "\n", 0644);
      }
      return;
    }
    impl_->runner.request_stop();
    // Assigning an empty jthread joins the old one. This has to come before the lock, as the
    // thread takes mu on its way out and would otherwise deadlock with us.
    impl_->runner = {};
    std::lock_guard lock(impl_->mu);
    bool port_taken = impl_->output.find("address already in use") != std::string::npos;
    // Only a taken port is worth another try, and the fifth attempt reports even that.
    if (!port_taken || attempt == 4) {
      std::string output(base::trim_right_space(impl_->output));
      throw base::Error(fmt::format("registry: {} did not start ({}){}{}", options_.program,
                                    impl_->ended ? impl_->end_text : "no answer in 15s",
                                    output.empty() ? "" : ": ", output));
    }
  }
}

// Can be called again, or after a failed start: each step does nothing when its part is absent.
void Registry::stop() {
  if (impl_->runner.joinable()) {
    impl_->runner.request_stop();
    impl_->runner = {};
  }
  impl_->temp_dir.reset();
  // address_ is set only once the registry has answered, so a start that failed before that
  // removes no address file.
  if (!address_.empty() && !options_.address_file.empty()) {
    std::error_code ec;
    fs::remove(options_.address_file, ec);
  }
  address_.clear();
}

}  // namespace sandbox
