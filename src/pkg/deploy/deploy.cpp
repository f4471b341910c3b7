/*
 * Turns an App's deploy options and cluster reference into `plon` runs and reports each as an
 * exec::CmdRunResult. Factory::new_plon first has Kubeconfig build an AccessInfo, from a
 * service-account token cached by TokenManager or from a Secret; both routes pass through
 * restrict_kubeconfig. The Plon then checks raw options against per-command name lists, puts the
 * kubeconfig in the child's environment and calls the runner. Deploy and delete share run_tracked,
 * which samples the growing output on a second thread, while inspect only collects it. A deploy
 * must run before internal_app_meta has anything to return.
 */
#include "pkg/deploy/deploy.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/error.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "yaml/yaml.h"

namespace pkg::deploy {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Accepted by deploy, delete and inspect alike. Flags that common_args sets itself, such as --app,
// --namespace, --kubeconfig and --yes, are in none of these lists, so an App cannot supply them.
const std::vector<std::string> kCommonOpts = {
    "--column",
    "--debug",
    "--json",
    "--tty",
    "--dangerous-ignore-failing-api-services",
    "--dangerous-scope-to-fallback-allowed-namespaces",
    "--filter",
    "--filter-age",
    "--filter-kind",
    "--filter-kind-name",
    "--filter-kind-ns",
    "--filter-kind-ns-name",
    "--filter-name",
    "--filter-ns",
    "--kube-api-qps",
    "--kube-api-burst",
};
// Accepted by deploy and delete; for inspect, --wait-timeout=1m is an error.
const std::vector<std::string> kChangeControlOpts = {
    "--diff-changes",
    "--diff-against-last-applied",
    "--diff-context",
    "--diff-line-numbers",
    "--diff-mask",
    "--diff-run",
    "--diff-summary",
    "--apply-check-interval",
    "--apply-concurrency",
    "--apply-default-update-strategy",
    "--apply-ignored",
    "--apply-timeout",
    "--exit-early-on-apply-error",
    "--wait",
    "--wait-check-interval",
    "--wait-concurrency",
    "--wait-ignored",
    "--wait-timeout",
    "--exit-early-on-wait-error",
};
const std::vector<std::string> kDeployOnlyOpts = {
    "--dangerous-allow-empty-list-of-resources",
    "--existing-non-labeled-resources-check",
    "--existing-non-labeled-resources-check-concurrency",
    "--dangerous-override-ownership-of-existing-resources",
    "--into-ns",
    "--map-ns",
    "--logs",
    "--logs-all",
    "--app-changes-max-to-keep",
    "--labels",
    "--patch",
};
const std::vector<std::string> kInspectOnlyOpts = {"--raw", "--status", "--tree"};

// Checks each raw option against the allowed names and appends it unchanged.
void add_raw_options(std::vector<std::string>& args, const std::vector<std::string>& opts,
                     const exec::FlagSet& allowed) {
  for (const std::string& opt : opts) {
    // Throws for an option that is not in "--name=val" form, so each appended entry carries its
    // own value and cannot take the next argument as one.
    const auto [name, value] = exec::new_flag_from_string(opt);
    if (!allowed.includes(name))
      throw base::Error(
          fmt::format("Unexpected flag '{}' specified (either forbidden or unknown)", name));
    args.push_back(opt);
  }
}

// A directory "plon-controller-<identity>-<random>" under PLONCTRL_MEM_TMP_DIR or the system's
// temporary-files location, removed when the object goes.
base::TempDir new_temp_dir(std::string_view identity) {
  // Read on each call, so a change of the variable takes effect with the next directory. Unset and
  // empty are treated alike.
  const char* mem = std::getenv("PLONCTRL_MEM_TMP_DIR");
  try {
    return base::TempDir(fmt::format("plon-controller-{}-", identity),
                         mem && *mem ? fs::path(mem) : fs::path());
  } catch (const base::Error& e) {
    throw base::wrap(e, "Creating temporary directory: {}");
  }
}

// Folds a non-object parent, a missing key and an explicit null into one nullptr, so callers can
// chain lookups without testing each level. The pointer leads into `j` and is valid only while
// that document lives unchanged.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Copies the listed members of `from.<section>` into a new named entry.
Json keep_entry(const Json& entry, const char* section, std::initializer_list<const char*> keys) {
  // Works as an allow list: the output starts empty, so a field that is not listed is dropped
  // without being named. A user with `token` and `exec` comes out with `token` alone.
  Json out = Json::object();
  if (const Json* name = member(entry, "name")) out["name"] = *name;
  Json inner = Json::object();
  if (const Json* sec = member(entry, section)) {
    for (const char* k : keys)
      if (const Json* v = member(*sec, k)) inner[k] = *v;
  }
  // Written even when nothing was copied, so the entry still has its section, as an empty mapping.
  out[section] = std::move(inner);
  return out;
}

}  // namespace

