#pragma once
// The App reconcile bound to an API server: `CRDApp` supplies the pass's hooks through an App API
// client (status writes over a fresh read, again on conflicts; the finalizer; a watch for
// cancellation), `CRDAppFactory` builds a `CRDApp` with its fetch, template and deploy factories,
// and `Reconciler` reads one App by namespace and name, keeps track of the Secrets and ConfigMaps
// Apps refer to, and runs the pass. The controller configuration with its defaults lives here too.
// Nothing here knows whether the clients are HTTP clients or in-memory ones.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "kube/client.h"
#include "kube/typed.h"
#include "pkg/app/app.h"
#include "pkg/app/app_metrics.h"
#include "pkg/app/component_info.h"
#include "pkg/app/logger.h"
#include "pkg/deploy/deploy.h"
#include "pkg/exec/cmd_runner.h"
#include "pkg/fetch/fetch.h"

namespace pkg::app {

// The controller configuration. An empty one gives the defaults.
struct Config {
  std::chrono::nanoseconds app_default_sync_period{0};  // appDefaultSyncPeriod
  std::chrono::nanoseconds app_minimum_sync_period{0};  // appMinimumSyncPeriod
  std::vector<std::string> plon_deploy_raw_options{};   // plonDeployRawOptions
  // Comma-separated registry authorities ("host" or "host:port") whose TLS is not verified.
  std::string dangerous_skip_tls_verify{};

  // At least 30 seconds (30 seconds when unset).
  std::chrono::nanoseconds default_sync_period() const;
  std::chrono::nanoseconds minimum_sync_period() const;
  // "--app-changes-max-to-keep=5" followed by the configured options.
  std::vector<std::string> deploy_raw_options() const;
  // Whether `authority` matches an entry by its host part or as a whole.
  bool should_skip_tls_for_authority(std::string_view authority) const;
};

// A Secret or ConfigMap an App refers to.
struct ResourceRef {
  std::string kind;  // "secret" or "configmap"
  std::string name;
  std::string namespace_;
  friend auto operator<=>(const ResourceRef&, const ResourceRef&) = default;
};

// "namespace/name" of an App.
struct AppKey {
  std::string namespace_;
  std::string name;
  friend auto operator<=>(const AppKey&, const AppKey&) = default;
};

// The Secrets and ConfigMaps `app` refers to: the first source of each fetch entry, the inline
// paths and values of the template steps.
std::set<ResourceRef> resource_refs(const apis::App& app);

// Which Apps refer to which Secrets and ConfigMaps. Thread-safe.
class RefTracker {
 public:
  // The App's references become `refs`.
  void reconcile_refs(const AppKey& app, const std::set<ResourceRef>& refs);
  void remove_app_from_all(const AppKey& app);
  // The Apps that refer to `ref`.
  std::set<AppKey> apps_for_ref(const ResourceRef& ref) const;

 private:
  mutable std::mutex mu_;
  std::map<AppKey, std::set<ResourceRef>> refs_;
};

// Apps to be reconciled at once because something they refer to changed. Thread-safe.
class UpdateStatusTracker {
 public:
  void mark_needs_update(const AppKey& app);
  bool is_update_needed(const AppKey& app) const;
  void remove(const AppKey& app);

 private:
  mutable std::mutex mu_;
  std::set<AppKey> apps_;
};

// An App pass bound to the API server through an App API client.
class CRDApp {
 public:
  CRDApp(const apis::App& app, Logger log, std::shared_ptr<kube::Client> app_client, Deps deps);

  ReconcileResult reconcile(bool force) { return app_->reconcile(force); }
  std::set<ResourceRef> resource_refs() const { return app::resource_refs(app_model_); }
  const App& app() const { return *app_; }

  // The hooks (exposed for tests): see reconciler.cpp.
  void update_status(const std::string& description);
  void block_deletion();
  void unblock_deletion();
  void watch_changes(const std::function<void(const apis::App&)>& callback, std::stop_token stop);

 private:
  std::shared_ptr<kube::ResourceInterface> apps() const;
  void update_app(const std::function<void(kube::Json&)>& change);

  apis::App app_model_;
  Logger log_;
  std::shared_ptr<kube::Client> app_client_;
  std::unique_ptr<App> app_;
};

// How CRDApps are made.
struct CRDAppFactory {
  kube::CoreClientset core_client{nullptr};
  std::shared_ptr<kube::Client> app_client{};
  Config kc_config{};
  std::shared_ptr<AppMetrics> app_metrics{};
  fetch::ConfigHook tolvan_config_hook{};
  bool brek_allow_build = false;
  std::shared_ptr<exec::CmdRunner> cmd_runner{};
  std::shared_ptr<deploy::Kubeconfig> kubeconf{};
  std::shared_ptr<ComponentInfo> comp_info{};
  // Fetch caches live in its sub-directory "apps".
  std::string cache_folder{};

  std::unique_ptr<CRDApp> new_crd_app(const apis::App& app, const Logger& log) const;
  // The fetch factory of every App's pass (caches by App uid below "<cache_folder>/apps").
  fetch::Factory fetch_factory() const;
};

class Reconciler {
 public:
  Reconciler(std::shared_ptr<kube::Client> app_client, Logger log,
             std::shared_ptr<RefTracker> ref_tracker,
             std::shared_ptr<UpdateStatusTracker> update_status_tracker,
             std::shared_ptr<ComponentInfo> comp_info, CRDAppFactory factory);

  // Reconciles one App once. A missing App gives an empty result; another read error is returned.
  ReconcileResult reconcile(const std::string& ns, const std::string& name);

  // A referenced Secret or ConfigMap changed: the Apps that refer to it are marked for a forced
  // pass and returned (the caller queues them).
  std::set<AppKey> resource_changed(const ResourceRef& ref);

  // An App's fetch cache is removed by its delete pass; an App that goes without one (it never
  // deployed, so it had no finalizer) leaves its cache to these. `remove_cache` removes the cache
  // of the App with `uid`, which is gone (nothing to remove is fine); call it when no pass of that
  // App runs. Throws base::Error.
  void remove_cache(const std::string& uid);
  // Removes the caches of Apps that no longer exist (all namespaces are listed) and returns their
  // uids; call it before passes start. Throws base::Error, and removes nothing, when the Apps
  // cannot be listed.
  std::vector<std::string> sweep_caches();

 private:
  std::shared_ptr<kube::Client> app_client_;
  Logger log_;
  std::shared_ptr<RefTracker> ref_tracker_;
  std::shared_ptr<UpdateStatusTracker> update_status_tracker_;
  std::shared_ptr<ComponentInfo> comp_info_;
  CRDAppFactory factory_;
};

}  // namespace pkg::app
