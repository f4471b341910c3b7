#pragma once
// The deploy step of the App pipeline: `plon` command lines for deploy, inspect and delete built
// from an App's `spec.deploy[0].plon` record, the restricted kubeconfig handed to the tool for the
// target cluster (service-account token or a kubeconfig Secret), the tool's output streamed into a
// callback while it runs, and the metadata file the tool writes read back into `Meta`.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apis/app.h"
#include "kube/typed.h"
#include "pkg/exec/cmd_runner.h"

namespace pkg::deploy {

inline constexpr std::string_view kAppSuffix = ".app";
inline constexpr std::string_view kPrevAppSuffix = "-ctrl";
inline constexpr std::string_view kDefaultAppChangesMaxToKeep = "--app-changes-max-to-keep=5";

// What the tool reports about the application it deployed.
struct MetaGroupKind {
  std::string Group;
  std::string Kind;
  friend bool operator==(const MetaGroupKind&, const MetaGroupKind&) = default;
};
struct MetaLastChange {
  std::vector<std::string> namespaces;
  friend bool operator==(const MetaLastChange&, const MetaLastChange&) = default;
};
struct Meta {
  std::string labelKey;
  std::string labelValue;
  MetaLastChange lastChange;
  std::vector<MetaGroupKind> usedGKs;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// Parses the tool's metadata document (YAML). Throws base::Error when it does not parse.
Meta parse_meta(std::string_view text);

// How the tool reaches the target cluster.
struct AccessInfo {
  std::string Name;        // the App's name
  std::string Namespace;   // for "--namespace"; empty for service-account access
  std::string Kubeconfig;  // the restricted kubeconfig document (YAML)
  bool DangerousUsePodServiceAccount = false;  // never set by this system
};

// Keeps only the connection fields of a kubeconfig (servers, inline certificates and keys, tokens,
// basic auth, impersonation, auth providers, contexts): file references, exec plugins, extensions
// and preferences are dropped. Throws "Parsing kubeconfig: %s",
// "Expected to find at least one cluster in kubeconfig", "Marshaling kubeconfig: %s".
std::string restrict_kubeconfig(std::string_view kubeconfig);

// Service-account tokens by "%q/%q/%q" (name, namespace, uid), refreshed ahead of their expiry,
// guarded by a reader-writer lock; a background task drops expired tokens every 24 hours.
class TokenManager {
 public:
  using Clock = std::chrono::system_clock;
  // Requests a token; returns it with its lifetime in seconds (absent when the request carried
  // none) and its expiry.
  struct Token {
    std::string token;
    std::optional<std::int64_t> expiration_seconds;
    Clock::time_point expires;
  };
  using Fetch = std::function<Token(const std::string& name, const std::string& ns,
                                    std::int64_t expiration_seconds)>;

  // Told about tokens that are kept although their refresh failed ("Update token", the cache key).
  using Log = std::function<void(std::string_view message, const std::string& cache_key,
                                 const base::Error* err)>;

  explicit TokenManager(Fetch fetch, std::function<Clock::time_point()> now = Clock::now,
                        Log log = {});
  ~TokenManager();

  std::string get_token(const std::string& name, const std::string& ns, const std::string& uid,
                        std::int64_t expiration_seconds);

 private:
  bool needs_refresh(const Token& t) const;
  void cleanup();

  Fetch fetch_;
  std::function<Clock::time_point()> now_;
  Log log_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Token> cache_;
  std::jthread cleaner_;
};

// Builds the access to the target cluster of an App (`Kubeconf`).
class Kubeconfig {
 public:
  explicit Kubeconfig(kube::CoreClientset core);

  AccessInfo cluster_access(const std::string& service_account_name,
                            const std::optional<apis::AppCluster>& cluster,
                            const std::string& app_name, const std::string& app_namespace);

 private:
  std::string service_account_kubeconfig(const std::string& sa, const std::string& ns);
  std::string ca_cert();

  kube::CoreClientset core_;
  TokenManager tokens_;
  std::mutex ca_mu_;
  std::optional<std::string> ca_cert_;
};

// The controller configuration's global deploy raw options: the default
// "--app-changes-max-to-keep=5" followed by the configured ones.
std::vector<std::string> global_deploy_raw_options(const std::vector<std::string>& configured);

// Output callbacks of a streamed run.
using StartedApplyingFunc = std::function<void()>;
using OutputChangedFunc = std::function<void(const exec::CmdRunResult&)>;

// One prepared tool invocation for one App.
class Plon {
 public:
  Plon(AccessInfo access, apis::AppDeployPlon opts, std::vector<std::string> global_raw_opts,
       std::stop_token cancel, std::shared_ptr<exec::CmdRunner> runner);

  exec::CmdRunResult deploy(const std::string& tpl_output, const StartedApplyingFunc& started,
                            const OutputChangedFunc& changed);
  exec::CmdRunResult delete_(const StartedApplyingFunc& started, const OutputChangedFunc& changed);
  exec::CmdRunResult inspect();
  // The metadata read by the last deploy; throws "Unable to retrieve plon internal config map".
  Meta internal_app_meta() const;

  // The argument lists (raw-option errors are thrown as base::Error).
  std::vector<std::string> deploy_args(const std::string& metadata_file) const;
  std::vector<std::string> delete_args() const;
  std::vector<std::string> inspect_args() const;

  // How often streamed output is handed to the output-changed callback (2 seconds).
  void set_tracking_interval(std::chrono::milliseconds interval) { interval_ = interval; }

 private:
  std::vector<std::string> common_args() const;
  proc::Command command(std::vector<std::string> args) const;
  exec::CmdRunResult run_tracked(proc::Command cmd, std::string_view error_format,
                                 const StartedApplyingFunc& started,
                                 const OutputChangedFunc& changed);

  AccessInfo access_;
  apis::AppDeployPlon opts_;
  std::vector<std::string> global_raw_opts_;
  std::stop_token cancel_;
  std::shared_ptr<exec::CmdRunner> runner_;
  std::optional<Meta> app_meta_;
  std::chrono::milliseconds interval_{2000};
};

// Makes `Plon`s for Apps.
class Factory {
 public:
  // `global_raw_opts` absent means no controller configuration (no global options).
  Factory(kube::CoreClientset core, std::shared_ptr<Kubeconfig> kubeconfig,
          std::optional<std::vector<std::string>> global_raw_opts,
          std::shared_ptr<exec::CmdRunner> runner);

  // Resolves the cluster access first (its error is thrown as it is).
  Plon new_plon(const std::string& service_account_name,
                const std::optional<apis::AppCluster>& cluster, std::stop_token cancel,
                const std::string& app_name, const std::string& app_namespace,
                const apis::AppDeployPlon& opts) const;

 private:
  kube::CoreClientset core_;
  std::shared_ptr<Kubeconfig> kubeconfig_;
  std::optional<std::vector<std::string>> global_raw_opts_;
  std::shared_ptr<exec::CmdRunner> runner_;
};

}  // namespace pkg::deploy
