/*
 * Runs the App and PackageInstall reconcilers once inside the calling process, on configurations
 * passed in as objects. Reconciler::reconcile puts the App, the optional PackageInstall and the
 * packages into fresh in-memory stores, connects the controller logic to them and throws the final
 * error, if there is one. Secrets and config maps are served by MinCoreClient, whose resource
 * objects share one state: the given objects are searched first, then the real cluster if one is
 * attached. With local fetch on, annotations turn into a hook that points fetch entries at local
 * directories.
 */
#include "trisk/local/local.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <filesystem>
#include <mutex>

#include "base/error.h"
#include "base/text.h"
#include "kube/errors.h"
#include "kube/memstore/store.h"
#include "pkg/app/component_info.h"
#include "pkg/app/reconciler.h"
#include "pkg/deploy/deploy.h"
#include "pkg/packageinstall/packageinstall.h"
#include "pkg/template/template.h"

namespace trisk::local {

namespace fs = std::filesystem;
using kube::Json;

// ---- local fetch ----

LocalTolvanConf LocalTolvanConf::from_annotations(
    const std::map<std::string, std::string>& annotations, const std::string& cwd) {
  // Keyed by number, so keys that differ only in leading zeros name the same entry: "01" sorts
  // before "1" in the annotations, and the value of "1" is the one kept.
  std::map<int, std::string> dirs;
  for (const auto& [key, value] : annotations) {
    if (!key.starts_with(kLocalFetchAnnotationPrefix)) continue;
    const std::string_view index = std::string_view(key).substr(kLocalFetchAnnotationPrefix.size());
    int n = -1;
    // Digits only: a sign or anything else is not an index of a fetch entry.
    const bool digits =
        !index.empty() && index.find_first_not_of("0123456789") == std::string::npos;
    // from_chars alone would accept "-1" and would stop quietly at the "x" of "1x". Together the
    // checks demand digits from start to end that fit an int, so "99999999999" is refused with the
    // same message.
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
    if (!digits || ec != std::errc() || end != index.data() + index.size()) {
      throw base::Error(
          fmt::format("Calculating local tolvan changes: Expected a decimal fetch "
                      "index after {}, got {}",
                      base::quote(kLocalFetchAnnotationPrefix), base::quote(index)));
    }
    const fs::path p(value);
    // A relative value is taken from `cwd`: "../a" with "/w/b" gives "/w/a". The normalization
    // works on the text alone, so the directory need not exist and symbolic links are not
    // followed.
    dirs[n] = (p.is_absolute() ? p : fs::path(cwd) / p).lexically_normal().string();
  }
  return LocalTolvanConf(std::move(dirs));
}

// Works on its own copy of the configuration and returns it, so the conf can be applied again to
// another one.
tolvan::config::Config LocalTolvanConf::adjust(tolvan::config::Config config) const {
  for (const auto& [n, path] : dirs_) {
    // An index past the last directory is skipped without an error: with two directories, an
    // annotation for index 2 changes nothing.
    if (n < 0 || static_cast<std::size_t>(n) >= config.directories.size()) continue;
    auto& contents = config.directories[static_cast<std::size_t>(n)].contents;
    tolvan::config::DirectoryContents local;
    // The replacement keeps the path of the entry it replaces, so the local files land where the
    // fetched ones would have. It is a new object, so no other source setting of the old entry
    // survives.
    local.path = contents.empty() ? "." : contents.front().path;
    local.directory = tolvan::config::DirectoryContentsDirectory{path};
    if (contents.empty()) {
      contents.push_back(std::move(local));
    } else {
      // Only the first contents entry is replaced; further entries of the same directory are still
      // fetched as configured.
      contents.front() = std::move(local);
    }
  }
  return config;
}

// ---- minimal core client ----

struct MinCoreClient::State {
  // Null when the run has no cluster access; a lookup that misses the lists then ends in a
  // not-found error.
  std::shared_ptr<kube::Client> real;
  // Guards the two lists. It is released before a call to `real`, so a slow cluster request does
  // not block lookups of local objects.
  std::mutex mu;
  std::vector<Json> secrets;
  std::vector<Json> config_maps;
};

namespace {

// Being noreturn, it lets the overrides below that should return a value consist of this call
// alone.
[[noreturn]] void not_implemented() { throw base::Error("Not implemented"); }

// Both parts must match: an object stored without a namespace is not found by a lookup in
// "default".
bool same_object(const Json& object, std::string_view name, std::string_view ns) {
  return kube::object_name(object) == name && kube::object_namespace(object) == ns;
}

// Every operation fails; the supported kinds override what they answer.
class Unsupported : public kube::ResourceInterface {
 public:
  Unsupported(kube::GroupVersionResource gvr, std::string ns)
      : gvr_(std::move(gvr)), ns_(std::move(ns)) {}
  const kube::GroupVersionResource& gvr() const override { return gvr_; }
  const std::string& namespace_name() const override { return ns_; }
  Json get(std::string_view, const kube::GetOptions&) override { not_implemented(); }
  Json list(const kube::ListOptions&) override { not_implemented(); }
  Json list_each(const kube::ListOptions&, const std::function<void(Json&&)>&) override {
    not_implemented();
  }
  Json create(const Json&, const kube::CreateOptions&) override { not_implemented(); }
  Json update(const Json&, const kube::UpdateOptions&) override { not_implemented(); }
  Json update_status(const Json&, const kube::UpdateOptions&) override { not_implemented(); }
  Json patch(std::string_view, kube::PatchType, const Json&, const kube::PatchOptions&,
             std::string_view) override {
    not_implemented();
  }
  Json remove(std::string_view, const kube::DeleteOptions&) override { not_implemented(); }
  std::unique_ptr<kube::Watch> watch(const kube::ListOptions&) override { not_implemented(); }
  Json create_subresource(std::string_view, std::string_view, const Json&,
                          const kube::CreateOptions&) override {
    not_implemented();
  }

