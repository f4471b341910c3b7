/*
 * Runs one reconcile pass for an App and connects it to the cluster. `Reconciler::reconcile` reads
 * the App, has `CRDAppFactory` build a `CRDApp`, records which Secrets and ConfigMaps the App
 * names, and starts the pass. `CRDApp` gives the inner `App` hooks for writing status, setting the
 * finalizer and watching for changes. `resource_changed` works in the other direction, from a
 * changed resource through `RefTracker` to the Apps naming it, and marks them so that their next
 * pass is forced. Cache removal for deleted Apps runs separately from the passes.
 */
#include "pkg/app/reconciler.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "base/text.h"
#include "kube/conflict.h"
#include "kube/errors.h"

namespace pkg::app {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// ---- controller configuration ----

namespace {
constexpr nanoseconds kMinSyncPeriod = seconds(30);

// "host:port" -> "host"; "[::1]:5000" -> "[::1]"; an authority without a port is its own host.
std::string_view host_part(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  auto colon = authority.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address: "::1" is returned whole,
  // not cut to ":".
  if (colon == std::string_view::npos || authority.find(':') != colon) return authority;
  return authority.substr(0, colon);
}
}  // namespace

nanoseconds Config::default_sync_period() const {
  // The 30s floor applies to a configured value too, so 10s becomes 30s.
  return std::max(app_default_sync_period, kMinSyncPeriod);
}

nanoseconds Config::minimum_sync_period() const {
  return std::max(app_minimum_sync_period, kMinSyncPeriod);
}

std::vector<std::string> Config::deploy_raw_options() const {
  return deploy::global_deploy_raw_options(plon_deploy_raw_options);
}

bool Config::should_skip_tls_for_authority(std::string_view authority) const {
  if (authority.empty()) return false;
  for (const std::string& raw : base::split(dangerous_skip_tls_verify, ",")) {
    const std::string_view entry = base::trim_space(raw);
    if (entry.empty()) continue;
    // An entry without a port covers every port of that host, while one with a port matches just
    // that authority: "reg" covers "reg:5000" and "reg:6000", but "reg:5000" does not cover
    // "reg:6000". The comparison is exact, with no wildcards and no case folding.
    if (entry == authority || entry == host_part(authority)) return true;
  }
  return false;
}

// ---- references ----

namespace {

// Collects the Secrets and ConfigMaps of one namespace that an App's entries name.
struct RefCollector {
  // A reference into the App's metadata, so the collector must not outlive that App.
  const std::string& ns;
  std::set<ResourceRef> refs{};

