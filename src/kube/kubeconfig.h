#pragma once
// Kubeconfig files: parsing (YAML or JSON), merging of the KUBECONFIG list (the first file to set a
// map entry or the current context wins), relative paths resolved against each file's folder,
// context and namespace overrides, the in-cluster service-account configuration, and the resulting
// RestConfig and default namespace. Error texts are the ones users of kubeconfig files know
// ("invalid configuration: no configuration has been provided, ...", `context "x" does not exist`).

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/rest_config.h"

namespace kube {

struct KubeconfigCluster {
  std::string server{};
  std::string tls_server_name{};
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority{};       // file path (made absolute on load)
  std::string certificate_authority_data{};  // decoded PEM
  std::string proxy_url{};
  nlohmann::json extensions = nlohmann::json::object();  // name -> extension object
  bool operator==(const KubeconfigCluster&) const = default;
};

struct KubeconfigAuthInfo {
  std::string client_certificate{};       // file path
  std::string client_certificate_data{};  // decoded PEM
  std::string client_key{};               // file path
  std::string client_key_data{};          // decoded PEM
  std::string token{};
  std::string token_file{};
  std::string username{};
  std::string password{};
  std::string as{};  // impersonated user
  std::optional<ExecConfig> exec{};
  std::string auth_provider_name{};  // only reported as unsupported
  bool operator==(const KubeconfigAuthInfo&) const = default;
};

struct KubeconfigContext {
  std::string cluster{};
  std::string user{};
  std::string namespace_name{};
  bool operator==(const KubeconfigContext&) const = default;
};

struct Kubeconfig {
  std::string current_context{};
  std::map<std::string, KubeconfigCluster> clusters{};
  std::map<std::string, KubeconfigAuthInfo> users{};
  std::map<std::string, KubeconfigContext> contexts{};

  bool empty() const {
    return current_context.empty() && clusters.empty() && users.empty() && contexts.empty();
  }
};

// Parses kubeconfig text. Relative file paths (certificate-authority, client-certificate,
// client-key, tokenFile, an exec command containing a "/") are resolved against `base_dir` when it
// is non-empty. Throws base::Error for malformed text.
Kubeconfig parse_kubeconfig(std::string_view text, std::string_view base_dir = "");
// Reads and parses one file (relative paths resolved against its folder). Errors name the file.
Kubeconfig load_kubeconfig_file(const std::string& path);
// Merges in order: the first config to set a key of clusters/users/contexts keeps it (whole entry);
// the current context comes from the first config that sets one.
Kubeconfig merge_kubeconfigs(const std::vector<Kubeconfig>& configs);

// Which files to load.
struct LoadingRules {
  std::vector<std::string> precedence{};  // the KUBECONFIG list (missing files are skipped)
  std::string explicit_path{};            // a named file (must exist); replaces the list
  // From the environment: KUBECONFIG split at ":" (empty entries dropped), else ~/.kube/config
  // ($HOME), when that file is not missing.
  static LoadingRules from_environment();
};

struct ConfigOverrides {
  std::string context{};  // current-context override
  std::string cluster{};  // use this cluster (must exist)
  std::string user{};     // use this user (must exist)
  std::string namespace_name{};
};

// Where the in-cluster credentials live; overridable for tests.
struct InClusterPaths {
  std::string token_file = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  std::string ca_file = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
  std::string namespace_file = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";
};

// Whether KUBERNETES_SERVICE_HOST/PORT are set and the token file exists.
bool in_cluster_possible(const InClusterPaths& paths = {});
// The configuration of a pod's own service account. Throws "unable to load in-cluster
// configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined" when not in a
// cluster.
RestConfig in_cluster_config(const InClusterPaths& paths = {});
// POD_NAMESPACE, else the namespace file, else "default".
std::string in_cluster_namespace(const InClusterPaths& paths = {});

// A client configuration: either deferred loading from files (with in-cluster fallback when no
// kubeconfig yields a usable configuration) or a given kubeconfig (direct). Loading happens on each
// call, never prompts.
class ClientConfig {
 public:
  static ClientConfig deferred(LoadingRules rules, ConfigOverrides overrides = {},
                               InClusterPaths in_cluster = {});
  // Kubeconfig text used alone, with its own current context; relative paths against the working
  // directory.
  static ClientConfig from_text(std::string text, ConfigOverrides overrides = {});
  static ClientConfig from_kubeconfig(Kubeconfig config, ConfigOverrides overrides = {});

  // The merged kubeconfig (overrides not applied).
  Kubeconfig raw_config() const;
  // The REST configuration of the selected context. Throws base::Error with the usual texts.
  RestConfig rest_config() const;
  // The selected context's namespace ("default" when it names none); for deferred loading without a
  // usable kubeconfig inside a cluster, the pod's namespace.
  std::string namespace_name() const;

 private:
  enum class Mode { kDeferred, kDirect };
  Kubeconfig load() const;
  Mode mode_ = Mode::kDirect;
  LoadingRules rules_;
  ConfigOverrides overrides_;
  InClusterPaths in_cluster_;
  Kubeconfig config_;
  std::string text_{};
  bool from_text_ = false;
};

// The REST configuration of a kubeconfig's selected context, with the validation of a direct client
// configuration (exposed for tests and for ClientConfig).
RestConfig direct_rest_config(const Kubeconfig& config, const ConfigOverrides& overrides);
std::string direct_namespace(const Kubeconfig& config, const ConfigOverrides& overrides);

// Whether this error is the "no configuration has been provided" error.
bool is_empty_config_error(const std::exception& e);

}  // namespace kube
