/*
 * Checks requested columns before a table is printed, and implements how special cells are shown
 * and ordered. Version cells keep their original text and parse it again on each comparison, so
 * what is displayed never depends on whether it parses.
 */
#include "trisk/cmd/core/table.h"

#include <optional>

#include "base/error.h"
#include "base/text.h"
#include "semver/version.h"
#include "trisk/cmd/core/text_util.h"

namespace trisk::cmd::core {

void print_table(plugin::ui::UI& ui, const std::vector<std::string>& columns,
                 const plugin::ui::Table& table) {
  // Unmatched names are gathered first so that one error reports all of them, in the order
  // requested.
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

// The version a cell's text names, after one leading "v"; nothing when it names none.
std::optional<semver::Version> version_of(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  try {
    return semver::parse(text);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

int ValueSemver::compare(const plugin::ui::Value& other) const {
  auto* o = dynamic_cast<const ValueSemver*>(&other);
  // A cell of another type has no version to compare, so the base ordering decides.
  if (o == nullptr) return plugin::ui::Value::compare(other);
  const std::optional<semver::Version> mine = version_of(text);
  const std::optional<semver::Version> theirs = version_of(o->text);
  int c = 0;
  if (mine && theirs) {
    // Numeric order applies here: "v1.9.0" sorts before "1.10.0", which plain text order would
    // reverse.
    c = mine->compare(*theirs);
  } else if (mine || theirs) {
    c = mine ? -1 : 1;  // texts that name no version order after every version
  } else {
    c = text.compare(o->text);
  }
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

std::string ValueTruncated::string() const {
  std::string shown = inner ? inner->string() : "";
  // A negative limit means no truncation. With a limit of 5, "abcde" is shown whole and "abcdef"
  // becomes "abcde...".
  if (max_bytes >= 0 && shown.size() > static_cast<size_t>(max_bytes)) {
    return shown.substr(0, max_bytes) + "...";
  }
  return shown;
}

}  // namespace trisk::cmd::core
