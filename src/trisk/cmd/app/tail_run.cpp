/*
 * Follows one object on behalf of a tail and carries its changes to the printed output. The
 * informer's handlers pass each change to the caller's callbacks, report the object's version to
 * the progress and flush the UI. A handler error or an ended reconciliation raises the run, and
 * throw_watch_error then turns the stored error into the exception that ends the tail. The
 * handlers hold the run and the UI by reference, so both must outlive the informer.
 */
#include "trisk/cmd/app/tail_run.h"

#include <fmt/format.h>

#include <chrono>

#include "kube/retrying_client.h"
#include "trisk/cmd/app/status_diff.h"

namespace trisk::cmd::app {

// Waiters are not notified: after this reset no condition in wait_caught_up can be true, so waking
// them would achieve nothing.
void TailProgress::begin() {
  std::lock_guard lock(mutex_);
  running_ = true;
  ended_ = false;
  gone_ = false;
  versions_.clear();
}

void TailProgress::shown(const std::string& version) {
  {
    std::lock_guard lock(mutex_);
    // An object that is shown exists again, so an earlier deletion no longer counts.
    gone_ = false;
    // Versions accumulate and are matched by equality, never by order: a caller waiting for "5" is
    // satisfied even when the tail has since shown "7".
    versions_.insert(version);
  }
  changed_.notify_all();
}

void TailProgress::gone() {
  {
    std::lock_guard lock(mutex_);
    // The versions stay, so a wait for one shown before the deletion still succeeds.
    gone_ = true;
  }
  changed_.notify_all();
}

void TailProgress::end() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_ = true;
  }
  changed_.notify_all();
}

bool TailProgress::wait_caught_up(const std::optional<std::string>& version,
                                  std::chrono::steady_clock::time_point until,
                                  std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The result is the condition's last value, so a timeout or stop gives false unless the state
  // was reached. ended_ is tested first because end() also clears running_; before the first
  // begin() both are false and the wait goes on.
  return changed_.wait_until(lock, stop, until, [&] {
    if (ended_) return true;
    if (!running_) return false;
    return version ? versions_.contains(*version) : gone_;
  });
}

kube::Json read_object(const std::shared_ptr<kube::Client>& client,
                       const kube::GroupVersionResource& gvr, std::string_view ns,
                       const std::string& name, TailRun& run) {
  return kube::retrying_client(client, run.cancel.get_token())->resource(gvr, ns)->get(name);
}

std::shared_ptr<kube::ResourceInterface> followed_resource(
    const std::shared_ptr<kube::Client>& client, const kube::GroupVersionResource& gvr,
    std::string_view ns, TailRun& run) {
  return kube::retrying_client(client, run.cancel.get_token())->resource(gvr, ns);
}

bool TailPrinter::waits_for_generation(const apis::ObjectMeta& metadata,
                                       const apis::GenericStatus& status) {
  // With generation 4 and observed generation 3 this prints the line for 4 and returns true; with
  // 4 and 4 it prints nothing.
  if (metadata.generation == status.observed_generation) return false;
  print_log_line(fmt::format("Waiting for generation {} to be observed", metadata.generation));
  return true;
}

void TailPrinter::print_present(const apis::AppStatus& status, TailRun& run,
                                fmt::format_string<const std::string&> context) {
  // Returning before shown_ is set keeps shown() from counting a status that was not printed.
  if (is_deleting(status)) return;
  shown_ = true;
  auto result =
      AppStatusDiff(apis::AppStatus{}, status, status_ui_, last_seen_deploy_stdout_).print_update();
  last_seen_deploy_stdout_ = result.last_seen_deploy_stdout;
  if (result.error) throw base::wrap(*result.error, context);
  // false marks the tail's own ending; true would make throw_watch_error ignore a watch error.
  if (result.stop) run.raise(false);
}

void TailPrinter::print_update(const apis::AppStatus& old_status, const apis::AppStatus& new_status,
                               TailRun& run) {
  shown_ = true;
  auto result =
      AppStatusDiff(old_status, new_status, status_ui_, last_seen_deploy_stdout_).print_update();
  last_seen_deploy_stdout_ = result.last_seen_deploy_stdout;
  // Stored before the run is raised, so a thread woken by the raise finds the error already in
  // place.
  run.set_watch_error(result.error);
  if (result.stop) run.raise(false);
}

