// JSON to YAML in the Kubernetes style, and splitting streams at "---" lines.

#include <cmath>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "yaml/scalar.h"
#include "yaml/yaml.h"

namespace yaml {
namespace {

using nlohmann::json;

// A reader need accept implicit keys of at most 1024 characters. A key whose written form (quotes
// included) is longer than this many bytes is written as an explicit "? key" instead, which keeps a
// margin below that limit whatever the characters are.
constexpr size_t max_implicit_key = 1000;

// Decodes the code point at s[i] (valid UTF-8 assumed checked) and advances i.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

// Characters that may appear as they are outside double quotes: printable, no line breaks of
// either YAML version, no byte order mark. Tab is left out too: quoting it is clearer.
bool is_plain_printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp < 0xA0) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

struct TextFacts {
  bool printable = true;  // every character is_plain_printable
  bool block_ok = true;   // printable apart from '\n' and '\t'
  bool has_newline = false;
  bool has_non_newline = false;
};

TextFacts facts_of(std::string_view s) {
  TextFacts f;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = next_code_point(s, i);
    if (cp == '\n') {
      f.has_newline = true;
      f.printable = false;
      continue;
    }
    f.has_non_newline = true;
    if (!is_plain_printable(cp)) {
      f.printable = false;
      if (cp != '\t') f.block_ok = false;
    }
  }
  return f;
}

bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Whether `s` written plain reads back as the same string (the caller has checked it is printable
// and on one line).
bool plain_keeps_string(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  char c = s[0];
  switch (c) {
    case '#':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    case '-':
    case '?':
    case ':':
      if (s.size() == 1 || s[1] == ' ' || is_flow_indicator(s[1])) return false;
      break;
    default:
      break;
  }
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  if (detail::classify_plain(s) != detail::PlainType::string) return false;
  if (detail::is_yaml11_special(s)) return false;
  return true;
}

// Reads back as something other than a string when plain: such strings get double quotes.
bool looks_typed(std::string_view s) {
  return detail::classify_plain(s) != detail::PlainType::string || detail::is_yaml11_special(s);
}

void append_double_quoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (is_plain_printable(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xFF) {
      out += fmt::format("\\x{:02X}", cp);
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", cp);
    } else {
      out += fmt::format("\\U{:08X}", cp);
    }
  }
  out += '"';
}

void append_single_quoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void append_indent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

void check_utf8(std::string_view s) {
  if (detail::find_invalid_utf8(s) != std::string_view::npos) {
    throw base::Error("yaml: cannot write a string that is not valid UTF-8");
  }
}

// A string on one line: plain, single- or double-quoted.
void append_inline_string(std::string& out, std::string_view s, const TextFacts& f) {
  if (f.printable && plain_keeps_string(s)) {
    out.append(s);
  } else if (f.printable && !looks_typed(s)) {
    append_single_quoted(out, s);
  } else {
    append_double_quoted(out, s);
  }
}

// A literal block for multi-line text, with content at `indent`; false when the text does not suit
// one (a first line starting with a blank would need an indentation indicator, carriage returns
// and other control characters cannot appear).
bool append_literal(std::string& out, std::string_view s, const TextFacts& f, int indent) {
  if (!f.has_newline || !f.has_non_newline || !f.block_ok) return false;
  // The first line with content sets the block's indentation, so it must not start with a blank.
  size_t first = s.find_first_not_of('\n');
  if (s[first] == ' ' || s[first] == '\t') return false;
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  out += '\n';
  std::string_view body = s.substr(0, s.size() - trailing);
  size_t pos = 0;
  for (;;) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!line.empty()) {
      append_indent(out, indent);
      out.append(line);
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Kept line breaks beyond the one that ends the last line.
  for (size_t k = 1; k < trailing; ++k) out += '\n';
  return true;
}

class Emitter {
 public:
  explicit Emitter(const EmitOptions& options) : options_(options) {}
  std::string out;

  // A value after "key:" or "- " or at the top; `indent` is the column of the key or the dash.
  void value_after_key(const json& v, int indent) {
    Depth d(depth_);
    if (v.is_object() && !v.empty()) {
      out += '\n';
      mapping(v, indent + 2, false);
    } else if (v.is_array() && !v.empty()) {
      out += '\n';
      sequence(v, options_.indent_sequences ? indent + 2 : indent, false);
    } else {
      out += ' ';
      scalar(v, indent + 2);
    }
  }

