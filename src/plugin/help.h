#pragma once
// Help for the plugin root and every command that inherits its usage template, written as the user
// invoked it (host word "jex" in front, mapped commands under their host path), and the tree
// operations that re-root the plugin tree under a documentation root per the descriptor's command
// map.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "plugin/descriptor.h"
#include "plugin/invocation.h"

namespace plugin {

// The usage text (the template function "printHelp"); reads the invocation context afresh.
std::string print_help(const cli::Command& cmd);
std::string format_usage_help_section(const cli::Command& cmd,
                                      const std::optional<InvocationContext>& ctx);
std::string format_help_footer(const cli::Command& cmd,
                               const std::optional<InvocationContext>& ctx);
std::string aliases_with_mapped_name(const cli::Command& cmd,
                                     const std::optional<InvocationContext>& ctx);

std::string use_line_ex(const cli::Command& cmd, const std::optional<InvocationContext>& ctx);
std::string command_path_ex(const cli::Command& cmd, const std::optional<InvocationContext>& ctx);

// Names from the command found at `path` (below the root; the root when empty) down to `cmd`.
// Throws base::Error "fail to locate mapped command path '%s'".
std::vector<std::string> hierarchy_from_mapped_command_path(const std::string& path,
                                                            const cli::Command& cmd);
// The same names, or nothing when `cmd` is not below the command at `path` (help rendering falls
// back to other texts then).
std::optional<std::vector<std::string>> locate_mapped_hierarchy(const std::string& path,
                                                                const cli::Command& cmd);

using CommandMatcher = std::function<bool(const cli::Command&, const std::string&)>;
// (found or nullptr, its parent or nullptr); see the walk in the implementation.
std::pair<cli::Command*, cli::Command*> find_sub_command_by_hierarchy(
    cli::Command& cmd, const std::vector<std::string>& names, const CommandMatcher& matcher);
bool match_on_command_name(const cli::Command& cmd, const std::string& name);
std::vector<std::string> hierarchy_from_path(const std::string& path);

// Re-rooting for documentation.
void rebuild_jex_command_tree(cli::Command& doc_root, const cli::CommandPtr& plugin_root,
                              const PluginDescriptor& descriptor);
void map_command(cli::Command& doc_root, const cli::CommandPtr& copy, const CommandMapEntry& entry);
cli::CommandPtr deep_copy(const cli::Command& cmd);
// Replaces each child of `cmd` by a recursive copy.
void clone_child_commands(cli::Command& cmd);

// Fills missing aliases and descriptions of command-map entries from the commands they name.
void update_command_level_map_entries(cli::Command& cmd, PluginDescriptor& descriptor);
cli::Command* get_source_command_by_path(cli::Command& root, const std::string& path);

}  // namespace plugin
