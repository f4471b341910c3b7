#include "trisk/cmd/app/app_tailer.h"

#include <fmt/format.h>

#include <condition_variable>

#include "kube/errors.h"
#include "kube/retrying_client.h"
#include "trisk/cmd/core/table.h"

namespace trisk::cmd::app {

// One tail_app_status call: its stop signal and the error that ended the watch.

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
      status_ui_(ui),
      client_(std::move(client)),
      opts_(opts),
      columns_(std::move(columns)) {}

AppTailer::~AppTailer() = default;

void AppTailer::stop() { runs_.stop(); }

void AppTailer::print_info(const apis::App& app) {
  core::print_table(*ui_, columns_, app_info_table(app));
}

void AppTailer::print_till_current(const apis::AppStatus& status, Run& run) {
  if (is_deleting(status)) return;
  auto result =
      AppStatusDiff(apis::AppStatus{}, status, status_ui_, last_seen_deploy_stdout_).print_update();
  last_seen_deploy_stdout_ = result.last_seen_deploy_stdout;
  if (result.error) throw base::wrap(*result.error, "Reconciling app: {}");
  if (result.stop) run.raise(false);
}

void AppTailer::on_update(const kube::Json& old_object, const kube::Json& new_object, Run& run) {
  if (run.is_stopped()) return;
  try {
    apis::App new_app = decode_app(new_object);
    if (new_app.metadata.generation != new_app.status.generic.observed_generation) {
      status_ui_.print_log_line(
          fmt::format("Waiting for generation {} to be observed", new_app.metadata.generation), "",
          false, core::Clock::now());
      return;
    }
    apis::App old_app = decode_app(old_object);
    auto result =
        AppStatusDiff(old_app.status, new_app.status, status_ui_, last_seen_deploy_stdout_)
            .print_update();
    last_seen_deploy_stdout_ = result.last_seen_deploy_stdout;
    {
      std::lock_guard lock(run.mutex);
      run.watch_error = result.error;
    }
    if (result.stop) run.raise(false);
  } catch (const base::Error& e) {
    // A malformed object ends the watch with an error naming it.
    {
      std::lock_guard lock(run.mutex);
      run.watch_error = e;
    }
    run.raise(false);
  }
}

void AppTailer::on_delete(Run& run) {
  if (run.is_stopped()) return;
  status_ui_.print_log_line(fmt::format("App '{}' in namespace '{}' deleted", Name, Namespace), "",
                            false, core::Clock::now());
  run.raise(false);
}

void AppTailer::tail_app_status(std::stop_token stop) {
  Run run;
  TailRegistry::Scope registered(runs_, run, stop);
  auto caller_stopped = [&run] { return run.stopped_by_caller(); };
  if (caller_stopped()) return;

  auto apps = client_.plonctrl_v1alpha1().apps(Namespace);
  std::optional<apis::App> app;
  try {
    // Retried passing refusals end their pauses when the tail is stopped (a client that retries
    // already keeps its own policy and stop).
    kube::Json object =
        kube::PlonCtrlClientset(kube::retrying_client(client_.client(), run.cancel.get_token()))
            .plonctrl_v1alpha1()
            .apps(Namespace)
            ->get(Name);
    app = decode_app(object);
    run.baseline = std::move(object);
  } catch (const base::Error& e) {
    if (caller_stopped()) return;
    if (!(opts_.IgnoreNotExists && kube::is_not_found(e))) throw;
  }

  if (opts_.PrintMetadata && app) print_info(*app);
  if (opts_.PrintCurrentState && app &&
      app->metadata.generation != app->status.generic.observed_generation) {
    // The status still describes an earlier spec (the controller has not seen the latest change):
    // its outcome is not this spec's, so the result comes from the watch.
    status_ui_.print_log_line(
        fmt::format("Waiting for generation {} to be observed", app->metadata.generation), "",
        false, core::Clock::now());
  } else if (opts_.PrintCurrentState && app) {
    print_till_current(app->status, run);
    if (has_reconciled(app->status)) return;
  }

  auto informer = follow_object(
      apps, Name, run, *ui_,
      [this, &run](const kube::Json& old_object, const kube::Json& new_object) {
        on_update(old_object, new_object, run);
      },
      [this, &run] { on_delete(run); });
  if (!informer->wait_for_cache_sync(run.cancel.get_token())) {
    if (caller_stopped()) return;
    if (!run.is_stopped()) throw base::Error("Timed out waiting for caches to sync");
  }

  // Output may sit in a buffer (a pipe): what was printed so far is shown before waiting.
  ui_->flush();
  std::unique_lock lock(run.mutex);
  run.changed.wait(lock, [&run] { return run.stopped; });
  if (run.external) return;
  if (run.watch_error) {
    base::Error error = *run.watch_error;
    lock.unlock();
    informer->stop();
    throw base::wrap(error, "Reconciling app: {}");
  }
}

}  // namespace trisk::cmd::app