// ---- metadata --------------------------------------------------------------------------------

Meta parse_meta(std::string_view text) {
  const Json doc = yaml::parse(text);
  // A null document fails here too, so deploy ends up without metadata instead of with a Meta of
  // empty fields.
  if (!doc.is_object()) throw base::Error("expected a mapping");
  Meta m;
  auto str = [](const Json& j, const char* key) -> std::string {
    const Json* v = member(j, key);
    // Absent and null give an empty string, but another type throws instead of being converted:
    // the number 123 is an error, the string "123" is not.
    if (!v) return {};
    if (!v->is_string()) throw base::Error(fmt::format("{} must be a string", key));
    return v->get<std::string>();
  };
  m.labelKey = str(doc, "labelKey");
  m.labelValue = str(doc, "labelValue");
  if (const Json* lc = member(doc, "lastChange")) {
    if (const Json* ns = member(*lc, "namespaces")) {
      if (!ns->is_array()) throw base::Error("lastChange.namespaces must be a list");
      for (const Json& n : *ns) {
        if (!n.is_string()) throw base::Error("lastChange.namespaces must hold strings");
        m.lastChange.namespaces.push_back(n.get<std::string>());
      }
    }
  }
  if (const Json* gks = member(doc, "usedGKs")) {
    if (!gks->is_array()) throw base::Error("usedGKs must be a list");
    for (const Json& gk : *gks) {
      if (!gk.is_object()) throw base::Error("usedGKs must hold mappings");
      // The core API group is the empty string, so a ConfigMap arrives as {"", "ConfigMap"}; a
      // mapping without Group gives the same result.
      m.usedGKs.push_back({str(gk, "Group"), str(gk, "Kind")});
    }
  }
  return m;
}

// ---- restricted kubeconfig ---------------------------------------------------------------------

std::string restrict_kubeconfig(std::string_view kubeconfig) {
  Json doc;
  try {
    doc = yaml::parse(kubeconfig);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Parsing kubeconfig: {}");
  }
  // Null is let through so that it ends in the cluster error below, as `clusters: []` does.
  if (!doc.is_null() && !doc.is_object())
    throw base::Error("Parsing kubeconfig: expected a mapping at the top");
  const Json* clusters = member(doc, "clusters");
  if (!clusters || !clusters->is_array() || clusters->empty())
    throw base::Error("Expected to find at least one cluster in kubeconfig");
  Json out = Json::object();
  for (const char* k : {"kind", "apiVersion", "current-context"})
    if (const Json* v = member(doc, k)) out[k] = *v;
  out["clusters"] = Json::array();
  // The inline certificate-authority-data is kept but the path form certificate-authority is not,
  // since a path would be read on the machine that runs the tool.
  for (const Json& c : *clusters)
    out["clusters"].push_back(keep_entry(c, "cluster",
                                         {"server", "tls-server-name", "insecure-skip-tls-verify",
                                          "certificate-authority-data", "proxy-url"}));
  out["users"] = Json::array();
  // Users and contexts are optional: when missing or not a list, the output carries an empty array
  // and no error is raised.
  if (const Json* users = member(doc, "users"); users && users->is_array())
    for (const Json& u : *users)
      out["users"].push_back(
          keep_entry(u, "user",
                     {"client-certificate-data", "client-key-data", "token", "as", "as-groups",
                      "as-user-extra", "username", "password", "auth-provider"}));
  out["contexts"] = Json::array();
  if (const Json* contexts = member(doc, "contexts"); contexts && contexts->is_array())
    for (const Json& c : *contexts)
      out["contexts"].push_back(keep_entry(c, "context", {"cluster", "user", "namespace"}));
  try {
    return yaml::emit(out);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Marshaling kubeconfig: {}");
  }
}

