#pragma once
// A local HTTPS API server for the client tests: routes the REST paths of every resource onto an
// in-memory store, authenticates bearer tokens, basic auth and client certificates, streams watches
// as newline-delimited JSON, and injects faults (429 with Retry-After, latency, dropped watch
// streams, refused watches).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kube/memstore/store.h"
#include "pki.h"

namespace httplib {
class SSLServer;
}

namespace kube::testing {

class ApiServer {
 public:
  struct Options {
    std::set<std::string> tokens{"sandbox-token"};
    std::string username = "admin";
    std::string password = "correct horse";
    std::string client_cn = "alice";  // accepted client certificate subject
    memstore::StoreOptions store;
  };

  ApiServer(const TestPki& pki, Options options);
  ~ApiServer();

  int port() const { return port_; }
  // "https://localhost:PORT"
  std::string url() const;
  memstore::Store& store() { return *store_; }
  void add_token(const std::string& token);

  // Fault injection.
  std::atomic<int> throttle_next{0};        // answer this many requests with 429 Retry-After: 1
  std::atomic<int> drop_watch_after{-1};    // end watch streams abruptly after this many events
  std::atomic<bool> refuse_watches{false};  // answer watch requests with 500
  std::atomic<int> latency_ms{0};

  // What it saw.
  std::atomic<int> requests{0};
  std::atomic<int> list_requests{0};
  std::atomic<int> watch_requests{0};
  std::vector<std::chrono::steady_clock::time_point> request_times() const;
  std::vector<std::string> authenticated_as() const;  // "token", "basic", "cert:CN"
  // How many client connections (distinct remote ports) requests came on.
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<memstore::Store> store_;
  int port_ = 0;
};

}  // namespace kube::testing
