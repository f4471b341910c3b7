#pragma once
// The one handling of Ctrl-C: for the scope of an `InterruptScope`, SIGINT and SIGTERM raise a stop
// request instead of killing the process, so the step in flight (a wait, a retry pause, a running
// tool) ends promptly and the command leaves through its error path, saying what state it left.
// A second signal gets the default action (the process ends at once). The clients the deps factory
// builds while a scope is active stop their retry pauses on it (`interrupt_token()`), except those
// built by `ignoring_interrupt`, for a step that must be completed after a signal too (the resume
// after a pause). A scope nested in one that was interrupted starts interrupted. The process's
// exit status after an interrupted command is 128 plus the signal (`interrupt_signal()`).
//
//   InterruptScope interrupt;
//   poll(interval, timeout, check, interrupt.token());   // throws Interrupted on Ctrl-C
//   interrupt.run_step([&] { return push_bundle(push, work, ui); });

#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "base/error.h"

namespace trisk::cmd::core {

// The tag of the error a wait throws when it was interrupted.
inline constexpr const char* kInterruptedTag = "Interrupted";

class InterruptScope {
 public:
  // Signals request a stop on `source`.
  explicit InterruptScope(std::stop_source source = {});
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Requested once a signal arrived.
  std::stop_token token() const { return source_.get_token(); }
  bool interrupted() const { return source_.stop_requested(); }
  // Throws interrupted_error() once a signal has arrived.
  void check() const;

  // Runs `step` (a tool that shares the terminal, say): a signal that arrived during it ends it
  // with interrupted_error(), also when the step failed because of the signal (the tool got the
  // terminal's Ctrl-C too and ended), so the command reports the interruption, not the tool.
  template <typename F>
  auto run_step(F&& step) const -> decltype(step()) {
    try {
      if constexpr (std::is_void_v<decltype(step())>) {
        step();
        check_signal();
      } else {
        auto result = step();
        check_signal();
        return result;
      }
    } catch (const base::Error&) {
      check_signal();
      throw;
    }
  }

 private:
  // check(), also for a signal that the watcher has not turned into the stop request yet.
  void check_signal() const;

  std::stop_source source_;
  std::optional<std::stop_source> outer_;  // the scope this one is nested in
  std::jthread watcher_;
};

// The stop token of the innermost active scope; a token that is never requested outside any.
std::stop_token interrupt_token();

// Runs `build` as if no scope were active: the clients it builds keep retrying passing refusals
// after a signal, so that a step that must not be left half-done is not cut short by it. The
// scopes themselves go on catching signals meanwhile.
template <typename F>
auto ignoring_interrupt(F&& build) -> decltype(build());

// The signal (SIGINT or SIGTERM) that a scope caught in this process; 0 when none did.
int interrupt_signal();

// base::Error "Interrupted" (tagged).
base::Error interrupted_error();
bool is_interrupted(const base::Error& e);

namespace detail {
// Hides the active scope from interrupt_token() while it lives.
class HiddenScope {
 public:
  HiddenScope();
  ~HiddenScope();
  HiddenScope(const HiddenScope&) = delete;
  HiddenScope& operator=(const HiddenScope&) = delete;

 private:
  std::optional<std::stop_source> hidden_;
};
}  // namespace detail

template <typename F>
auto ignoring_interrupt(F&& build) -> decltype(build()) {
  const detail::HiddenScope hidden;
  return build();
}

}  // namespace trisk::cmd::core
