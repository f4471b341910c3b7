#include "sandbox/controller/controller.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "apis/app.h"
#include "base/error.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/retrying_client.h"
#include "kube/typed.h"
#include "pkg/app/component_info.h"
#include "pkg/app/reconciler.h"
#include "pkg/deploy/deploy.h"
#include "pkg/exec/cmd_runner.h"
#include "pkg/fetch/fetch.h"
#include "pkg/packageinstall/packageinstall.h"
#include "sandbox/controller/backoff.h"
#include "sandbox/controller/jitter.h"
#include "sandbox/controller/repository.h"

namespace sandbox::controller {
namespace {

namespace fs = std::filesystem;
using Json = kube::Json;
using namespace std::chrono_literals;

constexpr auto kPackageInstallSyncPeriod = std::chrono::nanoseconds(30s);
constexpr auto kAppReadRetryCap = std::chrono::nanoseconds(30s);
// The API client's limits, the command line's defaults.
constexpr float kControllerQps = 1000;
constexpr int kControllerBurst = 1000;

Key key_of(const Json& object) {
  const Json& meta = object.value("metadata", Json::object());
  return {meta.value("namespace", ""), meta.value("name", "")};
}

std::int64_t generation_of(const Json& object) {
  const Json& meta = object.value("metadata", Json::object());
  const Json& g = meta.value("generation", Json());
  return g.is_number_integer() ? g.get<std::int64_t>() : 0;
}

bool being_deleted(const Json& object) {
  const Json& meta = object.value("metadata", Json::object());
  return meta.contains("deletionTimestamp") && !meta["deletionTimestamp"].is_null();
}

// A change worth a pass: a new generation, or a deletion that began.
bool spec_changed(const Json& old_object, const Json& new_object) {
  return generation_of(old_object) != generation_of(new_object) ||
         being_deleted(old_object) != being_deleted(new_object);
}

// A change of a PackageInstall worth a pass: besides its spec, its annotations steer the reconcile
// (downgrades, version checks, extra values and secrets), and changing them bumps no generation.
bool install_changed(const Json& old_object, const Json& new_object) {
  const Json& old_meta = old_object.value("metadata", Json::object());
  const Json& new_meta = new_object.value("metadata", Json::object());
  return spec_changed(old_object, new_object) || old_meta.value("annotations", Json::object()) !=
                                                     new_meta.value("annotations", Json::object());
}

std::string package_ref_name(const Json& object) {
  const Json& spec = object.value("spec", Json::object());
  if (!spec.is_object()) return "";
  if (spec.contains("packageRef")) {  // a PackageInstall
    const Json& ref = spec["packageRef"];
    return ref.is_object() && ref.value("refName", Json()).is_string()
               ? ref["refName"].get<std::string>()
               : "";
  }
  return spec.value("refName", Json()).is_string() ? spec["refName"].get<std::string>() : "";
}

std::string uid_of(const Json& object) {
  const Json& meta = object.value("metadata", Json::object());
  return meta.value("uid", Json()).is_string() ? meta["uid"].get<std::string>() : "";
}

bool owned_by(const Json& object, const std::string& uid) {
  const Json& meta = object.value("metadata", Json::object());
  const Json& refs = meta.value("ownerReferences", Json::array());
  if (!refs.is_array()) return false;
  for (const Json& r : refs)
    if (r.is_object() && r.value("uid", "") == uid) return true;
  return false;
}

// The PackageInstall that owns an App through its first owner reference, if any.
std::optional<Key> owning_package_install(const Json& app) {
  const Json& meta = app.value("metadata", Json::object());
  const Json& refs = meta.value("ownerReferences", Json::array());
  if (!refs.is_array() || refs.empty() || !refs[0].is_object()) return std::nullopt;
  if (refs[0].value("kind", "") != "PackageInstall") return std::nullopt;
  return Key{meta.value("namespace", ""), refs[0].value("name", "")};
}

// The deploy tool reaches the API server as a workload in a cluster would: through the service
// host and port and the cluster's CA, which the service-account kubeconfig names. They are set
// before any worker or tool runs.
void export_service_address(const Server& server) {
  std::string host = server.url().substr(std::string_view("https://").size());
  host = host.substr(0, host.rfind(':'));
  ::setenv("KUBERNETES_SERVICE_HOST", host.c_str(), 1);
  ::setenv("KUBERNETES_SERVICE_PORT", std::to_string(server.port()).c_str(), 1);
  ::setenv("PLONCTRL_KUBERNETES_CA_DATA", server.ca_pem().c_str(), 1);
}

}  // namespace

struct Controller::Impl {
  Options options;
  std::string cache_folder;
  std::optional<base::TempDir> own_cache;  // the folder made when none was given
  std::shared_ptr<kube::Client> client;
  std::stop_source api_stop;
  std::mutex log_mu;

