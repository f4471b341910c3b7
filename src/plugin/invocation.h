#pragma once
// How the host invoked the plugin: the host words the user typed (JEX_CLI_INVOKED_GROUP,
// JEX_CLI_INVOKED_COMMAND) and the plugin command they stand for (JEX_CLI_COMMAND_MAPPED_FROM).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin {

inline constexpr const char* kInvokedGroupEnv = "JEX_CLI_INVOKED_GROUP";
inline constexpr const char* kInvokedCommandEnv = "JEX_CLI_INVOKED_COMMAND";
inline constexpr const char* kCommandMappedFromEnv = "JEX_CLI_COMMAND_MAPPED_FROM";

class InvocationContext {
 public:
  InvocationContext(std::string invoked_group, std::string invoked_command,
                    std::string source_command_path)
      : invoked_group_(std::move(invoked_group)),
        invoked_command_(std::move(invoked_command)),
        source_command_path_(std::move(source_command_path)) {}

  // Group and command joined by one blank, blank parts dropped.
  std::string cli_invocation_string() const;
  const std::string& invoked_command_name() const { return invoked_command_; }
  const std::string& mapped_source_command_path() const { return source_command_path_; }

 private:
  std::string invoked_group_;
  std::string invoked_command_;
  std::string source_command_path_;
};

// Reads the three variables on every call; none when group and command are both empty.
std::optional<InvocationContext> get_invocation_context();

// The parts that are not blank after trimming, joined untrimmed by one blank.
std::string build_invocation_string(const std::vector<std::string>& parts);

}  // namespace plugin
