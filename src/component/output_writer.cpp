/*
 * Collects rows of values and renders them in the chosen format when asked. JSON and YAML share
 * one conversion of the rows into a list of maps, while the plain table turns values into text and
 * hands them to a two-pass layout. That layout first measures the header and all rows to fix the
 * column widths, then appends them using those widths. Both passes split cells by the same
 * helpers, which keeps the measured widths valid for the printed lines. Each rendering is built in
 * one string, written once and flushed.
 */
#include "component/output_writer.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "base/text.h"
#include "base/width.h"
#include "component/style.h"
#include "yaml/yaml.h"

namespace component {

namespace {

constexpr size_t kWrapWidth = 80;

// Display columns of a cell, not counting ANSI escape sequences (styled text keeps its alignment).
size_t visible_width(std::string_view text) {
  // Most text has no escape character, so it is measured without building a copy.
  if (text.find('\x1b') == std::string_view::npos) return base::display_width(text);
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Skips digits and semicolons up to the closing letter. For "\x1b[31mred\x1b[0m" both
      // sequences are dropped and "red" gives 3 columns.
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      // A sequence that ends early or closes with something other than a letter is not skipped;
      // its characters are kept and measured as ordinary text.
      if (j < text.size() &&
          ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
        // i now stands on the closing letter, and the loop's own increment steps past it.
        i = j;
        continue;
      }
    }
    plain += text[i];
  }
  return base::display_width(plain);
}

// Splits at every single blank (runs of blanks give empty words, which keeps them on re-joining).
std::vector<std::string> split_words(std::string_view text) {
  // "a  b" gives "a", "" and "b". Empty text gives one empty word, so the result has at least one
  // entry, and wrap_paragraph relies on that to return at least one line.
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      words.emplace_back(text.substr(start));
      return words;
    }
    words.emplace_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

// Breaks a paragraph into lines of at most `limit` columns (raised to the widest word), choosing
// the breaks with the least sum of squared slack over every line but the last, so the lines of a
// wrapped cell come out even rather than ragged.
std::vector<std::string> wrap_paragraph(std::string_view text, size_t limit) {
  std::vector<std::string> words = split_words(text);
  const size_t n = words.size();
  std::vector<long long> width(n);
  for (size_t i = 0; i < n; ++i) {
    width[i] = static_cast<long long>(visible_width(words[i]));
    // Raising the limit to the widest word means a single word fits on a line of its own, so each
    // start position has at least one break that is not over the limit.
    limit = std::max(limit, static_cast<size_t>(width[i]));
  }
  const long long lim = static_cast<long long>(limit);
  // prefix[i] = sum of word widths before i; the width of words i..j-1 on one line is
  // prefix[j] - prefix[i] + (j - i - 1) blanks.
  std::vector<long long> prefix(n + 1, 0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + width[i];
  auto line_width = [&](size_t i, size_t j) {
    return prefix[j] - prefix[i] + static_cast<long long>(j - i - 1);
  };
  // Added to a line over the limit so that breaks which fit win. At a limit of 80 a fitting line
  // costs at most 80*80 = 6400, far below this.
  constexpr long long kPenalty = 100000;
  std::vector<long long> cost(n + 1, 0);
  std::vector<size_t> next(n + 1, n);
  // Works from the last word back, so cost[j] is final before an earlier start uses it. With limit
  // 6, "aaa bb cc ddddd" has cost 0 from "ddddd", 16 from "cc" and 1 from "bb". From "aaa",
  // breaking after "aaa" costs 9 + 1 = 10 and after "bb" 0 + 16 = 16, so the lines are "aaa", "bb
  // cc" and "ddddd", where filling each line greedily would leave "cc" alone.
  for (size_t ii = n; ii-- > 0;) {
    // If the rest fits on one line it is the last line, and its slack is free. The last word alone
    // meets this test, so the search below has at least one break to try.
    if (line_width(ii, n) <= lim) {
      cost[ii] = 0;
      next[ii] = n;
      continue;
    }
    cost[ii] = LLONG_MAX;
    for (size_t j = ii + 1; j < n; ++j) {
      long long w = line_width(ii, j);
      long long slack = lim - w;
      long long c = slack * slack + cost[j];
      if (w > lim) c += kPenalty;
      // The strict comparison keeps the earliest break when costs are equal.
      if (c < cost[ii]) {
        cost[ii] = c;
        next[ii] = j;
      }
    }
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < n;) {
    size_t j = next[i];
    std::string line;
    for (size_t k = i; k < j; ++k) {
      if (k > i) line += ' ';
      line += words[k];
    }
    lines.push_back(std::move(line));
    i = j;
  }
  return lines;
}

// A cell's display lines: its own line breaks become blanks, then it wraps at 80 columns.
std::vector<std::string> cell_lines(std::string_view text) {
  std::string joined(text);
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  if (visible_width(joined) <= kWrapWidth) return {joined};
  return wrap_paragraph(joined, kWrapWidth);
}

// Pads by visible width, so styled text gets the same blanks as plain text. A cell wider than the
// column is not cut.
void pad_to(std::string& line, std::string_view cell, size_t width) {
  line += cell;
  size_t w = visible_width(cell);
  if (w < width) line.append(width - w, ' ');
}

// Cannot be mistaken for a real result, since one_line_width returns at most kWrapWidth otherwise.
constexpr size_t kNotOneLine = SIZE_MAX;

// The width of a cell that is its own only display line (no line break, not wrapped), else
// kNotOneLine: most cells are, and they need no copy of their text.
size_t one_line_width(std::string_view cell) {
  if (cell.find('\n') != std::string_view::npos) return kNotOneLine;
  const size_t w = visible_width(cell);
  return w <= kWrapWidth ? w : kNotOneLine;
}

bool is_dynamic(const std::vector<std::string>& dynamic_keys, const std::string& key) {
  return std::find(dynamic_keys.begin(), dynamic_keys.end(), key) != dynamic_keys.end();
}

// "API Version" becomes "api_version". Applying it again changes nothing, so records() can run on
// keys it has already converted.
std::string json_key(std::string_view key) {
  std::string out = base::to_lower(key);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

}  // namespace

OutputWriterOption with_auto_stringify() {
  return [](OutputWriterOptions& o) { o.auto_stringify_fields = true; };
}

RowOutputWriter::RowOutputWriter(std::ostream& out, OutputType output_format,
                                 std::vector<std::string> keys, OutputWriterOptions options)
    : out_(out),
      keys_(std::move(keys)),
      output_format_(std::move(output_format)),
      auto_stringify_fields_(options.auto_stringify_fields) {}

void RowOutputWriter::add_row(Row values) {
  if (auto_stringify_fields_) {
    // Done on adding, not on rendering, so all output formats read the same replaced values.
    for (auto& v : values) v = v.stringified();
  }
  values_.push_back(std::move(values));
}

void RowOutputWriter::render() {
  // The match is exact, including case: "JSON" falls through to the table.
  if (output_format_ == kOutputJSON) {
    render_json();
  } else if (output_format_ == kOutputYAML) {
    render_yaml();
  } else if (output_format_ == kOutputListTable) {
    render_list_table();
  } else {
    render_table();
  }
}

nlohmann::json RowOutputWriter::records() {
  // Converts the member itself, so keys() returns the converted names after a JSON or YAML
  // rendering.
  for (auto& key : keys_) key = json_key(key);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : values_) {
    nlohmann::json record = nlohmann::json::object();
    // Stops at the shorter of keys and row: surplus values are dropped, and a key without a value
    // is absent from that record rather than null.
    for (size_t i = 0; i < keys_.size() && i < row.size(); ++i) record[keys_[i]] = row[i].data();
    list.push_back(std::move(record));
  }
  return list;
}

