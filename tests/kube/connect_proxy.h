#pragma once
// A minimal HTTP CONNECT proxy on loopback for the proxy-url tests: tunnels each connection to the
// requested address and counts the tunnels it opened.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kube::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  std::string url() const;  // "http://127.0.0.1:PORT"
  int tunnels() const { return tunnels_.load(); }
  std::vector<std::string> targets() const;

 private:
  void accept_loop(std::stop_token stop);
  void serve(std::stop_token stop, int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> tunnels_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace kube::testing
