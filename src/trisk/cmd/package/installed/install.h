#pragma once
// A new installation: the PackageInstall it is given, the documents a dry run prints, and its
// creation — the service account, RBAC, values and overlays Secrets first (CreatedResources), then
// the PackageInstall. Nothing is rolled back when a step fails (an install run again reuses what
// is there); the error says what was left in place and how to remove it.
//
//   create_installation({.package_name = "web.example.com", .version = "1.0.0"}, created,
//                       core, *installs, "jex");

#include <stop_token>
#include <string>

#include "apis/packaging.h"
#include "kube/typed.h"
#include "trisk/cmd/package/installed/resources/created_resources.h"

namespace trisk::cmd::package::installed {

// The default version constraint.
inline constexpr const char* kDefaultVersion = ">= 0.0.0";

struct InstallRequest {
  std::string package_name;
  std::string version;
};

// The PackageInstall: the created resources' annotations, the service account (the named one, else
// the created one), the package reference, the values Secret when one was made, and the overlays
// annotation when `overlays_secret` names one.
apis::PackageInstall new_package_install(const resources::CreatedResources& created,
                                         const InstallRequest& request,
                                         const resources::RelatedResources& made,
                                         const std::string& overlays_secret);

// The YAML documents ("---" before each) of what an install would create; the values Secret shows
// its values as stringData.
std::string dry_run_documents(resources::CreatedResources& created, const InstallRequest& request);

// Creates everything; "Creating PackageInstall resource: %s" when the PackageInstall is refused.
// A failure after something was made has the hint "Created before the failure and left in
// place: ..." naming `binary_name`'s delete command. Once `stop` is requested (Ctrl-C) no further
// step starts: the error is "Interrupted" with the same hint.
void create_installation(const InstallRequest& request, resources::CreatedResources& created,
                         kube::CoreClientset& core, kube::ResourceInterface& installs,
                         const std::string& binary_name, std::stop_token stop = {});

}  // namespace trisk::cmd::package::installed