  WorkQueue repositories;
  WorkQueue installs;
  WorkQueue apps;

  std::unique_ptr<RepositoryReconciler> repository_reconciler;
  std::unique_ptr<pkg::packageinstall::Reconciler> install_reconciler;
  std::unique_ptr<pkg::app::Reconciler> app_reconciler;

  FailureBackoff install_backoff{kPackageInstallSyncPeriod};
  // Apps that could not be read or decoded; their next pass is what brings them back.
  FailureBackoff app_backoff{kAppReadRetryCap};

  // The uids of deleted Apps whose fetch caches are still to be removed, by App key. The removal
  // runs as a pass of that key, so it waits for a pass of the App that may still be filling the
  // cache.
  std::mutex deleted_apps_mu;
  std::map<Key, std::vector<std::string>> deleted_app_uids;

  // Secrets a deleted PackageInstall owned (namespace, owner uid): the cluster's garbage collector
  // removes them, and the sandbox has none but this.
  WorkQueue orphans;

  std::map<std::string, std::atomic<std::int64_t>> passes;
  std::vector<std::unique_ptr<kube::Informer>> informers;
  kube::Informer* install_informer = nullptr;
  std::vector<std::jthread> workers;

  void log(std::string_view logger, std::string_view message, const pkg::app::KeyValues& kv) {
    if (!options.log) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    std::string line = fmt::format("controller: {:02}:{:02}:{:02}.{:03} {}: {}", utc.tm_hour,
                                   utc.tm_min, utc.tm_sec, ms, logger, message);
    for (const auto& [k, v] : kv) line += fmt::format(" {}={}", k, v);
    std::lock_guard lock(log_mu);
    std::cerr << line << '\n' << std::flush;
  }

  pkg::app::Logger logger(std::string name) {
    return pkg::app::Logger(std::move(name),
                            [this](std::string_view n, std::string_view m,
                                   const pkg::app::KeyValues& kv) { log(n, m, kv); });
  }

  kube::Informer* watch(const kube::GroupVersionResource& gvr, kube::ResourceEventHandler handler) {
    kube::InformerOptions opts;
    opts.watch_timeout_seconds = 300;
    auto informer = std::make_unique<kube::Informer>(client->resource(gvr, ""), opts);
    informer->add_handler(std::move(handler));
    informers.push_back(std::move(informer));
    return informers.back().get();
  }

  // A Package that came, changed or went may be what a PackageInstall of its namespace waits for
  // (or selected): those that refer to its name are reconciled now instead of at their next retry.
  void package_changed(const Json& package) {
    if (!install_informer) return;
    const std::string ns = key_of(package).first;
    const std::string ref = package_ref_name(package);
    if (ref.empty()) return;
    for (const Json& install : install_informer->list())
      if (key_of(install).first == ns && package_ref_name(install) == ref)
        installs.add(key_of(install));
  }

  // Removes the Secrets of namespace `key.first` owned by the object with uid `key.second`.
  std::chrono::nanoseconds collect_orphans(const Key& key) {
    auto secrets = client->resource(kube::gvrs::kSecrets, key.first);
    const Json list = secrets->list();
    for (const Json& secret : list.value("items", Json::array())) {
      if (!owned_by(secret, key.second)) continue;
      const std::string name = kube::object_name(secret);
      try {
        secrets->remove(name);
      } catch (const base::Error& e) {
        if (!kube::is_not_found(e)) throw;
      }
      log("garbagecollector", "Deleted dependent",
          {{"namespace", key.first}, {"name", name}, {"owner", key.second}});
    }
    return {};
  }