// ---- tokens ----------------------------------------------------------------------------------

TokenManager::TokenManager(Fetch fetch, std::function<Clock::time_point()> now, Log log)
    : fetch_(std::move(fetch)), now_(std::move(now)), log_(std::move(log)) {
  // Started in the constructor body, once the lock, cache and clock that the thread reaches
  // through `this` exist.
  cleaner_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (true) {
      std::unique_lock lock(m);
      // The predicate is constantly false, so a spurious wakeup resumes the wait; it ends after 24
      // hours or on a stop request. Passing `stop` lets the destructor return without waiting out
      // the day.
      cv.wait_for(lock, stop, std::chrono::hours(24), [] { return false; });
      if (stop.stop_requested()) return;
      cleanup();
    }
  });
}

TokenManager::~TokenManager() {
  // The thread must be finished before the cache and lock it uses are destroyed; the join lets a
  // cleanup already running complete.
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
}

// The deadline is the earlier of two hours after issue and half the lifetime, less up to nine
// seconds. For 7200 seconds half the lifetime wins, at 60 minutes; for 86400 seconds the two-hour
// limit wins over 12 hours. The two meet at a lifetime of four hours.
bool TokenManager::needs_refresh(const Token& t) const {
  if (!t.expiration_seconds) return false;
  // get_token calls this without holding the lock, so several callers can be here at once; a
  // generator per thread keeps them from sharing its state.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto jitter = std::chrono::seconds(std::uniform_int_distribution<int>(0, 9)(rng));
  const auto lifetime = std::chrono::seconds(*t.expiration_seconds);
  // The issue time is worked back from the expiry: a token that expires at 14:00 with 7200 seconds
  // counts as issued at 12:00.
  const Clock::time_point issued = t.expires - lifetime;
  const Clock::time_point now = now_();
  return now > issued + std::chrono::hours(2) - jitter || now > t.expires - lifetime / 2 - jitter;
}

void TokenManager::cleanup() {
  std::unique_lock lock(mu_);
  const Clock::time_point now = now_();
  // erase returns the following iterator, so the header has no increment; advancing an erased
  // iterator would be undefined. A token that expires exactly now is kept.
  for (auto it = cache_.begin(); it != cache_.end();)
    it = it->second.expires < now ? cache_.erase(it) : std::next(it);
}

std::string TokenManager::get_token(const std::string& name, const std::string& ns,
                                    const std::string& uid, std::int64_t expiration_seconds) {
  // Quoting each part keeps the separator unambiguous. The uid keeps an account that was deleted
  // and created again under the same name from getting the old account's token. The requested
  // lifetime is not part of the key.
  const std::string key =
      fmt::format("{}/{}/{}", base::quote(name), base::quote(ns), base::quote(uid));
  // Copied out so the lock is released before the fetch: a slow request then does not block other
  // accounts. Two threads that miss together may both fetch, and the later store stays.
  std::optional<Token> cached;
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) cached = it->second;
  }
  if (cached && !needs_refresh(*cached)) return cached->token;
  Token fresh;
  try {
    fresh = fetch_(name, ns, expiration_seconds);
  } catch (const base::Error& e) {
    if (!cached) throw base::wrap(e, "Fetch token: {}");
    if (cached->expires < now_())
      throw base::Error(fmt::format("Token {} expired and refresh failed: {}", key, e.message()));
    // The old token is still valid, so the failure is only logged. The cache entry is unchanged,
    // and the next call tries the refresh again.
    if (log_) log_("Update token", key, &e);
    return cached->token;
  }
  std::unique_lock lock(mu_);
  cache_[key] = fresh;
  return fresh.token;
}

