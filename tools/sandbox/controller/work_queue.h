#pragma once
// A delaying work queue of namespace/name keys: a key added several times before it is taken is
// handed out once (at the earliest time asked for), and a key being worked on is not handed to a
// second worker until `done`; re-adds meanwhile wait for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

namespace sandbox::controller {

using Key = std::pair<std::string, std::string>;  // namespace, name

class WorkQueue {
 public:
  using Clock = std::chrono::steady_clock;

  void add(const Key& key, Clock::duration after = Clock::duration::zero());
  // Blocks until a key is due (and not being worked on); empty once `stop` is requested.
  std::optional<Key> next(std::stop_token stop);
  void done(const Key& key);
  // Keys waiting (tests and logs).
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, Clock::time_point> due_;
  std::set<Key> working_;
  std::uint64_t changes_ = 0;  // bumped by add and done, so waiting workers look again
};

}  // namespace sandbox::controller
