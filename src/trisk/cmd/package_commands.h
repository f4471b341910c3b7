#pragma once
// The registration points of the package commands: each function in register_<group>.cpp adds the
// commands of its group by calling their command modules' constructors:
//   register_repository_commands  list, get, delete, add, update, kick, release
//   register_installed_commands   list, get, create, update, delete, pause, kick, status
//   register_available_commands   list, get
//   register_top_level_commands   install, init, release
// Beside each, what the root's help lists before a run builds them (the tree builds a group or a
// top-level command only when a run reaches it): the names of a group's visible commands, and
// each top-level command's name, aliases and short help with its registration function. These
// must say what the constructors build; tree_test holds them against the built commands.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "trisk/cmd/core/completion_sources.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/tree_opts.h"
#include "trisk/cmd/core/trisk_options.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

void register_repository_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                                  core::TriskOptions& options, core::FlagsFactory& flags_factory);
void register_installed_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory);
void register_available_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory);
void register_top_level_commands(cli::Command& root, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory);

std::vector<std::string> repository_command_names();
std::vector<std::string> installed_command_names();
std::vector<std::string> available_command_names();
// install, init, release, each adding its command (and the completion of its flags).
std::vector<TopLevelCommand> top_level_commands();

// The completion of the flags of `install` and `installed create` (those of the children of
// `parent` named in `names`): packages after `-p`, their versions after `--version`, and the values
// flags below.
void add_install_flag_completions(cli::Command& parent,
                                  std::initializer_list<std::string_view> names,
                                  const core::CompletionSources& sources);
// The values flags they share with `installed update`: the `--values-validation` words, file names
// for the values and overlay files.
void add_values_flag_completions(cli::Command& parent,
                                 std::initializer_list<std::string_view> names);

}  // namespace trisk::cmd
