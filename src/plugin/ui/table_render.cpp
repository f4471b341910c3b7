#include "plugin/ui/table_render.h"

#include <algorithm>
#include <exception>

#include "base/text.h"
#include "component/output_writer.h"
#include "yaml/scalar.h"
#include "yaml/yaml.h"

namespace plugin::ui {
namespace {

// Renderings are written in pieces of about this size.
constexpr size_t kChunk = size_t{64} * 1024;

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
  std::vector<std::string> titles;
  titles.reserve(keys.size());
  for (const auto& key : keys) titles.push_back(component::header_title(key));
  component::TextTableLayout layout;
  if (!keys.empty()) layout.measure(titles);
  std::vector<std::string> texts;
  table.for_each_row([&](const std::vector<ValuePtr>& row) {
    visible_texts(table, row, texts);
    layout.measure(texts);
  });
  std::string text;
  if (!keys.empty()) layout.append(text, titles);
  table.for_each_row([&](const std::vector<ValuePtr>& row) {
    visible_texts(table, row, texts);
    layout.append(text, texts);
    if (text.size() >= kChunk) {
      out << text;
      text.clear();
    }
  });
  out << text;
  out.flush();
}

// The YAML list of rows, one record of texts per row keyed by the lower-cased headers (blanks as
// "_"), emitted row by row: a list's YAML is its items' YAML one after the other. As with the
// output writer, a value YAML cannot hold prints the error's text instead of the list.
// True when every visible cell (and every key) is valid UTF-8: the YAML and JSON writers refuse
// anything else, and a refusal must be known before the first chunk is written.
bool visible_cells_are_utf8(const Table& table, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (yaml::detail::find_invalid_utf8(key) != std::string_view::npos) return false;
  }
  std::vector<std::string> texts;
  bool valid = true;
  table.for_each_row([&](const std::vector<ValuePtr>& row) {
    if (!valid) return;
    visible_texts(table, row, texts);
    for (const auto& text : texts) {
      if (yaml::detail::find_invalid_utf8(text) != std::string_view::npos) valid = false;
    }
  });
  return valid;
}

// One YAML sequence item per row, written in chunks as it goes.
void render_yaml(std::ostream& out, const Table& table, const std::vector<std::string>& keys) {
  std::vector<std::string> record_keys;
  for (const auto& key : keys) {
    std::string k = base::to_lower(key);
    std::replace(k.begin(), k.end(), ' ', '_');
    record_keys.push_back(std::move(k));
  }
  if (!visible_cells_are_utf8(table, record_keys)) {
    out << "yaml: cannot write a string that is not valid UTF-8";
    out.flush();
    return;
  }
  std::string text;
  bool ends_with_newline = true;
  try {
    std::vector<std::string> texts;
    nlohmann::json item = nlohmann::json::array();
    table.for_each_row([&](const std::vector<ValuePtr>& row) {
      visible_texts(table, row, texts);
      nlohmann::json record = nlohmann::json::object();
      for (size_t i = 0; i < record_keys.size() && i < texts.size(); ++i) {
        record[record_keys[i]] = std::move(texts[i]);
      }
      item.clear();
      item.push_back(std::move(record));
      text += yaml::emit(item);
      if (!text.empty()) ends_with_newline = text.back() == '\n';
      if (text.size() >= kChunk) {
        out << text;
        text.clear();
      }
    });
  } catch (const std::exception& e) {
    text += e.what();
    ends_with_newline = true;
  }
  if (!ends_with_newline) text += '\n';
  out << text;
  out.flush();
}

// Appends `dumped` (a value dumped with an indent of 2) indented by two more spaces.
void append_indented(std::string& text, const std::string& dumped) {
  text += "  ";
  for (char c : dumped) {
    text += c;
    if (c == '\n') text += "  ";
  }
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
  if (rendering == component::kOutputYAML && table.row_count() != 0) {
    render_yaml(out, table, keys);
    return;
  }
  auto writer = component::new_output_writer_with_options(
      out, rendering, {component::with_auto_stringify()}, std::move(keys));
  std::vector<std::string> texts;
  table.for_each_row([&](const std::vector<ValuePtr>& row) {
    visible_texts(table, row, texts);
    writer->add_row(component::Row(texts.begin(), texts.end()));
  });
  writer->render();
}

void render_json_rows(std::ostream& out, const Table& table) {
  std::vector<std::string> keys;
  std::vector<size_t> columns;
  for (size_t i = 0; i < table.header.size(); ++i) {
    if (table.header[i].hidden) continue;
    keys.push_back(base::replace_all(base::to_lower(table.header[i].title), " ", "-"));
    columns.push_back(i);
  }
  const size_t count = table.row_count();
  if (count == 0 || !visible_cells_are_utf8(table, keys)) {
    out << "[]\n";
    out.flush();
    return;
  }
  std::string text = "[\n";
  size_t written = 0;
  table.for_each_row([&](const std::vector<ValuePtr>& row) {
    nlohmann::json object = nlohmann::json::object();
    for (size_t k = 0; k < keys.size() && columns[k] < row.size(); ++k) {
      object[keys[k]] = cell_text(row[columns[k]]);
    }
    append_indented(text, object.dump(2));
    text += ++written < count ? ",\n" : "\n";
    if (text.size() >= kChunk) {
      out << text;
      text.clear();
    }
  });
  text += "]\n";
  out << text;
  out.flush();
}

std::vector<std::map<std::string, std::string>> table_json_rows(const Table& table) {
  std::vector<std::map<std::string, std::string>> rows;
  rows.reserve(table.row_count());
  table.for_each_row([&](const std::vector<ValuePtr>& row) {
    std::map<std::string, std::string> m;
    for (size_t i = 0; i < row.size() && i < table.header.size(); ++i) {
      const auto& h = table.header[i];
      if (h.hidden) continue;
      m[base::replace_all(base::to_lower(h.title), " ", "-")] = cell_text(row[i]);
    }
    rows.push_back(std::move(m));
  });
  return rows;
}

}  // namespace plugin::ui
