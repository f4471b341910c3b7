/*
 * Reads an App once, optionally prints what it finds, then watches it and sleeps until something
 * ends the run. The informer's handlers and the waiting call share one `Run`: handlers print
 * status differences through `printer_` and mark the run stopped, and `tail_app_status` wakes on
 * that and returns or throws. `stop` and `wait_caught_up` reach the running tail through `runs_`,
 * while `show_present_if_silent` is for after it has ended.
 */
#include "trisk/cmd/app/app_tailer.h"

#include <fmt/format.h>

#include <condition_variable>

#include "trisk/cmd/core/table.h"

namespace trisk::cmd::app {

apis::App decode_app(const kube::Json& object) {
  try {
    return apis::decode<apis::App>(object, "App");
  } catch (const base::Error& e) {
    throw base::wrap(e, "App '{}' in namespace '{}': {}", kube::object_name(object),
                     kube::object_namespace(object));
  }
}

plugin::ui::Table app_info_table(const apis::App& app) {
  plugin::ui::Table table;
  table.transpose = true;
  table.header = {{"name", "Name", false},
                  {"namespace", "Namespace", false},
                  {"status", "Status", false},
                  {"metrics", "Metrics", false}};
  AppSummaryStatus status = app_summary_status(app);
  // Cells are positional, so their order must match the header's.
  table.rows.push_back({plugin::ui::new_value_string(app.metadata.name),
                        plugin::ui::new_value_string(app.metadata.namespace_),
                        std::make_shared<plugin::ui::ValueFmt>(
                            plugin::ui::new_value_string(status.text), status.error),
                        plugin::ui::new_value_string(metric_string(app.status))});
  return table;
}

AppTailer::AppTailer(std::string ns, std::string name, std::shared_ptr<plugin::ui::UI> ui,
                     kube::PlonCtrlClientset client, AppTailerOpts opts,
                     std::vector<std::string> columns)
    : Namespace(std::move(ns)),
      Name(std::move(name)),
      ui_(ui),
      printer_(ui),
      client_(std::move(client)),
      opts_(opts),
      columns_(std::move(columns)) {}

AppTailer::~AppTailer() = default;

void AppTailer::stop() { runs_.stop(); }

void AppTailer::print_info(const apis::App& app) {
  core::print_table(*ui_, columns_, app_info_table(app));
}

void AppTailer::on_update(const kube::Json& old_object, const kube::Json& new_object, Run& run) {
  apis::App new_app = decode_app(new_object);
  // With generation 2 and observed generation 1 the status still describes the old spec, so an old
  // success must not end the tail.
  if (printer_.waits_for_generation(new_app.metadata, new_app.status.generic)) return;
  printer_.print_update(decode_app(old_object).status, new_app.status, run);
}

void AppTailer::on_added(const kube::Json& object, Run& run) {
  apis::App app = decode_app(object);
  // A status of an earlier spec is not shown; the update that observes the spec is.
  if (app.metadata.generation != app.status.generic.observed_generation) return;
  printer_.print_update(apis::AppStatus{}, app.status, run);
}

bool AppTailer::wait_caught_up(const std::optional<std::string>& version,
                               std::chrono::steady_clock::time_point until, std::stop_token stop) {
  return runs_.progress().wait_caught_up(version, until, std::move(stop));
}

// The local `Run` belongs to no tail: nothing waits on it, and a failure the status reports is
// printed here without being thrown from it.
void AppTailer::show_present_if_silent(const kube::Json& object) {
  if (printer_.shown()) return;
  apis::App app = decode_app(object);
  if (app.metadata.generation != app.status.generic.observed_generation) return;
  Run run;
  printer_.print_present(app.status, run, "Reconciling app: {}");
  ui_->flush();
}

void AppTailer::tail_app_status(std::stop_token stop) {
  Run run;
  // Registered before the first read, so that a stop can already reach the run while that read is
  // in progress or being retried.
  TailRegistry::Scope registered(runs_, run, stop);
  auto caller_stopped = [&run] { return run.stopped_by_caller(); };
  if (caller_stopped()) return;

  std::optional<apis::App> app = read_followed(client_.client(), kube::gvrs::kApps, Namespace, Name,
                                               run, opts_.IgnoreNotExists, decode_app);
  // Without a stop, a missing App was tolerated by `IgnoreNotExists`, and the watch below waits
  // for it to appear.
  if (!app && caller_stopped()) return;

  if (opts_.PrintMetadata && app) print_info(*app);
  if (opts_.PrintCurrentState && app &&
      !printer_.waits_for_generation(app->metadata, app->status.generic)) {
    printer_.print_present(app->status, run, "Reconciling app: {}");
    if (has_reconciled(app->status)) return;
  }

  // The handlers hold `run` by reference; `informer` is declared after it and is therefore
  // destroyed first.
  auto informer = follow_object(
      followed_resource(client_.client(), kube::gvrs::kApps, Namespace, run), Name, run, *ui_,
      [this, &run](const kube::Json& old_object, const kube::Json& new_object) {
        on_update(old_object, new_object, run);
      },
      [this, &run] {
        printer_.print_log_line(fmt::format("App '{}' in namespace '{}' deleted", Name, Namespace));
        run.raise(false);
      },
      // An App that was not there at the first read may have done much, or all, of its pass
      // before the first list: its present state is shown when it appears.
      [this, &run](const kube::Json& object) { on_added(object, run); });
  // A failed sync has three causes: the caller stopped, which returns quietly; a handler already
  // ended the run, which falls through to the wait below and its result; or neither, which is the
  // timeout.
  if (!informer->wait_for_cache_sync(run.cancel.get_token())) {
    if (caller_stopped()) return;
    if (!run.is_stopped()) throw base::Error("Timed out waiting for caches to sync");
  }

  // Output may sit in a buffer (a pipe): what was printed so far is shown before waiting.
  ui_->flush();
  std::unique_lock lock(run.mutex);
  // The predicate is checked before sleeping, so a run that ended earlier passes straight through.
  run.changed.wait(lock, [&run] { return run.stopped; });
  // Failures met in the handlers, including an App that does not decode, surface here on the
  // caller's thread.
  throw_watch_error(run, lock, *informer, "Reconciling app: {}");
}

}  // namespace trisk::cmd::app
