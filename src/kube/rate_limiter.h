#pragma once
// Client-side request rate limiting: a token bucket holding up to `burst` tokens, refilled at `qps`
// tokens per second, starting full. Each request takes one token, waiting for it when none is left.

#include <chrono>
#include <mutex>
#include <stop_token>

namespace kube {

// Sleeps `pause` unless `stop` is requested first; returns false when it was. The one stoppable
// pause of the clients: the token bucket's wait and the retry policy's pauses.
bool pause_for(std::chrono::nanoseconds pause, const std::stop_token& stop);

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(float qps, int burst);

  // Takes a token, sleeping until it is available. Returns false when `stop` fired while waiting.
  bool accept(std::stop_token stop = {});
  // Takes a token if one is available now.
  bool try_accept();
  // Books a token at `now` and returns how long the caller has to wait before using it.
  Clock::duration reserve(Clock::time_point now);

  float qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  void refill(Clock::time_point now);

  std::mutex mutex_;
  float qps_;
  int burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace kube