 protected:
  kube::GroupVersionResource gvr_;
  std::string ns_;
};

class Secrets : public Unsupported {
 public:
  Secrets(std::shared_ptr<MinCoreClient::State> state, std::string ns)
      : Unsupported(kube::gvrs::kSecrets, std::move(ns)), state_(std::move(state)) {}

  // A local secret hides one of the same name and namespace in the cluster, which is asked only
  // after the whole list has been searched.
  Json get(std::string_view name, const kube::GetOptions& options) override {
    {
      std::lock_guard lock(state_->mu);
      for (const Json& s : state_->secrets) {
        if (!same_object(s, name, ns_)) continue;
        // The conversion happens on a copy, so the stored secret keeps its `stringData` and later
        // lookups convert it afresh.
        Json copy = s;
        // The pipeline reads `data` only, as a server hands it out.
        if (auto sd = copy.find("stringData"); sd != copy.end()) {
          if (sd->is_object()) {
            if (!copy.contains("data") || !copy["data"].is_object()) copy["data"] = Json::object();
            // A key in `stringData` overwrites the same key in `data`. The text "abc" becomes
            // "YWJj"; a value that is not a string is encoded from its JSON text, so the number 5
            // becomes "NQ==".
            for (const auto& [k, v] : sd->items())
              copy["data"][k] =
                  base::base64_encode(v.is_string() ? v.get<std::string>() : v.dump());
          }
          copy.erase("stringData");
        }
        return copy;
      }
    }
    if (state_->real) return state_->real->resource(gvr_, ns_)->get(name, options);
    throw kube::new_not_found("secrets", name);
  }

  // The new secret stays in memory for this run; it is not sent to the cluster even when one is
  // attached.
  Json create(const Json& object, const kube::CreateOptions&) override {
    std::lock_guard lock(state_->mu);
    Json copy = object;
    if (!copy.contains("metadata") || !copy["metadata"].is_object())
      copy["metadata"] = Json::object();
    // Lookups compare namespaces, so without this a secret created with none would not be found
    // again through the same interface.
    if (kube::object_namespace(copy).empty()) copy["metadata"]["namespace"] = ns_;
    // Appended at the end: as `get` returns the first match, a secret already in the list takes
    // precedence over a later one of the same name.
    state_->secrets.push_back(copy);
    return copy;
  }

 private:
  std::shared_ptr<MinCoreClient::State> state_;
};

class ConfigMaps : public Unsupported {
 public:
  ConfigMaps(std::shared_ptr<MinCoreClient::State> state, std::string ns)
      : Unsupported(kube::gvrs::kConfigMaps, std::move(ns)), state_(std::move(state)) {}

  // Same order as for secrets, local list first and then the cluster, but the object is returned
  // just as it was given.
  Json get(std::string_view name, const kube::GetOptions& options) override {
    {
      std::lock_guard lock(state_->mu);
      for (const Json& c : state_->config_maps)
        if (same_object(c, name, ns_)) return c;
    }
    if (state_->real) return state_->real->resource(gvr_, ns_)->get(name, options);
    throw kube::new_not_found("configmaps", name);
  }

