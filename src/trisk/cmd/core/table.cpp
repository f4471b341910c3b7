#include "trisk/cmd/core/table.h"

#include "base/error.h"
#include "base/text.h"
#include "semver/version.h"
#include "trisk/cmd/core/text_util.h"

namespace trisk::cmd::core {

void print_table(plugin::ui::UI& ui, const std::vector<std::string>& columns,
                 const plugin::ui::Table& table) {
  std::vector<std::string> missing;
  for (const auto& name : columns) {
    std::string key = header_key(name);
    bool found = false;
    for (const auto& header : table.header) {
      if (header.key == key || header.title == name) {
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(name);
  }
  if (!missing.empty()) throw base::Error("invalid column names: " + base::join(missing, ","));
  ui.print_table(table);
}

plugin::ui::ValuePtr new_value_namespace(std::string_view ns) {
  return plugin::ui::new_value_string(ns.empty() ? "(cluster)" : std::string(ns));
}

namespace {

semver::Version parse_or_zero(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  try {
    return semver::parse(text);
  } catch (const std::exception&) {
    return semver::Version{};
  }
}

}  // namespace

int ValueSemver::compare(const plugin::ui::Value& other) const {
  auto* o = dynamic_cast<const ValueSemver*>(&other);
  if (o == nullptr) return plugin::ui::Value::compare(other);
  int c = parse_or_zero(V).compare(parse_or_zero(o->V));
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

std::string ValueTruncated::string() const {
  std::string text = V ? V->string() : "";
  if (Max >= 0 && text.size() > static_cast<size_t>(Max)) return text.substr(0, Max) + "...";
  return text;
}

}  // namespace trisk::cmd::core