  void secret(const std::string& name) {
    // Empty names are left out, since they could match no resource. The set drops duplicates, so a
    // Secret named by several steps counts once.
    if (!name.empty()) refs.insert({"secret", name, ns});
  }
  void config_map(const std::string& name) {
    if (!name.empty()) refs.insert({"configmap", name, ns});
  }
  void local(const std::optional<apis::AppFetchLocalRef>& r) {
    if (r) secret(r->name);
  }
  void inline_paths(const apis::AppFetchInline& in) {
    for (const auto& from : in.paths_from) {
      if (from.secret_ref) secret(from.secret_ref->name);
      if (from.config_map_ref) config_map(from.config_map_ref->name);
    }
  }
  void values(const std::vector<apis::AppTemplateValuesSource>& sources) {
    for (const auto& v : sources) {
      if (v.secret_ref) secret(v.secret_ref->name);
      if (v.config_map_ref) config_map(v.config_map_ref->name);
    }
  }
  // Only the first source of an entry counts, in this order.
  void fetch(const apis::AppFetch& f) {
    if (f.inline_) {
      inline_paths(*f.inline_);
    } else if (f.image) {
      local(f.image->secret_ref);
    } else if (f.hurlex_bundle) {
      local(f.hurlex_bundle->secret_ref);
    } else if (f.http) {
      local(f.http->secret_ref);
    } else if (f.git) {
      local(f.git->secret_ref);
    } else if (f.helm_chart) {
      if (f.helm_chart->repository) local(f.helm_chart->repository->secret_ref);
    }
  }
  void template_step(const apis::AppTemplate& t) {
    // Independent checks, unlike the else-if chain in `fetch`: if several kinds are set on one
    // step, the references of each are collected.
    if (t.zub) {
      if (t.zub->inline_) inline_paths(*t.zub->inline_);
      values(t.zub->values_from);
    }
    if (t.helm_template) values(t.helm_template->values_from);
    if (t.cue) values(t.cue->values_from);
  }
};

}  // namespace

std::set<ResourceRef> resource_refs(const apis::App& app) {
  RefCollector collector{app.metadata.namespace_};
  for (const apis::AppFetch& f : app.spec.fetch) collector.fetch(f);
  for (const apis::AppTemplate& t : app.spec.template_) collector.template_step(t);
  // Returning a member would copy the set; the move hands it over from the local collector.
  return std::move(collector.refs);
}

// Replaces the App's whole set, so a reference dropped from the spec stops triggering it. An App
// without references holds no entry at all.
void RefTracker::reconcile_refs(const AppKey& app, const std::set<ResourceRef>& refs) {
  std::lock_guard lock(mu_);
  if (refs.empty()) {
    refs_.erase(app);
  } else {
    refs_[app] = refs;
  }
}

void RefTracker::remove_app_from_all(const AppKey& app) {
  std::lock_guard lock(mu_);
  refs_.erase(app);
}

std::set<AppKey> RefTracker::apps_for_ref(const ResourceRef& ref) const {
  std::lock_guard lock(mu_);
  std::set<AppKey> out;
  // The map is keyed by App, so a lookup visits each tracked App. The result is a copy, which
  // callers may use without the lock.
  for (const auto& [app, refs] : refs_)
    if (refs.contains(ref)) out.insert(app);
  return out;
}

void UpdateStatusTracker::mark_needs_update(const AppKey& app) {
  std::lock_guard lock(mu_);
  apps_.insert(app);
}

bool UpdateStatusTracker::is_update_needed(const AppKey& app) const {
  std::lock_guard lock(mu_);
  return apps_.contains(app);
}

void UpdateStatusTracker::remove(const AppKey& app) {
  std::lock_guard lock(mu_);
  apps_.erase(app);
}

// ---- CRDApp ----

CRDApp::CRDApp(const apis::App& app, Logger log, std::shared_ptr<kube::Client> app_client,
               Deps deps)
    : app_model_(app), log_(std::move(log)), app_client_(std::move(app_client)) {
  // The hooks capture `this`, so the object must stay at its address for as long as `app_` can
  // call them. `new_crd_app` hands it out by pointer, which keeps that true when ownership moves.
  Hooks hooks{
      .block_deletion = [this] { block_deletion(); },
      .unblock_deletion = [this] { unblock_deletion(); },
      .update_status = [this](const std::string& desc) { update_status(desc); },
      .watch_changes = [this](const std::function<void(const apis::App&)>& callback,
                              std::stop_token stop) { watch_changes(callback, std::move(stop)); },
  };
  // Overwrites whatever logger the caller put in `deps`, so `App` and this wrapper log under the
  // same name and pairs. It has to happen before `deps` is moved away.
  deps.logger = log_;
  app_ = std::make_unique<App>(app, std::move(hooks), std::move(deps));
}

std::shared_ptr<kube::ResourceInterface> CRDApp::apps() const {
  return app_client_->resource(kube::gvrs::kApps, app_model_.metadata.namespace_);
}

namespace {
// Compared as records, so a stored status that only differs in key order or in keys this system
// does not know is not rewritten; a malformed stored status is replaced.
bool stored_status_is(const kube::Json& object, const apis::AppStatus& status) {
  try {
    // An App with no status yet is compared as if it stored an empty object.
    const kube::Json stored = object.value("status", kube::Json::object());
    return apis::decode<apis::AppStatus>(stored, "App status") == status;
  } catch (const base::Error&) {
    return false;
  }
}
}  // namespace

void CRDApp::update_status(const std::string& description) {
  log_.info("Updating status", {{"desc", description}});
  // Encoded once, before the retries: each attempt writes this same status onto a newly read
  // object.
  const kube::Json local = apis::encode(app_->status());
  // Every attempt starts from a fresh read, so a status written meanwhile (the pass's own earlier
  // write included) is compared again and nothing is sent when it already matches.
  bool read = false;
  try {
    kube::update_with_conflict_retry(
        *apps(), app_model_.metadata.name,
        [&](kube::Json& object) {
          // Set as soon as an object arrives, which is how the handler below tells a failed first
          // read from a later failure.
          read = true;
          if (stored_status_is(object, app_->status())) return false;
          object["status"] = local;
          return true;
        },
        kube::ConflictTarget::kStatus);
  } catch (const base::Error& e) {
    // A first read that fails says so (an App whose deletion completed fails here); a later
    // failure, the write's or a fresh read's after a conflict, is passed on as it is.
    if (!read) throw base::wrap(e, "Fetching app: {}");
    throw;
  }
}

// `change` may run more than once, each time on a newly read object after a conflict. It must
// therefore work from the object it is given and leave the same result however often it runs.
void CRDApp::update_app(const std::function<void(kube::Json&)>& change) {
  log_.info("Updating app");
  try {
    const kube::Json updated = kube::update_with_conflict_retry(*apps(), app_model_.metadata.name,
                                                                [&](kube::Json& object) {
                                                                  change(object);
                                                                  return true;
                                                                });
    // Takes over the metadata as the server returned it, so a later `block_deletion` sees the
    // finalizers just written. The spec and status in `app_model_` stay as they were.
    app_model_.metadata = apis::decode<apis::App>(updated, "App").metadata;
  } catch (const base::Error& e) {
    throw base::wrap(e, "Updating app: {}");
  }
}

namespace {
// Returns a reference into `object`, so edits go straight into what is sent. A missing or mistyped
// list becomes an empty array first, giving callers something to iterate and append to.
kube::Json& finalizers_of(kube::Json& object) {
  kube::Json& meta = object["metadata"];
  if (!meta.contains("finalizers") || !meta["finalizers"].is_array())
    meta["finalizers"] = kube::Json::array();
  return meta["finalizers"];
}
}  // namespace

void CRDApp::block_deletion() {
  // The local copy spares a request in the common case, but it can be out of date. The loop below
  // therefore looks at the freshly read list as well, so the finalizer is not added twice.
  if (app_model_.metadata.has_finalizer(apis::kAppFinalizer)) return;
  log_.info("Blocking deletion");
  update_app([](kube::Json& object) {
    kube::Json& f = finalizers_of(object);
    for (const auto& v : f)
      if (v == apis::kAppFinalizer) return;
    f.push_back(apis::kAppFinalizer);
  });
}

void CRDApp::unblock_deletion() {
  log_.info("Unblocking deletion");
  update_app([](kube::Json& object) {
    kube::Json& f = finalizers_of(object);
    // Rebuilds the list without this controller's finalizer, keeping the others in their order,
    // since they belong to other parties. On an App already marked for deletion, Kubernetes
    // removes the object once the list is empty, so cleanup must be finished before this is
    // called.
    kube::Json kept = kube::Json::array();
    for (const auto& v : f)
      if (v != apis::kAppFinalizer) kept.push_back(v);
    f = std::move(kept);
  });
}

// Blocks the calling thread until `stop` is requested, and runs `callback` on that same thread.
// Failing to open a watch ends the method with an exception, whereas a stream that merely closes
// is opened again.
void CRDApp::watch_changes(const std::function<void(const apis::App&)>& callback,
                           std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    std::unique_ptr<kube::Watch> watch;
    try {
      kube::ListOptions options;
      // Narrows the watch to this one App, so the callback is not run for its neighbours in the
      // namespace.
      options.field_selector = "metadata.name=" + app_model_.metadata.name;
      watch = apps()->watch(options);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Creating app watcher: {}");
    }
    {
      // `next()` can wait for a long time, so a stop request has to end the stream from outside.
      // The inner block matters: the callback object is destroyed before `watch`, and its
      // destructor waits for a callback running on another thread, so `watch` is never used after
      // it is freed. If stop was already requested, the callback runs at once.
      std::stop_callback on_stop(stop, [&] { watch->stop(); });
      // Drained until the stream ends (also when stopped).
      while (auto event = watch->next()) {
        // Deletions and other event types are not passed on.
        if (event->type != "ADDED" && event->type != "MODIFIED") continue;
        try {
          callback(apis::decode<apis::App>(event->object, "App"));
        } catch (const base::Error& e) {
          // An event that does not decode, or a callback that throws `base::Error`, costs that one
          // event and not the watch.
          log_.error(e, "Watching changes");
        }
      }
    }
    // A closed stream is reopened, after a pause so that a failing server is not hammered.
    std::unique_lock lock(mu);
    // Nothing notifies this condition variable and its predicate stays false, so the wait ends
    // after 500ms or as soon as stop is requested.
    cv.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
  }
}

