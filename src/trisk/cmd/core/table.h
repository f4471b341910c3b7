#pragma once
// Table helpers of the package commands: `print_table` checks the `--column` names before printing,
// and the special cells (namespace, semantic version, truncated text).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/ui/ui.h"

namespace trisk::cmd::core {

// Fails with "invalid column names: a,b" (printing nothing) when a requested name matches no header
// by key (after the header-key rule) or by exact title; otherwise prints the table through the UI.
void print_table(plugin::ui::UI& ui, const std::vector<std::string>& columns,
                 const plugin::ui::Table& table);

// The namespace, or "(cluster)" when it is empty.
plugin::ui::ValuePtr new_value_namespace(std::string_view ns);

// A version cell, shown as its text. Two cells compare as semantic versions after dropping one
// leading "v"; a text that names no version is never taken for one: it orders after every version,
// and such texts order among themselves by their bytes.
class ValueSemver : public plugin::ui::Value {
 public:
  explicit ValueSemver(std::string v) : text(std::move(v)) {}
  std::string string() const override { return text; }
  int compare(const plugin::ui::Value& other) const override;
  std::string text;
};

// Shows at most `max_bytes` bytes of the inner text followed by "..."; its value is the inner
// value, so outputs that print values show the whole text.
class ValueTruncated : public plugin::ui::Value {
 public:
  ValueTruncated(plugin::ui::ValuePtr v, int max) : inner(std::move(v)), max_bytes(max) {}
  std::string string() const override;
  const plugin::ui::Value& value() const override { return inner ? inner->value() : *this; }
  plugin::ui::ValuePtr inner;
  int max_bytes;
};

inline std::shared_ptr<ValueSemver> new_value_semver(std::string v) {
  return std::make_shared<ValueSemver>(std::move(v));
}
inline std::shared_ptr<ValueTruncated> new_value_truncated(plugin::ui::ValuePtr v, int max) {
  return std::make_shared<ValueTruncated>(std::move(v), max);
}

}  // namespace trisk::cmd::core