  // ---- start: cache folder, client, reconcilers, watches, workers ----

  void prepare_cache_folder() {
    cache_folder = options.cache_folder;
    if (cache_folder.empty()) {
      try {
        own_cache.emplace("sandbox-controller-");
      } catch (const base::Error& e) {
        throw base::wrap(e, "Creating the controller's cache folder failed: {}");
      }
      cache_folder = own_cache->path();
    }
    for (const char* sub : {"apps", "repos", "work"})
      fs::create_directories(fs::path(cache_folder) / sub);
    // The stand-in fetch tool runs with a bare environment and finds a directory registry through
    // a file beside its caches.
    if (const char* reg = std::getenv("STANDIN_REGISTRY_DIR"); reg && *reg)
      for (const char* sub : {"apps", "repos"})
        base::write_file_atomic((fs::path(cache_folder) / sub / "standin-registry-dir").string(),
                                reg);
  }

  void connect(const Server& server) {
    kube::RestConfig rest =
        kube::direct_rest_config(kube::parse_kubeconfig(server.kubeconfig()), {});
    // The controller runs inside the cluster: its traffic is not what fault injection stands for.
    rest.bearer_token = server.internal_token();
    // One client serves every informer and reconciler; the library's default of 5 requests a
    // second would make each App pass (secrets, discovery, status updates) wait on the limiter for
    // seconds.
    rest.qps = kControllerQps;
    rest.burst = kControllerBurst;
    // Every informer, reconciler and status write goes through the one retrying client; stop()
    // ends its pauses.
    api_stop = std::stop_source();
    client = kube::retrying_client(kube::new_http_client(rest), api_stop.get_token());
  }

  void make_reconcilers() {
    kube::CoreClientset core(client);
    auto runner = pkg::exec::new_plain_cmd_runner();
    auto kubeconf = std::make_shared<pkg::deploy::Kubeconfig>(core);
    auto info = std::make_shared<pkg::app::ClusterComponentInfo>(core, kubeconf,
                                                                 options.controller_version);
    repository_reconciler = std::make_unique<RepositoryReconciler>(
        client,
        pkg::fetch::Factory(core, {}, {}, (fs::path(cache_folder) / "repos").string(), runner),
        (fs::path(cache_folder) / "work").string(), logger("packagerepository"));
    install_reconciler = std::make_unique<pkg::packageinstall::Reconciler>(
        pkg::packageinstall::Clients{client, client, client}, info,
        [this](std::string_view m, const std::vector<std::pair<std::string, std::string>>& kv) {
          log("packageinstall", m, kv);
        });
    pkg::app::CRDAppFactory factory{
        .core_client = core,
        .app_client = client,
        .app_metrics = std::make_shared<pkg::app::AppMetrics>(),
        .cmd_runner = runner,
        .kubeconf = kubeconf,
        .comp_info = info,
        .cache_folder = cache_folder,
    };
    app_reconciler = std::make_unique<pkg::app::Reconciler>(
        client, logger("app"), std::make_shared<pkg::app::RefTracker>(),
        std::make_shared<pkg::app::UpdateStatusTracker>(), info, factory);
  }

  // Fetch caches of Apps that went while no controller ran (or whose removal failed) go before
  // any pass starts. A sweep that fails leaves every cache and is not fatal: the caches only take
  // room.
  void sweep_app_caches() {
    try {
      app_reconciler->sweep_caches();
    } catch (const base::Error& e) {
      log("app", "Sweeping fetch caches failed", {{"error", e.what()}});
    }
  }

