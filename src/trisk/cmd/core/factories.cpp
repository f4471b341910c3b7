/*
 * Turns kubeconfig settings from flags and the environment into REST configurations, and those
 * into API clients. The config factory holds resolvers rather than values and runs them again on
 * each request, so a flag parsed after setup still counts. The deps factory asks it for a
 * configuration per client, wraps the built client with retries and, after the first success,
 * prints which cluster is addressed. Resolvers and client limits therefore have to be configured
 * before the first client is requested.
 */
#include "trisk/cmd/core/factories.h"

#include <fmt/format.h>

#include <limits>

#include "base/env.h"
#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/command.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/retrying_client.h"
#include "trisk/cmd/core/interrupt.h"

namespace trisk::cmd::core {

// A value given on the command line wins over the variable. An empty one counts as not given, and
// if the variable is unset too, the value stays empty.
void EnvStringFlag::resolve() {
  if (value_.empty()) value_ = base::get_env(env_key_).value_or("");
}

std::string EnvStringFlag::value() {
  resolve();
  return value_;
}

KubeconfigFlags::KubeconfigFlags(std::string_view binary_name) {
  std::string prefix = base::to_upper(binary_name);
  path = std::make_shared<KubeconfigPathFlag>(prefix + "_KUBECONFIG");
  context = std::make_shared<KubeconfigContextFlag>(prefix + "_KUBECONFIG_CONTEXT");
  yaml = std::make_shared<KubeconfigYAMLFlag>(prefix + "_KUBECONFIG_YAML");
}

void KubeconfigFlags::set(cli::Command& command) {
  auto& flags = command.persistent_flags();
  flags.add(path, "kubeconfig", "",
            fmt::format("Path to the kubeconfig file (${})", path->env_variable_key()));
  flags.add(context, "kubeconfig-context", "",
            fmt::format("Kubeconfig context override (${})", context->env_variable_key()));
  flags.add(yaml, "kubeconfig-yaml", "",
            fmt::format("Kubeconfig contents as YAML (${})", yaml->env_variable_key()));
}

void KubeAPIFlags::set(cli::Command& command) {
  auto& flags = command.persistent_flags();
  flags.float32_var(qps, "kube-api-qps", "", 1000, "Set Kubernetes API client QPS limit");
  flags.int_var(burst, "kube-api-burst", "", 1000, "Set Kubernetes API client burst limit");
}

// The flag is parsed as 64 bits, so the range is checked before narrowing: 2147483647 passes,
// 3000000000 throws instead of being cast to a different number.
int KubeAPIFlags::client_burst() const {
  if (burst < std::numeric_limits<int>::min() || burst > std::numeric_limits<int>::max()) {
    throw base::errorf(
        "invalid argument \"{}\" for \"--kube-api-burst\" flag: value out of range ({} to {})",
        burst, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  }
  return static_cast<int>(burst);
}

namespace {

constexpr std::string_view kHostPortPlaceholder = "${TRISK_KUBERNETES_SERVICE_HOST_PORT}";

// A resolver that was never configured counts as an empty setting. The context is a format string
// passed in as a pointer, so it needs fmt::runtime.
std::string resolve_with(const Resolver& resolver, const char* context) {
  if (!resolver) return "";
  try {
    return resolver();
  } catch (const base::Error& e) {
    throw base::wrap(e, fmt::runtime(context));
  }
}

std::string service_host_port() {
  std::string host = base::get_env("KUBERNETES_SERVICE_HOST").value_or("");
  std::string port = base::get_env("KUBERNETES_SERVICE_PORT").value_or("");
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

// Pairs the loaded configuration with whether it came from inline YAML, which rest_config()
// mentions in its error text.
struct ConfigFactoryImpl::ClientConfig {
  bool explicit_yaml = false;
  kube::ClientConfig config;
};

void ConfigFactoryImpl::configure_client(int burst, float qps) {
  burst_ = burst;
  qps_ = qps;
}

// All three resolvers run before a source is chosen, so a failing path resolver throws even when
// YAML is given. Non-empty YAML then wins, and path and context are left unused.
ConfigFactoryImpl::ClientConfig ConfigFactoryImpl::client_config() {
  std::string path = resolve_with(path_, "Resolving config path: {}");
  std::string context = resolve_with(context_, "Resolving config context: {}");
  std::string yaml = resolve_with(yaml_, "Resolving config YAML: {}");

  if (!yaml.empty()) {
    yaml = base::replace_all(yaml, kHostPortPlaceholder, service_host_port());
    return ClientConfig{true, kube::ClientConfig::from_text(std::move(yaml))};
  }
  auto rules = kube::LoadingRules::from_environment();
  if (!path.empty()) rules.explicit_path = path;
  kube::ConfigOverrides overrides;
  overrides.context = context;
  return ClientConfig{false, kube::ClientConfig::deferred(std::move(rules), std::move(overrides))};
}

kube::RestConfig ConfigFactoryImpl::rest_config() {
  auto cc = client_config();
  kube::RestConfig config;
  try {
    config = cc.config.rest_config();
  } catch (const std::exception& e) {
    std::string hint;
    // The hint depends on the wording of the caught message; if that wording changes, the error
    // still goes out, only without the hint.
    if (std::string_view(e.what()).find("no configuration has been provided") !=
        std::string_view::npos) {
      hint = " (hint: Ensure cluster name is specified correctly in context configuration)";
    }
    std::string text =
        fmt::format("Building Kubernetes config{}: {}{}",
                    cc.explicit_yaml ? " (explicit config given)" : "", e.what(), hint);
    if (auto* be = dynamic_cast<const base::Error*>(&e)) throw base::Error(text, *be);
    throw base::Error(text);
  }
  // Limits apply only with a positive QPS. Until configure_client() is called it is 0, and the
  // configuration keeps its own QPS and burst.
  if (qps_ > 0) {
    config.qps = qps_;
    config.burst = burst_;
  }
  return config;
}

std::vector<std::string> ConfigFactoryImpl::context_names() {
  std::vector<std::string> names;
  for (const auto& [name, context] : client_config().config.raw_config().contexts) {
    names.push_back(name);
  }
  return names;
}

std::string ConfigFactoryImpl::default_namespace() {
  return client_config().config.namespace_name();
}

ClientBuilder http_client_builder() {
  return [](const kube::RestConfig& config) { return kube::new_http_client(config); };
}

DepsFactoryImpl::DepsFactoryImpl(std::shared_ptr<ConfigFactory> config,
                                 std::shared_ptr<plugin::ui::UI> ui, ClientBuilder builder)
    : config_(std::move(config)), ui_(std::move(ui)), builder_(std::move(builder)) {}

// Errors from rest_config() leave with their own text, since that call sits outside the try block;
// only failures to build the client get `error_format`.
std::shared_ptr<kube::Client> DepsFactoryImpl::build(const char* error_format,
                                                     bool discard_warnings) {
  kube::RestConfig config = config_->rest_config();
  if (discard_warnings) config.discard_warnings = true;
  std::shared_ptr<kube::Client> client;
  try {
    // Every client of a command rides through passing refusals; Ctrl-C ends a retry pause.
    client = kube::retrying_client(builder_(config), interrupt_token());
  } catch (const base::Error& e) {
    throw base::wrap(e, fmt::runtime(error_format));
  }
  // Runs after the client was built, so a failed attempt does not use up the one notice and a
  // later successful call still prints it.
  std::call_once(notice_once_, [&] { print_target_notice(config); });
  return client;
}

kube::CoreClientset DepsFactoryImpl::core_client() {
  return kube::CoreClientset(build("Building Core clientset: {}", false));
}

kube::DynamicClient DepsFactoryImpl::dynamic_client() {
  return kube::DynamicClient(build("Building Dynamic clientset: {}", true));
}

kube::PlonCtrlClientset DepsFactoryImpl::plonctrl_client() {
  return kube::PlonCtrlClientset(build("Building packaging clientset: {}", false));
}

kube::PackageClientset DepsFactoryImpl::package_client() {
  return kube::PackageClientset(build("Building packaging clientset: {}", false));
}

// Reads the configuration only; no client is built, so this does not trigger the notice.
std::string DepsFactoryImpl::rest_host() { return config_->rest_config().host; }

std::string summarize_nodes(const nlohmann::json& nodes) {
  if (!nodes.is_array() || nodes.empty()) return "";
  auto created = [](const nlohmann::json& node) -> base::TimePoint {
    try {
      return base::parse_rfc3339(node.at("metadata").at("creationTimestamp").get<std::string>());
    } catch (const std::exception&) {
      // A missing or unreadable timestamp counts as the latest possible time, so such a node is
      // chosen only if no node has a usable one, and then the first listed wins.
      return base::TimePoint::max();
    }
  };
  auto name = [](const nlohmann::json& node) {
    return node.value("/metadata/name"_json_pointer, std::string());
  };
  if (nodes.size() == 1) return name(nodes[0]);
  size_t oldest = 0;
  auto oldest_time = created(nodes[0]);
  for (size_t i = 1; i < nodes.size(); ++i) {
    auto t = created(nodes[i]);
    // The strict comparison keeps the earlier entry on a tie: for a (March), b (January) and c
    // (same time as b), the result is "b, 2+".
    if (t < oldest_time) {
      oldest = i;
      oldest_time = t;
    }
  }
  return fmt::format("{}, {}+", name(nodes[oldest]), nodes.size() - 1);
}

void DepsFactoryImpl::print_target_notice(const kube::RestConfig& config) {
  std::string summary;
  try {
    // Calls builder_ directly because build() would enter call_once on the same flag again while
    // it is still running. The node listing also goes without the retry wrapper, so a refusal just
    // drops the node part.
    kube::CoreClientset core(builder_(config));
    summary =
        summarize_nodes(core.core_v1().nodes()->list().value("items", nlohmann::json::array()));
  } catch (const std::exception&) {
    // The notice goes out without a node part.
  }
  ui_->print_line(fmt::format("Target cluster '{}'{}", config.host,
                              summary.empty() ? "" : fmt::format(" (nodes: {})", summary)));
}

}  // namespace trisk::cmd::core
