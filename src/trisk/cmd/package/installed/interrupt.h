#pragma once
// Ctrl-C while a command waits: for the scope of an `InterruptScope`, SIGINT and SIGTERM raise a
// stop request instead of killing the process, so the wait can end promptly with an error that
// says what state the installation was left in. A second signal gets the default action (the
// process ends at once).
//
//   InterruptScope interrupt;
//   poll(interval, timeout, check, interrupt.token());   // throws Interrupted on Ctrl-C

#include <stop_token>
#include <thread>

#include "base/error.h"

namespace trisk::cmd::package::installed {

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

 private:
  std::stop_source source_;
  std::jthread watcher_;
};

// base::Error "Interrupted" (tagged).
base::Error interrupted_error();
bool is_interrupted(const base::Error& e);

}  // namespace trisk::cmd::package::installed