// ---- factory and reconciler ----

fetch::Factory CRDAppFactory::fetch_factory() const {
  const Config config = kc_config;
  return fetch::Factory(
      core_client, tolvan_config_hook,
      [config](std::string_view authority) {
        return config.should_skip_tls_for_authority(authority);
      },
      cache_folder + "/apps", cmd_runner);
}

std::unique_ptr<CRDApp> CRDAppFactory::new_crd_app(const apis::App& app, const Logger& log) const {
  const Config config = kc_config;
  // Without a shared instance, each App gets its own `Kubeconfig`, and likewise its own metrics
  // below. Supply both to have Apps share them.
  std::shared_ptr<deploy::Kubeconfig> kc =
      kubeconf ? kubeconf : std::make_shared<deploy::Kubeconfig>(core_client);
  deploy::Factory deploy_factory(core_client, kc, config.deploy_raw_options(), cmd_runner);
  Deps deps{
      .core = core_client,
      .fetch_factory = fetch_factory(),
      .deploy_factory = std::move(deploy_factory),
      .cmd_runner = cmd_runner,
      .brek_allow_build = brek_allow_build,
      .comp_info = comp_info,
      .metrics = app_metrics ? app_metrics : std::make_shared<AppMetrics>(),
      .opts = Opts{config.default_sync_period(), config.minimum_sync_period()},
      .logger = log,
  };
  return std::make_unique<CRDApp>(app, log, app_client, std::move(deps));
}