void RowOutputWriter::render_json() {
  nlohmann::json list = records();
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the error text then takes the place of the
    // whole document.
    text = list.dump(2);
  } catch (const std::exception& e) {
    text = e.what();
  }
  out_ << text;
  out_.flush();
}

void RowOutputWriter::render_yaml() {
  nlohmann::json list = records();
  std::string text;
  try {
    text = yaml::emit(list);
    if (text.empty() || text.back() != '\n') text += '\n';
  } catch (const std::exception& e) {
    text = e.what();
  }
  out_ << text;
  out_.flush();
}

void RowOutputWriter::render_list_table() {
  size_t width = 10;
  // The 2 leaves room for the colon and one more character. An 11-character key gives 13, while
  // keys of up to 8 stay at the minimum of 10.
  for (const auto& key : keys_) width = std::max(width, key.size() + 2);
  std::string text;
  for (size_t i = 0; i < keys_.size(); ++i) {
    std::string joined;
    bool first = true;
    for (const auto& row : values_) {
      if (i >= row.size()) continue;
      // A flag is used rather than joined.empty() because the first value may itself be empty: ""
      // and "b" must give ", b".
      if (!first) joined += ", ";
      joined += row[i].text();
      first = false;
    }
    text += "  ";
    text += rpad(keys_[i] + ":", width);
    text += "   ";
    text += joined;
    text += '\n';
  }
  out_ << text;
  out_.flush();
}

