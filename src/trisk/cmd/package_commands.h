#pragma once
// The registration points of the package commands. Each later command module adds its constructor
// call to the matching function in register_<group>.cpp:
//   register_repository_commands  list, get, delete, add, update, kick, release
//   register_installed_commands   list, get, create, update, delete, pause, kick, status
//   register_available_commands   list, get
//   register_top_level_commands   install, init, release

#include "cli/command.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/tree_opts.h"

namespace trisk::cmd {

struct TriskOptions;

void register_repository_commands(cli::Command& group, const PackageCommandTreeOpts& opts,
                                  TriskOptions& options, core::FlagsFactory& flags_factory);
void register_installed_commands(cli::Command& group, const PackageCommandTreeOpts& opts,
                                 TriskOptions& options, core::FlagsFactory& flags_factory);
void register_available_commands(cli::Command& group, const PackageCommandTreeOpts& opts,
                                 TriskOptions& options, core::FlagsFactory& flags_factory);
void register_top_level_commands(cli::Command& root, const PackageCommandTreeOpts& opts,
                                 TriskOptions& options, core::FlagsFactory& flags_factory);

}  // namespace trisk::cmd
