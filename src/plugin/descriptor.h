#pragma once
// The plugin's self-description for the host (`PluginDescriptor`), its defaults and validation, and
// its JSON form as `info` prints it (fields in record order, empty optional fields left out).

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace plugin {

// An operation without arguments; failures are thrown as base::Error.
using Hook = std::function<void()>;

using CmdGroup = std::string;
using PluginCompletionType = int;

// How the host re-maps a plugin command into its own tree. Paths are blank-separated command words.
struct CommandMapEntry {
  std::string source_command_path;       // "srcPath"
  std::string destination_command_path;  // "dstPath"
  std::string overrides;                 // "overrides"
  std::string description;               // "description"
  std::vector<std::string> aliases;      // "aliases", left out when empty
};

struct PluginDescriptor {
  std::string name;
  std::string description;
  std::string version;
  std::string build_sha;
  std::string digest;
  CmdGroup group;
  std::string doc_url;
  bool hidden = false;
  PluginCompletionType completion_type = 0;
  std::vector<std::string> completion_args;
  std::string completion_command;
  std::vector<std::string> aliases;
  Hook post_install_hook;  // never serialised
  std::map<std::string, bool> default_feature_flags;
  std::vector<CommandMapEntry> command_map;
};

// Sets a post-install hook that does nothing when none is set.
void apply_default_config(PluginDescriptor& descriptor);

// Throws base::Error with every violation joined by "; ". A descriptor named "builder" is always
// valid.
void validate_plugin(const PluginDescriptor& descriptor);

// A leading "v", MAJOR[.MINOR[.PATCH]], pre-release and build suffixes only after a full
// MAJOR.MINOR.PATCH, no leading zeros.
bool is_valid_version(std::string_view version);

nlohmann::ordered_json to_json(const CommandMapEntry& entry);
// Every descriptor field under its key, in record order.
nlohmann::ordered_json to_json(const PluginDescriptor& descriptor);

}  // namespace plugin
