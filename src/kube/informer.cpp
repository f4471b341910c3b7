/*
 * Keeps a local copy of one resource collection and tells handlers what changed in it. `run` loops
 * on its own thread: `relist` replaces the cache and yields a resource version, `open_watch`
 * starts a stream from there, and `follow` passes events to `apply`, which updates the cache and
 * then calls the handlers. `RunState` carries the version, the backoff and the need for a new list
 * between these steps and belongs to that thread alone. The mutex guards the cache, the flags and
 * the last error; handlers are called without it, so they may read the cache. The handler list has
 * no lock, so it must be complete before `start`.
 */
#include "kube/informer.h"

#include <fmt/format.h>

#include "base/error.h"
#include "kube/errors.h"

namespace kube {

// An App `web` in `default` gives "default/web"; without a namespace it is just "web". `get`
// builds its key the same way, and the two must stay in step or lookups miss.
std::string object_key(const Json& object) {
  std::string ns = object_namespace(object);
  std::string name = object_name(object);
  return ns.empty() ? name : ns + "/" + name;
}

Informer::Informer(std::shared_ptr<ResourceInterface> resource, InformerOptions options)
    : resource_(std::move(resource)), options_(std::move(options)) {}

Informer::~Informer() {
  stop();
  join();
}

void Informer::add_handler(ResourceEventHandler handler) {
  handlers_.push_back(std::move(handler));
}

void Informer::start(std::stop_token stop) {
  // A second call while the thread is joinable does nothing, and its `stop` token is ignored.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token token) { run(token); });
  if (stop.stop_possible()) {
    // Passes the outside request on to the thread's own token, the only one the loop checks. If
    // `stop` has already been requested the callback runs right here, so `thread_` must be
    // assigned first.
    external_stop_.emplace(stop, std::function<void()>([this] { thread_.request_stop(); }));
  }
}

void Informer::stop() {
  if (thread_.joinable()) thread_.request_stop();
}

void Informer::join() {
  if (thread_.joinable()) thread_.join();
  external_stop_.reset();
}

bool Informer::has_synced() const {
  std::lock_guard lock(mutex_);
  return synced_;
}

bool Informer::wait_for_cache_sync(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // `finished_` also ends the wait, or a caller would hang once the loop had ended without a sync.
  // The result is `synced_` alone, so a stop after the first sync still gives true.
  changed_.wait(lock, stop, [&] { return synced_ || finished_; });
  return synced_;
}

bool Informer::wait_for_cache_sync_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return synced_ || finished_; });
  return synced_;
}

std::vector<Json> Informer::list() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  out.reserve(cache_.size());
  for (const auto& [key, object] : cache_) out.push_back(object);
  return out;
}

std::optional<Json> Informer::get(std::string_view namespace_name, std::string_view name) const {
  std::string key = namespace_name.empty() ? std::string(name)
                                           : std::string(namespace_name) + "/" + std::string(name);
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Informer::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void Informer::set_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  last_error_ = std::move(error);
}

void Informer::deliver_add(const Json& object) {
  for (const auto& h : handlers_) {
    if (h.on_add) h.on_add(object);
  }
}
void Informer::deliver_update(const Json& old_object, const Json& new_object) {
  for (const auto& h : handlers_) {
    if (h.on_update) h.on_update(old_object, new_object);
  }
}
void Informer::deliver_delete(const Json& object) {
  for (const auto& h : handlers_) {
    if (h.on_delete) h.on_delete(object);
  }
}

