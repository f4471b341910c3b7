#pragma once
// Small helpers shared by the kube module's sources (not part of its interface).

#include <string>

namespace kube::internal {

bool file_exists(const std::string& path);
std::string getenv_or(const char* name, std::string fallback = "");

}  // namespace kube::internal