  void watch_kinds() {
    watch(kube::gvrs::kPackageRepositories, repository_events());
    install_informer = watch(kube::gvrs::kPackageInstalls, install_events());
    watch(kube::gvrs::kPackages, package_events());
    watch(kube::gvrs::kApps, app_events());
    watch(kube::gvrs::kSecrets, referenced_events("secret"));
    watch(kube::gvrs::kConfigMaps, referenced_events("configmap"));
    for (auto& informer : informers) informer->start();
  }

  void start_workers() {
    for (int i = 0; i < std::max(1, options.workers); ++i) {
      add_worker("packagerepository", repositories, [this](const Key& k) {
        return repository_reconciler->reconcile(k.first, k.second);
      });
      add_worker("packageinstall", installs, [this](const Key& k) { return reconcile_install(k); });
      add_worker("app", apps, [this](const Key& k) { return reconcile_app(k); });
    }
    add_worker("garbagecollector", orphans, [this](const Key& k) { return collect_orphans(k); });
  }

  // ---- what each watched kind's events queue ----

  // Queues an object that came, and one that changed as `changed` tells.
  static kube::ResourceEventHandler queue_changes(WorkQueue& queue,
                                                  bool (*changed)(const Json&, const Json&)) {
    return {
        .on_add = [&queue](const Json& o) { queue.add(key_of(o)); },
        .on_update =
            [&queue, changed](const Json& o, const Json& n) {
              if (changed(o, n)) queue.add(key_of(n));
            },
        .on_delete = {},
    };
  }

  // A new repository, or a new generation or deletion of one.
  kube::ResourceEventHandler repository_events() {
    return queue_changes(repositories, spec_changed);
  }

  // A PackageInstall that came or changed is reconciled; one that went leaves its Secrets to the
  // garbage collector.
  kube::ResourceEventHandler install_events() {
    kube::ResourceEventHandler events = queue_changes(installs, install_changed);
    events.on_delete = [this](const Json& o) {
      if (const std::string uid = uid_of(o); !uid.empty()) orphans.add({key_of(o).first, uid});
    };
    return events;
  }

  kube::ResourceEventHandler package_events() {
    return {
        .on_add = [this](const Json& o) { package_changed(o); },
        .on_update =
            [this](const Json& o, const Json& n) {
              if (spec_changed(o, n)) package_changed(n);
            },
        .on_delete = [this](const Json& o) { package_changed(o); },
    };
  }

  // App changes also move the PackageInstall that owns the App (its status mirrors the App's). An
  // App that went has its fetch cache removed by a pass of its key.
  kube::ResourceEventHandler app_events() {
    auto owner_changed = [this](const Json& app) {
      if (auto owner = owning_package_install(app)) installs.add(*owner);
    };
    return {
        .on_add =
            [this, owner_changed](const Json& o) {
              apps.add(key_of(o));
              owner_changed(o);
            },
        .on_update =
            [this, owner_changed](const Json& o, const Json& n) {
              if (spec_changed(o, n)) apps.add(key_of(n));
              owner_changed(n);
            },
        .on_delete =
            [this, owner_changed](const Json& o) {
              if (const std::string uid = uid_of(o); !uid.empty()) {
                std::lock_guard lock(deleted_apps_mu);
                deleted_app_uids[key_of(o)].push_back(uid);
              }
              apps.add(key_of(o));
              owner_changed(o);
            },
    };
  }

  // A changed Secret or ConfigMap (`kind`) forces a pass of the Apps that refer to it; one that
  // appears can be the one an App failed to find.
  kube::ResourceEventHandler referenced_events(std::string kind) {
    auto changed = [this, kind = std::move(kind)](const Json& o) {
      const Key k = key_of(o);
      for (const auto& app : app_reconciler->resource_changed({kind, k.second, k.first}))
        apps.add({app.namespace_, app.name});
    };
    return {
        .on_add = changed,
        .on_update = [changed](const Json&, const Json& n) { changed(n); },
        .on_delete = changed,
    };
  }

  // ---- workers ----

  void add_worker(std::string kind, WorkQueue& queue,
                  std::function<std::chrono::nanoseconds(const Key&)> pass) {
    workers.emplace_back([this, kind = std::move(kind), &queue, pass = std::move(pass)](
                             std::stop_token stop) { run_worker(kind, queue, pass, stop); });
  }

