/*
 * Judges a typed answer and gives the reason for a refusal. Both checks test for an empty answer
 * first, then for the form, and return at the first refusal, so a message describes a single
 * problem. They keep no state and leave the answer as it was.
 */
#include "trisk/cmd/package/release/answers.h"

#include <fmt/format.h>

#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "pkg/imageref/imageref.h"

namespace trisk::cmd::package::release {
plugin::ui::Validation validate_repository_name(const std::string& answer) {
  const std::string_view name = base::trim_space(answer);
  if (name.empty()) return {false, "Package repository name cannot be empty"};
  // A name of 253 characters passes and one of 254 is refused here, before its form is looked at.
  if (name.size() > 253) {
    return {false, fmt::format("Invalid package repository name '{}': must be no more than 253 "
                               "characters",
                               name)};
  }
  if (!base::is_dns_subdomain_form(name)) {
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
  // A parse error becomes a refusal with the parser's own message, so the dialogue can ask again.
  try {
    parsed = pkg::imageref::parse(ref);
  } catch (const base::Error& e) {
    return {false, e.message()};
  }
  // With "web:1.0" accepted, adding the release's tag would give a reference with two tags,
  // "web:1.0:<tag>".
  if (parsed.tag_written || !parsed.digest.empty()) {
    return {false, fmt::format("Invalid registry URL '{}': must not have a tag or digest (the "
                               "release adds the tag)",
                               ref)};
  }
  return {true, ""};
}

}  // namespace trisk::cmd::package::release
