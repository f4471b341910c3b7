#include "trisk/cmd/package/installed/interrupt.h"

#include <signal.h>

#include <atomic>
#include <chrono>

namespace trisk::cmd::package::installed {
namespace {

std::atomic<int> g_signal{0};

extern "C" void on_signal(int sig) { g_signal.store(sig); }

}  // namespace

InterruptScope::InterruptScope(std::stop_source source) : source_(std::move(source)) {
  g_signal.store(0);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // The first signal stops the wait; a second one ends the process.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The handler only sets a flag; this thread turns it into a stop request.
  watcher_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      if (g_signal.load() != 0) {
        source_.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

InterruptScope::~InterruptScope() {
  watcher_.request_stop();
  watcher_.join();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

base::Error interrupted_error() {
  base::Error e("Interrupted");
  e.with_tag(kInterruptedTag);
  return e;
}

bool is_interrupted(const base::Error& e) { return base::has_reason(e, kInterruptedTag); }

}  // namespace trisk::cmd::package::installed
