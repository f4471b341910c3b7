#include "trisk/cmd/package_commands.h"

#include "trisk/cmd/tree.h"

namespace trisk::cmd {

// Commands are added in the order their help lists them after sorting; each command module adds its
// constructor call here, e.g.
//   group.add_command(repository::new_list_cmd(repository::new_list_options(
//       options.ui, options.depsFactory, *options.logger, opts, options.UIFlags.Columns),
//       flags_factory));

void register_repository_commands(cli::Command&, const PackageCommandTreeOpts&, TriskOptions&,
                                  core::FlagsFactory&) {}

void register_installed_commands(cli::Command&, const PackageCommandTreeOpts&, TriskOptions&,
                                 core::FlagsFactory&) {}

void register_available_commands(cli::Command&, const PackageCommandTreeOpts&, TriskOptions&,
                                 core::FlagsFactory&) {}

void register_top_level_commands(cli::Command&, const PackageCommandTreeOpts&, TriskOptions&,
                                 core::FlagsFactory&) {}

}  // namespace trisk::cmd
