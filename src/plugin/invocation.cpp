/*
 * Turns the host's environment variables into an optional context and joins the invoked words into
 * the text shown to users. An unset variable reads as an empty string.
 */
#include "plugin/invocation.h"

#include <cstdlib>

#include "base/text.h"

namespace plugin {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string build_invocation_string(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    if (!base::trim_space(p).empty()) kept.push_back(p);
  }
  return base::join(kept, " ");
}

std::string InvocationContext::cli_invocation_string() const {
  return build_invocation_string({invoked_group_, invoked_command_});
}

std::optional<InvocationContext> get_invocation_context() {
  std::string group = env(kInvokedGroupEnv);
  std::string command = env(kInvokedCommandEnv);
  // A mapped-from value alone gives no context. A group of blanks passes this test and is dropped
  // only when the words are joined.
  if (group.empty() && command.empty()) return std::nullopt;
  return InvocationContext(std::move(group), std::move(command), env(kCommandMappedFromEnv));
}

}  // namespace plugin
