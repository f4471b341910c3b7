#pragma once
// One reconcile pass of one App: fetch, template, deploy and inspect (or, for an App being
// deleted, delete what was deployed), every step recorded in the App's status, the deletion
// finalizer kept in step with the deployment, and the time after which the App is due again. The
// pass talks to the API server only through its `Hooks` (pkg/app/reconciler.h binds them to an API
// client), so the same pass runs in a controller and in the local reconciler.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/app.h"
#include "base/error.h"
#include "kube/typed.h"
#include "pkg/app/app_metrics.h"
#include "pkg/app/component_info.h"
#include "pkg/app/logger.h"
#include "pkg/deploy/deploy.h"
#include "pkg/exec/cmd_runner.h"
#include "pkg/fetch/fetch.h"
#include "pkg/template/template.h"

namespace pkg::app {

// How the pass reaches the API server. Each hook throws base::Error on failure.
struct Hooks {
  // Adds the deletion finalizer.
  std::function<void()> block_deletion{};
  // Removes the deletion finalizer.
  std::function<void()> unblock_deletion{};
  // Writes the pass's current status (`description` says why, for the log).
  std::function<void(const std::string& description)> update_status{};
  // Hands every new version of the App to the callback until `stop` is requested.
  std::function<void(const std::function<void(const apis::App&)>& callback, std::stop_token stop)>
      watch_changes{};
};

// Sync periods of the controller configuration.
struct Opts {
  std::chrono::nanoseconds default_sync_period{std::chrono::seconds(30)};
  std::chrono::nanoseconds minimum_sync_period{std::chrono::seconds(30)};
};

// What one pass returns: when to come back, and the error that ended it (absent when the pass
// recorded its outcome in the status).
struct ReconcileResult {
  std::chrono::nanoseconds requeue_after{0};
  std::optional<base::Error> error{};
};

// What a pass is built from.
struct Deps {
  kube::CoreClientset core;
  fetch::Factory fetch_factory;
  deploy::Factory deploy_factory;
  std::shared_ptr<exec::CmdRunner> cmd_runner;
  bool brek_allow_build = false;
  std::shared_ptr<ComponentInfo> comp_info;
  std::shared_ptr<AppMetrics> metrics;
  Opts opts{};
  Logger logger{};
};

class App {
 public:
  // `app` is the App as read from the API server.
  App(apis::App app, Hooks hooks, Deps deps);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // One pass; `force` skips the reconcile timer (a referenced Secret or ConfigMap changed).
  ReconcileResult reconcile(bool force);

  const apis::AppStatus& status() const { return app_.status; }
  const apis::App& resource() const { return app_; }
  const std::string& name() const { return app_.metadata.name; }
  const std::string& namespace_name() const { return app_.metadata.namespace_; }

  // The value providers of the template steps; each throws base::Error. The Kubernetes version
  // and the API list are asked for once per pass.
  std::string kubernetes_version();
  std::string plon_controller_version();
  std::vector<std::string> kubernetes_apis();

 private:
  class CancelWatch;

  std::optional<base::Error> reconcile_deploy();
  std::optional<base::Error> reconcile_delete();
  exec::CmdRunResult fetch_template_deploy();
  exec::CmdRunResult fetch(const std::string& dst, std::string& template_input);
  exec::CmdRunResult template_(const std::string& dir);
  exec::CmdRunResult deploy(const std::string& tpl_output);
  exec::CmdRunResult delete_();
  exec::CmdRunResult inspect();
  void reconcile_inspect();
  void set_deploy_started();
  // Records the deploy (or delete) output in the status; returns the normalised result.
  exec::CmdRunResult record_deploy(const exec::CmdRunResult& result, bool final);
  void set_reconcile_completed(const exec::CmdRunResult& result);
  void set_delete_completed(const exec::CmdRunResult& result);
  std::optional<deploy::Plon> new_plon(const std::stop_token& cancel, exec::CmdRunResult& failed,
                                       std::string_view unsupported_message);
  bool is_namespace_terminating();

  // Sends the status unless the App is unchanged and updates are not flushed (see app.cpp).
  std::optional<base::Error> update_status(const std::string& description);
  void flush_pending(const std::string& description);
  void set_flush_all();

  apis::App app_;
  const apis::App app_prev_;
  Hooks hooks_;
  Deps deps_;
  template_::Factory template_factory_;
  Logger log_;

  std::optional<std::string> memo_kubernetes_version_;
  std::optional<std::vector<std::string>> memo_kubernetes_apis_;

  // Guards the status while the deploy step's output-tracking task records intermediate output.
  std::recursive_mutex status_mu_;
  bool deploy_recorded_final_ = false;
  bool pending_status_update_ = false;
  bool flush_all_status_updates_ = false;
  std::optional<deploy::Meta> app_meta_;
};

}  // namespace pkg::app
