#pragma once
// Registration of this module's commands: the `installed` group's list, get, create, update,
// delete, pause, kick and status, and the top-level `install`.

#include "cli/command.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/tree_opts.h"
#include "trisk/cmd/core/trisk_options.h"

namespace trisk::cmd::package::installed {

void add_installed_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                            core::TriskOptions& options, core::FlagsFactory& flags_factory);
void add_install_command(cli::Command& root, const core::PackageCommandTreeOpts& opts,
                         core::TriskOptions& options, core::FlagsFactory& flags_factory);

}  // namespace trisk::cmd::package::installed
