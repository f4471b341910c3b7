#pragma once
// One follow of an object by a tailer: the stop signal (raised once, by the tail's own ending or by
// the caller), the watch's error, a cancel source for retry pauses and the state printed before the
// watch began; and the registry through which a tailer's stop() reaches the follow under way, or
// the next one when it comes before it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "kube/client.h"
#include "kube/informer.h"
#include "plugin/ui/ui.h"

namespace trisk::cmd::app {

struct TailRun {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool stopped = false;   // the stop signal was raised (at most once)
  bool external = false;  // raised by stop() or the caller's stop token
  std::optional<base::Error> watch_error;
  std::stop_source cancel;  // ends retry pauses when the signal is raised
  // The object as printed before the watch started; the informer's first list is compared with it.
  std::optional<kube::Json> baseline;

  // Returns false when the signal was already raised (later events change nothing).
  bool raise(bool by_caller) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return false;
      stopped = true;
      external = by_caller;
    }
    cancel.request_stop();
    changed.notify_all();
    return true;
  }
  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
  // The caller ended the follow (stop() or its stop token).
  bool stopped_by_caller() {
    std::lock_guard lock(mutex);
    return stopped && external;
  }
};

// Starts following the object `name` of `resource` for `run`: the informer's first list gives an
// update from the run's baseline when the object changed since (an object that was not there gives
// nothing yet), later changes give updates, a deletion calls `on_delete`; the UI is flushed after
// each. The informer runs until `run` is raised or the returned informer is stopped or destroyed.
std::unique_ptr<kube::Informer> follow_object(
    std::shared_ptr<kube::ResourceInterface> resource, const std::string& name, TailRun& run,
    plugin::ui::UI& ui,
    std::function<void(const kube::Json& old_object, const kube::Json& new_object)> on_update,
    std::function<void()> on_delete);

class TailRegistry {
 public:
  // Raises the follow under way, or the next one to begin.
  void stop() {
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) {
      current_->raise(true);
    } else {
      stop_requested_ = true;
    }
  }

  // Registers `run` for the scope's life and ties it to the caller's stop token.
  class Scope {
   public:
    Scope(TailRegistry& registry, TailRun& run, std::stop_token stop)
        : registry_(registry), on_caller_stop_(stop, [&run] { run.raise(true); }) {
      std::lock_guard lock(registry_.mutex_);
      registry_.current_ = &run;
      if (registry_.stop_requested_) run.raise(true);
      registry_.stop_requested_ = false;
    }
    ~Scope() {
      std::lock_guard lock(registry_.mutex_);
      registry_.current_ = nullptr;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TailRegistry& registry_;
    std::stop_callback<std::function<void()>> on_caller_stop_;
  };

 private:
  std::mutex mutex_;
  TailRun* current_ = nullptr;
  bool stop_requested_ = false;
};

}  // namespace trisk::cmd::app