void TailPrinter::print_log_line(std::string_view text) {
  status_ui_.print_log_line(text, "", false, core::Clock::now());
}

void throw_watch_error(TailRun& run, std::unique_lock<std::mutex>& lock, kube::Informer& informer,
                       fmt::format_string<const std::string&> context) {
  if (run.external || !run.watch_error) return;
  base::Error error = *run.watch_error;
  // A handler still running may need this mutex in is_stopped() or set_watch_error(), so it is
  // released before the informer is stopped; the error was copied while it was held.
  lock.unlock();
  informer.stop();
  throw base::wrap(error, context);
}

std::unique_ptr<kube::Informer> follow_object(
    std::shared_ptr<kube::ResourceInterface> resource, const std::string& name, TailRun& run,
    plugin::ui::UI& ui,
    std::function<void(const kube::Json& old_object, const kube::Json& new_object)> on_update,
    std::function<void()> on_delete, std::function<void(const kube::Json& object)> on_added) {
  // An error a handler throws (a malformed object) ends the follow with it.
  auto guarded = [&run](const auto& handle) {
    if (run.is_stopped()) return;
    try {
      handle();
    } catch (const base::Error& e) {
      run.set_watch_error(e);
      run.raise(false);
    }
  };
  auto shown = [&run](const kube::Json& object) {
    if (run.progress != nullptr) run.progress->shown(kube::object_resource_version(object));
  };
  auto update = [guarded, shown, on_update = std::move(on_update)](const kube::Json& old_object,
                                                                   const kube::Json& new_object) {
    guarded([&] { on_update(old_object, new_object); });
    // Reported after the handler, so a waiter is not told of a version before its change was
    // handled, and also when the handler was skipped or failed.
    shown(new_object);
  };
  auto added = [guarded, shown, on_added = std::move(on_added)](const kube::Json& object) {
    // on_added may be empty, and calling an empty std::function throws; the version is reported
    // either way.
    if (on_added) guarded([&] { on_added(object); });
    shown(object);
  };
  auto deleted = [&run, on_delete = std::move(on_delete)] {
    if (!run.is_stopped()) on_delete();
    if (run.progress != nullptr) run.progress->gone();
  };
  kube::InformerOptions options;
  options.field_selector = "metadata.name=" + name;
  options.resync_period = std::chrono::minutes(30);
  // Read before the resource is moved into the informer on the next statement.
  const std::string ns = resource->namespace_name();
  auto informer = std::make_unique<kube::Informer>(std::move(resource), options);
  // Not in the first list: an object the first read found was deleted in between, and one it did
  // not find is not there yet.
  auto listed = [&run, &ui, deleted, ns, name, cache = informer.get()] {
    if (cache->get(ns, name)) return;
    if (run.baseline) {
      deleted();
      ui.flush();
    } else if (run.progress != nullptr) {
      run.progress->gone();
    }
  };
  informer->add_handler(kube::ResourceEventHandler{
      .on_add =
          [&run, &ui, update, added, shown](const kube::Json& object) {
            // Without a baseline the first read found nothing, so the object is new. With a
            // baseline at version "10", a listed "12" becomes an update from one to the other,
            // while a listed "10" was printed already and is only reported.
            if (!run.baseline) {
              added(object);
            } else if (kube::object_resource_version(*run.baseline) !=
                       kube::object_resource_version(object)) {
              update(*run.baseline, object);
            } else {
              shown(object);
            }
            ui.flush();
          },
      .on_update =
          [&ui, update](const kube::Json& old_object, const kube::Json& new_object) {
            update(old_object, new_object);
            ui.flush();
          },
      .on_delete =
          [&ui, deleted](const kube::Json&) {
            deleted();
            ui.flush();
          },
      .on_synced = listed,
  });
  // Started last, with the handler in place, so the first list reaches it.
  informer->start(run.cancel.get_token());
  return informer;
}

}  // namespace trisk::cmd::app
