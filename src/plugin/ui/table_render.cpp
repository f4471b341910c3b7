#include "plugin/ui/table_render.h"

#include "base/text.h"
#include "component/output_writer.h"

namespace plugin::ui {
namespace {

std::string cell_text(const ValuePtr& cell) {
  if (!cell) return "<nil>";
  return cell->value().string();
}

// The texts of a row's visible cells, into `texts` (reused from row to row).
void visible_texts(const Table& table, const std::vector<ValuePtr>& row,
                   std::vector<std::string>& texts) {
  texts.clear();
  for (size_t i = 0; i < row.size() && i < table.header.size(); ++i) {
    if (!table.header[i].hidden) texts.push_back(cell_text(row[i]));
  }
}

// The aligned table straight from the table's cells, in two passes (widths, then lines), so no
// copy of the rows is kept: only the lines of the rows not yet written are held.
void render_aligned(std::ostream& out, const Table& table, const std::vector<std::string>& keys) {
  constexpr size_t kChunk = 64 * 1024;
  std::vector<std::string> titles;
  titles.reserve(keys.size());
  for (const auto& key : keys) titles.push_back(component::header_title(key));
  component::TextTableLayout layout;
  if (!keys.empty()) layout.measure(titles);
  std::vector<std::string> texts;
  for (const auto& row : table.rows) {
    visible_texts(table, row, texts);
    layout.measure(texts);
  }
  std::string text;
  if (!keys.empty()) layout.append(text, titles);
  for (const auto& row : table.rows) {
    visible_texts(table, row, texts);
    layout.append(text, texts);
    if (text.size() >= kChunk) {
      out << text;
      text.clear();
    }
  }
  out << text;
  out.flush();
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
  if (rendering != component::kOutputJSON && rendering != component::kOutputYAML &&
      rendering != component::kOutputListTable) {
    render_aligned(out, table, keys);
    return;
  }
  auto writer = component::new_output_writer_with_options(
      out, rendering, {component::with_auto_stringify()}, std::move(keys));
  std::vector<std::string> texts;
  for (const auto& row : table.rows) {
    visible_texts(table, row, texts);
    writer->add_row(component::Row(texts.begin(), texts.end()));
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
