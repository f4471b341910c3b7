#include "pkg/app/app.h"

#include <fmt/format.h>

#include <thread>

#include "base/temp_dir.h"
#include "pkg/app/reconcile_timer.h"

namespace pkg::app {

using exec::CmdRunResult;

namespace {

apis::Time now() { return apis::Time::now(); }

CmdRunResult with_err(const base::Error& e) { return exec::new_cmd_run_result_with_err(e); }

}  // namespace

// Watches the App while one tool runs and requests `cancel` (once; stop_source is idempotent and
// thread-safe) when a new version of the App satisfies the cancel condition. Destroying it cancels
// the run's token too and joins the watch.
class App::CancelWatch {
 public:
  CancelWatch(App& app, bool on_deletion) {
    if (!app.hooks_.watch_changes) return;
    // Only a change cancels: the watch also delivers the App as the pass read it, and an App that
    // was canceled before its deletion began must still be deleted.
    const bool was_canceled = app.app_.spec.canceled;
    thread_ = std::jthread(
        [&app, on_deletion, was_canceled, cancel = cancel_](std::stop_token stop) mutable {
          try {
            app.hooks_.watch_changes(
                [&](const apis::App& changed) {
                  if ((changed.spec.canceled && !was_canceled) ||
                      (on_deletion && changed.metadata.deletion_timestamp))
                    cancel.request_stop();
                },
                stop);
          } catch (const base::Error& e) {
            app.log_.error(e, "Watching changes");
          }
        });
  }
  ~CancelWatch() {
    cancel_.request_stop();
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  std::stop_token token() const { return cancel_.get_token(); }

 private:
  std::stop_source cancel_;
  std::jthread thread_;
};

App::App(apis::App app, Hooks hooks, Deps deps)
    : app_(std::move(app)),
      app_prev_(app_),
      hooks_(std::move(hooks)),
      deps_(std::move(deps)),
      template_factory_(deps_.core, deps_.fetch_factory, deps_.cmd_runner, deps_.brek_allow_build,
                        template_::ValueProviders{
                            [this] { return kubernetes_version(); },
                            [this] { return plon_controller_version(); },
                            [this] { return kubernetes_apis(); },
                        }),
      log_(deps_.logger) {}

// ---- value providers ----

std::string App::kubernetes_version() {
  if (!memo_kubernetes_version_) {
    try {
      memo_kubernetes_version_ =
          deps_.comp_info
              ->kubernetes_version(app_.spec.service_account_name, app_.spec.cluster, app_.metadata)
              .str();
    } catch (const std::exception& e) {
      throw base::wrap(e, "Unable to get kubernetes version: {}");
    }
  }
  return *memo_kubernetes_version_;
}

std::string App::plon_controller_version() {
  try {
    return deps_.comp_info->plon_controller_version().str();
  } catch (const std::exception& e) {
    throw base::wrap(e, "Unable to get plon-controller version: {}");
  }
}

std::vector<std::string> App::kubernetes_apis() {
  if (!memo_kubernetes_apis_) {
    try {
      memo_kubernetes_apis_ = deps_.comp_info->kubernetes_apis();
    } catch (const std::exception& e) {
      throw base::wrap(e, "Unable to list all server apigroups/version: {}");
    }
  }
  return *memo_kubernetes_apis_;
}

// ---- the pass ----

ReconcileResult App::reconcile(bool force) {
  deps_.metrics->init_metrics(name(), namespace_name());
  std::optional<base::Error> err;
  if (app_.metadata.deletion_timestamp) {
    log_.info("Started delete");
    err = reconcile_delete();
    log_.info("Completed delete");
  } else if (app_.spec.canceled || app_.spec.paused) {
    log_.info("App is canceled or paused, not reconciling");
    app_.status.generic.observed_generation = app_.metadata.generation;
    app_.status.generic.friendly_description = std::string(apis::kFriendlyCanceledPaused);
    err = update_status("app canceled/paused");
  } else if (!force &&
             !ReconcileTimer(app_, deps_.opts).is_ready_at(std::chrono::system_clock::now())) {
    log_.info("Reconcile noop");
  } else {
    log_.info("Started deploy");
    err = reconcile_deploy();
    log_.info("Completed deploy");
  }
  flush_pending("app reconciled");
  return {ReconcileTimer(app_, deps_.opts).duration_until_ready(err.has_value()), err};
}

std::optional<base::Error> App::reconcile_deploy() {
  apis::GenericStatus& g = app_.status.generic;
  g.observed_generation = app_.metadata.generation;
  g.set_only_condition(apis::kConditionReconciling);
  g.friendly_description = std::string(apis::kFriendlyReconciling);
  deps_.metrics->register_reconcile_attempt(name(), namespace_name());
  if (auto e = update_status("marking reconciling")) return e;

  const CmdRunResult result = fetch_template_deploy();
  set_reconcile_completed(result);
  // Inspect also after a failed step: what was deployed before is still there.
  if (app_.status.deploy) reconcile_inspect();
  return update_status("marking reconcile completed");
}

CmdRunResult App::fetch_template_deploy() {
  // The pass's scratch folder, removed with its contents when this step ends.
  std::optional<base::TempDir> dir;
  try {
    dir.emplace("fetch-template-deploy-");
  } catch (const base::Error& e) {
    return with_err(base::wrap(e, "Creating temporary directory: {}"));
  }

  if (!app_.status.fetch) app_.status.fetch.emplace();
  app_.status.fetch->started_at = now();
  std::string template_input;
  const CmdRunResult fetched = fetch(dir->path(), template_input);
  app_.status.fetch = apis::AppStatusFetch{
      .stderr_ = fetched.Stderr,
      .stdout_ = fetched.Stdout,
      .exit_code = fetched.ExitCode,
      .error = fetched.error_str(),
      .started_at = app_.status.fetch->started_at,
      .updated_at = now(),
  };
  if (auto e = update_status("marking fetch completed")) return with_err(*e);
  // A failed fetch leaves the template and deploy records of the previous pass as they were.
  if (fetched.Error) return fetched;

  const CmdRunResult templated = template_(template_input);
  app_.status.template_ = apis::AppStatusTemplate{
      .stderr_ = templated.Stderr,
      .exit_code = templated.ExitCode,
      .error = templated.error_str(),
      .updated_at = now(),
  };
  if (auto e = update_status("marking template completed")) return with_err(*e);
  if (templated.Error) return templated;

  set_deploy_started();
  const CmdRunResult deployed = deploy(templated.Stdout);
  return record_deploy(deployed, true);
}

CmdRunResult App::fetch(const std::string& dst, std::string& template_input) {
  const auto& entries = app_.spec.fetch;
  if (entries.empty()) return with_err(base::Error("Expected at least one fetch option"));

  auto build = [&](fetch::Tolvan& tolvan) -> std::optional<CmdRunResult> {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      try {
        tolvan.add_dir(entries[i], fetch::directory_name(entries[i], i));
      } catch (const base::Error& e) {
        return with_err(base::wrap(e, "Fetching ({}): {}", i));
      }
    }
    return std::nullopt;
  };
  auto serialise = [&](const fetch::Tolvan& tolvan,
                       std::string& out) -> std::optional<CmdRunResult> {
    try {
      out = tolvan.config_bytes();
    } catch (const base::Error& e) {
      return with_err(base::wrap(e, "Fetching: {}"));
    }
    return std::nullopt;
  };