// ---- cluster access --------------------------------------------------------------------------

Kubeconfig::Kubeconfig(kube::CoreClientset core)
    : core_(core),
      tokens_([core](const std::string& name, const std::string& ns, std::int64_t seconds) {
        const Json resp = core.core_v1().create_token(ns, name, kube::token_request({}, seconds));
        TokenManager::Token t;
        const Json* status = member(resp, "status");
        const Json* token = status ? member(*status, "token") : nullptr;
        // Thrown as base::Error so that get_token can fall back to a cached token; an empty token
        // would otherwise be cached as a good one.
        if (!token || !token->is_string() || token->get<std::string>().empty())
          throw base::Error("token request returned no token");
        t.token = token->get<std::string>();
        // The API server may grant another lifetime than requested, so the one it returns comes
        // first. The fallback to the requested value means needs_refresh has a lifetime for each
        // token made here.
        if (const Json* spec = member(resp, "spec"))
          if (const Json* s = member(*spec, "expirationSeconds"); s && s->is_number_integer())
            t.expiration_seconds = s->get<std::int64_t>();
        if (!t.expiration_seconds) t.expiration_seconds = seconds;
        const Json* exp = status ? member(*status, "expirationTimestamp") : nullptr;
        t.expires = exp && exp->is_string()
                        ? base::parse_rfc3339(exp->get<std::string>())
                        : std::chrono::system_clock::now() + std::chrono::seconds(seconds);
        return t;
      }) {}

std::string Kubeconfig::ca_cert() {
  // Held through the read, so concurrent first calls load the certificate once; it is then kept
  // for the life of this object.
  std::lock_guard lock(ca_mu_);
  if (ca_cert_) return *ca_cert_;
  if (const char* data = std::getenv("PLONCTRL_KUBERNETES_CA_DATA"); data && *data) {
    ca_cert_ = data;
  } else {
    const std::string path = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
    try {
      // A failed read throws before anything is stored, so the next call tries again.
      ca_cert_ = base::read_file(path);
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("Read ca cert from {}: {}", path, e.message()));
    }
  }
  return *ca_cert_;
}

std::string Kubeconfig::service_account_kubeconfig(const std::string& sa, const std::string& ns) {
  Json account;
  try {
    // Fetched for its uid, which goes into the token's cache key; a missing account also fails
    // here, before a token is requested.
    account = core_.core_v1().service_accounts(ns)->get(sa);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Getting service account: {}");
  }
  std::string uid;
  if (const Json* meta = member(account, "metadata"))
    if (const Json* u = member(*meta, "uid"); u && u->is_string()) uid = u->get<std::string>();
  std::string token;
  try {
    token = tokens_.get_token(sa, ns, uid, 7200);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Get service account token: {}");
  }
  const std::string ca = ca_cert();
  // The explicit Json::array calls keep one-entry lists as arrays, since nlohmann turns brace
  // lists that look like key/value pairs into objects. The host placeholder is emitted literally,
  // not expanded here. The context refers to cluster and user by name, so those names must change
  // together.
  const Json doc = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"clusters", Json::array({{{"name", "dst-cluster"},
                                 {"cluster",
                                  {{"certificate-authority-data", base::base64_encode(ca)},
                                   {"server", "https://${PLON_KUBERNETES_SERVICE_HOST_PORT}"}}}}})},
      {"users", Json::array({{{"name", "dst-user"}, {"user", {{"token", token}}}}})},
      {"contexts",
       Json::array(
           {{{"name", "dst-ctx"},
             {"context", {{"cluster", "dst-cluster"}, {"user", "dst-user"}, {"namespace", ns}}}}})},
      {"current-context", "dst-ctx"},
  };
  return yaml::emit(doc);
}

