#pragma once
// The sandbox API server: the Kubernetes HTTP API over HTTPS on loopback, served from an in-memory
// object store (kube/memstore). It generates a CA and a server certificate, accepts one bearer
// token (and tokens it issued through TokenRequests), writes a kubeconfig, seeds a node and the
// standard namespaces, optionally loads and saves its state, and can inject faults (error
// responses, latency, dropped watch streams). Tests start it in-process;
// tools/sandbox/sandbox_main.cpp is the program.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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

struct Options {
  std::string kubeconfig_path;  // written at start (0600); empty = do not write
  int port = 0;                 // 0 picks a free port
  std::string state_path;       // loaded at start when it exists, saved at stop; empty = none
  std::string namespace_name = "default";  // the kubeconfig context's namespace
  FaultOptions faults;
  // Creates this many PackageInstalls across namespaces at start (benchmarks).
  std::int64_t seed_packageinstalls = 0;
  std::size_t watch_history = 1000;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Generates the certificates, loads or seeds the store, binds, writes the kubeconfig and serves
  // on a background thread. Throws base::Error when any of this fails.
  void start();
  // Ends watches, stops serving and saves the state (if a state path is set). Idempotent.
  void stop();

  int port() const { return port_; }
  std::string url() const;  // "https://127.0.0.1:PORT"
  const std::string& token() const { return token_; }
  const std::string& ca_pem() const;
  std::shared_ptr<kube::memstore::Store> store() const { return store_; }
  // The kubeconfig text (also written to the path given in the options).
  std::string kubeconfig() const;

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
