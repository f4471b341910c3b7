#pragma once
// Connection settings for one API server: address, credentials, TLS and client-side limits. Built
// from a kubeconfig (kube/kubeconfig.h) or the in-cluster service account, consumed by the HTTP
// client (kube/http_client.h).

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kube {

// Client-side rate limits used when a configuration sets no QPS.
inline constexpr float kDefaultQps = 5.0f;
inline constexpr int kDefaultBurst = 10;

// Request deadlines: the connection (TCP and TLS handshake) must stand within the first, and a
// request during which no byte moves either way for the second ends with a time-out.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{30000};

// An exec credential plugin (kubeconfig `users[].user.exec`).
struct ExecConfig {
  std::string command{};
  std::vector<std::string> args{};
  std::vector<std::pair<std::string, std::string>> env{};  // name, value
  std::string api_version{};  // "client.authentication.k8s.io/v1" or ".../v1beta1"
  std::string install_hint{};
  bool provide_cluster_info = false;
  std::string interactive_mode{};  // "Never", "IfAvailable", "Always" (empty: "IfAvailable")
  // The cluster entry passed in KUBERNETES_EXEC_INFO when provide_cluster_info is set
  // (server, certificate-authority-data, tls-server-name, insecure-skip-tls-verify, proxy-url,
  // and the cluster's exec extension under "config").
  nlohmann::json cluster = nlohmann::json::object();
  bool operator==(const ExecConfig&) const = default;
};

struct RestConfig {
  std::string host{};      // "https://host:port" (a bare host gets "https://")
  std::string api_path{};  // optional path prefix of the server URL ("" or "/prefix")

  // Credentials. A bearer token wins over a token file; the token file is re-read when it changes.
  std::string bearer_token{};
  std::string bearer_token_file{};
  std::string username{};
  std::string password{};
  std::string cert_data{};  // PEM client certificate
  std::string cert_file{};
  std::string key_data{};  // PEM client key
  std::string key_file{};
  std::optional<ExecConfig> exec{};
  std::string impersonate_user{};

  // TLS and transport.
  std::string ca_data{};  // PEM bundle
  std::string ca_file{};
  bool insecure = false;  // skip server certificate verification
  std::string tls_server_name{};
  std::string proxy_url{};

  // Client behaviour. qps <= 0 means kDefaultQps/kDefaultBurst; qps < 0 after configuration would
  // be odd, so only > 0 counts as set.
  float qps = 0;
  int burst = 0;
  std::chrono::milliseconds timeout{0};  // whole request, 0 = none (watches are exempt)
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // No byte sent or received for this long ends a request. A watch is quiet while nothing
  // changes: it gets this much beyond its timeoutSeconds (an hour when it asks for none).
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
  std::string user_agent{};
  bool discard_warnings = false;  // drop the server's Warning headers instead of logging them

  // Same server without credentials, for text in messages and logs.
  std::string describe() const { return host; }
};

// The QPS and burst a client built from `config` uses.
inline std::pair<float, int> effective_rate_limits(const RestConfig& config) {
  if (config.qps > 0) return {config.qps, config.burst > 0 ? config.burst : 1};
  return {kDefaultQps, kDefaultBurst};
}

}  // namespace kube
