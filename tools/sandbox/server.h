#pragma once
// The sandbox API server: the Kubernetes HTTP API over HTTPS on loopback, served from an in-memory
// object store (kube/memstore). It generates a CA and a server certificate (or takes the key
// material it is given), accepts its bearer token, tokens it issued through TokenRequests and,
// when configured, further tokens, basic auth and client certificates; writes a kubeconfig, seeds
// a node and the standard namespaces, optionally loads and saves its state, counts what it serves,
// and injects faults (error responses, throttling, latency, stalled requests, dropped or refused
// watch streams). It may serve under a path prefix, as behind a cluster manager's proxy.
// Extensions (a controller, say) run in the same process beside it. Tests start it in-process;
// tools/sandbox/sandbox_main.cpp is the program.
//
// Inside: router.h turns a request path into a target, handlers.h serves the verbs on the store,
// discovery.h answers the discovery and OpenAPI documents.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kube/memstore/store.h"

namespace sandbox {

struct FaultOptions {
  // Fraction of API requests answered with 500 or 429 (with Retry-After) instead of being served.
  double error_rate = 0;
  // Delay added to every request.
  std::chrono::milliseconds latency{0};
  // Watch streams are cut (connection closed mid-stream) after this many events (0 = never) or
  // after this long (0 = never).
  std::int64_t watch_max_events = 0;
  std::chrono::milliseconds watch_max_duration{0};
};

// Faults a test switches while the server runs; each request reads them as it arrives.
struct FaultRules {
  std::atomic<int> throttle_next{0};         // answer this many requests with 429
  std::atomic<int> throttle_retry_after{1};  // the Retry-After (seconds) of those answers
  std::atomic<int> fail_next{0};             // answer this many requests with 500
  // Carry out this many creates (POST), then answer each with 500, as when a reply is lost after
  // the server has stored the object.
  std::atomic<int> lose_create_replies{0};
  std::atomic<int> drop_watch_after{-1};    // cut watch streams after this many events (-1: never)
  std::atomic<bool> refuse_watches{false};  // answer watch requests with 500
  std::atomic<int> latency_ms{0};           // added to every request
  // Stall this many requests: answer 200 and one byte of the body, then send nothing for
  // stall_ms (or until the server stops) and close the connection.
  std::atomic<int> stall_next{0};
  std::atomic<int> stall_ms{60000};

  // A fixed answer given instead of serving a matching request: a broken or hostile server.
  struct CannedReply {
    std::string method{};  // "" matches every method
    std::string path{};    // the request path must end with this ("/packageinstalls/foo")
    std::string param{};   // "" or a query parameter the request must carry ("continue")
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    int times = -1;  // how many requests it answers (-1: every one)
  };
  // Rules are tried in the order they were added.
  void add_reply(CannedReply reply) {
    std::lock_guard lock(replies_mu);
    replies.push_back(std::move(reply));
  }
  void clear_replies() {
    std::lock_guard lock(replies_mu);
    replies.clear();
  }
  // The reply for a request, when a rule matches it (using up one of the rule's answers).
  template <typename HasParam>
  std::optional<CannedReply> take_reply(std::string_view method, std::string_view path,
                                        HasParam has_param) {
    std::lock_guard lock(replies_mu);
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      if ((!it->method.empty() && it->method != method) || !path.ends_with(it->path) ||
          (!it->param.empty() && !has_param(it->param))) {
        continue;
      }
      CannedReply reply = *it;
      if (it->times > 0 && --it->times == 0) replies.erase(it);
      return reply;
    }
    return std::nullopt;
  }
  std::mutex replies_mu;
  std::vector<CannedReply> replies;
};

struct TlsOptions {
  // Server certificate and key (PEM); empty: generated at start with a CA of the sandbox's own.
  std::string server_cert_pem;
  std::string server_key_pem;
  // The CA written into the kubeconfig when the server certificate is given.
  std::string ca_pem;
  // When set, clients may present certificates; one that chains to this CA authenticates as the
  // subject's common name (see AuthOptions::client_cn).
  std::string client_ca_pem;
};

struct AuthOptions {
  // Bearer tokens accepted besides the sandbox's own.
  std::set<std::string> tokens;
  // Basic auth is accepted for this user when both are set.
  std::string username;
  std::string password;
  // The client certificate subject accepted (with TlsOptions::client_ca_pem).
  std::string client_cn;
};

class Server;

// Something that runs beside the API server in the same process, started once the server serves
// and stopped before it ends (a controller working through the server's own API, say).
class Extension {
 public:
  virtual ~Extension() = default;
  virtual void start(Server& server) = 0;
  virtual void stop() = 0;
};

struct Options {
  std::string kubeconfig_path;     // written at start (0600); empty = do not write
  int port = 0;                    // 0 picks a free port
  std::string host = "127.0.0.1";  // the address named in url() and the kubeconfig
  std::string state_path;          // loaded at start when it exists, saved at stop; empty = none
  std::string namespace_name = "default";  // the kubeconfig context's namespace
  // Serves the API under this path ("/k8s/clusters/c-1"), as a cluster manager's proxy does:
  // url() and the kubeconfig include it, and other paths are not found, except for what runs
  // inside the cluster (the internal token, service-account tokens), which reaches the server
  // directly. Empty: at the root.
  std::string path_prefix;
  FaultOptions faults;
  TlsOptions tls;
  AuthOptions auth;
  // Creates this many PackageInstalls across namespaces at start (benchmarks).
  std::int64_t seed_packageinstalls = 0;
  std::size_t watch_history = 1000;
  // Started in order after the server serves, stopped in reverse order at stop().
  std::vector<std::shared_ptr<Extension>> extensions;
};

// What the server saw, for tests.
struct Stats {
  std::int64_t requests = 0;       // every request past the health checks
  std::int64_t list_requests = 0;  // collection GETs without watch
  std::int64_t watch_requests = 0;
  std::vector<std::chrono::steady_clock::time_point> request_times;
  std::vector<std::string> authenticated_as;  // "token", "basic", "cert:CN" per request
  std::size_t connections = 0;                // distinct client connections (remote ports)
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Generates the certificates, loads or seeds the store, binds, writes the kubeconfig, serves on
  // background threads and starts the extensions. Throws base::Error when any of this fails.
  void start();
  // Stops the extensions, ends watches, stops serving and saves the state (if a state path is set).
  // Idempotent.
  void stop();

  int port() const { return port_; }
  std::string url() const;  // "https://HOST:PORT" and the path prefix
  const std::string& token() const { return token_; }
  const std::string& ca_pem() const;
  std::shared_ptr<kube::memstore::Store> store() const { return store_; }
  // The kubeconfig text (also written to the path given in the options).
  std::string kubeconfig() const;

  FaultRules& fault_rules();
  // A token for what runs inside the cluster (extensions such as the controller): requests with it,
  // like those with service-account tokens, are never given injected faults.
  const std::string& internal_token() const;
  Stats stats() const;
  void add_token(const std::string& token);

 private:
  struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<kube::memstore::Store> store_;
  std::string token_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

// Seeds a store with what a fresh cluster has: the node "sandbox" and the namespaces default,
// kube-public and kube-system.
void seed_cluster(kube::memstore::Store& store);
// Creates `count` PackageInstalls spread over namespaces "bench-000"... (created as needed).
void seed_packageinstalls(kube::memstore::Store& store, std::int64_t count);

}  // namespace sandbox
