#pragma once
// The one retry policy of API calls: a call the server refused for a passing reason (a server
// error, 5xx, or throttling, 429) is made again after a pause; every other failure, and the last
// one, is thrown unchanged. The pause doubles from 100 ms up to 2 s; an answer that says when to
// come back (Retry-After) sets the next pause instead, capped at 2 s. One budget holds for all of
// it: at most 12 attempts and 16 s of pauses in all (the doubling pauses alone take about 15 s).
// A requested stop ends the pause early and throws the last error, and it also reaches the request
// in flight (`CallStopScope`), which the HTTP transport ends at once. Clients get it through
// `retrying_client` (the command line's clients from the deps factory, the sandbox controller's
// where it builds them); call `with_api_retry` directly only for a call that no client carries.
//
//   auto version = with_api_retry([&] { return fetch_version(); }, stop);

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "base/error.h"
#include "kube/rate_limiter.h"

namespace kube {

// A 5xx or 429 status anywhere along the error's cause chain.
bool is_retryable_api_error(const base::Error& e);

// The server's Retry-After on the API error along the chain (set by the HTTP transport from the
// answer's header), if it gave one.
std::optional<std::chrono::seconds> retry_after(const base::Error& e);
// Records the server's Retry-After on an API error.
void set_retry_after(base::Error& e, std::chrono::seconds after);

// Waits `pause` unless `stop` is requested first; returns false when it was. The default is
// pause_for; tests pass one that records the pauses asked for.
using PauseFunction = std::function<bool(std::chrono::milliseconds pause, const std::stop_token&)>;

inline constexpr int kRetryMaxAttempts = 12;
inline constexpr std::chrono::milliseconds kRetryFirstPause{100};
inline constexpr std::chrono::milliseconds kRetryMaxPause{2000};
inline constexpr std::chrono::milliseconds kRetryPauseBudget{16000};

// The pauses of one call's retries within the budget.
class RetrySchedule {
 public:
  // The pause before the next attempt after the retryable failure `e`, or nothing when the budget
  // is spent.
  std::optional<std::chrono::milliseconds> next(const base::Error& e);

 private:
  int attempts_ = 1;
  std::chrono::milliseconds doubling_ = kRetryFirstPause;
  std::chrono::milliseconds spent_{0};
};

// Makes `stop` the stop request of the API calls this thread makes while the scope lives (the
// HTTP transport ends a request in flight when it fires). Scopes nest; a scope without a stop
// possible keeps the one around it.
class CallStopScope {
 public:
  explicit CallStopScope(std::stop_token stop);
  ~CallStopScope();
  CallStopScope(const CallStopScope&) = delete;
  CallStopScope& operator=(const CallStopScope&) = delete;

 private:
  std::stop_token token_;
  const std::stop_token* previous_ = nullptr;
  bool active_ = false;
};

// The stop request of the innermost CallStopScope on this thread (none possible when there is
// none).
std::stop_token current_call_stop();

template <typename F>
auto with_api_retry(F&& call, std::stop_token stop = {}, const PauseFunction& pause = {})
    -> std::invoke_result_t<F&> {
  CallStopScope scope(stop);
  RetrySchedule schedule;
  while (true) {
    try {
      return call();
    } catch (const base::Error& e) {
      if (!is_retryable_api_error(e)) throw;
      std::optional<std::chrono::milliseconds> next = schedule.next(e);
      if (!next) throw;
      if (!(pause ? pause(*next, stop) : pause_for(*next, stop))) throw;
    }
  }
}

}  // namespace kube
