#pragma once
// What the installation commands share: the values their constructors receive, the clients of one
// run (retrying passing server refusals), the installation's summary status, and small helpers.

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/packaging.h"
#include "cli/command.h"
#include "kube/typed.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/tree_opts.h"
#include "trisk/cmd/core/ui_logger.h"

namespace trisk::cmd::package::installed {

// Handed to every command constructor of this module.
struct CommandDeps {
  std::shared_ptr<plugin::ui::UI> ui;
  std::shared_ptr<core::DepsFactory> deps_factory;
  std::shared_ptr<core::UILogger> logger;
  core::PackageCommandTreeOpts opts;
  // The global `--column` names (owned by the tree's options record).
  const std::vector<std::string>* columns = nullptr;
};

// The clients of one run. Each is built through the deps factory (errors end the command
// unchanged) and retries requests the server refused for a passing reason until `stop`.
kube::CoreClientset core_client(core::DepsFactory& f, std::stop_token stop = {});
kube::DynamicClient dynamic_client(core::DepsFactory& f, std::stop_token stop = {});
kube::PlonCtrlClientset plonctrl_client(core::DepsFactory& f, std::stop_token stop = {});

// The installation's summary status: "Canceled"/"Paused" (marked) from the spec, else the first
// condition of a known type (its status not looked at), else the friendly description.
struct InstallSummaryStatus {
  std::string text;
  bool error = false;
};
InstallSummaryStatus package_install_status(const apis::PackageInstall& p);
// A table cell of the summary, carrying the error mark.
plugin::ui::ValuePtr package_install_status_value(const apis::PackageInstall& p);

apis::PackageInstall decode_install(const kube::Json& object);

// Throws "Package install '%s' in namespace '%s' is being deleted" when it is: the controller
// no longer reconciles it, so a change or a kick would wait for nothing.
void refuse_deleting(const apis::PackageInstall& p);

// The name argument: the first positional argument when names are positional, else `flag_value`.
std::string name_arg(const cli::Args& args, const core::PackageCommandTreeOpts& opts,
                     const std::string& flag_value);

}  // namespace trisk::cmd::package::installed