  fetch::Tolvan tolvan = deps_.fetch_factory.new_tolvan(namespace_name());
  if (auto failed = build(tolvan)) return *failed;
  std::string document;
  if (auto failed = serialise(tolvan, document)) return *failed;
  CmdRunResult result = tolvan.run(document, dst, app_.metadata.uid);

  bool registry = false;
  for (const auto& f : entries) registry = registry || f.image || f.hurlex_bundle;
  // Registry fetches often fail while the pull Secret is still being filled in: try again a few
  // times, but only run when the Secrets actually changed.
  for (int attempt = 0; result.Error && registry && attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fetch::Tolvan retry = deps_.fetch_factory.new_tolvan(namespace_name());
    if (auto failed = build(retry)) return *failed;
    std::string again;
    if (auto failed = serialise(retry, again)) return *failed;
    if (again == document) continue;
    result = retry.run(again, dst, app_.metadata.uid);
  }
  template_input = fetch::template_input_dir(entries, dst);
  return result;
}

CmdRunResult App::template_(const std::string& dir) {
  template_::AppContext ctx{
      .name = name(),
      .namespace_ = namespace_name(),
      .metadata = app_.metadata,
  };
  return template_factory_.run_chain(app_.spec.template_, ctx, dir);
}

void App::set_deploy_started() {
  std::lock_guard lock(status_mu_);
  deploy_recorded_final_ = false;
  if (!app_.status.deploy) app_.status.deploy.emplace();
  app_.status.deploy->started_at = now();
}

// The deploy step's output-tracking task calls this every 2 seconds with the output so far
// (`final` false) while the tool runs; the pass calls it once more with the tool's result. The
// tracking task is joined before the deploy step returns, and in addition the final recording
// sets `deploy_recorded_final_` under `status_mu_`: a recording that was already under way when the
// tool ended either finishes before the final one takes the lock, or finds the flag set and
// drops its stale copy. So the last intermediate recording can never overwrite the final result.
CmdRunResult App::record_deploy(const CmdRunResult& raw, bool final) {
  std::lock_guard lock(status_mu_);
  const CmdRunResult result = raw.with_friendly_yaml_strings();
  if (deploy_recorded_final_) return result;
  if (final) deploy_recorded_final_ = true;
  apis::AppStatusDeploy d{
      .stdout_ = result.Stdout,
      .stderr_ = result.Stderr,
      .finished = result.Finished,
      .exit_code = result.ExitCode,
      .error = result.error_str(),
      .started_at = app_.status.deploy ? app_.status.deploy->started_at : now(),
      .updated_at = now(),
      .plon = std::nullopt,
  };
  // The associated resources describe what the last deploy left in the cluster; a pass that
  // learns nothing new of them (a delete, or a deploy whose tool left no readable metadata) keeps
  // them, so that a later delete pass can still tell whether they all live in the App's namespace.
  if (!app_meta_ && app_.status.deploy) d.plon = app_.status.deploy->plon;
  if (app_meta_) {
    apis::AssociatedResources res;
    res.label = fmt::format("{}={}", app_meta_->labelKey, app_meta_->labelValue);
    res.namespaces = app_meta_->lastChange.namespaces;
    for (const auto& gk : app_meta_->usedGKs) res.group_kinds.push_back({gk.Group, gk.Kind});
    d.plon = apis::PlonDeployStatus{res};
  }
  app_.status.deploy = std::move(d);
  // A delete that released the finalizer has removed the App: nothing is left to record on (the
  // delete's completion says so once).
  if (auto e = update_status("marking last deploy");
      e && !(final && app_.metadata.deletion_timestamp && !result.Error))
    log_.error(*e, "Updating status");
  return result;
}

std::optional<deploy::Plon> App::new_plon(const std::stop_token& cancel, CmdRunResult& failed,
                                          std::string_view unsupported_message) {
  if (app_.spec.deploy.size() != 1) {
    failed = with_err(base::Error("Expected exactly one deploy option"));
    return std::nullopt;
  }
  const apis::AppDeploy& entry = app_.spec.deploy[0];
  if (!entry.plon) {
    failed = with_err(base::Error(std::string(unsupported_message)));
    return std::nullopt;
  }
  try {
    return deps_.deploy_factory.new_plon(app_.spec.service_account_name, app_.spec.cluster, cancel,
                                         name(), namespace_name(), *entry.plon);
  } catch (const std::exception& e) {
    failed = with_err(base::wrap(e, "Preparing plon: {}"));
    return std::nullopt;
  }
}

CmdRunResult App::deploy(const std::string& tpl_output) {
  if (app_.spec.deploy.size() != 1)
    return with_err(base::Error("Expected exactly one deploy option"));
  try {
    if (hooks_.block_deletion) hooks_.block_deletion();
  } catch (const std::exception& e) {
    return with_err(base::wrap(e, "Blocking for deploy: {}"));
  }
  CancelWatch watch(*this, true);
  CmdRunResult failed;
  std::optional<deploy::Plon> plon = new_plon(watch.token(), failed, "Unsupported way to deploy");
  if (!plon) return failed;
  CmdRunResult result = plon->deploy(
      tpl_output, [this] { set_flush_all(); },
      [this](const CmdRunResult& partial) { record_deploy(partial, false); });
  try {
    app_meta_ = plon->internal_app_meta();
  } catch (const base::Error&) {
    // Kept from before when the tool left no readable metadata.
  }
  return result;
}

bool App::is_namespace_terminating() {
  try {
    return deps_.comp_info->namespace_status(namespace_name()) == "Terminating";
  } catch (const base::Error& e) {
    log_.error(e, "Error getting app namespace status");
    return false;
  }
}

CmdRunResult App::delete_() {
  if (app_.spec.deploy.size() != 1)
    return with_err(base::Error("Expected exactly one deploy option"));
  CmdRunResult result;
  bool skip = app_.spec.noop_delete;
  if (!skip && !app_.spec.cluster && app_.status.deploy && app_.status.deploy->plon &&
      app_.status.deploy->plon->associated_resources.namespaces ==
          std::vector<std::string>{namespace_name()}) {
    // The namespace controller removes everything in a terminating namespace: nothing to undo.
    skip = is_namespace_terminating();
  }
  if (!skip) {
    CancelWatch watch(*this, false);
    CmdRunResult failed;
    std::optional<deploy::Plon> plon = new_plon(watch.token(), failed, "Unsupported way to delete");
    if (!plon) return failed;
    result = plon->delete_([this] { set_flush_all(); },
                           [this](const CmdRunResult& partial) { record_deploy(partial, false); });
  }
  if (!result.Error) {
    // Only a delete that succeeded releases the App: a failing or crashing tool keeps the
    // finalizer while resources may remain.
    try {
      if (hooks_.unblock_deletion) hooks_.unblock_deletion();
    } catch (const std::exception& e) {
      result.attach_errorf("{}", base::wrap(e, "Unblocking for deploy: {}"));
    }
  }
  return result;
}

std::optional<base::Error> App::reconcile_delete() {
  apis::GenericStatus& g = app_.status.generic;
  g.observed_generation = app_.metadata.generation;
  g.set_only_condition(apis::kConditionDeleting);
  g.friendly_description = std::string(apis::kFriendlyDeleting);
  deps_.metrics->register_reconcile_delete_attempt(name(), namespace_name());
  try {
    deps_.fetch_factory.new_tolvan(namespace_name()).clear_cache(app_.metadata.uid);
  } catch (const base::Error& e) {
    return e;
  }
  if (auto e = update_status("marking deleting")) return e;

  set_deploy_started();
  const CmdRunResult result = record_deploy(delete_(), true);
  set_delete_completed(result);
  // The App may already be gone once its finalizer was removed.
  if (auto e = update_status("marking delete completed"))
    log_.info("Status not updated after delete", {{"error", e->what()}});
  return std::nullopt;
}

CmdRunResult App::inspect() {
  if (app_.spec.deploy.size() != 1)
    return with_err(base::Error("Expected exactly one deploy option"));
  if (app_.spec.deploy[0].plon && !app_.spec.deploy[0].plon->inspect) return {};
  CancelWatch watch(*this, true);
  CmdRunResult failed;
  std::optional<deploy::Plon> plon = new_plon(watch.token(), failed, "Unsupported way to inspect");
  if (!plon) return failed;
  return plon->inspect();
}

void App::reconcile_inspect() {
  const CmdRunResult result = inspect().with_friendly_yaml_strings();
  if (result.is_empty()) {
    app_.status.inspect.reset();
  } else {
    app_.status.inspect = apis::AppStatusInspect{
        .stdout_ = result.Stdout,
        .stderr_ = result.Stderr,
        .exit_code = result.ExitCode,
        .error = result.error_str(),
        .updated_at = now(),
    };
  }
  if (auto e = update_status("marking inspect completed")) log_.error(*e, "Updating status");
}

void App::set_reconcile_completed(const CmdRunResult& result) {
  apis::AppStatus& s = app_.status;
  if (result.Error) {
    const std::string err = result.error_str();
    s.generic.set_only_condition(apis::kConditionReconcileFailed, err);
    s.consecutive_reconcile_failures++;
    s.consecutive_reconcile_successes = 0;
    s.generic.friendly_description = fmt::format("Reconcile failed: {}", err);
    s.generic.useful_error_message = result.Stderr.empty() ? err : result.Stderr;
    deps_.metrics->register_reconcile_failure(name(), namespace_name());
  } else {
    s.generic.set_only_condition(apis::kConditionReconcileSucceeded);
    s.consecutive_reconcile_successes++;
    s.consecutive_reconcile_failures = 0;
    s.generic.friendly_description = std::string(apis::kFriendlyReconcileSucceeded);
    s.generic.useful_error_message.clear();
    deps_.metrics->register_reconcile_success(name(), namespace_name());
  }
}

void App::set_delete_completed(const CmdRunResult& result) {
  apis::AppStatus& s = app_.status;
  if (result.Error) {
    const std::string err = result.error_str();
    s.generic.set_only_condition(apis::kConditionDeleteFailed, err);
    s.consecutive_reconcile_failures++;
    s.consecutive_reconcile_successes = 0;
    s.generic.friendly_description = fmt::format("Delete failed: {}", err);
    s.generic.useful_error_message = result.Stderr.empty() ? err : result.Stderr;
    deps_.metrics->register_reconcile_delete_failed(name(), namespace_name());
  } else {
    s.generic.conditions.clear();
    deps_.metrics->delete_metrics(name(), namespace_name());
  }
}

// ---- status updates ----

// A periodic pass over an unchanged App (its generation is the one the stored status already
// describes) sends its status once at the end instead of after every step; a deploy that has
// started applying changes sends everything, so its progress is visible while it runs.
std::optional<base::Error> App::update_status(const std::string& description) {
  std::lock_guard lock(status_mu_);
  pending_status_update_ = true;
  if (!flush_all_status_updates_ &&
      app_.metadata.generation == app_prev_.status.generic.observed_generation)
    return std::nullopt;
  pending_status_update_ = false;
  if (!hooks_.update_status) return std::nullopt;
  try {
    hooks_.update_status(description);
  } catch (const base::Error& e) {
    return e;
  }
  return std::nullopt;
}

void App::flush_pending(const std::string& description) {
  std::lock_guard lock(status_mu_);
  if (!pending_status_update_) return;
  pending_status_update_ = false;
  if (!hooks_.update_status) return;
  try {
    hooks_.update_status("flushing: " + description);
  } catch (const base::Error& e) {
    log_.error(e, "Flushing status");
  }
}

void App::set_flush_all() {
  std::lock_guard lock(status_mu_);
  if (flush_all_status_updates_) return;
  flush_all_status_updates_ = true;
  flush_pending("flush all");
}

}  // namespace pkg::app
