/*
 * Decides what a piece of scalar text means and turns it into a value. The matchers only answer
 * whether the text has a given form; the number parsers call them first and convert afterwards, so
 * a conversion sees text that was already checked. classify_plain runs the same matchers, which is
 * why a caller may classify text and then convert it without a second failure case.
 * is_yaml11_special falls back on classify_plain for numbers written with underscores. The
 * functions share no state, and find_invalid_utf8 stands apart, working on raw bytes.
 */
#include "yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace yaml::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Empty text gives false, which is what keeps a lone "+" or "-" from counting as an integer once
// strip_sign has removed the sign.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

std::string_view strip_sign(std::string_view s, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return s;
}

bool is_core_int(std::string_view s) {
  // The prefixes are tested before a sign is stripped, so "-0x1F" ends in the decimal check and
  // fails there at "x".
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  bool negative;
  return all_of(strip_sign(s, negative), is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float_number(std::string_view s) {
  bool negative;
  s = strip_sign(s, negative);
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "5." and "-.5" pass, "." and "e5" do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool is_inf(std::string_view s) {
  bool negative;
  s = strip_sign(s, negative);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}
bool is_nan(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

bool to_double(std::string_view s, double& out) {
  // from_chars takes a leading "-" but not a "+".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow; YAML readers give infinity or zero.
    std::string copy(s);
    // strtod reads up to a NUL, which a view need not have, hence the copy; 1e999 comes back as
    // infinity.
    out = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Unsigned digits in `base`; false when they do not fit 64 bits.
bool to_u64(std::string_view digits, int base, uint64_t& out) {
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

double digits_to_double(std::string_view digits, int base) {
  double v = 0;
  for (char c : digits) {
    // Setting bit 0x20 lowers a letter's case, so "F" and "f" both give 15; "1F" adds up to 1 * 16
    // + 15 = 31.
    int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + d;
  }
  return v;
}

// Advances i past at most max digits, also when it then returns false, so callers give up at once
// instead of trying another form from the same i.
bool match_n_digits(std::string_view s, size_t& i, size_t min, size_t max) {
  size_t n = 0;
  while (i < s.size() && n < max && is_digit(s[i])) ++i, ++n;
  return n >= min;
}

}  // namespace

bool is_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool parse_bool(std::string_view s, bool& out) {
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

bool parse_int(std::string_view s, nlohmann::json& out) {
  if (!is_core_int(s)) return false;
  int base = 10;
  bool negative = false;
  std::string_view digits;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
  } else {
    digits = strip_sign(s, negative);
  }
  uint64_t magnitude = 0;
  // Only the size can fail here, as is_core_int has checked the characters; integers this large
  // become doubles.
  if (!to_u64(digits, base, magnitude)) {
    double v = 0;
    if (base == 10) {
      to_double(digits, v);
    } else {
      v = digits_to_double(digits, base);
    }
    out = negative ? -v : v;
    return true;
  }
  if (!negative) {
    // int64 is preferred whenever the value fits; uint64 is used from 9223372036854775808 upwards.
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(magnitude);
    } else {
      out = magnitude;
    }
  } else if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    // Negating as unsigned covers the lowest int64: for 9223372036854775808, 0 - magnitude wraps
    // to the same bits, which read as -9223372036854775808. The positive value would not fit
    // int64.
    out = static_cast<int64_t>(0 - magnitude);
  } else {
    out = -static_cast<double>(magnitude);
  }
  return true;
}

bool parse_float(std::string_view s, double& out) {
  if (is_inf(s)) {
    out = s[0] == '-' ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return true;
  }
  if (is_nan(s)) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // This also matches plain decimal integers, so parse_int below is left with the 0o and 0x forms.
  if (is_core_float_number(s)) return to_double(s, out);
  nlohmann::json i;
  if (parse_int(s, i)) {
    out = i.get<double>();
    return true;
  }
  return false;
}

// yyyy-mm-dd, or with a time: yyyy-m?m-d?d([Tt]|[ \t]+)h?h:mm:ss(.fraction)?(([
// \t]*)Z|[-+]h?h(:mm)?)?
// The grammar above, field by field, in one reader.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): a grammar
bool is_timestamp(std::string_view s) {
  size_t i = 0;
  if (!match_n_digits(s, i, 4, 4) || i >= s.size() || s[i++] != '-') return false;
  size_t month_start = i;
  if (!match_n_digits(s, i, 1, 2) || i >= s.size() || s[i++] != '-') return false;
  // i already stands past the "-", hence the 1: in "2001-12-14" the month starts at 5 and i is 8,
  // giving 2.
  size_t month_len = i - 1 - month_start;
  size_t day_start = i;
  if (!match_n_digits(s, i, 1, 2)) return false;
  size_t day_len = i - day_start;
  // One-digit months and days count only when a time follows: "2001-1-2" stays a string, "2001-1-2
  // 3:04:05" is a timestamp.
  if (i == s.size()) return month_len == 2 && day_len == 2;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!match_n_digits(s, i, 1, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!match_n_digits(s, i, 2, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!match_n_digits(s, i, 2, 2)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i == s.size()) return true;
  // Blanks are looked past for a "Z" alone; a numeric offset has to follow the seconds directly,
  // so i stays where it is.
  size_t j = i;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  if (j < s.size() && s[j] == 'Z') return j + 1 == s.size();
  if (s[i] == '+' || s[i] == '-') {
    ++i;
    if (!match_n_digits(s, i, 1, 2)) return false;
    if (i == s.size()) return true;
    if (s[i++] != ':') return false;
    return match_n_digits(s, i, 2, 2) && i == s.size();
  }
  return false;
}

PlainType classify_plain(std::string_view s) {
  if (s.empty()) return PlainType::null_value;
  char c = s[0];
  switch (c) {
    case '~':
    case 'n':
    case 'N':
      return is_null(s) ? PlainType::null_value : PlainType::string;
    case 't':
    case 'T':
    case 'f':
    case 'F': {
      bool b;
      return parse_bool(s, b) ? PlainType::boolean : PlainType::string;
    }
    default:
      break;
  }
  if (!is_digit(c) && c != '-' && c != '+' && c != '.') return PlainType::string;
  // The order matters: is_core_float_number accepts "12" too, so testing it first would turn
  // integers into floats.
  if (is_core_int(s)) return PlainType::integer;
  if (is_core_float_number(s) || is_inf(s) || is_nan(s)) return PlainType::floating;
  if (is_digit(c) && is_timestamp(s)) return PlainType::timestamp;
  return PlainType::string;
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one branch per scalar form
bool is_yaml11_special(std::string_view s) {
  static constexpr std::string_view words[] = {"y",   "Y",   "yes", "Yes", "YES",  "n",    "N",
                                               "no",  "No",  "NO",  "on",  "On",   "ON",   "off",
                                               "Off", "OFF", "=",   "<<",  ".nan", ".NaN", ".NAN"};
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  if (s.empty()) return false;
  bool negative;
  std::string_view body = strip_sign(s, negative);
  if (body.empty()) return false;
  // Binary integers and numbers written with "_" separators.
  if (body.size() > 2 && body[0] == '0' && body[1] == 'b') {
    return all_of(body.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  bool has_digit = false;
  bool only_number_chars = true;
  bool has_colon = false;
  for (char c : body) {
    if (is_digit(c)) {
      has_digit = true;
    } else if (c == ':') {
      has_colon = true;
    } else if (c != '_' && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-' && c != 'x' &&
               !is_hex(c)) {
      only_number_chars = false;
    }
  }
  // Without a digit this is a word such as "face", whose letters all pass as hexadecimal.
  if (!has_digit || !only_number_chars) return false;
  if (has_colon) {
    // Sexagesimal: 190:20:30, 1:20.5
    size_t i = 0;
    if (!is_digit(body[0])) return false;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
    while (i < body.size() && body[i] == ':') {
      ++i;
      size_t n = 0;
      while (i < body.size() && is_digit(body[i])) ++i, ++n;
      // Groups after the first have one or two digits: "1:20" matches, "1:200" does not.
      if (n == 0 || n > 2) return false;
    }
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
    }
    return i == body.size();
  }
  if (s.find('_') == std::string_view::npos) return false;
  std::string stripped;
  for (char c : s) {
    if (c != '_') stripped += c;
  }
  // "1_000" becomes "1000", an integer, and is special; "1_a" becomes "1a", a string, and is not.
  PlainType t = classify_plain(stripped);
  return t == PlainType::integer || t == PlainType::floating;
}

std::size_t find_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      // The mask picks the top bit of each byte, so byte order does not matter; one set bit means
      // a byte outside ASCII.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which need one
    // byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms and surrogates pass the bit checks above: ED A0 80 adds up to 0xD800 and is
    // refused here.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace yaml::detail