 private:
  std::shared_ptr<MinCoreClient::State> state_;
};

class ServiceAccounts : public Unsupported {
 public:
  ServiceAccounts(std::shared_ptr<MinCoreClient::State> state, std::string ns)
      : Unsupported(kube::gvrs::kServiceAccounts, std::move(ns)), state_(std::move(state)) {}

  // There is no local list of service accounts. Without a cluster the answer is an empty object
  // instead of a not-found error, so a caller that only needs the lookup to succeed can go on.
  Json get(std::string_view name, const kube::GetOptions& options) override {
    if (state_->real) return state_->real->resource(gvr_, ns_)->get(name, options);
    return Json::object();
  }
  Json create_subresource(std::string_view name, std::string_view subresource, const Json& body,
                          const kube::CreateOptions& options) override {
    // Token requests are the one subresource answered here. Without a cluster the reply is an
    // empty object, which carries no token.
    if (subresource != "token") not_implemented();
    if (state_->real)
      return state_->real->resource(gvr_, ns_)->create_subresource(name, subresource, body,
                                                                   options);
    return Json::object();
  }

 private:
  std::shared_ptr<MinCoreClient::State> state_;
};

}  // namespace

MinCoreClient::MinCoreClient(std::shared_ptr<kube::Client> real, std::vector<Json> secrets,
                             std::vector<Json> config_maps)
    : state_(std::make_shared<State>()) {
  state_->real = std::move(real);
  state_->secrets = std::move(secrets);
  state_->config_maps = std::move(config_maps);
}

// Each call makes a new object, but they all share the state, so a secret created through one is
// visible through the next.
std::shared_ptr<kube::ResourceInterface> MinCoreClient::resource(
    const kube::GroupVersionResource& gvr, std::string_view namespace_name) {
  const std::string ns(namespace_name);
  if (gvr == kube::gvrs::kSecrets) return std::make_shared<Secrets>(state_, ns);
  if (gvr == kube::gvrs::kConfigMaps) return std::make_shared<ConfigMaps>(state_, ns);
  if (gvr == kube::gvrs::kServiceAccounts) return std::make_shared<ServiceAccounts>(state_, ns);
  // An unsupported kind is not refused here; the error comes when an operation is called on the
  // returned object.
  return std::make_shared<Unsupported>(gvr, ns);
}

// A fixed answer that holds even with a cluster attached, so nothing read from it describes the
// real server.
kube::ServerVersion MinCoreClient::server_version() {
  kube::ServerVersion v;
  v.major = "1";
  v.minor = "30.0-invalid";
  v.git_version = "1.30.0-invalid";
  v.raw = {{"major", v.major}, {"minor", v.minor}, {"gitVersion", v.git_version}};
  return v;
}

// An empty list is a valid answer, so a caller that walks the groups finds none instead of
// failing.
Json MinCoreClient::server_groups() {
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", Json::array()}};
}

Json MinCoreClient::server_resources(std::string_view) { not_implemented(); }

std::string MinCoreClient::host() const { not_implemented(); }

// ---- reconciler ----

Reconciler::Reconciler(std::shared_ptr<trisk::cmd::core::DepsFactory> deps_factory,
                       std::shared_ptr<pkg::exec::CmdRunner> cmd_runner, pkg::app::Logger logger)
    : deps_factory_(std::move(deps_factory)),
      cmd_runner_(std::move(cmd_runner)),
      logger_(std::move(logger)) {}

std::unique_ptr<Reconciler> new_reconciler(
    std::shared_ptr<trisk::cmd::core::DepsFactory> deps_factory,
    std::shared_ptr<pkg::exec::CmdRunner> cmd_runner, pkg::app::Logger logger) {
  return std::make_unique<Reconciler>(std::move(deps_factory), std::move(cmd_runner),
                                      std::move(logger));
}

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// "https://host:port/path" -> host and port; brackets of an IPv6 address are dropped.
HostPort parse_host(const std::string& address) {
  const auto scheme = address.find("://");
  // The second test refuses an address such as "://host", where the separator is there but the
  // scheme in front of it is empty.
  if (scheme == std::string::npos || scheme == 0)
    throw base::Error(fmt::format("parse {}: missing protocol scheme", base::quote(address)));
  std::string rest = address.substr(scheme + 3);
  if (auto slash = rest.find_first_of("/?#"); slash != std::string::npos) rest.resize(slash);
  // User information has to go before the port is split off: in "u:p@host" the last colon would
  // otherwise cut the text inside it.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  HostPort out;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos)
      throw base::Error(fmt::format("parse {}: missing ']' in host", base::quote(address)));
    // For "[::1]:6443" the closing bracket is at index 4, so the host is "::1" and the port is
    // what follows the colon at index 5. The brackets are handled first because the address itself
    // contains colons.
    out.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':')
        throw base::Error(fmt::format("parse {}: invalid port", base::quote(address)));
      out.port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    out.host = rest.substr(0, colon);
    out.port = rest.substr(colon + 1);
  } else {
    out.host = rest;
  }
  // An empty port passes this check, both for "host" and for "host:"; the caller then uses 443.
  if (out.port.find_first_not_of("0123456789") != std::string::npos)
    throw base::Error(fmt::format("parse {}: invalid port {}", base::quote(address),
                                  base::quote(":" + out.port)));
  if (out.host.empty())
    throw base::Error(fmt::format("parse {}: missing host", base::quote(address)));
  return out;
}