void RowOutputWriter::render_table() {
  // Drop dynamic columns whose every value is the empty string.
  for (size_t i = keys_.size(); i-- > 0;) {
    if (!is_dynamic(dynamic_keys_, keys_[i])) continue;
    // A missing cell counts as empty, while null or a number does not. With no rows the test
    // holds, so dynamic columns are dropped then too. The is_string check must come first, since
    // get_ref throws on another type.
    bool all_empty = std::all_of(values_.begin(), values_.end(), [&](const Row& row) {
      return i >= row.size() ||
             (row[i].is_string() && row[i].data().get_ref<const std::string&>().empty());
    });
    if (!all_empty) continue;
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
    for (auto& row : values_) {
      if (i < row.size()) row.erase(row.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(values_.size());
  for (const auto& row : values_) {
    std::vector<std::string> texts;
    texts.reserve(row.size());
    for (const auto& v : row) texts.push_back(v.text());
    rows.push_back(std::move(texts));
  }
  render_text_table(out_, keys_, rows);
}

std::string header_title(std::string_view key) {
  std::vector<char32_t> runes;
  for (size_t pos = 0; pos < key.size();) runes.push_back(base::decode_rune(key, pos));
  auto num_or_blank = [](char32_t r) { return (r >= '0' && r <= '9') || r == ' '; };
  // "node.ip" becomes "NODE IP", while "v1.0" keeps its dot. In "1_.5" the underscore is already a
  // blank when the dot is reached, so the dot stays.
  for (size_t i = 0; i < runes.size(); ++i) {
    if (runes[i] == '_') {
      runes[i] = ' ';
    } else if (runes[i] == '.') {
      // Keep the dot of numbers such as 1.0; the left neighbour is seen as already rewritten.
      bool left_bad = i > 0 && !num_or_blank(runes[i - 1]);
      bool right_bad = i + 1 < runes.size() && !num_or_blank(runes[i + 1]);
      if (left_bad || right_bad) runes[i] = ' ';
    }
  }
  // Re-encode, keeping invalid input bytes as they were.
  std::string text;
  size_t ri = 0;
  // Walks the key with the same decoding steps as the first loop, so runes[ri] is the rewritten
  // form of the character at pos.
  for (size_t pos = 0; pos < key.size(); ++ri) {
    size_t start = pos;
    bool valid = base::valid_rune_at(key, pos);
    base::decode_rune(key, pos);
    if (valid) {
      base::append_utf8(text, runes[ri]);
    } else {
      text.append(key.substr(start, pos - start));
    }
  }
  std::string trimmed(base::trim_space(text));
  if (trimmed.empty() && !key.empty()) trimmed = " ";
  return base::to_upper(trimmed);
}

bool TextTableLayout::append_one_line(std::string& text,
                                      const std::vector<std::string>& cells) const {
  // A row whose cells are all one display line is one line of padded cells; at the first cell
  // that is not, what was added is taken back.
  const size_t start = text.size();
  text += "  ";
  for (size_t c = 0; c < widths_.size(); ++c) {
    const std::string_view cell = c < cells.size() ? std::string_view(cells[c]) : "";
    const size_t w = one_line_width(cell);
    if (w == kNotOneLine) {
      // Drops the partial line, so that append can lay out the row again from the same position.
      text.resize(start);
      return false;
    }
    text += cell;
    if (w < widths_[c]) text.append(widths_[c] - w, ' ');
    text += "  ";
  }
  text += '\n';
  return true;
}

// Widths only grow here, so the order of the calls does not matter, but a row measured after
// appending has begun would misalign the lines already written.
void TextTableLayout::measure(const std::vector<std::string>& cells) {
  if (widths_.size() < cells.size()) widths_.resize(cells.size(), 0);
  for (size_t c = 0; c < cells.size(); ++c) {
    if (const size_t w = one_line_width(cells[c]); w != kNotOneLine) {
      widths_[c] = std::max(widths_[c], w);
      continue;
    }
    // Measures the wrapped lines, not the raw cell. A word wider than 80 columns still widens its
    // column, because wrapping does not split words.
    for (const auto& line : cell_lines(cells[c])) {
      widths_[c] = std::max(widths_[c], visible_width(line));
    }
  }
}

void TextTableLayout::append(std::string& text, const std::vector<std::string>& cells) const {
  const size_t columns = widths_.size();
  if (append_one_line(text, cells)) return;
  std::vector<std::vector<std::string>> lines(columns);  // per column, its display lines
  size_t height = 1;
  for (size_t c = 0; c < columns; ++c) {
    lines[c] = cell_lines(c < cells.size() ? std::string_view(cells[c]) : std::string_view());
    height = std::max(height, lines[c].size());
  }
  for (size_t l = 0; l < height; ++l) {
    text += "  ";
    for (size_t c = 0; c < columns; ++c) {
      // A column with fewer lines than the row's height is filled with blanks, so the columns to
      // its right stay aligned.
      pad_to(text, l < lines[c].size() ? std::string_view(lines[c][l]) : std::string_view(),
             widths_[c]);
      text += "  ";
    }
    text += '\n';
  }
}

void render_text_table(std::ostream& out, const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> titles;
  titles.reserve(header.size());
  for (const auto& key : header) titles.push_back(header_title(key));
  TextTableLayout layout;
  // Without a header both its measuring and its appending are skipped; otherwise an empty title
  // row would print as a blank line.
  if (!header.empty()) layout.measure(titles);
  for (const auto& row : rows) layout.measure(row);
  std::string text;
  if (!header.empty()) layout.append(text, titles);
  for (const auto& row : rows) layout.append(text, row);
  out << text;
  out.flush();
}

std::unique_ptr<OutputWriter> new_output_writer_with_options(
    std::ostream& out, OutputType output_format, const std::vector<OutputWriterOption>& options,
    std::vector<std::string> keys) {
  OutputWriterOptions applied;
  // Options run in the given order on one struct, so a later one can override an earlier one
  // before the writer copies the result.
  for (const auto& option : options) option(applied);
  return std::make_unique<RowOutputWriter>(out, std::move(output_format), std::move(keys), applied);
}

}  // namespace component
