// Registration of the available commands of the package tree; each command module adds its
// constructor call here, and the completion of their names and files follows.

#include "cli/completion.h"
#include "trisk/cmd/core/completion_sources.h"
#include "trisk/cmd/package/available/available.h"
#include "trisk/cmd/package_commands.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

std::vector<std::string> available_command_names() { return {"get", "list"}; }

void register_available_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  namespace available = package::available;
  group.add_command(
      available::new_list_cmd(available::new_list_options(options.ui, flags_factory.deps_factory(),
                                                          opts, options.ui_flags.columns),
                              flags_factory));
  group.add_command(
      available::new_get_cmd(available::new_get_options(options.ui, flags_factory.deps_factory(),
                                                        opts, options.ui_flags.columns),
                             flags_factory));

  const core::CompletionSources sources(options.config_factory);
  core::complete_args_of(group, {"list"}, sources.package_names());
  core::complete_args_of(group, {"get"}, sources.package_names_or_versions());
  core::complete_flag_of(group, {"get"}, "default-values-file-output", cli::file_names());
}

}  // namespace trisk::cmd
