#include "trisk/cmd/core/interrupt.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace trisk::cmd::core {
namespace {

std::atomic<int> g_signal{0};       // caught and not yet turned into the outermost stop request
std::atomic<int> g_last_signal{0};  // the last one caught, for the exit status

extern "C" void on_signal(int sig) {
  g_signal.store(sig);
  g_last_signal.store(sig);
}

std::mutex g_scope_mutex;
std::optional<std::stop_source> g_current;  // the innermost active scope's source

// The first signal is caught; a second one ends the process (the handler resets itself).
void set_handlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = handler == SIG_DFL ? 0 : static_cast<int>(SA_RESTART | SA_RESETHAND);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

InterruptScope::InterruptScope(std::stop_source source) : source_(std::move(source)) {
  bool outer_interrupted = false;
  {
    std::lock_guard lock(g_scope_mutex);
    outer_ = std::exchange(g_current, source_);
    outer_interrupted = outer_ && (outer_->stop_requested() || g_signal.load() != 0);
  }
  if (outer_interrupted) {
    // The signal was caught for the enclosing scope: this one starts interrupted, and a further
    // signal still ends the process (its handler was reset).
    source_.request_stop();
    return;
  }
  if (!outer_) g_signal.store(0);
  set_handlers(on_signal);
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
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  {
    std::lock_guard lock(g_scope_mutex);
    g_current = std::move(outer_);
    // An enclosing scope keeps catching signals, unless one already caught one; outside every
    // scope they end the process again.
    set_handlers(g_current && !g_current->stop_requested() ? on_signal : SIG_DFL);
  }
}

void InterruptScope::check() const {
  if (interrupted()) throw interrupted_error();
}

void InterruptScope::check_signal() const {
  if (g_signal.load() != 0) std::stop_source(source_).request_stop();
  check();
}

std::stop_token interrupt_token() {
  std::lock_guard lock(g_scope_mutex);
  return g_current ? g_current->get_token() : std::stop_token();
}

int interrupt_signal() { return g_last_signal.load(); }

namespace detail {

HiddenScope::HiddenScope() {
  std::lock_guard lock(g_scope_mutex);
  hidden_ = std::exchange(g_current, std::nullopt);
}

HiddenScope::~HiddenScope() {
  std::lock_guard lock(g_scope_mutex);
  g_current = std::move(hidden_);
}

}  // namespace detail

base::Error interrupted_error() {
  base::Error e("Interrupted");
  e.with_tag(kInterruptedTag);
  return e;
}

bool is_interrupted(const base::Error& e) { return base::has_reason(e, kInterruptedTag); }

}  // namespace trisk::cmd::core
