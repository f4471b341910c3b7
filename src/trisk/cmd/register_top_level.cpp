// Registration of the top-level commands of the package tree; each command module adds its
// constructor call here, and the completion of their names and values follows.

#include "cli/completion.h"
#include "trisk/cmd/core/completion_sources.h"
#include "trisk/cmd/package/init/init.h"
#include "trisk/cmd/package/installed/commands.h"
#include "trisk/cmd/package/release/release.h"
#include "trisk/cmd/package_commands.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

// `install` needs a wrapper because its flag completion has to be registered along with it; the
// other two pass their registration functions as they are. Each name must equal that of the
// command its function adds, because the tree looks up the built command by this name.
std::vector<TopLevelCommand> top_level_commands() {
  return {
      {.name = "install",
       .short_help = "Install package",
       .section = kPackageManagementGroup,
       .add =
           [](cli::Command& root, const core::PackageCommandTreeOpts& opts,
              core::TriskOptions& options, core::FlagsFactory& flags_factory) {
             package::installed::add_install_command(root, opts, options, flags_factory);
             // Must follow the call above, which puts `install` under `root`, as the completion is
             // attached to a child chosen by name.
             add_install_flag_completions(root, {"install"},
                                          core::CompletionSources(options.config_factory));
           }},
      {.name = "init",
       .short_help = "Initialize Package (experimental)",
       .section = kPackageAuthoringGroup,
       .add = package::init::add_init_command},
      {.name = "release",
       .short_help = "Release package (experimental)",
       .section = kPackageAuthoringGroup,
       .add = package::release::add_release_command},
  };
}

// Builds the commands at once from the same table that the lazy path reads, so the two cannot
// drift apart.
void register_top_level_commands(cli::Command& root, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  for (const TopLevelCommand& command : top_level_commands()) {
    command.add(root, opts, options, flags_factory);
  }
}

void add_install_flag_completions(cli::Command& parent,
                                  std::initializer_list<std::string_view> names,
                                  const core::CompletionSources& sources) {
  core::complete_flag_of(parent, names, "package", sources.package_names());
  // The argument is the name of the flag completed just above: the versions offered belong to the
  // package given there.
  core::complete_flag_of(parent, names, "version", sources.package_versions("package"));
  add_values_flag_completions(parent, names);
}

void add_values_flag_completions(cli::Command& parent,
                                 std::initializer_list<std::string_view> names) {
  // These words have to stay the ones `parse_validation` accepts, or completion would offer a
  // value that the command refuses.
  core::complete_flag_of(parent, names, "values-validation",
                         cli::fixed_values({"strict", "warn", "ignore"}));
  core::complete_flag_of(parent, names, "values-file", cli::file_names());
  core::complete_flag_of(parent, names, "zub-overlay-file", cli::file_names());
}

}  // namespace trisk::cmd