Reconciler::Reconciler(std::shared_ptr<kube::Client> app_client, Logger log,
                       std::shared_ptr<RefTracker> ref_tracker,
                       std::shared_ptr<UpdateStatusTracker> update_status_tracker,
                       std::shared_ptr<ComponentInfo> comp_info, CRDAppFactory factory)
    : app_client_(std::move(app_client)),
      log_(std::move(log)),
      ref_tracker_(ref_tracker ? std::move(ref_tracker) : std::make_shared<RefTracker>()),
      update_status_tracker_(update_status_tracker ? std::move(update_status_tracker)
                                                   : std::make_shared<UpdateStatusTracker>()),
      comp_info_(std::move(comp_info)),
      factory_(std::move(factory)) {
  // Fills only what the caller left unset, so a factory with its own client or component info
  // keeps them.
  if (!factory_.app_client) factory_.app_client = app_client_;
  if (!factory_.comp_info) factory_.comp_info = comp_info_;
}

// Failures to read or decode the App are returned in the result rather than thrown. An App that no
// longer exists is not an error: the result is empty, because there is nothing left to reconcile.
ReconcileResult Reconciler::reconcile(const std::string& ns, const std::string& name) {
  const Logger log = log_.with_values({{"request", ns + "/" + name}});
  kube::Json object;
  try {
    object = app_client_->resource(kube::gvrs::kApps, ns)->get(name);
  } catch (const base::Error& e) {
    if (kube::is_not_found(e)) {
      log.info("Could not find App");
      return {};
    }
    log.error(e, "Could not fetch App");
    return {nanoseconds(0), e};
  }
  apis::App app;
  try {
    app = apis::decode<apis::App>(object, "App");
  } catch (const base::Error& e) {
    log.error(e, "Could not fetch App");
    return {nanoseconds(0), e};
  }
  std::unique_ptr<CRDApp> crd = factory_.new_crd_app(app, log);
  const AppKey key{ns, name};
  if (app.metadata.deletion_timestamp) {
    // An App being deleted should not be woken by changes to its Secrets or ConfigMaps, so its
    // references are dropped even though the pass still runs.
    ref_tracker_->remove_app_from_all(key);
  } else {
    // Done before the pass, so a resource that changes while the pass runs already finds this App.
    ref_tracker_->reconcile_refs(key, crd->resource_refs());
  }
  const bool force = update_status_tracker_->is_update_needed(key);
  // Cleared before the pass starts: a mark set while it runs then survives and forces the next
  // one. Clearing afterwards would lose that change.
  if (force) update_status_tracker_->remove(key);
  return crd->reconcile(force);
}