// The predicate is always false, so notifications meant for sync waiters do not cut the pause
// short; only the timeout or a stop request does. False tells the caller to leave its loop.
bool Informer::sleep_for(std::stop_token& stop, std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// Compares a full listing with the cache and delivers the differences, deletes first. If the list
// call throws, the cache and `resource_version` stay as they were and `run` retries after a pause.
bool Informer::relist(std::string& resource_version) {
  Json list;
  try {
    ListOptions options;
    options.label_selector = options_.label_selector;
    options.field_selector = options_.field_selector;
    list = resource_->list(options);
  } catch (const std::exception& e) {
    set_error(fmt::format("listing: {}", e.what()));
    return false;
  }
  // List items carry no kind; give them the list's so handlers see whole objects.
  std::string api_version = list.value("apiVersion", "");
  std::string kind = list.value("kind", "");
  // "AppList" becomes "App"; a kind without the suffix is used as it stands.
  if (kind.ends_with("List")) kind.resize(kind.size() - 4);
  std::map<std::string, Json> fresh;
  // Missing or non-array `items` counts as an empty collection.
  if (auto items = list.find("items"); items != list.end() && items->is_array()) {
    for (Json& item : *items) {
      if (!item.is_object()) continue;
      if (!item.contains("apiVersion") && !api_version.empty()) item["apiVersion"] = api_version;
      if (!item.contains("kind") && !kind.empty()) item["kind"] = kind;
      std::string key = object_key(item);
      fresh[key] = std::move(item);
    }
  }
  resource_version = "";
  if (auto meta = list.find("metadata"); meta != list.end() && meta->is_object()) {
    resource_version = meta->value("resourceVersion", "");
  }

  // Differences are gathered under the lock and delivered after it is released: a handler calling
  // `get` or `list` would otherwise deadlock on the mutex.
  std::vector<std::pair<Json, Json>> updates;  // old, new (old null for adds)
  std::vector<Json> deletes;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, object] : cache_) {
      // Finds objects that vanished while no watch was there to report it.
      if (!fresh.contains(key)) deletes.push_back(object);
    }
    for (const auto& [key, object] : fresh) {
      auto it = cache_.find(key);
      if (it == cache_.end()) {
        updates.emplace_back(nullptr, object);
      } else if (object_resource_version(it->second) != object_resource_version(object)) {
        // Only a changed version counts as an update: `web` cached at version 5 and listed at 7 is
        // delivered, while one still at 5 is not.
        updates.emplace_back(it->second, object);
      }
    }
    cache_ = fresh;
    last_error_.reset();
  }
  for (const Json& object : deletes) deliver_delete(object);
  for (const auto& [old_object, new_object] : updates) {
    if (old_object.is_null()) {
      deliver_add(new_object);
    } else {
      deliver_update(old_object, new_object);
    }
  }
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Set only after the deliveries above, so whoever waits for the sync knows the first objects
    // have reached the handlers. Later relists find `synced_` true and skip `on_synced`.
    first = !synced_;
    synced_ = true;
  }
  changed_.notify_all();
  if (first) {
    for (const auto& h : handlers_) {
      if (h.on_synced) h.on_synced();
    }
  }
  return true;
}

// What one run of the informer carries from watch to watch.
struct Informer::RunState {
  std::chrono::milliseconds backoff;
  std::string resource_version;
  bool need_list = true;
  // Lives here rather than in `follow`, so that short watches do not keep putting the resync off.
  std::chrono::steady_clock::time_point next_resync;
  // With the default options the pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
  void grow(const InformerOptions& o) { backoff = std::min(backoff * 2, o.max_backoff); }
};

