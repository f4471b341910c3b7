#include "trisk/cmd/app/poll.h"

#include <algorithm>

#include "base/error.h"
#include "trisk/cmd/core/interrupt.h"

namespace trisk::cmd::app {

namespace {

// Sleeps until `until`; false when `stop` was requested first.
bool sleep_until(SteadyClock::time_point until, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

base::Error timed_out_error() { return base::Error("timed out waiting for the condition"); }

WaitDeadline::WaitDeadline(std::chrono::nanoseconds timeout, std::stop_token caller)
    : at_(timeout.count() > 0 ? std::optional(SteadyClock::now() + timeout) : std::nullopt),
      on_caller_(std::move(caller), [this] { source_.request_stop(); }) {
  if (!at_) return;
  timer_ = std::jthread([this, at = *at_](std::stop_token ended) {
    if (sleep_until(at, ended)) source_.request_stop();
  });
}

WaitDeadline::~WaitDeadline() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

Waker::~Waker() {
  for (auto& w : watched_) w.informer->stop();
  for (auto& w : watched_) w.informer->join();
}

std::size_t Waker::watch(std::shared_ptr<kube::ResourceInterface> resource, const std::string& name,
                         std::stop_token stop) {
  kube::InformerOptions options;
  options.field_selector = "metadata.name=" + name;
  const std::string ns = resource->namespace_name();
  auto informer = std::make_unique<kube::Informer>(std::move(resource), options);
  // The first list counts as a change too: the object may have moved between the step before the
  // wait and the watch's start (the controller pauses an App within milliseconds, and a deletion
  // may be done before the first list).
  auto changed = [this] { notify(); };
  informer->add_handler(kube::ResourceEventHandler{
      .on_add = [changed](const kube::Json&) { changed(); },
      .on_update =
          [changed](const kube::Json& old_object, const kube::Json& new_object) {
            if (kube::object_resource_version(old_object) !=
                kube::object_resource_version(new_object)) {
              changed();
            }
          },
      .on_delete = [changed](const kube::Json&) { changed(); },
      // An object that is not there gives no event: its absence is news as well.
      .on_synced = changed,
  });
  informer->start(std::move(stop));
  std::lock_guard lock(mutex_);
  watched_.push_back({ns, name, std::move(informer)});
  return watched_.size() - 1;
}

void Waker::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

bool Waker::wait_until(SteadyClock::time_point until, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  const bool woken = changed_.wait_until(lock, stop, until, [this] { return pending_; });
  pending_ = false;
  return woken;
}

std::optional<std::string> Waker::version(std::size_t index, bool* listed) const {
  if (listed != nullptr) {
    std::lock_guard lock(mutex_);
    *listed = index < watched_.size() && watched_[index].informer->has_synced();
  }
  auto seen = object(index);
  if (!seen) return std::nullopt;
  return kube::object_resource_version(*seen);
}

std::optional<kube::Json> Waker::object(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= watched_.size()) return std::nullopt;
  const Watched& w = watched_[index];
  return w.informer->get(w.ns, w.name);
}

void poll(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
          const std::function<bool()>& check, std::stop_token stop, Waker* waker) {
  const auto step = std::max<std::chrono::nanoseconds>(interval, kMinCheckInterval);
  const auto start = SteadyClock::now();
  // No limit: a deadline that never comes.
  const SteadyClock::time_point deadline =
      timeout.count() > 0 ? start + timeout : SteadyClock::time_point::max();
  auto scheduled = start + step;  // the check the interval brings
  auto earliest = start;          // no check a change brings before this
  bool changed = false;
  auto wait = [&](SteadyClock::time_point until) {
    const bool woken = waker != nullptr ? waker->wait_until(until, stop) : false;
    if (waker == nullptr) sleep_until(until, stop);
    if (stop.stop_requested()) throw core::interrupted_error();
    return woken;
  };
  for (;;) {
    const auto now = SteadyClock::now();
    const auto next = changed ? std::min(scheduled, std::max(now, earliest)) : scheduled;
    if (next > deadline) {
      // No check comes before the deadline, unless a change brings one forward.
      if (now < deadline && wait(deadline)) {
        changed = true;
        continue;
      }
      throw timed_out_error();
    }
    if (now < next && wait(next)) {
      changed = true;
      continue;
    }
    changed = false;
    const auto began = SteadyClock::now();
    scheduled = began + step;
    earliest = began + kMinChangeGap;
    try {
      if (check()) return;
    } catch (const base::Error& e) {
      if (stop.stop_requested()) throw core::interrupted_error();
      // The check's requests end at the deadline; the wait has timed out. A request cancelled
      // without the caller's stop was ended by the deadline too, even when the deadline's clock
      // (started just before this poll's) fired a moment before this poll's own.
      if (SteadyClock::now() >= deadline || base::has_reason(e, "Canceled")) {
        throw timed_out_error();
      }
      throw;
    }
  }
}

}  // namespace trisk::cmd::app
