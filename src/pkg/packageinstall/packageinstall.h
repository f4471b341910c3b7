#pragma once
// PackageInstall reconciliation: selecting the Package version a PackageInstall asks for (its
// constraints and pre-releases, the cluster's Kubernetes version and the controller's own version
// as extra checks; versions compared as versions, never as text), the downgrade guard, the App
// built from the PackageInstall and the selected Package (values Secrets, overlays and extension
// annotations wired in, placeholder pull-secrets for registry fetches), the App's outcome mirrored
// into the PackageInstall's status, and deletion through the App before the finalizer goes.
//
// Everything goes through kube::Client, so the same code runs over the in-memory clients of the
// local reconciler and over the HTTP clients of a controller against an API server.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "apis/datapackaging.h"
#include "apis/packaging.h"
#include "base/error.h"
#include "kube/client.h"
#include "pkg/packageinstall/status.h"
#include "semver/version.h"

namespace pkg::packageinstall {

inline constexpr std::string_view kKubernetesVersionCheck = "kubernetes-version-check";
inline constexpr std::string_view kPlonControllerVersionCheck = "plon-controller-version-check";

// The versions the selection checks against.
class ComponentInfo {
 public:
  virtual ~ComponentInfo() = default;
  // The target cluster's Kubernetes version (major.minor.patch).
  virtual semver::Version kubernetes_version(const std::string& service_account_name,
                                             const std::optional<apis::AppCluster>& cluster,
                                             const apis::ObjectMeta& meta) = 0;
  // The controller's own version; throws when it cannot be determined.
  virtual semver::Version plon_controller_version() = 0;
};

// Log lines of the reconcile ("Reconciling", "Blocking deletion", ...), with key/value pairs.
using LogFunc = std::function<void(std::string_view message,
                                   const std::vector<std::pair<std::string, std::string>>& kv)>;

// The API clients: Apps and PackageInstalls, Packages, and the core kinds (Secrets).
struct Clients {
  std::shared_ptr<kube::Client> app;
  std::shared_ptr<kube::Client> package;
  std::shared_ptr<kube::Client> core;
};

// A reconcile's outcome: whether to come back soon, and the error (absent on success).
struct Result {
  bool retry = false;
  std::optional<base::Error> error;
};

// ---- App conversion ----

// The desired App for `pkgi` from `pkg`, starting from `existing` (an empty App when there is
// none). A manually controlled App comes back unchanged. Throws base::Error when another
// controller owns the App.
apis::App new_app(const apis::App& existing, const apis::PackageInstall& pkgi,
                  const apis::Package& pkg);

// The placeholder pull-secret of fetch entry `index` ("<name>-fetch-<index>").
nlohmann::json placeholder_pull_secret(const apis::PackageInstall& pkgi, int index);

// A copy of `pkg` whose bundle and image fetches without a secret reference refer to placeholder
// pull-secrets, which are created (an existing one is kept). Throws the creation error.
apis::Package reconcile_fetch_placeholder_secrets(kube::Client& core,
                                                  const apis::PackageInstall& pkgi,
                                                  const apis::Package& pkg);

// The values of an annotation family: the bare key's, then those of "<key>.<suffix>" in byte
// order of the suffixes.
std::vector<std::string> annotation_family(const std::map<std::string, std::string>& annotations,
                                           std::string_view key);

// ---- reconcile ----

class PackageInstallCR {
 public:
  PackageInstallCR(apis::PackageInstall model, Clients clients, std::shared_ptr<ComponentInfo> info,
                   LogFunc log = {});

  Result reconcile();

  // The Package the PackageInstall asks for. Throws base::Error.
  apis::Package select_package();

  const apis::PackageInstall& model() const { return model_; }

 private:
  // The Packages of one reference name that decode and carry a version, by version.
  struct Candidates {
    std::vector<std::string> versions;  // in the order first listed
    std::map<std::string, apis::Package> by_version;
    bool any_kubernetes_constraint = false;
  };
  Candidates candidates(const std::string& ref_name) const;
  // The selection checks of the cluster's Kubernetes version and of the controller's own version
  // against a candidate's constraints.
  std::function<bool(const std::string&)> kubernetes_version_check(const Candidates& found) const;
  std::function<bool(const std::string&)> controller_version_check(const Candidates& found) const;
  // What both checks share: a candidate without the constraint passes, and so does every one when
  // the override annotation is set (`ignore`); otherwise `version` must meet the constraint, and
  // a constraint that does not parse or a version that cannot be had fails the candidate.
  struct ConstraintCheck {
    std::optional<apis::VersionSelectionSemver> apis::PackageSpec::*constraint = nullptr;
    bool ignore = false;
    std::string_view subject;       // "Found <subject> version override annotation; ..."
    std::string_view failure_note;  // logged with the package and the error when the check fails
    std::function<semver::Version()> version;
  };
  std::function<bool(const std::string&)> constraint_check(const Candidates& found,
                                                           ConstraintCheck check) const;
  Result reconcile_install(Status& status);
  Result reconcile_delete(Status& status);
  Result create_app(const apis::Package& pkg);
  // Updates the App from the Package when that changes it; `changed` tells whether it did.
  Result update_app(const apis::App& existing, const apis::Package& pkg, bool& changed);
  // Adds or removes the finalizer with up to 5 attempts; throws the final error.
  void update_finalizer(bool add);
  void log(std::string_view message,
           const std::vector<std::pair<std::string, std::string>>& kv = {}) const;
  std::shared_ptr<kube::ResourceInterface> package_installs() const;
  std::shared_ptr<kube::ResourceInterface> apps() const;

  apis::PackageInstall model_;
  apis::PackageInstall as_read_;
  Clients clients_;
  std::shared_ptr<ComponentInfo> info_;
  LogFunc log_;
};

class Reconciler {
 public:
  Reconciler(Clients clients, std::shared_ptr<ComponentInfo> info, LogFunc log = {});
  // Reconciles the PackageInstall namespace/name; one that does not exist is a success.
  Result reconcile(const std::string& ns, const std::string& name);

 private:
  Clients clients_;
  std::shared_ptr<ComponentInfo> info_;
  LogFunc log_;
};

}  // namespace pkg::packageinstall