  void run_worker(std::string kind, WorkQueue& queue,
                  const std::function<std::chrono::nanoseconds(const Key&)>& pass,
                  std::stop_token stop) {
    while (auto key = queue.next(stop)) {
      std::chrono::nanoseconds after{0};
      try {
        after = pass(*key);
      } catch (const std::exception& e) {
        log(kind, "Reconcile error",
            {{"namespace", key->first}, {"name", key->second}, {"error", e.what()}});
        after = 2s;
      }
      ++passes[kind];
      queue.done(*key);
      if (after.count() > 0 && !stop.stop_requested()) queue.add(*key, after);
    }
    // This thread's kept-alive connections would hold the server's shutdown until they time out.
    kube::close_idle_connections();
  }

  std::chrono::nanoseconds reconcile_install(const Key& key) {
    const auto result = install_reconciler->reconcile(key.first, key.second);
    if (result.error) {
      log("packageinstall", "Reconcile failed",
          {{"namespace", key.first}, {"name", key.second}, {"error", result.error->what()}});
      return install_backoff.failed(key);
    }
    install_backoff.succeeded(key);
    if (result.retry) return 1s;
    return kPackageInstallSyncPeriod + jitter();
  }

  // Removes the fetch caches of the deleted Apps of `key`; one that fails stays for the next try.
  bool remove_deleted_app_caches(const Key& key) {
    std::vector<std::string> uids;
    {
      std::lock_guard lock(deleted_apps_mu);
      auto it = deleted_app_uids.find(key);
      if (it == deleted_app_uids.end()) return true;
      uids = std::move(it->second);
      deleted_app_uids.erase(it);
    }
    std::vector<std::string> left;
    for (const std::string& uid : uids) {
      try {
        app_reconciler->remove_cache(uid);
      } catch (const base::Error& e) {
        log("app", "Reconcile error",
            {{"namespace", key.first}, {"name", key.second}, {"error", e.what()}});
        left.push_back(uid);
      }
    }
    if (left.empty()) return true;
    std::lock_guard lock(deleted_apps_mu);
    auto& pending = deleted_app_uids[key];
    pending.insert(pending.end(), left.begin(), left.end());
    return false;
  }

  std::chrono::nanoseconds reconcile_app(const Key& key) {
    const bool caches_removed = remove_deleted_app_caches(key);
    const auto result = app_reconciler->reconcile(key.first, key.second);
    if (result.error)
      log("app", "Reconcile error",
          {{"namespace", key.first}, {"name", key.second}, {"error", result.error->what()}});
    // A pass that ran says when it is due again; an App that could not be read or decoded (its
    // pass never ran) and a cache that could not be removed come back after a pause that grows.
    if (result.requeue_after.count() > 0) {
      app_backoff.succeeded(key);
      return result.requeue_after;
    }
    if (result.error || !caches_removed) return app_backoff.failed(key);
    app_backoff.succeeded(key);
    return {};
  }
};

Controller::Controller(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  for (const char* kind : {"packagerepository", "packageinstall", "app", "garbagecollector"})
    impl_->passes[kind] = 0;
}

Controller::~Controller() { stop(); }

std::int64_t Controller::passes(std::string_view kind) const {
  auto it = impl_->passes.find(std::string(kind));
  return it == impl_->passes.end() ? 0 : it->second.load();
}

void Controller::start(Server& server) {
  Impl& d = *impl_;
  export_service_address(server);
  d.prepare_cache_folder();
  d.connect(server);
  d.make_reconcilers();
  d.sweep_app_caches();
  d.watch_kinds();
  d.start_workers();
}

void Controller::stop() {
  Impl& d = *impl_;
  d.api_stop.request_stop();
  for (auto& w : d.workers) w.request_stop();
  for (auto& informer : d.informers) informer->stop();
  d.workers.clear();  // joins
  d.informers.clear();
  if (d.own_cache) {
    d.own_cache.reset();
    d.cache_folder.clear();
  }
}

}  // namespace sandbox::controller