void Informer::run(std::stop_token stop) {
  RunState state{options_.initial_backoff, "", true,
                 std::chrono::steady_clock::now() + options_.resync_period};
  while (!stop.stop_requested()) {
    if (state.need_list) {
      if (!relist(state.resource_version)) {
        if (!sleep_for(stop, state.backoff)) break;
        state.grow(options_);
        continue;
      }
      state.need_list = false;
      state.backoff = options_.initial_backoff;
    }
    std::unique_ptr<Watch> watch = open_watch(state);
    // No watch but `need_list` set means the version was too old: the loop lists again at once,
    // without a pause.
    bool failed = watch == nullptr && !state.need_list;
    if (watch != nullptr) {
      const auto watch_start = std::chrono::steady_clock::now();
      const WatchOutcome outcome = follow(*watch, state, stop);
      watch.reset();
      // A stream that closes at once without events is retried with a pause, not in a tight loop.
      failed = outcome.failed ||
               (!state.need_list && !outcome.got_event &&
                std::chrono::steady_clock::now() - watch_start < std::chrono::seconds(1));
    }
    if (failed && !stop.stop_requested()) {
      if (!sleep_for(stop, state.backoff)) break;
      state.grow(options_);
    }
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

// The watch from the last seen resource version, or nullptr: the state then asks for a relist (410
// Gone) or the error is recorded.
std::unique_ptr<Watch> Informer::open_watch(RunState& state) {
  try {
    ListOptions options;
    options.label_selector = options_.label_selector;
    options.field_selector = options_.field_selector;
    options.resource_version = state.resource_version;
    options.timeout_seconds = options_.watch_timeout_seconds;
    // Bookmarks move the version forward while no matching object changes, which makes a 410 on
    // reopening less likely.
    options.allow_watch_bookmarks = true;
    return resource_->watch(options);
  } catch (const base::Error& e) {
    if (is_gone(e)) {
      state.need_list = true;
    } else {
      set_error(fmt::format("watching: {}", e.message()));
    }
  } catch (const std::exception& e) {
    set_error(fmt::format("watching: {}", e.what()));
  }
  return nullptr;
}

// Delivers the stream's events until it ends, fails or `stop` is requested, resyncing the cache's
// objects to the handlers when the resync period comes round.
Informer::WatchOutcome Informer::follow(Watch& watch, RunState& state, std::stop_token& stop) {
  WatchOutcome outcome;
  // The callback must be gone before the watch is destroyed.
  std::stop_callback end_watch(stop, [&watch] { watch.stop(); });
  while (!stop.stop_requested()) {
    std::optional<WatchEvent> event;
    if (options_.resync_period.count() > 0) {
      auto now = std::chrono::steady_clock::now();
      if (now >= state.next_resync) {
        // `list` returns copies, so no lock is held during the calls. Old and new are the same
        // object, which is how a handler can tell a resync from a change.
        for (const Json& object : list()) deliver_update(object, object);
        state.next_resync = now + options_.resync_period;
      }
      event = watch.next_for(std::chrono::duration_cast<std::chrono::milliseconds>(
          state.next_resync - std::chrono::steady_clock::now()));
      // The wait ran out with the stream still open, so a resync is due: go round again.
      if (!event && !watch.ended()) continue;
    } else {
      // Waits without a limit; a stop request gets through because `end_watch` calls
      // `watch.stop()`.
      event = watch.next();
    }
    if (!event) break;
    outcome.got_event = true;
    if (event->type == "ERROR") {
      base::Error error = error_from_status(event->object);
      if (is_gone(error)) {
        state.need_list = true;
      } else {
        set_error(fmt::format("watch error: {}", error.message()));
        outcome.failed = true;
      }
      break;
    }
    apply(*event, state);
  }
  // An end with a reason makes `run` pause before the next watch. One without a reason is normal,
  // and the watch is reopened from the last version seen.
  if (auto reason = watch.end_reason()) {
    set_error(fmt::format("watch stream ended: {}", *reason));
    outcome.failed = true;
  }
  return outcome;
}

// One ADDED, MODIFIED, DELETED or BOOKMARK event: into the cache and on to the handlers.
void Informer::apply(const WatchEvent& event, RunState& state) {
  const Json& object = event.object;
  const std::string rv = object_resource_version(object);
  if (event.type == "BOOKMARK") {
    // A bookmark brings only a version, so neither the cache nor the handlers are involved.
    if (!rv.empty()) state.resource_version = rv;
    return;
  }
  const std::string key = object_key(object);
  if (event.type == "ADDED" || event.type == "MODIFIED") {
    std::optional<Json> old_object;
    {
      std::lock_guard lock(mutex_);
      auto it = cache_.find(key);
      // The cached copy, not the event type, decides between add and update: an ADDED event for a
      // key already held goes out as an update.
      if (it != cache_.end()) old_object = it->second;
      cache_[key] = object;
    }
    if (old_object) {
      deliver_update(*old_object, object);
    } else {
      deliver_add(object);
    }
  } else if (event.type == "DELETED") {
    {
      std::lock_guard lock(mutex_);
      cache_.erase(key);
    }
    deliver_delete(object);
  }
  if (!rv.empty()) state.resource_version = rv;
  // An event got through, so the next failure starts again from the shortest pause.
  state.backoff = options_.initial_backoff;
}

}  // namespace kube
