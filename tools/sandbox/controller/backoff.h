#pragma once
// Failures in a row per work-queue key and the pause before the key's next attempt: 2 seconds
// after the first failure, doubling with each one after it, never more than the cap. A success
// forgets the key's failures. Thread-safe: every worker of a kind shares one.

#include <chrono>
#include <map>
#include <mutex>

#include "sandbox/controller/work_queue.h"

namespace sandbox::controller {

class FailureBackoff {
 public:
  explicit FailureBackoff(std::chrono::nanoseconds cap) : cap_(cap) {}

  // Counts a failure of `key`; returns the pause before its next attempt.
  std::chrono::nanoseconds failed(const Key& key);
  void succeeded(const Key& key);

 private:
  const std::chrono::nanoseconds cap_;
  std::mutex mu_;
  std::map<Key, int> failures_;
};

}  // namespace sandbox::controller
