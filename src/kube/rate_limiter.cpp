/*
 * Keeps one token balance under a mutex and lets reservations push it below zero, so concurrent
 * callers get staggered waits, slept after the lock is released.
 */
#include "kube/rate_limiter.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace kube {

bool pause_for(std::chrono::nanoseconds pause, const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so spurious wakeups don't cut the pause short.
  return !cv.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

TokenBucket::TokenBucket(float qps, int burst)
    : qps_(qps > 0 ? qps : 1.0f),
      burst_(std::max(burst, 1)),
      tokens_(std::max(burst, 1)),
      last_(Clock::now()) {}

void TokenBucket::refill(Clock::time_point now) {
  // Runs under mutex_, but accept reads the clock before locking, so an older `now` can arrive.
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
  last_ = now;
}

TokenBucket::Clock::duration TokenBucket::reserve(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  refill(now);
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::duration::zero();
  // At 5 qps, a balance of -2 means waiting 0.4 s.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / qps_));
}

bool TokenBucket::try_accept() {
  std::lock_guard lock(mutex_);
  refill(Clock::now());
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::accept(std::stop_token stop) {
  Clock::duration wait = reserve(Clock::now());
  if (wait <= Clock::duration::zero()) return true;
  // A stopped wait doesn't return its token.
  return pause_for(wait, stop);
}

}  // namespace kube
