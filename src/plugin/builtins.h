#pragma once
// The hidden built-in commands every plugin carries: `describe`, `version`, `info`,
// `post-install`, `generate-docs` and `lint`.

#include <memory>

#include "cli/command.h"
#include "plugin/descriptor.h"

namespace plugin {

inline constexpr const char* kDefaultDocsDir = "docs/cli/commands";

cli::CommandPtr new_describe_cmd(const std::string& description);
cli::CommandPtr new_version_cmd(const std::string& version);
cli::CommandPtr new_info_cmd(std::shared_ptr<PluginDescriptor> descriptor);
cli::CommandPtr new_post_install_cmd(std::shared_ptr<PluginDescriptor> descriptor);
cli::CommandPtr new_generate_docs_cmd(std::shared_ptr<PluginDescriptor> descriptor);
cli::CommandPtr new_lint_cmd();

// The `info` record: every descriptor field, then "pluginRuntimeVersion" and "binaryArch".
nlohmann::ordered_json plugin_info(const PluginDescriptor& descriptor);

// Writes the Markdown pages of the plugin tree (re-rooted under "jex") into `dir`.
void generate_docs(cli::Command& plugin_root, const PluginDescriptor& descriptor,
                   const std::string& dir);

}  // namespace plugin
