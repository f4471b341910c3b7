#pragma once
// What the installation commands share: the values their constructors receive, the pause and
// resume of reconciliation, the installation's summary status, and small helpers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/packaging.h"
#include "cli/command.h"
#include "kube/typed.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/namespace_flags.h"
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

// The shared pieces of every options record of this module.
struct SharedOptions {
  std::shared_ptr<plugin::ui::UI> ui;
  std::shared_ptr<core::DepsFactory> deps_factory;
  core::PackageCommandTreeOpts tree_opts;
  // The global `--column` names (owned by the tree's options record); none shows every column.
  const std::vector<std::string>* columns = nullptr;

  const std::vector<std::string>& column_names() const;
};

// The name argument: the first positional argument when names are positional, else `flag_value`.
std::string name_arg(const cli::Args& args, const core::PackageCommandTreeOpts& opts,
                     const std::string& flag_value);

// Throws "Expected package install name to be non empty" for an empty name.
void require_name(const std::string& name);

// The shared pieces of a command on one named installation of a namespace.
struct NamedOptions : SharedOptions {
  core::NamespaceFlags namespace_flags;
  std::string name;

  void complete(const cli::Args& args) { name = name_arg(args, tree_opts, name); }
  void validate() const { require_name(name); }
};

// An options record with the shared pieces filled from `d`.
template <typename Options>
std::shared_ptr<Options> new_options(const CommandDeps& d) {
  auto o = std::make_shared<Options>();
  o->ui = d.ui;
  o->deps_factory = d.deps_factory;
  o->tree_opts = d.opts;
  o->columns = d.columns;
  return o;
}

// "Pausing reconciliation for package installation '%s' in namespace '%s'" (a status line), then
// the pause patch; "Resuming ..." and the resume patch.
void pause_reconciliation(kube::ResourceInterface& installs, const std::string& name,
                          const std::string& ns, core::StatusLoggingUI& status);
void resume_reconciliation(kube::ResourceInterface& installs, const std::string& name,
                           const std::string& ns, core::StatusLoggingUI& status);

// The installation's summary status: "Canceled"/"Paused" (marked) from the spec, else the first
// condition of a known type (its status not looked at), else the friendly description.
struct InstallSummaryStatus {
  std::string text;
  bool error = false;
};
InstallSummaryStatus package_install_status(const apis::PackageInstall& p);
// The summary a condition of a known type gives ("Deletion failed", "Reconcile failed" marked as
// errors); nullopt for the other types.
struct ConditionSummary {
  std::string_view text;
  bool error = false;
};
std::optional<ConditionSummary> condition_summary(std::string_view type);
// A table cell of the summary, carrying the error mark.
plugin::ui::ValuePtr package_install_status_value(const apis::PackageInstall& p);

apis::PackageInstall decode_install(const kube::Json& object);

// Throws "Package install '%s' in namespace '%s' is being deleted" when it is: the controller
// no longer reconciles it, so a change or a kick would wait for nothing.
void refuse_deleting(const apis::PackageInstall& p);

}  // namespace trisk::cmd::package::installed
