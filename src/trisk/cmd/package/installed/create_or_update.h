#pragma once
// `package install`, `package installed create` and `package installed update`: their options
// records and commands. Install (and create) makes a new installation (install.h) and follows the
// controller; finding the PackageInstall already there, it takes the update path. Update plans the
// change of the version constraint, the package, the values or the overlays and carries it out
// (update_plan.h), pausing reconciliation while a Secret's contents are swapped.

#include <memory>
#include <string>
#include <vector>

#include "apis/packaging.h"
#include "cli/command.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/package/installed/common.h"
#include "trisk/cmd/package/installed/install.h"
#include "trisk/cmd/package/installed/resources/created_resources.h"
#include "trisk/cmd/package/values_check/values_check.h"

namespace trisk::cmd::package::installed {

struct ZubOverlayFlags {
  bool zub_overlays = true;
  std::vector<std::string> zub_overlay_files;
};

// What install, create and update share: the flags of a change and the update of an existing
// installation.
struct ChangeOptions : SharedOptions {
  std::string name;
  std::string package_name;
  std::string version;
  std::string values_file;
  bool values = true;
  // --values-validation: what findings of the values file against the package's values schema do.
  std::string values_validation = values_check::kDefaultValidation;
  ZubOverlayFlags zub_overlay_flags;
  core::NamespaceFlags namespace_flags;
  core::SecureNamespaceFlags secure_namespace_flags;
  core::WaitFlags wait_flags;
  // Standard input for `--values-file -` and `--zub-overlay-file -` (the process's by default).
  std::shared_ptr<resources::Inputs> inputs;

 protected:
  resources::CreatedResources created_resources(const std::string& service_account_name) const;
  // Holds the values file (when one is stored) against the values schema of the Package that
  // `target` selects; before anything is written.
  void check_values(const apis::PackageInstall& target, resources::CreatedResources& created) const;
  // Plans the change of `existing` and carries it out; "No changes ..." when there is none.
  void update(const apis::PackageInstall& existing, resources::CreatedResources& created) const;
};

// `install` and `installed create`.
struct InstallOptions : ChangeOptions {
  std::string service_account_name;
  bool dry_run = false;

  void complete(const cli::Args& args);
  void validate() const;
  void run();
};

// `installed update`.
struct UpdateOptions : ChangeOptions {
  void complete(const cli::Args& args);
  void validate() const;
  void run();
};

std::shared_ptr<InstallOptions> new_install_options(const CommandDeps& d);
std::shared_ptr<UpdateOptions> new_update_options(const CommandDeps& d);

cli::CommandPtr new_create_cmd(std::shared_ptr<InstallOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_install_cmd(std::shared_ptr<InstallOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_update_cmd(std::shared_ptr<UpdateOptions> o, const core::FlagsFactory& f);

}  // namespace trisk::cmd::package::installed
