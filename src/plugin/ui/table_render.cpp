#include "plugin/ui/table_render.h"

#include "base/text.h"
#include "component/output_writer.h"

namespace plugin::ui {
namespace {

std::string cell_text(const ValuePtr& cell) {
  if (!cell) return "<nil>";
  return cell->value().string();
}

}  // namespace

void render_table(std::ostream& out, const Table& table, std::string_view format) {
  std::vector<std::string> keys;
  for (const auto& h : table.header) {
    if (!h.hidden) keys.push_back(base::replace_all(base::to_upper(h.title), " ", "-"));
  }
  std::string rendering(format);
  if (table.transpose && format != component::kOutputYAML) {
    rendering = std::string(component::kOutputListTable);
  }
  auto writer = component::new_output_writer_with_options(
      out, rendering, {component::with_auto_stringify()}, std::move(keys));
  for (const auto& row : table.rows) {
    component::Row values;
    for (size_t i = 0; i < row.size() && i < table.header.size(); ++i) {
      if (table.header[i].hidden) continue;
      values.emplace_back(cell_text(row[i]));
    }
    writer->add_row(std::move(values));
  }
  writer->render();
}

std::vector<std::map<std::string, std::string>> table_json_rows(const Table& table) {
  std::vector<std::map<std::string, std::string>> rows;
  rows.reserve(table.rows.size());
  for (const auto& row : table.rows) {
    std::map<std::string, std::string> m;
    for (size_t i = 0; i < row.size() && i < table.header.size(); ++i) {
      const auto& h = table.header[i];
      if (h.hidden) continue;
      m[base::replace_all(base::to_lower(h.title), " ", "-")] = cell_text(row[i]);
    }
    rows.push_back(std::move(m));
  }
  return rows;
}

}  // namespace plugin::ui
