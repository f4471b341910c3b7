#include "sandbox/controller/backoff.h"

#include <algorithm>
#include <cstdint>

namespace sandbox::controller {

std::chrono::nanoseconds FailureBackoff::failed(const Key& key) {
  int failures = 0;
  {
    std::lock_guard lock(mu_);
    failures = ++failures_[key];
  }
  // 2^failures seconds; the exponent stops growing once the pause is past any sensible cap.
  const std::chrono::nanoseconds pause =
      std::chrono::seconds(std::int64_t{1} << std::min(failures, 10));
  return std::min(pause, cap_);
}

void FailureBackoff::succeeded(const Key& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

}  // namespace sandbox::controller
