#include "trisk/cmd/package/release/answers.h"

#include <fmt/format.h>

#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "pkg/imageref/imageref.h"

namespace trisk::cmd::package::release {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Labels of lower-case letters, digits and '-' that begin and end with a letter or digit, joined by
// dots.
bool is_subdomain_text(std::string_view s) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || !is_lower_alnum(label.front()) || !is_lower_alnum(label.back())) {
      return false;
    }
    for (char c : label) {
      if (!is_lower_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

plugin::ui::Validation validate_repository_name(const std::string& answer) {
  const std::string_view name = base::trim_space(answer);
  if (name.empty()) return {false, "Package repository name cannot be empty"};
  if (name.size() > 253) {
    return {false, fmt::format("Invalid package repository name '{}': must be no more than 253 "
                               "characters",
                               name)};
  }
  if (!is_subdomain_text(name)) {
    return {false,
            fmt::format(
                "Invalid package repository name '{}': a lowercase RFC 1123 subdomain must "
                "consist of lower case alphanumeric characters, '-' or '.', and must start "
                "and end with an alphanumeric character (e.g. 'example.com', regex used for "
                "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')",
                name)};
  }
  return {true, ""};
}

plugin::ui::Validation validate_bundle_repository(const std::string& answer) {
  const std::string_view ref = base::trim_space(answer);
  if (ref.empty()) return {false, "Registry URL cannot be empty"};
  pkg::imageref::Reference parsed;
  try {
    parsed = pkg::imageref::parse(ref);
  } catch (const base::Error& e) {
    return {false, e.message()};
  }
  if (parsed.tag_written || !parsed.digest.empty()) {
    return {false, fmt::format("Invalid registry URL '{}': must not have a tag or digest (the "
                               "release adds the tag)",
                               ref)};
  }
  return {true, ""};
}

}  // namespace trisk::cmd::package::release