// Passes the cluster's address and root certificate on through environment variables. They belong
// to the whole process and replace earlier values, so they stay set after the run. Each failing
// step is wrapped with its own prefix, which tells a bad address from a failed fetch.
void prepare_in_cluster_access(trisk::cmd::core::DepsFactory& deps, kube::Client& real) {
  std::string address;
  try {
    address = deps.rest_host();
  } catch (const std::exception& e) {
    throw base::wrap(e, "Getting host: {}");
  }
  HostPort hp;
  try {
    hp = parse_host(address);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Parsing host: {}");
  }
  ::setenv("KUBERNETES_SERVICE_HOST", hp.host.c_str(), 1);
  ::setenv("KUBERNETES_SERVICE_PORT", (hp.port.empty() ? std::string("443") : hp.port).c_str(), 1);
  std::string ca;
  try {
    const Json cm = real.resource(kube::gvrs::kConfigMaps, "kube-public")->get("kube-root-ca.crt");
    // `cm` is const, and indexing a const JSON object with a missing key is undefined, so each
    // level is tested before it is read.
    if (cm.contains("data") && cm["data"].is_object() && cm["data"].contains("ca.crt") &&
        cm["data"]["ca.crt"].is_string())
      ca = cm["data"]["ca.crt"].get<std::string>();
  } catch (const std::exception& e) {
    throw base::wrap(e, "Fetching kube-root-ca.crt: {}");
  }
  ::setenv("PLONCTRL_KUBERNETES_CA_DATA", ca.c_str(), 1);
}

