#pragma once
// The plugin object: validates the descriptor, builds the root command (display name, usage
// template, hidden completion command, `--verbose`) with the built-in commands, and runs one
// command.
//
//   auto desc = std::make_shared<plugin::PluginDescriptor>(...);
//   auto p = plugin::new_plugin(desc);   // throws "invalid PluginDescriptor specified: ..."
//   return p->execute(args);             // exit status

#include <memory>
#include <string>

#include "cli/command.h"
#include "plugin/descriptor.h"

namespace plugin {

class Plugin {
 public:
  explicit Plugin(cli::CommandPtr cmd) : cmd_(std::move(cmd)) {}

  cli::Command& cmd() { return *cmd_; }
  const cli::CommandPtr& cmd_ptr() const { return cmd_; }
  // The value of `--verbose`; parsed and kept, read by nothing.
  std::int32_t verbose = 0;

  // Propagates the "target" annotation (to lazy commands when they are built), then parses `args`
  // (without the program name) and runs one command. Returns the exit status; errors and usage are
  // printed on `err`.
  int execute(const cli::Args& args, std::ostream& out, std::ostream& err);

 private:
  cli::CommandPtr cmd_;
};

// The root's name as the host shows it: `Name`, replaced by the destination of every command-map
// entry whose source is empty (the last wins).
std::string invoked_as_name(const PluginDescriptor& descriptor);

// Copies a parent's "target" annotation into every descendant lacking one; the root is unchanged.
void propagate_target_annotation(cli::Command& root);

// Registers "printHelp", "rpad", "bold", "underline", "trimTrailingWhitespaces" and "beginsWith"
// (once per process).
void register_template_funcs();

// Defaults, validates and builds the plugin. The descriptor lives as long as the plugin's commands.
std::unique_ptr<Plugin> new_plugin(const std::shared_ptr<PluginDescriptor>& descriptor);

}  // namespace plugin
