#pragma once
// How every leaf command of the package tree is made: `new_leaf_command` sets what all of them
// share (use line, aliases, short help, argument rule, usage silenced on errors, the help section's
// annotation, and the annotations the tree reads: `table` makes the output adapter add `-o`,
// `tty_by_default` makes `--tty` default to true), and `bind_steps` runs the options record's
// complete → validate → run on every invocation.
//
//   auto cmd = core::new_leaf_command({.use = "list", .aliases = {"l", "ls"},
//                                      .short_help = "List package repositories in a namespace",
//                                      .section = core::HelpSection::kManagement, .table = true});
//   core::bind_steps(*cmd, options);   // options->complete(args); validate(); run();

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace trisk::cmd::core {

// Annotation naming a command's help section, and its values.
inline constexpr const char* kGroupAnnotation = "trisk-group";
inline constexpr const char* kRepositoryGroup = "repository";
inline constexpr const char* kPackageManagementGroup = "package-management";
inline constexpr const char* kPackageAuthoringGroup = "package-authoring";
// A leaf carrying this annotation gets `--tty` defaulting to true.
inline constexpr const char* kTTYByDefaultAnnotation = "cli.ostrim.dev/tty-by-default";
// A leaf carrying this annotation prints tables: the output adapter adds `-o`. Its value is
// kSeveralTables for a leaf that may print more than one table (`-o json` then collects them into
// one object), else empty (`-o json` writes the one table as an array as it comes).
inline constexpr const char* kTableAnnotation = "table";
inline constexpr const char* kSeveralTables = "several";

enum class HelpSection { kManagement, kAuthoring };

struct LeafCommand {
  std::string use;
  std::vector<std::string> aliases{};
  std::string short_help;
  HelpSection section = HelpSection::kManagement;
  bool table = false;
  bool several_tables = false;  // with `table`: may print more than one table
  bool tty_by_default = false;
  cli::ArgsRule args{};  // none: any arguments
};

cli::CommandPtr new_leaf_command(const LeafCommand& leaf);

// The steps of an options record, in order, before any of them touches a cluster or a file:
// `complete(args)` fills fields from the positional arguments and derived defaults, `validate()`
// checks flag combinations and refuses what cannot work, `run()` does the work.
template <typename Options>
void bind_steps(cli::Command& cmd, std::shared_ptr<Options> options) {
  cmd.run = [options](cli::Command&, const cli::Args& args) {
    options->complete(args);
    options->validate();
    options->run();
  };
}

}  // namespace trisk::cmd::core