// The lookup throws for a namespace that is not there yet, and only then is it added, so several
// packages may share one. An empty name means there is nothing to create.
void ensure_namespace(kube::memstore::Store& store, const std::string& ns) {
  if (ns.empty()) return;
  try {
    store.get(kube::gvrs::kNamespaces, "", ns);
  } catch (const base::Error&) {
    store.add({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  }
}

}  // namespace

void Reconciler::reconcile(const trisk::authoring::Configs& configs,
                           const LocalReconcileOptions& options) {
  const apis::Time now = apis::Time::now();

  // Only the first App is used. With none given, a blank one stands in, and the PackageInstall
  // below provides its name and namespace.
  apis::App app = configs.apps.empty() ? apis::App{} : configs.apps.front();
  std::map<std::string, std::string> annotations = app.metadata.annotations;
  // Deletion is requested as an API server would show it, by a deletion timestamp on the stored
  // object, and not by a separate call.
  if (options.delete_) app.metadata.deletion_timestamp = now;

  std::optional<apis::PackageInstall> pkgi;
  if (!configs.package_installs.empty()) {
    pkgi = configs.package_installs.front();
    // When there is a PackageInstall, its annotations replace the App's as the source of the local
    // fetch directories.
    annotations = pkgi->metadata.annotations;
    if (options.delete_) pkgi->metadata.deletion_timestamp = now;
    // The App made from a PackageInstall carries its name and namespace.
    app.metadata.name = pkgi->metadata.name;
    app.metadata.namespace_ = pkgi->metadata.namespace_;
  }

  std::shared_ptr<kube::Client> real;
  if (options.use_cluster) {
    if (!deps_factory_) throw base::Error("Cluster access needs a dependencies factory");
    // `real` stays null without cluster access, and MinCoreClient then answers from the given
    // objects alone.
    real = deps_factory_->core_client().client();
    prepare_in_cluster_access(*deps_factory_, *real);
  }
  auto min_core = std::make_shared<MinCoreClient>(real, configs.secrets, configs.config_maps);
  const kube::CoreClientset core(min_core);

  // Fresh in-memory API for every run: nothing of an earlier run is seen.
  auto app_store = std::make_shared<kube::memstore::Store>(kube::memstore::default_resources());
  // The namespace goes in before the objects that live in it.
  ensure_namespace(*app_store, app.metadata.namespace_);
  // The App is stored even when a PackageInstall is present, so the install's reconciler meets an
  // existing App under its own name.
  app_store->add(apis::encode(app));
  if (pkgi) app_store->add(apis::encode(*pkgi));
  auto app_client = kube::memstore::new_client(app_store, "local-apps");

  // Packages get a store of their own, apart from the App and the PackageInstall; the install's
  // reconciler is given a client for each.
  auto pkg_store = std::make_shared<kube::memstore::Store>(kube::memstore::default_resources());
  for (const Json& p : configs.pkgs_as_objects()) {
    ensure_namespace(*pkg_store, kube::object_namespace(p));
    pkg_store->add(p);
  }
  auto pkg_client = kube::memstore::new_client(pkg_store, "local-packages");

  pkg::fetch::ConfigHook tolvan_hook;
  if (options.local_fetch) {
    const LocalTolvanConf conf =
        LocalTolvanConf::from_annotations(annotations, fs::current_path().string());
    // The conf is captured by value because the hook is called later, from inside the App's fetch,
    // when this block has ended. Without local fetch the hook stays empty.
    tolvan_hook = [conf](tolvan::config::Config c) { return conf.adjust(std::move(c)); };
  }

  // The controller logic's log is shown only when asked for.
  const pkg::app::Logger ctrl_log =
      options.debug ? pkg::app::Logger("deploy", pkg::app::stderr_sink()) : pkg::app::Logger();

  auto kubeconf = std::make_shared<pkg::deploy::Kubeconfig>(core);
  auto comp_info = std::make_shared<pkg::app::ClusterComponentInfo>(core, kubeconf, "dev");
  // Only the path is handed to the factory, so this object has to live until the last reconcile
  // below is done.
  const base::TempDir cache_folder = pkg::template_::new_temp_dir("cache-package-repo");

  pkg::app::CRDAppFactory factory{
      .core_client = core,
      .app_client = app_client,
      .kc_config = pkg::app::Config{},
      .app_metrics = std::make_shared<pkg::app::AppMetrics>(),
      .tolvan_config_hook = tolvan_hook,
      .brek_allow_build = options.allow_image_build,
      .cmd_runner = cmd_runner_,
      .kubeconf = kubeconf,
      .comp_info = comp_info,
      .cache_folder = cache_folder.path(),
  };
  pkg::app::Reconciler app_reconciler(
      app_client, ctrl_log.with_name("app"), std::make_shared<pkg::app::RefTracker>(),
      std::make_shared<pkg::app::UpdateStatusTracker>(), comp_info, factory);
  const pkg::app::Logger pkgi_log = ctrl_log.with_name("pkgi");
  pkg::packageinstall::Reconciler pkgi_reconciler(
      {app_client, pkg_client, min_core}, comp_info,
      [pkgi_log](std::string_view message,
                 const std::vector<std::pair<std::string, std::string>>& kv) {
        pkgi_log.info(message, kv);
      });

  // Runs once everything is stored but before the first reconcile, so the hook can still change
  // the App through the client. If it throws, nothing is reconciled.
  if (options.pre_reconcile_hook) options.pre_reconcile_hook(app_client, app);

  // The first pass brings the App in line with the PackageInstall, so it must come before the
  // App's own reconcile. Its result is not kept, because the pass after the App runs again on the
  // same object.
  if (pkgi) pkgi_reconciler.reconcile(pkgi->metadata.namespace_, pkgi->metadata.name);
  std::optional<base::Error> err =
      app_reconciler.reconcile(app.metadata.namespace_, app.metadata.name).error;
  // The second pass lets the PackageInstall take up the outcome of the App's reconcile. Its result
  // replaces the App's, so with a PackageInstall this is the one that decides whether the run
  // fails.
  if (pkgi) err = pkgi_reconciler.reconcile(pkgi->metadata.namespace_, pkgi->metadata.name).error;

  // The hook's own error wins over the reconcile's.
  if (options.post_reconcile_hook) options.post_reconcile_hook(app_client, app);
  // Thrown only now, so that the hook above also runs after a failed reconcile and can look at the
  // App's state.
  if (err) throw *err;
}

}  // namespace trisk::local
