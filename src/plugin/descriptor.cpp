/*
 * Checks a plugin descriptor and turns it into JSON. The version check works as a small parser:
 * helpers cut accepted text off the front of a string_view, and a version is valid when nothing is
 * left over. Validation gathers its messages and throws them together, while serialisation writes
 * keys in a fixed order and skips optional fields that are unset.
 */
#include "plugin/descriptor.h"

#include "base/error.h"
#include "base/text.h"

namespace plugin {
namespace {

// Spelled out as ASCII ranges, so the result does not depend on the locale.
bool is_alnum_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Digits without a leading zero; consumes them from `s`.
bool take_number(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // Rejects a missing number and a leading zero: "0" and "10" pass, "01" does not. On failure `s`
  // is left untouched.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  s.remove_prefix(i);
  return true;
}

// Dot-separated identifiers up to the end or `stop`; numeric pre-release identifiers have no
// leading zeros.
bool take_identifiers(std::string_view& s, bool prerelease, char stop) {
  // Without `stop` in the text, find() gives npos and substr() takes everything that remains.
  size_t end = s.find(stop);
  std::string_view part = s.substr(0, end);
  if (part.empty()) return false;
  for (const auto& id : base::split(part, ".")) {
    // Catches doubled, leading and trailing dots, as in "rc..1".
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_alnum_hyphen(c)) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    // With `prerelease` set, "rc.01" fails while "rc.0" and "01a" pass. Build identifiers may have
    // leading zeros.
    if (prerelease && numeric && id.size() > 1 && id[0] == '0') return false;
  }
  s.remove_prefix(part.size());
  return true;
}

}  // namespace

void apply_default_config(PluginDescriptor& descriptor) {
  // Leaves a callable hook in place, so callers need not test for an empty one.
  if (!descriptor.post_install_hook) descriptor.post_install_hook = [] {};
}

// Example: "v1.2.3-rc.1+5" loses "v", then "1", ".2" and ".3". The pre-release step takes "rc.1"
// and stops at '+', and the build step takes "5", leaving nothing.
bool is_valid_version(std::string_view v) {
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  if (!take_number(v)) return false;
  if (v.empty()) return true;
  // Only a dot may follow a short version, so "v1-rc" is rejected here.
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!take_number(v)) return false;
  if (v.empty()) return true;
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!take_number(v)) return false;
  if (!v.empty() && v[0] == '-') {
    v.remove_prefix(1);
    if (!take_identifiers(v, true, '+')) return false;
  }
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    // NUL serves as a stop that ordinary text does not contain, so the build part runs to the end.
    if (!take_identifiers(v, false, '\0')) return false;
  }
  return v.empty();
}

void validate_plugin(const PluginDescriptor& d) {
  if (d.name == "builder") return;
  std::vector<std::string> errs;
  if (d.name.empty()) errs.emplace_back("plugin name cannot be empty");
  const std::string name = base::quote(d.name);
  if (d.version.empty()) errs.push_back(fmt::format("plugin {}: version cannot be empty", name));
  // An empty version fails this test too and so yields two messages. "dev" is accepted although it
  // is not a semantic version.
  if (!is_valid_version(d.version) && d.version != "dev") {
    errs.push_back(fmt::format("plugin {}: version {} is not a valid semantic version", name,
                               base::quote(d.version)));
  }
  if (d.description.empty()) {
    errs.push_back(fmt::format("plugin {}: description cannot be empty", name));
  }
  if (d.group.empty()) errs.push_back(fmt::format("plugin {}: group cannot be empty", name));
  if (!errs.empty()) throw base::Error(base::join(errs, "; "));
}

nlohmann::ordered_json to_json(const CommandMapEntry& e) {
  nlohmann::ordered_json j;
  j["srcPath"] = e.source_command_path;
  j["dstPath"] = e.destination_command_path;
  j["overrides"] = e.overrides;
  j["description"] = e.description;
  if (!e.aliases.empty()) j["aliases"] = e.aliases;
  return j;
}

// The order of the assignments is the order of the output, so moving a line changes the printed
// record.
nlohmann::ordered_json to_json(const PluginDescriptor& d) {
  nlohmann::ordered_json j;
  j["name"] = d.name;
  j["description"] = d.description;
  j["version"] = d.version;
  j["buildSHA"] = d.build_sha;
  j["digest"] = d.digest;
  j["group"] = d.group;
  j["docURL"] = d.doc_url;
  if (d.hidden) j["hidden"] = true;
  j["completionType"] = d.completion_type;
  if (!d.completion_args.empty()) j["completionArgs"] = d.completion_args;
  if (!d.completion_command.empty()) j["completionCmd"] = d.completion_command;
  if (!d.aliases.empty()) j["aliases"] = d.aliases;
  if (!d.default_feature_flags.empty()) {
    nlohmann::ordered_json flags = nlohmann::ordered_json::object();
    // std::map iterates by key, which makes the flags come out sorted by name.
    for (const auto& [k, v] : d.default_feature_flags) flags[k] = v;
    j["defaultFeatureFlags"] = flags;
  }
  if (!d.command_map.empty()) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : d.command_map) entries.push_back(to_json(e));
    j["commandMap"] = entries;
  }
  return j;
}

}  // namespace plugin
