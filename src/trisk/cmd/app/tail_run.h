#pragma once
// One follow of an object by a tailer: the stop signal (raised once, by the tail's own ending or by
// the caller), the watch's error, a cancel source for retry pauses and the state printed before the
// watch began; and the registry through which a tailer's stop() reaches the follow under way, or
// the next one when it comes before it. Beside them the steps every tailer takes: the first read,
// the printing of the status as the App status diff shows it, and the error that ends the tail.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "apis/app.h"
#include "base/error.h"
#include "kube/client.h"
#include "kube/errors.h"
#include "kube/informer.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/core/messages_ui.h"

namespace trisk::cmd::app {

// What the tail under way has shown, for a caller on another thread that wants the tail to catch
// up with a state the caller has seen before it ends the tail (a wait that ended in success lets
// the tail print the last lines it received). Outlives the tails of one tailer.
class TailProgress {
 public:
  // A tail begins: nothing shown yet.
  void begin();
  // The object in `version` went through the tail's handlers (printed or found unchanged).
  void shown(const std::string& version);
  // The object is not there (missing from the first list, or deleted) and the tail knows it.
  void gone();
  // The tail has ended.
  void end();
  // Waits until the tail has ended, or has shown `version` (none: knows that the object is gone),
  // or until `until` or `stop`; true when the tail caught up or ended.
  bool wait_caught_up(const std::optional<std::string>& version,
                      std::chrono::steady_clock::time_point until, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool running_ = false;
  bool ended_ = false;
  bool gone_ = false;
  std::set<std::string> versions_;
};

struct TailRun {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool stopped = false;   // the stop signal was raised (at most once)
  bool external = false;  // raised by stop() or the caller's stop token
  std::optional<base::Error> watch_error;
  std::stop_source cancel;  // ends retry pauses when the signal is raised
  // The object as printed before the watch started; the informer's first list is compared with it.
  std::optional<kube::Json> baseline;
  // Where the tail reports what it has shown; none when nobody asks.
  TailProgress* progress = nullptr;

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
  void set_watch_error(std::optional<base::Error> error) {
    std::lock_guard lock(mutex);
    watch_error = std::move(error);
  }
};

// Gets the object `name` of `gvr` in `ns` through `client` made retrying: retried passing refusals
// end their pauses, and a request in flight ends, when `run` is raised (a client that retries
// already keeps its own policy and joins the run's stop to its own).
kube::Json read_object(const std::shared_ptr<kube::Client>& client,
                       const kube::GroupVersionResource& gvr, std::string_view ns,
                       const std::string& name, TailRun& run);

// The first read of the followed object (read_object), decoded by `decode`; the object read becomes
// the run's baseline. Empty when the caller stopped the run while it was read (the tail then ends:
// `run.stopped_by_caller()`) or when the object is missing and `missing_ok` (the run's progress
// then knows it is gone); any other error is thrown unchanged.
template <typename Decode>
auto read_followed(const std::shared_ptr<kube::Client>& client,
                   const kube::GroupVersionResource& gvr, std::string_view ns,
                   const std::string& name, TailRun& run, bool missing_ok, Decode decode)
    -> std::optional<decltype(decode(std::declval<const kube::Json&>()))> {
  try {
    kube::Json object = read_object(client, gvr, ns, name, run);
    auto decoded = decode(object);
    run.baseline = std::move(object);
    return decoded;
  } catch (const base::Error& e) {
    if (run.stopped_by_caller()) return std::nullopt;
    if (!(missing_ok && kube::is_not_found(e))) throw;
    if (run.progress != nullptr) run.progress->gone();
    return std::nullopt;
  }
}

// What a tail prints of its object's status, through the App status diff; it keeps the deploy
// output printed so far from one change to the next.
class TailPrinter {
 public:
  explicit TailPrinter(std::shared_ptr<plugin::ui::UI> ui) : status_ui_(std::move(ui)) {}

  // When the status still describes an earlier spec (the controller has not seen the generation
  // in `metadata` yet), prints "Waiting for generation N to be observed" and returns true: that
  // status's outcome is not this spec's, so the result comes from the watch.
  bool waits_for_generation(const apis::ObjectMeta& metadata, const apis::GenericStatus& status);
  // The present status as changes from nothing (nothing while it is being deleted): a failure is
  // thrown wrapped in `context`, an ended reconciliation raises `run`.
  void print_present(const apis::AppStatus& status, TailRun& run,
                     fmt::format_string<const std::string&> context);
  // A change the watch saw: its failure becomes the run's watch error (none clears it), an ended
  // reconciliation raises `run`.
  void print_update(const apis::AppStatus& old_status, const apis::AppStatus& new_status,
                    TailRun& run);
  // A log line with the present time.
  void print_log_line(std::string_view text);
  // A status was printed (present or changed) since the printer was made.
  bool shown() const { return shown_; }

 private:
  core::StatusLoggingUI status_ui_;
  std::string last_seen_deploy_stdout_;
  bool shown_ = false;
};

// The end of a tail once `run` was raised, `lock` holding its mutex: unless the caller stopped it,
// a watch error stops the informer and is thrown wrapped in `context`.
void throw_watch_error(TailRun& run, std::unique_lock<std::mutex>& lock, kube::Informer& informer,
                       fmt::format_string<const std::string&> context);

// The resource `gvr` in `ns` of `client` made retrying with the run's stop: the informer's list and
// watch requests end when the run is raised, also against a server that has stopped answering.
std::shared_ptr<kube::ResourceInterface> followed_resource(
    const std::shared_ptr<kube::Client>& client, const kube::GroupVersionResource& gvr,
    std::string_view ns, TailRun& run);

// Starts following the object `name` of `resource` for `run`: the informer's first list gives an
// update from the run's baseline when the object changed since (and `on_delete` when it is gone
// since), an object that was not there when the tail began is handed to `on_added` when it
// appears (none: it gives nothing until its first update), later changes give updates, a deletion
// calls `on_delete`; the UI is flushed after each. Updates and the deletion are passed on only
// while the run has not been raised, and an error an update throws (a malformed object) becomes the
// watch error and raises the run. Each object that went through the handlers is reported to the
// run's progress. The informer runs until `run` is raised or the returned informer is stopped or
// destroyed.
std::unique_ptr<kube::Informer> follow_object(
    std::shared_ptr<kube::ResourceInterface> resource, const std::string& name, TailRun& run,
    plugin::ui::UI& ui,
    std::function<void(const kube::Json& old_object, const kube::Json& new_object)> on_update,
    std::function<void()> on_delete, std::function<void(const kube::Json& object)> on_added = {});

class TailRegistry {
 public:
  // What the follows registered here have shown.
  TailProgress& progress() { return progress_; }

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
      registry_.progress_.begin();
      run.progress = &registry_.progress_;
      std::lock_guard lock(registry_.mutex_);
      registry_.current_ = &run;
      if (registry_.stop_requested_) run.raise(true);
      registry_.stop_requested_ = false;
    }
    ~Scope() {
      {
        std::lock_guard lock(registry_.mutex_);
        registry_.current_ = nullptr;
      }
      registry_.progress_.end();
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
  TailProgress progress_;
};

}  // namespace trisk::cmd::app