AccessInfo Kubeconfig::cluster_access(const std::string& service_account_name,
                                      const std::optional<apis::AppCluster>& cluster,
                                      const std::string& app_name,
                                      const std::string& app_namespace) {
  AccessInfo info;
  info.Name = app_name;
  std::string kubeconfig;
  // A service account takes precedence when both are given. It leaves info.Namespace empty, so no
  // --namespace flag is passed; the namespace sits in the kubeconfig's context instead.
  if (!service_account_name.empty()) {
    kubeconfig = service_account_kubeconfig(service_account_name, app_namespace);
  } else if (cluster) {
    if (!cluster->kubeconfig_secret_ref)
      throw base::Error("Expected kubeconfig secret reference to be specified");
    Json secret;
    try {
      secret = core_.core_v1().secrets(app_namespace)->get(cluster->kubeconfig_secret_ref->name);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Getting kubeconfig secret: {}");
    }
    const std::string key =
        cluster->kubeconfig_secret_ref->key.empty() ? "value" : cluster->kubeconfig_secret_ref->key;
    const Json* data = member(secret, "data");
    const Json* value = data ? member(*data, key.c_str()) : nullptr;
    if (!value || !value->is_string()) {
      // The error names the keys that are present but shows none of their contents.
      std::vector<std::string> keys;
      if (data && data->is_object())
        for (auto it = data->begin(); it != data->end(); ++it) keys.push_back(it.key());
      throw base::Error(fmt::format("Expected to find key '{}' in secret (keys: {})", key,
                                    fmt::join(keys, ", ")));
    }
    kubeconfig = base::base64_decode(value->get<std::string>());
    info.Namespace = cluster->namespace_;
  } else {
    throw base::Error("Expected service account or cluster specified");
  }
  // The document built for a service account holds only listed fields and keeps its content; one
  // from a Secret may lose exec plugins or file paths.
  info.Kubeconfig = restrict_kubeconfig(kubeconfig);
  return info;
}

std::vector<std::string> global_deploy_raw_options(const std::vector<std::string>& configured) {
  std::vector<std::string> out{std::string(kDefaultAppChangesMaxToKeep)};
  out.insert(out.end(), configured.begin(), configured.end());
  return out;
}

// ---- plon ------------------------------------------------------------------------------------

Plon::Plon(AccessInfo access, apis::AppDeployPlon opts, std::vector<std::string> global_raw_opts,
           std::stop_token cancel, std::shared_ptr<exec::CmdRunner> runner)
    : access_(std::move(access)),
      opts_(std::move(opts)),
      global_raw_opts_(std::move(global_raw_opts)),
      cancel_(std::move(cancel)),
      runner_(std::move(runner)) {}

std::vector<std::string> Plon::common_args() const {
  std::vector<std::string> args{"--app", access_.Name + std::string(kAppSuffix)};
  if (!access_.Namespace.empty()) {
    args.push_back("--namespace");
    args.push_back(access_.Namespace);
  }
  // The real document travels through the environment set in command(), which tests the same
  // condition, so the two must change together.
  if (!access_.Kubeconfig.empty()) args.push_back("--kubeconfig=/dev/null");
  args.push_back("--yes");
  return args;
}

std::vector<std::string> Plon::deploy_args(const std::string& metadata_file) const {
  // `-f -` makes the tool read resources from standard input, which deploy fills with the template
  // output.
  std::vector<std::string> args{"deploy",
                                "--app-metadata-file-output",
                                metadata_file,
                                "--prev-app",
                                access_.Name + std::string(kPrevAppSuffix),
                                "-f",
                                "-"};
  // into_ns and map_ns have fields of their own and skip the name check, which covers raw options
  // alone.
  if (!opts_.into_ns.empty()) {
    args.push_back("--into-ns");
    args.push_back(opts_.into_ns);
  }
  for (const std::string& m : opts_.map_ns) {
    args.push_back("--map-ns");
    args.push_back(m);
  }
  const exec::FlagSet allowed =
      exec::new_flag_set({kCommonOpts, kChangeControlOpts, kDeployOnlyOpts});
  // Global options go before the App's own and through the same list, so a refused global option
  // fails the deploy too.
  add_raw_options(args, global_raw_opts_, allowed);
  add_raw_options(args, opts_.raw_options, allowed);
  const std::vector<std::string> common = common_args();
  args.insert(args.end(), common.begin(), common.end());
  return args;
}

