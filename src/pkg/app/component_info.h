#pragma once
// What the pass asks about the cluster and the controller: versions, served API group versions and
// namespace phases. `ClusterComponentInfo` asks the API server (or, for an App deploying to
// another cluster, that cluster through its kubeconfig Secret). The same object serves the
// PackageInstall reconcile's version checks.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/app.h"
#include "kube/typed.h"
#include "pkg/deploy/deploy.h"
#include "pkg/packageinstall/packageinstall.h"
#include "semver/version.h"

namespace pkg::app {

class ComponentInfo : public packageinstall::ComponentInfo {
 public:
  // "group/version" strings served by the API server.
  virtual std::vector<std::string> kubernetes_apis() = 0;
  // The Namespace's status.phase ("Active", "Terminating"); throws base::Error.
  virtual std::string namespace_status(const std::string& name) = 0;
};

class ClusterComponentInfo : public ComponentInfo {
 public:
  // `controller_version` is the text the controller was built with ("dev" does not parse).
  ClusterComponentInfo(kube::CoreClientset core, std::shared_ptr<deploy::Kubeconfig> kubeconf,
                       std::string controller_version);

  // Throws "Expected service account or cluster specified" without either.
  semver::Version kubernetes_version(const std::string& service_account_name,
                                     const std::optional<apis::AppCluster>& cluster,
                                     const apis::ObjectMeta& meta) override;
  semver::Version plon_controller_version() override;
  std::vector<std::string> kubernetes_apis() override;
  std::string namespace_status(const std::string& name) override;

 private:
  kube::CoreClientset core_;
  std::shared_ptr<deploy::Kubeconfig> kubeconf_;
  std::string controller_version_;
};

// A version text parsed tolerantly and reduced to major.minor.patch. Throws base::Error.
semver::Version parse_kubernetes_version(const std::string& text);

}  // namespace pkg::app
