#pragma once
// The polling of the waiting commands. A check runs one interval after the start and then at most
// one interval after the check before; a Waker brings it forward to when a watched object changes,
// so that a wait ends as soon as the cluster has moved rather than at the next interval, with the
// same checks and outcomes. The interval is at least kMinCheckInterval (also for a smaller or zero
// one), a check a change brings comes at least kMinChangeGap after the one before (a burst of
// changes gives one check), and a zero timeout means no limit. A WaitDeadline is the stop request
// of the wait's clients: it fires at the timeout or on the caller's stop, so that a request in
// flight to a server that stopped answering ends there too.
//
//   WaitDeadline deadline(timeout, interrupt.token());
//   auto client = kube::retrying_client(inner, deadline.token());
//   Waker waker;
//   waker.watch(client->resource(kube::gvrs::kApps, ns), name, deadline.token());
//   poll(interval, timeout, [&] { return done(client); }, interrupt.token(), &waker);

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "kube/client.h"
#include "kube/informer.h"

namespace trisk::cmd::app {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kMinCheckInterval{100};
inline constexpr std::chrono::milliseconds kMinChangeGap{10};

// Fires at `timeout` after its construction (never for a zero timeout) or when `caller` is
// requested, whichever comes first.
class WaitDeadline {
 public:
  WaitDeadline(std::chrono::nanoseconds timeout, std::stop_token caller);
  ~WaitDeadline();
  WaitDeadline(const WaitDeadline&) = delete;
  WaitDeadline& operator=(const WaitDeadline&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // The timeout has passed (not a stop of the caller's).
  bool passed() const { return at_ && SteadyClock::now() >= *at_; }
  std::optional<SteadyClock::time_point> at() const { return at_; }

 private:
  std::optional<SteadyClock::time_point> at_;
  std::stop_source source_;  // before the callback and the timer, which request it
  std::stop_callback<std::function<void()>> on_caller_;
  std::jthread timer_;
};

// Wakes a poll when a watch's first list has come, and when a watched object is added, updated or
// deleted (a resync that changes nothing does not wake it).
class Waker {
 public:
  Waker() = default;
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Watches the object `name` of `resource` until `stop` or the waker's end; returns its index
  // for version().
  std::size_t watch(std::shared_ptr<kube::ResourceInterface> resource, const std::string& name,
                    std::stop_token stop);
  // Wakes the poll as a change would.
  void notify();
  // Waits until `until`, a change since the last wait that returned true, or `stop`; true on a
  // change.
  bool wait_until(SteadyClock::time_point until, const std::stop_token& stop);
  // The resource version of watched object `index` as the watch last saw it: none when it is not
  // there or the first list has not come yet (`listed` tells which).
  std::optional<std::string> version(std::size_t index, bool* listed = nullptr) const;
  // The watched object `index` as the watch last saw it (none when it is not there).
  std::optional<kube::Json> object(std::size_t index) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool pending_ = false;
  struct Watched {
    std::string ns;
    std::string name;
    std::unique_ptr<kube::Informer> informer;
  };
  std::vector<Watched> watched_;  // after the mutex: the informers end before it goes
};

// Runs `check` one interval after the start, then at most one interval after the previous check,
// and, with a waker, when it reports a change (but no sooner than kMinChangeGap after the previous
// check), until `check` answers true or throws. After `timeout` (none when zero) fails
// with "timed out waiting for the condition", also when a check in flight at that moment fails
// (its client's requests end at the deadline). A stop request ends it with the interrupted error.
void poll(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
          const std::function<bool()>& check, std::stop_token stop, Waker* waker = nullptr);

// The error of a wait that reached its timeout.
base::Error timed_out_error();

}  // namespace trisk::cmd::app
