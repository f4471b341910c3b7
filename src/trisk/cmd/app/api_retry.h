#pragma once
// Retries of API calls that the server refused for a passing reason: server errors (5xx) and
// throttling (429) are retried with a doubling pause (100 ms up to 2 s, about 15 s in all); every
// other failure, and the last one, is thrown unchanged. A requested stop ends the pause early and
// throws the last error.
//
//   auto obj = with_api_retry([&] { return repos->get(name); }, stop);

#include <chrono>
#include <exception>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "base/error.h"

namespace trisk::cmd::app {

// A 5xx or 429 status anywhere along the error's cause chain.
bool is_retryable_api_error(const base::Error& e);

namespace detail {
// Sleeps `pause` unless `stop` is requested first; returns false when stopped.
bool pause_for(std::chrono::milliseconds pause, const std::stop_token& stop);
inline constexpr int kMaxAttempts = 12;
}  // namespace detail

template <typename F>
auto with_api_retry(F&& call, std::stop_token stop = {}) -> std::invoke_result_t<F&> {
  std::chrono::milliseconds pause(100);
  for (int attempt = 1;; ++attempt) {
    try {
      return call();
    } catch (const base::Error& e) {
      if (!is_retryable_api_error(e) || attempt >= detail::kMaxAttempts) throw;
      if (!detail::pause_for(pause, stop)) throw;
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  }
}

}  // namespace trisk::cmd::app
