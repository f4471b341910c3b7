#pragma once
// Environment lookups.

#include <optional>
#include <string>

namespace base {

// The variable's value, or nothing when it is not set (an empty value is a value).
std::optional<std::string> get_env(const std::string& name);

}  // namespace base
