#pragma once
// The packaging controller of the sandbox, run beside its API server as an extension and talking
// to it over HTTPS with the HTTP clients like any controller in a cluster would. Informers on
// PackageRepositories, PackageInstalls, Apps, Secrets and ConfigMaps feed one work queue per kind;
// workers reconcile with the project's own code (pkg/packageinstall for PackageInstalls, the App
// reconciler of pkg/app for Apps, RepositoryReconciler for repositories) and come back after the
// time each pass asks for. The tools the App pipeline runs are looked up on the process's search
// path; `plon` reaches the sandbox through the service-account kubeconfig pkg/deploy builds. The
// fetch caches of Apps that are gone are removed: after an App's delete event, and at start for
// Apps that went while no controller ran.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kube/client.h"
#include "kube/informer.h"
#include "sandbox/controller/work_queue.h"
#include "sandbox/server.h"

namespace sandbox::controller {

struct Options {
  // Parsed for the version checks of PackageInstalls ("dev" does not parse).
  std::string controller_version = "0.50.0";
  // Fetch caches and work folders; empty makes a temporary folder removed at stop().
  std::string cache_folder{};
  // Workers per kind.
  int workers = 2;
  // Log lines ("controller: HH:MM:SS.mmm <kind>: <message> key=value ...", UTC) go to standard
  // error when set.
  bool log = true;
};

class Controller : public Extension {
 public:
  explicit Controller(Options options = {});
  ~Controller() override;

  void start(Server& server) override;
  void stop() override;

  // How many passes ran, per kind (tests and logs).
  std::int64_t passes(std::string_view kind) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sandbox::controller
