#pragma once
// `package install`, `package installed create` and `package installed update`: the options record
// they share and their run operations. Create makes the service account, RBAC, values and overlays
// Secrets an installation needs, then the PackageInstall, and waits for the controller while the
// App's progress is printed; finding the PackageInstall already there, it takes the update path.
// Update changes the version constraint, the package, the values or the overlays, pausing
// reconciliation while a Secret's contents are swapped.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/packaging.h"
#include "cli/command.h"
#include "kube/typed.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/package/installed/common.h"
#include "trisk/cmd/package/installed/resources/created_resources.h"

namespace trisk::cmd::package::installed {

struct ZubOverlayFlags {
  bool zubOverlays = true;
  std::vector<std::string> zubOverlayFiles;
};

// The default version constraint.
inline constexpr const char* kDefaultVersion = ">= 0.0.0";

class CreateOrUpdateOptions {
 public:
  explicit CreateOrUpdateOptions(const CommandDeps& d);

  // `installed create` and `install`.
  void run_create(const cli::Args& args);
  // `installed update`.
  void run_update(const cli::Args& args);

  std::shared_ptr<plugin::ui::UI> ui;
  core::StatusLoggingUI statusUI;
  std::shared_ptr<core::DepsFactory> depsFactory;
  std::shared_ptr<core::UILogger> logger;
  core::WaitFlags WaitFlags;
  installed::ZubOverlayFlags ZubOverlayFlags;
  std::string packageName;
  std::string version;
  std::string valuesFile;
  bool values = true;
  std::string serviceAccountName;
  bool DryRun = false;
  std::string Name;
  core::NamespaceFlags NamespaceFlags;
  core::SecureNamespaceFlags SecureNamespaceFlags;
  resources::CreatedResourceAnnotations createdAnnotations;
  core::PackageCommandTreeOpts pkgCmdTreeOpts;
  const std::vector<std::string>* columns = nullptr;

  // Standard input for `--values-file -` and `--zub-overlay-file -` (the process's by default).
  std::shared_ptr<resources::Inputs> inputs;

 private:
  resources::CreatedResources created_resources() const;
  void create(kube::CoreClientset& core, kube::PlonCtrlClientset& client,
              resources::CreatedResources& r);
  void update(const kube::Json& existing, kube::CoreClientset& core,
              kube::PlonCtrlClientset& client, resources::CreatedResources& r);
  apis::PackageInstall prepare_package_install_for_update(const apis::PackageInstall& e);
  apis::PackageInstall new_package_install(const resources::RelatedResources& made,
                                           const std::string& overlays_secret) const;
  void pause_reconciliation(kube::PlonCtrlClientset& client);
  void unpause_reconciliation(kube::PlonCtrlClientset& client);
  void wait_for_resource_installation(kube::PlonCtrlClientset& client);
  void print_dry_run(resources::CreatedResources& r);

  std::stop_source stop_;
};

// Installs the three commands' flags.
cli::CommandPtr new_create_cmd(std::shared_ptr<CreateOrUpdateOptions> o,
                               const core::FlagsFactory& f);
cli::CommandPtr new_install_cmd(std::shared_ptr<CreateOrUpdateOptions> o,
                                const core::FlagsFactory& f);
cli::CommandPtr new_update_cmd(std::shared_ptr<CreateOrUpdateOptions> o,
                               const core::FlagsFactory& f);

}  // namespace trisk::cmd::package::installed
