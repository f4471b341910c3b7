/*
 * Text helpers without shared state: quoting with escapes, printing values in Go's style, trimming
 * and splitting, simple form checks and base64. The quoting functions meet in append_escaped_rune.
 * Values are printed by one recursive function, which sorts map entries by key and sends
 * floating-point numbers to a common formatter; JSON is first converted to the same value type.
 * Whitespace handling decodes UTF-8 rune by rune, so positions always fall between runes.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/error.h"
#include "base/unicode.h"
#include "base/width.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, high one first: 0x1F with 2 digits gives "1f", with 4
// "001f".
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Appends rune `r` (already known to be well formed) escaped for a quote of kind `q`.
void append_escaped_rune(std::string& out, char32_t r, char q) {
  // Only the quote kind in use is escaped, so an apostrophe inside double quotes stays as it is.
  if (r == static_cast<char32_t>(q) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (unicode::is_print(r)) {
    append_utf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    append_hex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    append_hex(out, r, 4);
  } else {
    out += "\\U";
    append_hex(out, r, 8);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // Plain printable ASCII is copied without decoding; the quote, the backslash and everything
    // else go the slower way below.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    // A byte that starts no valid rune is escaped alone and scanning resumes at the next byte, so
    // the lone byte 0xFF shows up as \xff instead of being lost.
    if (!valid_rune_at(s, pos)) {
      out += "\\x";
      append_hex(out, b, 2);
      ++pos;
      continue;
    }
    append_escaped_rune(out, decode_rune(s, pos), '"');
  }
  out += '"';
  return out;
}

std::string quote_rune(char32_t r) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form, and append_escaped_rune expects a
  // well-formed rune, so they are replaced first.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  std::string out = "'";
  append_escaped_rune(out, r, '\'');
  out += '\'';
  return out;
}

// Items are separated by a space, not a comma: a and "b c" give ["a" "b c"], and an empty list
// gives [].
std::string quote_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

namespace {

// Shortest digits and decimal exponent of a finite non-zero value, from the scientific form.
struct Digits {
  std::string digits;  // without leading zeros, no dot
  int exp = 0;         // value = 0.d1d2... * 10^(exp+1), i.e. exp is the exponent of d1
};

// Takes the shortest digits that read back as the same value of type F, then lays them out itself,
// either with an exponent or as a plain decimal. F matters: a float needs fewer digits than the
// same number held as a double.
template <typename F>
std::string format_g_shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so it
  // prints as "-0".
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0";
  char buf[64];
  // 1234.5 is written as "1.2345e+03", from which the steps below take the digits "12345" and the
  // exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  Digits d;
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // from_chars does not accept a leading plus, so it is skipped; a minus is left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), d.exp);
  const int nd = static_cast<int>(d.digits.size());
  // 100000 has exponent 5 and stays plain, 1000000 has 6 and becomes "1e+06"; 0.0001 stays plain,
  // 0.00001 becomes "1e-05".
  if (d.exp < -4 || d.exp >= 6) {
    out += d.digits[0];
    if (nd > 1) {
      out += '.';
      out.append(d.digits, 1, std::string::npos);
    }
    out += 'e';
    int x = d.exp;
    out += x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    // The exponent has at least two digits.
    if (x < 10) out += '0';
    out += std::to_string(x);
    return out;
  }
  const int dp = d.exp + 1;  // digits before the decimal point
  // For 0.00123 the digits are "123" and dp is -2, giving "0." + "00" + "123". For 1200 they are
  // "12" with dp 4, so two zeros follow. For 12.5 they are "125" with dp 2, so the point goes
  // inside.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(d.digits, static_cast<size_t>(dp), std::string::npos);
  }
  return out;
}

// The order %v uses for map keys: by kind first, then by value.
int compare_values(const GoValue& a, const GoValue& b);

// The first differing element decides; when one list is a prefix of the other, the shorter sorts
// first.
int compare_lists(const GoValue::List& a, const GoValue::List& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_values(a[i], b[i])) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int compare_values(const GoValue& a, const GoValue& b) {
  const auto& sa = a.storage();
  const auto& sb = b.storage();
  // The order of kinds is the order of the alternatives in the storage variant, so rearranging
  // those would change how maps with mixed keys print. Past this line both sides hold the same
  // type, which the std::get below relies on.
  if (sa.index() != sb.index()) return sa.index() < sb.index() ? -1 : 1;
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(sb);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, GoValue::List>) {
          return compare_lists(x, y);
        } else if constexpr (std::is_same_v<T, GoValue::Map>) {
          // Maps are compared by size alone, so two of equal size count as equal.
          return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
        } else if constexpr (std::is_same_v<T, double>) {
          // With plain comparisons NaN would count as equal to every number, and the sort would
          // have no consistent order to work with.
          if (std::isnan(x)) return std::isnan(y) ? 0 : -1;  // NaN first, as the sorted form does
          if (std::isnan(y)) return 1;
          return x < y ? -1 : x > y ? 1 : 0;
        } else {
          return x < y ? -1 : x > y ? 1 : 0;
        }
      },
      sa);
}

// Lists print as [1 2], maps as map[a:1 b:2]. Strings go out unquoted at every depth, so an
// element holding a space looks like two.
void append_value(std::string& out, const GoValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // The number is stored as a double in both cases. Without the flag, a float 0.1 would
          // print as 0.10000000149011612.
          out += v.is_float32() ? go_float32(static_cast<float>(x)) : go_float(x);
        } else if constexpr (std::is_same_v<T, GoValue::List>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            append_value(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, GoValue::Map>) {
          std::vector<const std::pair<GoValue, GoValue>*> entries;
          entries.reserve(x.size());
          for (const auto& e : x) entries.push_back(&e);
          // Sorting pointers leaves the value itself untouched, and the stable sort keeps keys
          // that compare equal in their stored order.
          std::stable_sort(entries.begin(), entries.end(), [](const auto* l, const auto* r) {
            return compare_values(l->first, r->first) < 0;
          });
          out += "map[";
          for (size_t i = 0; i < entries.size(); ++i) {
            if (i) out += ' ';
            append_value(out, entries[i]->first);
            out += ':';
            append_value(out, entries[i]->second);
          }
          out += ']';
        } else {
          out += std::to_string(x);
        }
      },
      v.storage());
}

}  // namespace

// The set is fixed and independent of the locale. It takes runes, not bytes: 0x85 and 0xA0 also
// occur inside UTF-8 sequences, so text must be decoded first.
bool is_space_rune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string go_float(double d) { return format_g_shortest(d); }

std::string go_float32(float f) { return format_g_shortest(f); }

std::string go_value(const GoValue& v) {
  std::string out;
  append_value(out, v);
  return out;
}

// Converts nested objects and arrays recursively. Null, like any kind without its own case,
// becomes the empty value, which prints as <nil>.
GoValue go_value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      GoValue::Map m;
      m.reserve(j.size());
      for (const auto& [k, v] : j.items()) m.emplace_back(GoValue(k), go_value_from_json(v));
      return GoValue::map(std::move(m));
    }
    case nlohmann::json::value_t::array: {
      GoValue::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(go_value_from_json(e));
      return GoValue(std::move(l));
    }
    case nlohmann::json::value_t::string:
      return GoValue(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return GoValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers become doubles as well, as Go's JSON decoding does by default: 1000000 prints as
      // 1e+06, and integers beyond 2^53 can lose their last digits.
      return GoValue(j.get<double>());
    default:
      return GoValue();
  }
}

// Changes ASCII letters only; the bytes of multi-byte runes are outside the range and stay as they
// are, here and in to_lower.
std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty separator cuts the text into single runes, and empty text then gives no pieces.
// Otherwise n separators give n + 1 pieces, empty ones included: "a,,b" gives "a", "" and "b", and
// empty text gives one empty piece.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    size_t pos = 0;
    while (pos < s.size()) {
      const size_t start = pos;
      decode_rune(s, pos);
      out.emplace_back(s.substr(start, pos - start));
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Splits at runs of whitespace and never returns an empty word: "  a  b " gives "a" and "b".
// word_start is npos while the scan is between words.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    // decode_rune moves pos past the rune, so its start is kept: a word ends where the space
    // begins.
    const size_t at = pos;
    const char32_t r = decode_rune(s, pos);
    if (is_space_rune(r)) {
      if (word_start != std::string_view::npos) {
        out.emplace_back(s.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) out.emplace_back(s.substr(word_start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Returns a view into s, so the caller's text must outlive it. The scan goes forward because runes
// are decoded from their first byte; end moves behind each non-space rune and so stops after the
// last. " a b " gives start 1 and end 4.
std::string_view trim_space(std::string_view s) {
  size_t start = std::string_view::npos;
  size_t end = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    if (!is_space_rune(decode_rune(s, pos))) {
      if (start == std::string_view::npos) start = at;
      end = pos;
    }
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::string_view trim_right_space(std::string_view s) {
  size_t end = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    if (!is_space_rune(decode_rune(s, pos))) end = pos;
  }
  return s.substr(0, end);
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at the same position again and again, and the loop would not
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s, start, at - start);
    out += to;
    // The search goes on behind the match in the input, so inserted text is not searched again:
    // "aa" to "a" turns "aaa" into "aa".
    start = at + from.size();
  }
  out.append(s, start);
  return out;
}

bool is_digits(std::string_view s) {
  // all_of is true for an empty range, so empty text has to be ruled out separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks each label between dots: not empty, a lower-case letter or digit at both ends, hyphens
// allowed between. "a-b.c1" passes; "a..b", "-a", "a." and empty text do not. Length is not
// limited here.
bool is_dns_subdomain_form(std::string_view s) {
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || !lower_alnum(label.front()) || !lower_alnum(label.back())) return false;
    for (char c : label) {
      if (!lower_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string errno_text(int err) {
  std::string text = std::strerror(err);
  // "Permission denied" becomes "permission denied", but a text that starts with two capitals,
  // such as an abbreviation, keeps them.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The padding sign also gives -1, so the decoder has to handle it before looking up a value.
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of 3 bytes takes 4 characters: 4 bytes need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) -> unsigned {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
  };
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero, and padding then stands in for the unused characters. "M"
    // is 0x4D, so n is 0x4D0000; its first two six-bit groups are 19 and 16, which gives "TQ==".
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    const size_t left = bytes.size() - i;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += left > 1 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += left > 2 ? kBase64Alphabet[n & 63] : '=';
  }
  return out;
}

// One branch per character class of the encoding.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): a grammar
std::string base64_decode(std::string_view text) {
  // Line breaks may stand anywhere and are dropped first; the kept positions let errors name the
  // offset in the original text.
  std::string clean;
  std::vector<size_t> positions;  // where each kept character stands in `text`
  clean.reserve(text.size());
  positions.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') continue;
    clean += text[i];
    positions.push_back(i);
  }
  // An index past the last kept character is reported as the length of the text.
  auto fail = [&](size_t at) {
    throw errorf("illegal base64 data at input byte {}",
                 at < positions.size() ? positions[at] : text.size());
  };
  const size_t n = clean.size();
  std::string out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    unsigned v[4] = {0, 0, 0, 0};
    int kept = 4;  // characters of this quantum that carry data
    for (int j = 0; j < 4; ++j) {
      // Missing characters are reported at the start of their group: "TWFuTQ" fails at byte 4.
      if (i + j >= n) fail(i);  // an unfinished quantum
      const char c = clean[i + j];
      if (c == '=') {
        // Padding: "xx==" or "xxx=", and nothing after it.
        if (j < 2) fail(i + j);
        if (j == 2) {
          // "TQ=" ends where the second padding sign is due and fails at its length, 3; "TQ=x" is
          // reported at the first sign, byte 2.
          if (i + 3 >= n) fail(n);
          if (clean[i + 3] != '=') fail(i + 2);
        }
        // Padding is accepted only in the last group, so further characters are an error.
        if (i + 4 < n) fail(i + 4);
        kept = j;
        break;
      }
      const int value = base64_value(c);
      if (value < 0) fail(i + j);
      v[j] = static_cast<unsigned>(value);
    }
    // Characters replaced by padding count as zero bits, and kept tells how many bytes are real: 2
    // characters give one byte, 3 give two, 4 give three. "TQ==" yields 0x4D0000 and only "M" is
    // written.
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    if (kept > 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (kept > 3) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace base
