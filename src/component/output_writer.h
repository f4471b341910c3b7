#pragma once
// The output writer: rows of values under a list of keys, rendered on a stream as an aligned text
// table, a list table (one line per key, for single records), JSON or YAML.
//
//   auto w = component::new_output_writer_with_options(out, "table",
//   {component::with_auto_stringify()},
//                                                      {"NAME", "VERSION"});
//   w->add_row({"alpha", "1.0.0"});
//   w->render();   // "  NAME   VERSION  \n  alpha  1.0.0    \n"
//
// Tables: two blanks before every line and after every cell, columns as wide as their widest cell
// in display columns, cells wrapped at 80 columns, header texts upper-cased ("_" and most "."
// become blanks). JSON and YAML: a list of maps keyed by the lower-cased keys (blanks to "_"), keys
// sorted.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/value.h"

namespace component {

// "table", "listtable", "json" or "yaml"; any other text (the empty one too) renders as "table".
using OutputType = std::string;
inline constexpr std::string_view kOutputTable = "table";
inline constexpr std::string_view kOutputListTable = "listtable";
inline constexpr std::string_view kOutputJSON = "json";
inline constexpr std::string_view kOutputYAML = "yaml";

// A cell value of any kind. Its default textual form is its own string form when it has one, else
// the datum as %v prints it (strings bare, numbers shortest, lists "[a b]", maps "map[k:v]", null
// "<nil>").
using Value = base::Value;

using Row = std::vector<Value>;

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  // Replaces the keys (the header texts, in column order).
  virtual void set_keys(std::vector<std::string> keys) = 0;
  // Replaces the keys whose column "table" output drops when all its values are "".
  virtual void mark_dynamic_keys(std::vector<std::string> keys) = 0;
  // Appends a copy of the row.
  virtual void add_row(Row values) = 0;
  // Writes the rendering of all rows so far. Serialisation failures print the error text instead.
  virtual void render() = 0;
};

// Options applied in order after the keys are set.
struct OutputWriterOptions {
  bool auto_stringify_fields = false;
};
using OutputWriterOption = std::function<void(OutputWriterOptions&)>;
// Every value is replaced by its text form when its row is added.
OutputWriterOption with_auto_stringify();

// The writer behind the interface; `out` must outlive it.
class RowOutputWriter final : public OutputWriter {
 public:
  RowOutputWriter(std::ostream& out, OutputType output_format, std::vector<std::string> keys,
                  OutputWriterOptions options = {});

  void set_keys(std::vector<std::string> keys) override { keys_ = std::move(keys); }
  void mark_dynamic_keys(std::vector<std::string> keys) override {
    dynamic_keys_ = std::move(keys);
  }
  void add_row(Row values) override;
  void render() override;

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<Row>& rows() const { return values_; }

 private:
  void render_json();
  void render_yaml();
  void render_list_table();
  void render_table();
  // Lower-cases the keys with blanks as underscores, and builds one map per row.
  nlohmann::json records();

  std::ostream& out_;
  std::vector<std::string> keys_;
  std::vector<std::string> dynamic_keys_;
  std::vector<Row> values_;
  OutputType output_format_;
  bool auto_stringify_fields_ = false;
};

std::unique_ptr<OutputWriter> new_output_writer_with_options(
    std::ostream& out, OutputType output_format, const std::vector<OutputWriterOption>& options,
    std::vector<std::string> keys);

// The table layout on its own: header (may be empty: no header line) and rows of texts.
void render_text_table(std::ostream& out, const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows);

// The same layout in two passes, for callers that can give their rows twice rather than keep a
// copy of them: `measure` every row first (a header is a row of `header_title` texts), then
// `append` them in the same order. Rows with fewer cells are padded with empty ones.
class TextTableLayout {
 public:
  void measure(const std::vector<std::string>& cells);
  // The lines of one row: two blanks before each and after every cell, cells padded to their
  // column's width, a cell's own line breaks as blanks, cells wrapped at 80 columns.
  void append(std::string& text, const std::vector<std::string>& cells) const;

 private:
  // append for a row of cells that are one display line each; false for any other row.
  bool append_one_line(std::string& text, const std::vector<std::string>& cells) const;
  std::vector<size_t> widths_;
};

// The header text as a table shows it: "_" to blank, "." to blank unless between digits/blanks,
// trimmed (an all-blank text stays one blank), upper-cased.
std::string header_title(std::string_view key);

}  // namespace component
