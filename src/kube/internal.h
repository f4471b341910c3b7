#pragma once
// Small helpers shared by the kube module's sources (not part of its interface).

#include <string>
#include <string_view>

namespace kube::internal {

// "open PATH: no such file or directory" style text for errno.
std::string errno_text(std::string_view op, std::string_view path, int err);
// Reads a whole file; throws base::Error with errno_text("open", ...) on failure.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Standard Base64 (with padding); throws base::Error "illegal base64 data at input byte N".
std::string base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string getenv_or(const char* name, std::string fallback = "");
std::string trim(std::string_view s);

}  // namespace kube::internal