std::vector<std::string> Plon::delete_args() const {
  std::vector<std::string> args{"delete", "--prev-app", access_.Name + std::string(kPrevAppSuffix)};
  // Only options given for delete are used; the deploy and global ones are not carried over.
  if (opts_.delete_)
    add_raw_options(args, opts_.delete_->raw_options,
                    exec::new_flag_set({kCommonOpts, kChangeControlOpts}));
  const std::vector<std::string> common = common_args();
  args.insert(args.end(), common.begin(), common.end());
  return args;
}

std::vector<std::string> Plon::inspect_args() const {
  std::vector<std::string> args{"inspect", "--filter",
                                "{\"not\":{\"resource\":{\"kinds\":[\"PodMetrics\"]}}}", "--tty"};
  if (opts_.inspect)
    add_raw_options(args, opts_.inspect->raw_options,
                    exec::new_flag_set({kCommonOpts, kInspectOnlyOpts}));
  const std::vector<std::string> common = common_args();
  args.insert(args.end(), common.begin(), common.end());
  return args;
}

proc::Command Plon::command(std::vector<std::string> args) const {
  proc::Command cmd;
  cmd.name = "plon";
  cmd.args = std::move(args);
  // Passing the document this way keeps its credentials out of the argument list and off the disk.
  // Without a kubeconfig, env stays unset.
  if (!access_.Kubeconfig.empty())
    cmd.env = proc::extend_env(proc::inherit_env(), {"PLON_KUBECONFIG_YAML=" + access_.Kubeconfig});
  return cmd;
}

// Runs the command on the calling thread while a tracker hands out snapshots. A run that ends
// within the first interval makes no callback, so callers must take the final state from the
// return value.
exec::CmdRunResult Plon::run_tracked(proc::Command cmd, std::string_view error_format,
                                     const StartedApplyingFunc& started,
                                     const OutputChangedFunc& changed) {
  // Guards `buffer`, which the writers change and the tracker reads. The writers hold references
  // to these locals, so the runner must be done with them when run_with_cancel returns.
  std::shared_mutex mu;
  exec::CmdRunResult buffer;
  cmd.stdout_writer = [&](std::string_view chunk) {
    std::unique_lock lock(mu);
    buffer.Stdout.append(chunk);
  };
  cmd.stderr_writer = [&](std::string_view chunk) {
    std::unique_lock lock(mu);
    buffer.Stderr.append(chunk);
  };
  std::optional<exec::ProcessError> err;
  {
    // Joined before the final result is built, so no intermediate copy reaches the callback after
    // the caller has the final one.
    std::jthread tracker([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      while (true) {
        {
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, interval_, [] { return false; });
        }
        if (stop.stop_requested()) return;
        exec::CmdRunResult copy;
        {
          std::shared_lock lock(mu);
          // Copied so that the callbacks run without the lock; a slow one would otherwise hold up
          // the writers.
          copy = buffer;
        }
        copy.Finished = false;
        // Intermediate recordings are best effort: a failing callback does not end the run.
        try {
          if (changed) changed(copy);
          // The search covers all output so far, so once the marker shows, `started` is called
          // again on each tick and has to tolerate repeats.
          if (started && copy.Stdout.find(" ---- applying ") != std::string::npos) started();
        } catch (const std::exception&) {
        }
      }
    });
    try {
      err = runner_->run_with_cancel(cmd, cancel_);
    } catch (const base::Error& e) {
      // Turned into a process error so that output captured so far still reaches the caller.
      err = exec::ProcessError(e);
    }
  }
  exec::CmdRunResult result;
  {
    std::shared_lock lock(mu);
    result = buffer;
  }
  result.attach_errorf(error_format, err);
  return result;
}