std::set<AppKey> Reconciler::resource_changed(const ResourceRef& ref) {
  std::set<AppKey> apps = ref_tracker_->apps_for_ref(ref);
  // Marks come before the keys are returned, so a caller that reconciles them right away finds the
  // force flag set.
  for (const AppKey& app : apps) update_status_tracker_->mark_needs_update(app);
  return apps;
}

void Reconciler::remove_cache(const std::string& uid) {
  bool removed = false;
  try {
    removed = factory_.fetch_factory().new_tolvan("").clear_cache(uid);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Removing the fetch cache of App {}: {}", uid);
  }
  // Logged only when something was there to remove, so repeated calls for one uid stay quiet.
  if (removed) log_.info("Removed fetch cache of deleted App", {{"uid", uid}});
}

// Works in two stages: collect the uids of the Apps that exist, then remove the caches belonging
// to none of them. The first must succeed completely before the second starts.
std::vector<std::string> Reconciler::sweep_caches() {
  std::set<std::string> live;
  try {
    const kube::Json list = app_client_->resource(kube::gvrs::kApps, "")->list();
    const kube::Json items = list.is_object() ? list.value("items", kube::Json()) : kube::Json();
    // An unexpected reply must stop the sweep here. Read as an empty list, it would leave `live`
    // empty and make the cache of every existing App look orphaned. A real empty array passes.
    if (!items.is_array()) throw base::Error("the list holds no items");
    // The pointer tests the nested path in one step, so an item without metadata is skipped
    // instead of raising an error.
    const kube::Json::json_pointer uid("/metadata/uid");
    for (const kube::Json& item : items)
      if (item.contains(uid) && item.at(uid).is_string())
        live.insert(item.at(uid).get<std::string>());
  } catch (const base::Error& e) {
    throw base::wrap(e, "Listing Apps for their fetch caches: {}");
  }
  std::vector<std::string> removed;
  try {
    removed = factory_.fetch_factory().clear_caches_except(live);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Removing the fetch caches of deleted Apps: {}");
  }
  for (const std::string& uid : removed)
    log_.info("Removed fetch cache of deleted App", {{"uid", uid}});
  return removed;
}

}  // namespace pkg::app
