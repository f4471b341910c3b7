#pragma once
// Cluster connection for the package commands: the kubeconfig flag values (`--kubeconfig`,
// `--kubeconfig-context`, `--kubeconfig-yaml` with their JEX_* variables), the API rate-limit
// flags, the `ConfigFactory` that resolves them into a REST configuration and a default namespace,
// the `DepsFactory` that builds API clients anew on each call (printing the "Target cluster" notice
// once), and the `FlagsFactory` handed to command constructors.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/typed.h"
#include "plugin/ui/ui.h"

namespace cli {
class Command;
}

namespace trisk::cmd::core {

// A string flag value that falls back to an environment variable when resolved. Its printed default
// is always empty, so help shows none.
class EnvStringFlag : public cli::FlagValue {
 public:
  explicit EnvStringFlag(std::string env_variable_key) : env_key_(std::move(env_variable_key)) {}

  void set(std::string_view text) override { value_ = std::string(text); }
  std::string type() const override { return "string"; }
  std::string string() const override { return ""; }
  bool resolvable() const override { return true; }
  // Fills an empty value from the environment variable.
  void resolve() override;
  // Resolves and returns the value.
  std::string value();
  const std::string& env_variable_key() const { return env_key_; }

 private:
  std::string value_;
  std::string env_key_;
};

using KubeconfigPathFlag = EnvStringFlag;
using KubeconfigContextFlag = EnvStringFlag;
using KubeconfigYAMLFlag = EnvStringFlag;

// The three kubeconfig flags; variable names are the upper-cased binary name followed by
// "_KUBECONFIG", "_KUBECONFIG_CONTEXT" and "_KUBECONFIG_YAML".
struct KubeconfigFlags {
  explicit KubeconfigFlags(std::string_view binary_name);
  std::shared_ptr<KubeconfigPathFlag> path;
  std::shared_ptr<KubeconfigContextFlag> context;
  std::shared_ptr<KubeconfigYAMLFlag> yaml;

  // Declares the three persistent flags on `command`.
  void set(cli::Command& command);
};

struct KubeAPIFlags {
  float qps = 1000;
  std::int64_t burst = 1000;
  // Declares `--kube-api-qps` and `--kube-api-burst` as persistent flags on `command`.
  void set(cli::Command& command);
  // The burst as the client takes it (a 32-bit integer). Throws base::Error naming the flag when
  // the given value does not fit.
  int client_burst() const;
};

using Resolver = std::function<std::string()>;  // may throw base::Error

class ConfigFactory {
 public:
  virtual ~ConfigFactory() = default;
  virtual void configure_client(int burst, float qps) = 0;
  virtual void configure_context_resolver(Resolver resolver) = 0;
  virtual void configure_path_resolver(Resolver resolver) = 0;
  virtual void configure_yaml_resolver(Resolver resolver) = 0;
  // Namespace of the selected context; "default" when it names none.
  virtual std::string default_namespace() = 0;
  // Configuration for API clients; throws "Building Kubernetes config...".
  virtual kube::RestConfig rest_config() = 0;
  // The context names of the kubeconfig in use, sorted (none when it names none); throws
  // base::Error for a kubeconfig that cannot be read.
  virtual std::vector<std::string> context_names() { return {}; }
};

class ConfigFactoryImpl : public ConfigFactory {
 public:
  void configure_client(int burst, float qps) override;
  void configure_context_resolver(Resolver resolver) override { context_ = std::move(resolver); }
  void configure_path_resolver(Resolver resolver) override { path_ = std::move(resolver); }
  void configure_yaml_resolver(Resolver resolver) override { yaml_ = std::move(resolver); }
  std::string default_namespace() override;
  kube::RestConfig rest_config() override;
  std::vector<std::string> context_names() override;

 private:
  struct ClientConfig;
  ClientConfig client_config();

  Resolver path_, context_, yaml_;
  float qps_ = 0;
  int burst_ = 0;
};

// Builds a client from a REST configuration; the HTTP client by default, replaceable for tests.
using ClientBuilder = std::function<std::shared_ptr<kube::Client>(const kube::RestConfig&)>;
ClientBuilder http_client_builder();

// Every client it builds retries requests the server refused for a passing reason (kube/retry.h),
// pausing no longer once the active InterruptScope is interrupted.
class DepsFactory {
 public:
  virtual ~DepsFactory() = default;
  // Each call builds a new client. Core and RBAC kinds.
  virtual kube::CoreClientset core_client() = 0;
  // Any resource; the server's warnings are discarded.
  virtual kube::DynamicClient dynamic_client() = 0;
  // App, PackageInstall, PackageRepository.
  virtual kube::PlonCtrlClientset plonctrl_client() = 0;
  // Package, PackageMetadata.
  virtual kube::PackageClientset package_client() = 0;
  // The API server address of the REST configuration.
  virtual std::string rest_host() = 0;
};

class DepsFactoryImpl : public DepsFactory {
 public:
  DepsFactoryImpl(std::shared_ptr<ConfigFactory> config, std::shared_ptr<plugin::ui::UI> ui,
                  ClientBuilder builder = http_client_builder());

  kube::CoreClientset core_client() override;
  kube::DynamicClient dynamic_client() override;
  kube::PlonCtrlClientset plonctrl_client() override;
  kube::PackageClientset package_client() override;
  std::string rest_host() override;

 private:
  std::shared_ptr<kube::Client> build(const char* error_format, bool discard_warnings);
  void print_target_notice(const kube::RestConfig& config);

  std::shared_ptr<ConfigFactory> config_;
  std::shared_ptr<plugin::ui::UI> ui_;
  ClientBuilder builder_;
  std::once_flag notice_once_;
};

// "%s, %d+" style node summary: empty for no nodes, the name for one, the oldest node's name and
// the count of the others for several (equal times: the first listed wins). `nodes` is a NodeList's
// items.
std::string summarize_nodes(const nlohmann::json& nodes);

struct NamespaceFlags;

// Handed to command constructors.
class FlagsFactory {
 public:
  FlagsFactory(std::shared_ptr<ConfigFactory> config, std::shared_ptr<DepsFactory> deps)
      : config_(std::move(config)), deps_(std::move(deps)) {}
  const std::shared_ptr<ConfigFactory>& config_factory() const { return config_; }
  const std::shared_ptr<DepsFactory>& deps_factory() const { return deps_; }

 private:
  std::shared_ptr<ConfigFactory> config_;
  std::shared_ptr<DepsFactory> deps_;
};

}  // namespace trisk::cmd::core
