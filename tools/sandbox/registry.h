#pragma once
// An OCI distribution registry beside the sandbox: Debian's `docker-registry` started on a free
// loopback port with its storage in a folder of its own, for the bundles that packages and
// repositories are pushed as and fetched from. Plain HTTP on 127.0.0.1 only.

#include <memory>
#include <string>
#include <thread>

#include "server.h"

namespace sandbox {

struct RegistryOptions {
  // Blob storage; empty: a temporary folder removed at stop.
  std::string storage_dir;
  // Where the address ("127.0.0.1:PORT") is written at start; empty: not written.
  std::string address_file;
  // The program, looked up on PATH.
  std::string program = "docker-registry";
};

class Registry : public Extension {
 public:
  explicit Registry(RegistryOptions options);
  ~Registry() override;

  // Starts the registry and waits until it accepts connections. Throws base::Error naming the
  // program and its output when it cannot be started or ends early.
  void start(Server& server) override;
  void start();
  void stop() override;

  // "127.0.0.1:PORT" once started.
  const std::string& address() const { return address_; }

 private:
  struct Impl;
  RegistryOptions options_;
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

// Whether something accepts TCP connections at 127.0.0.1:`port`.
bool accepts_on_loopback(int port);

// The file beside a kubeconfig that holds the registry's address.
std::string registry_address_file(const std::string& kubeconfig_path);

}  // namespace sandbox
