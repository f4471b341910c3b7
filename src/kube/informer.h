#pragma once
// An informer over one ResourceInterface: lists, then watches from the list's resourceVersion,
// reopens the watch when it ends, relists on 410 Gone, keeps a cache keyed by namespace/name, and
// calls the registered handlers one at a time from its own thread. Optional periodic resync
// re-delivers every cached object as an update.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kube/client.h"

namespace kube {

// Handlers run on the informer's thread and must not throw.
struct ResourceEventHandler {
  std::function<void(const Json& object)> on_add{};
  std::function<void(const Json& old_object, const Json& new_object)> on_update{};
  // The last known state of the deleted object.
  std::function<void(const Json& object)> on_delete{};
  // Once, after the first list's objects were delivered (also when the list was empty).
  std::function<void()> on_synced{};
};

struct InformerOptions {
  std::string label_selector{};
  std::string field_selector{};
  std::chrono::milliseconds resync_period{0};  // 0 = never
  // Pause before retrying after a failed list or watch start (doubles up to max_backoff).
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  // Server-side timeout asked for each watch request (the server then ends the stream cleanly).
  std::optional<std::int64_t> watch_timeout_seconds{};
};

class Informer {
 public:
  Informer(std::shared_ptr<ResourceInterface> resource, InformerOptions options = {});
  ~Informer();  // stops and joins
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Register before `start`.
  void add_handler(ResourceEventHandler handler);

  // Starts the informer's thread. It runs until `stop()`, until `stop` (if given) is requested, or
  // until the informer is destroyed.
  void start(std::stop_token stop = {});
  void stop();
  // Waits until `stop()` has finished the thread.
  void join();

  // True once the first list has been delivered to the handlers.
  bool has_synced() const;
  // Waits for the first sync; false when `stop` is requested or the informer stops first.
  bool wait_for_cache_sync(std::stop_token stop = {});
  bool wait_for_cache_sync_for(std::chrono::milliseconds timeout);

  // Cache reads (copies), safe from any thread.
  std::vector<Json> list() const;
  std::optional<Json> get(std::string_view namespace_name, std::string_view name) const;

  // The last list/watch failure seen (cleared by the next success); for diagnostics.
  std::optional<std::string> last_error() const;

 private:
  struct RunState;
  struct WatchOutcome {
    bool failed = false;
    bool got_event = false;
  };
  void run(std::stop_token stop);
  std::unique_ptr<Watch> open_watch(RunState& state);
  WatchOutcome follow(Watch& watch, RunState& state, std::stop_token& stop);
  void apply(const WatchEvent& event, RunState& state);
  bool relist(std::string& resource_version);
  void deliver_add(const Json& object);
  void deliver_update(const Json& old_object, const Json& new_object);
  void deliver_delete(const Json& object);
  void set_error(std::optional<std::string> error);
  bool sleep_for(std::stop_token& stop, std::chrono::milliseconds duration);

  std::shared_ptr<ResourceInterface> resource_{};
  InformerOptions options_;
  std::vector<ResourceEventHandler> handlers_{};

  mutable std::mutex mutex_;
  std::condition_variable_any changed_{};
  std::map<std::string, Json> cache_{};  // "namespace/name" (or "name") -> object
  bool synced_ = false;
  bool finished_ = false;
  std::optional<std::string> last_error_{};

  std::optional<std::stop_callback<std::function<void()>>> external_stop_{};
  std::jthread thread_{};
};

// "namespace/name", or "name" for cluster-scoped objects.
std::string object_key(const Json& object);

}  // namespace kube
