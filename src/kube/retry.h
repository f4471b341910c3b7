#pragma once
// The one retry policy of API calls: a call the server refused for a passing reason (a server
// error, 5xx, or throttling, 429) is made again after a doubling pause (100 ms up to 2 s, about 15
// s in all); every other failure, and the last one, is thrown unchanged. A requested stop ends the
// pause early and throws the last error. Clients get it through `retrying_client` (the command
// line's clients from the deps factory, the sandbox controller's where it builds them); call
// `with_api_retry` directly only for a call that no client carries.
//
//   auto version = with_api_retry([&] { return fetch_version(); }, stop);

#include <chrono>
#include <exception>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "base/error.h"
#include "kube/rate_limiter.h"

namespace kube {

// A 5xx or 429 status anywhere along the error's cause chain.
bool is_retryable_api_error(const base::Error& e);

namespace detail {
inline constexpr int kMaxAttempts = 12;  // 100 ms doubling to 2 s: about 15 s in all
}  // namespace detail

template <typename F>
auto with_api_retry(F&& call, std::stop_token stop = {}) -> std::invoke_result_t<F&> {
  std::chrono::milliseconds pause(100);
  for (int attempt = 1;; ++attempt) {
    try {
      return call();
    } catch (const base::Error& e) {
      if (!is_retryable_api_error(e) || attempt >= detail::kMaxAttempts) throw;
      if (!pause_for(pause, stop)) throw;
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  }
}

}  // namespace kube