  void item(const json& v, int dash_indent) {
    Depth d(depth_);
    if (v.is_object() && !v.empty()) {
      mapping(v, dash_indent + 2, true);
    } else if (v.is_array() && !v.empty()) {
      sequence(v, dash_indent + 2, true);
    } else {
      scalar(v, dash_indent + 2);
    }
  }

  void root(const json& v) {
    if (v.is_object() && !v.empty()) {
      mapping(v, 0, false);
    } else if (v.is_array() && !v.empty()) {
      sequence(v, 0, false);
    } else {
      scalar(v, 2);
    }
  }

 private:
  // Nesting beyond what the readers accept would produce YAML that cannot be read back.
  struct Depth {
    explicit Depth(int& depth) : depth_(depth) {
      if (++depth_ > max_depth) {
        throw base::errorf("yaml: cannot write values nested deeper than {} levels", max_depth);
      }
    }
    ~Depth() { --depth_; }
    int& depth_;
  };
  int depth_ = 0;
  EmitOptions options_;

  void mapping(const json& obj, int indent, bool first_inline) {
    bool first = true;
    for (const auto& [k, v] : obj.items()) {
      if (!first || !first_inline) append_indent(out, indent);
      first = false;
      key(k, indent);
      value_after_key(v, indent);
    }
  }

  void sequence(const json& arr, int indent, bool first_inline) {
    bool first = true;
    for (const json& v : arr) {
      if (!first || !first_inline) append_indent(out, indent);
      first = false;
      out += "- ";
      item(v, indent);
    }
  }

  void key(const std::string& k, int indent) {
    check_utf8(k);
    TextFacts f = facts_of(k);
    size_t start = out.size();
    if (f.printable && plain_keeps_string(k) && k != "<<") {
      out += k;
    } else if (f.printable && !looks_typed(k)) {
      append_single_quoted(out, k);
    } else {
      append_double_quoted(out, k);
    }
    if (out.size() - start > max_implicit_key) {
      out.insert(start, "? ");
      out += '\n';
      append_indent(out, indent);
    }
    out += ':';
  }

  // Scalars and empty containers; ends the line. Literal block lines go at `block_indent`.
  void scalar(const json& v, int block_indent) {
    switch (v.type()) {
      case json::value_t::null:
        out += "null";
        break;
      case json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case json::value_t::number_float:
        append_float(v.get<double>());
        break;
      case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        check_utf8(s);
        TextFacts f = facts_of(s);
        if (append_literal(out, s, f, block_indent)) return;  // already ends its lines
        append_inline_string(out, s, f);
        break;
      }
      case json::value_t::object:
        out += "{}";
        break;
      case json::value_t::array:
        out += "[]";
        break;
      case json::value_t::binary:
        throw base::Error("yaml: cannot write binary JSON values");
      case json::value_t::discarded:
        throw base::Error("yaml: cannot write a discarded JSON value");
    }
    out += '\n';
  }

  void append_float(double d) {
    if (std::isnan(d)) {
      out += ".nan";
    } else if (std::isinf(d)) {
      out += d < 0 ? "-.inf" : ".inf";
    } else {
      std::string text = fmt::format("{}", d);
      // Keep it a float when read back: 1 -> 1.0.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      out += text;
    }
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A line that separates documents: "---" followed by nothing, blanks, or blanks and a comment.
bool is_separator(std::string_view line) {
  if (!line.starts_with("---")) return false;
  line.remove_prefix(3);
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i == line.size() || line[i] == '#';
}

// Only blank lines and comments.
bool is_empty_document(std::string_view doc) {
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string_view line = doc.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i < line.size() && line[i] != '#') return false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

}  // namespace

std::string emit(const json& value) { return emit(value, EmitOptions{}); }

std::string emit(const json& value, const EmitOptions& options) {
  Emitter e(options);
  e.root(value);
  return std::move(e.out);
}

std::vector<std::string> split_documents(std::string_view stream) {
  std::vector<std::string> docs;
  size_t doc_start = 0;
  size_t pos = 0;
  auto flush = [&](size_t end) {
    std::string_view doc = stream.substr(doc_start, end - doc_start);
    if (!is_empty_document(doc)) docs.emplace_back(doc);
  };
  while (pos < stream.size()) {
    size_t nl = stream.find('\n', pos);
    size_t line_end = nl == std::string_view::npos ? stream.size() : nl;
    if (is_separator(stream.substr(pos, line_end - pos))) {
      flush(pos);
      doc_start = nl == std::string_view::npos ? stream.size() : nl + 1;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  flush(stream.size());
  return docs;
}

}  // namespace yaml
