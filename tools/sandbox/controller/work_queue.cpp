/*
 * Hands out keys once they are due: add and done change the shared state under the mutex and bump
 * changes_, which makes next scan again, and a worker must call done for each key it took.
 */
#include "sandbox/controller/work_queue.h"

namespace sandbox::controller {

void WorkQueue::add(const Key& key, Clock::duration after) {
  const auto at = Clock::now() + after;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = due_.emplace(key, at);
    // A key due in 5 s and added again for 2 s becomes due in 2 s; a later time changes nothing.
    if (!inserted && at < it->second) it->second = at;
    ++changes_;
  }
  cv_.notify_all();
}

std::optional<Key> WorkQueue::next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> earliest;
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      // The entry stays in due_ until done releases the key.
      if (working_.contains(it->first)) continue;
      if (it->second <= now) {
        Key key = it->first;
        due_.erase(it);
        working_.insert(key);
        return key;
      }
      if (!earliest || it->second < *earliest) earliest = it->second;
    }
    // Read under the lock still held since the scan, so no change slips in before the wait.
    const std::uint64_t seen = changes_;
    auto changed = [&] { return changes_ != seen; };
    if (earliest)
      cv_.wait_until(lock, stop, *earliest, changed);
    else
      cv_.wait(lock, stop, changed);
  }
  return std::nullopt;
}

void WorkQueue::done(const Key& key) {
  {
    std::lock_guard lock(mu_);
    working_.erase(key);
    ++changes_;
  }
  cv_.notify_all();
}

std::size_t WorkQueue::pending() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

}  // namespace sandbox::controller
