// Registration of the installed commands of the package tree; each command module adds its
// constructor call here, and the completion of their names and values follows.

#include "cli/completion.h"
#include "kube/typed.h"
#include "trisk/cmd/core/completion_sources.h"
#include "trisk/cmd/package/installed/commands.h"
#include "trisk/cmd/package_commands.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

std::vector<std::string> installed_command_names() {
  return {"create", "delete", "get", "kick", "list", "pause", "status", "update"};
}

void register_installed_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  package::installed::add_installed_commands(group, opts, options, flags_factory);

  const core::CompletionSources sources(options.config_factory);
  const cli::CompletionFunc installations = sources.object_names(kube::gvrs::kPackageInstalls);
  core::complete_args_of(group, {"get", "status", "update", "delete", "pause", "kick"},
                         installations);
  // `update -p` names the installation, not a package.
  core::complete_flag_of(group, {"update"}, "package", installations);
  add_install_flag_completions(group, {"create"}, sources);
  add_values_flag_completions(group, {"update"});
  core::complete_flag_of(group, {"get"}, "values-file-output", cli::file_names());
}

}  // namespace trisk::cmd