exec::CmdRunResult Plon::deploy(const std::string& tpl_output, const StartedApplyingFunc& started,
                                const OutputChangedFunc& changed) {
  // Optional so that construction can fail inside the try while the directory lives until return;
  // it must outlast the reading of the metadata file.
  std::optional<base::TempDir> dir;
  std::vector<std::string> args;
  std::string metadata_file;
  try {
    dir.emplace(new_temp_dir("app_metadata"));
    metadata_file = (fs::path(dir->path()) / "app-metadata.yml").string();
    args = deploy_args(metadata_file);
  } catch (const base::Error& e) {
    return exec::new_cmd_run_result_with_err(e);
  }
  proc::Command cmd = command(std::move(args));
  cmd.stdin_data = tpl_output;
  exec::CmdRunResult result = run_tracked(std::move(cmd), "Deploying: {}", started, changed);

  // Cleared first, so a run that leaves no readable file does not show the metadata of an earlier
  // deploy.
  app_meta_.reset();
  // A canceled tool was killed mid-write: whatever it left is not taken.
  if (!cancel_.stop_requested()) {
    try {
      // Read whatever the exit code, as a failing tool may have written it already. A missing or
      // malformed file leaves app_meta_ empty and does not change the result.
      app_meta_ = parse_meta(base::read_file(metadata_file));
    } catch (const base::Error&) {
    }
  }
  return result;
}

exec::CmdRunResult Plon::delete_(const StartedApplyingFunc& started,
                                 const OutputChangedFunc& changed) {
  std::vector<std::string> args;
  try {
    args = delete_args();
  } catch (const base::Error& e) {
    return exec::new_cmd_run_result_with_err(e);
  }
  return run_tracked(command(std::move(args)), "Deleting: {}", started, changed);
}

exec::CmdRunResult Plon::inspect() {
  std::vector<std::string> args;
  try {
    args = inspect_args();
  } catch (const base::Error& e) {
    return exec::new_cmd_run_result_with_err(e);
  }
  exec::CmdRunResult result;
  proc::Command cmd = command(std::move(args));
  // Appending without a lock is enough here: no tracker reads the result during the run.
  cmd.stdout_writer = proc::append_to(result.Stdout);
  cmd.stderr_writer = proc::append_to(result.Stderr);
  std::optional<exec::ProcessError> err;
  try {
    err = runner_->run_with_cancel(cmd, cancel_);
  } catch (const base::Error& e) {
    err = exec::ProcessError(e);
  }
  result.attach_errorf("Inspecting: {}", err);
  return result;
}

Meta Plon::internal_app_meta() const {
  if (!app_meta_) throw base::Error("Unable to retrieve plon internal config map");
  return *app_meta_;
}

// ---- factory ---------------------------------------------------------------------------------

Factory::Factory(kube::CoreClientset core, std::shared_ptr<Kubeconfig> kubeconfig,
                 std::optional<std::vector<std::string>> global_raw_opts,
                 std::shared_ptr<exec::CmdRunner> runner)
    : core_(std::move(core)),
      kubeconfig_(std::move(kubeconfig)),
      global_raw_opts_(std::move(global_raw_opts)),
      runner_(std::move(runner)) {}

Plon Factory::new_plon(const std::string& service_account_name,
                       const std::optional<apis::AppCluster>& cluster, std::stop_token cancel,
                       const std::string& app_name, const std::string& app_namespace,
                       const apis::AppDeployPlon& opts) const {
  // An access failure is thrown before a Plon exists, unlike a refused option or failed run, which
  // comes back inside a CmdRunResult.
  AccessInfo access =
      kubeconfig_->cluster_access(service_account_name, cluster, app_name, app_namespace);
  // An absent configuration gives no global options at all, not even the default that
  // global_deploy_raw_options adds.
  return Plon(std::move(access), opts, global_raw_opts_.value_or(std::vector<std::string>{}),
              std::move(cancel), runner_);
}

}  // namespace pkg::deploy
