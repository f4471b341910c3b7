#pragma once
// The package command tree: the three groups (`repository`, `installed`, `available`) with their
// help sections, the top-level commands, the global flags every command inherits, and the
// reconfiguration that makes each command, when it runs, switch TTY mode, resolve its flags,
// configure the UI, the logger and the cluster client from the global flags, and trace its run
// ("CommandRun").
//
//   auto opts = trisk::cmd::attach_trisk_package_command_tree(root, conf_ui, {.binary_name = "jex",
//                                                                             .positional_args =
//                                                                             true});

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "plugin/ui/layers.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/core/tree_opts.h"
#include "trisk/cmd/core/trisk_options.h"

namespace trisk::cmd {

// The help-section annotation and its values, and the tty annotation (core/leaf_command.h).
using core::kGroupAnnotation;
using core::kPackageAuthoringGroup;
using core::kPackageManagementGroup;
using core::kRepositoryGroup;
using core::kTTYByDefaultAnnotation;

struct HelpSection {
  std::string key;    // the annotation
  std::string value;  // its value for the members
  std::string title;
};
const HelpSection& repository_help_section();
const HelpSection& package_management_help_section();
const HelpSection& package_authoring_help_section();

// The group help layout: the standard layout with the "Available Commands:" block replaced by
// `sections` (children whose "trisk-group" annotation matches, in section order).
std::string group_usage(const cli::Command& cmd, const std::vector<HelpSection>& sections);

// Where the commands of the groups and the top level are added. Each gets the group (or the
// root), the tree options, the shared options record and the flags factory.
using RegisterFunc =
    std::function<void(cli::Command& parent, const core::PackageCommandTreeOpts& opts,
                       core::TriskOptions& options, core::FlagsFactory& flags_factory)>;
// A top-level command that is built when a run reaches it: what the root's listings show of it
// (name, aliases, short help, help section) and the function that adds it, with the completion of
// its flags, under the parent it is given (a parent of its own, from which the tree takes the
// command: what the function sets on that parent itself is not kept).
struct TopLevelCommand {
  std::string name;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string section;  // the "trisk-group" annotation value, empty for none
  RegisterFunc add;
};
struct PackageCommandRegistry {
  RegisterFunc repository;  // under `package repository`
  RegisterFunc installed;   // under `package installed`
  RegisterFunc available;   // under `package available`
  RegisterFunc top_level;   // commands under the root, built at once
  // A group with the names of its visible commands here is built (with all its commands) when a
  // run reaches it; until then the root lists it, its short help naming these commands. A group
  // without names is built at once.
  std::vector<std::string> repository_names;
  std::vector<std::string> installed_names;
  std::vector<std::string> available_names;
  // Top-level commands built one by one when a run reaches them, after those of `top_level`.
  std::vector<TopLevelCommand> lazy_top_level;
};
// The registration functions and listings of package_commands.h: every group and top-level
// command is built when a run reaches it.
PackageCommandRegistry default_registry();

// The group commands with their help layout (no children yet).
cli::CommandPtr new_repository_group();
cli::CommandPtr new_installed_group();
cli::CommandPtr new_available_group();

// Adds the groups and top-level commands under `root`, the lazy ones as stand-ins (see
// cli::Command::add_lazy_command); the options record is kept by their factories.
void add_package_commands(const std::shared_ptr<core::TriskOptions>& options, cli::Command& root,
                          const core::PackageCommandTreeOpts& opts,
                          const PackageCommandRegistry& registry = default_registry());

// Declares the global flags on `root` and reconfigures every command, the lazy ones when they are
// built (see the header comment). Throws base::Error "Internal: Command '%s' does not set RunE"
// for a leaf without a run hook (for a lazy one, when it is built).
void attach_global_flags(const std::shared_ptr<core::TriskOptions>& options, cli::Command& root,
                         core::FlagsFactory& flags_factory,
                         const core::PackageCommandTreeOpts& opts);

// Creates the factories and the options record, then adds the commands and the global flags.
std::shared_ptr<core::TriskOptions> attach_trisk_package_command_tree(
    cli::Command& root, std::shared_ptr<plugin::ui::ConfUI> ui,
    const core::PackageCommandTreeOpts& opts,
    const PackageCommandRegistry& registry = default_registry());

// The same with factories given (tests use in-memory clients).
std::shared_ptr<core::TriskOptions> attach_trisk_package_command_tree(
    cli::Command& root, std::shared_ptr<plugin::ui::ConfUI> ui,
    const core::PackageCommandTreeOpts& opts, std::shared_ptr<core::ConfigFactory> config_factory,
    std::shared_ptr<core::DepsFactory> deps_factory, const PackageCommandRegistry& registry);

}  // namespace trisk::cmd
