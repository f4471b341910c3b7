#pragma once
// Text helpers for the message formats: `quote` prints a string the way the %q verb does (double
// quotes, escapes for control characters, non-printable runes and invalid UTF-8), `go_value` prints
// values the way the %v verb does (strings bare, floats in shortest form, lists `[a b]`, maps
// `map[k:v]` with sorted keys), plus the small string operations every module needs.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// %q: "..." with \a \b \f \n \r \t \v \\ \" escapes, other control characters and non-printable
// runes as \x.., \u.... or \U........, each invalid UTF-8 byte as \x..; printable Unicode is kept.
std::string quote(std::string_view s);
// The same for a single rune, in single quotes ('a', '\n', '\'').
std::string quote_rune(char32_t r);
// %q of a list of strings: ["a" "b"].
std::string quote_list(const std::vector<std::string>& items);

// A value as %v prints it. Lists and maps nest. A default-constructed value is nil ("<nil>").
class GoValue {
 public:
  using List = std::vector<GoValue>;
  using Map = std::vector<std::pair<GoValue, GoValue>>;  // printed with keys sorted

  GoValue() = default;
  GoValue(std::nullptr_t) {}
  GoValue(const char* s) : v_(std::string(s)) {}
  GoValue(std::string s) : v_(std::move(s)) {}
  GoValue(std::string_view s) : v_(std::string(s)) {}
  GoValue(bool b) : v_(b) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) GoValue(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) GoValue(T u)
      : v_(static_cast<std::uint64_t>(u)) {}
  GoValue(double d) : v_(d) {}
  GoValue(float f) : v_(static_cast<double>(f)), is_float32_(true) {}
  GoValue(List l) : v_(std::move(l)) {}
  template <typename T>
  GoValue(const std::vector<T>& items) : v_(List(items.begin(), items.end())) {}
  template <typename K, typename V, typename C>
  GoValue(const std::map<K, V, C>& m) {
    Map out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.emplace_back(GoValue(k), GoValue(v));
    v_ = std::move(out);
  }
  static GoValue map(Map m) {
    GoValue v;
    v.v_ = std::move(m);
    return v;
  }

  using Storage = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double,
                               bool, List, Map>;
  const Storage& storage() const { return v_; }
  bool is_float32() const { return is_float32_; }

 private:
  Storage v_;
  bool is_float32_ = false;
};

// %v of a value.
std::string go_value(const GoValue& v);
// A decoded JSON document as a value for %v: objects become maps, arrays lists, and every number a
// float64, as a document decoded into generic values prints (1e+06 for 1000000).
GoValue go_value_from_json(const nlohmann::json& j);
// %v of a float64: the shortest text that reads back as the same value, in exponent form ("1e+06",
// "1.5e-05", "1.234567e+06") when the decimal exponent is below -4 or 6 and above; "+Inf", "-Inf",
// "NaN".
std::string go_float(double d);
// %v of a float32 (shortest representation that round-trips a float).
std::string go_float32(float f);

// ASCII case mapping (non-ASCII bytes unchanged).
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
// Splits at every occurrence of `sep`; an empty `s` gives one empty piece, as the usual Split does.
// An empty `sep` splits after each UTF-8 sequence.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits around runs of white space, dropping empty pieces.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Unicode white space: ASCII space, \t \n \v \f \r, U+0085, U+00A0 and the space separators
// (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space_rune(char32_t r);
// Removes leading and trailing white space (runes for which is_space_rune holds).
std::string_view trim_space(std::string_view s);
// Removes trailing white space only (the same runes); bytes that are not valid UTF-8 are kept.
std::string_view trim_right_space(std::string_view s);
// An empty `from` leaves `s` unchanged.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Whether `s` is non-empty and all decimal digits.
bool is_digits(std::string_view s);
// Whether `s` has the form of a DNS subdomain name (RFC 1123): dot-separated labels of lower-case
// letters, digits and '-', each beginning and ending with a letter or digit. The length limits
// (63 a label, 253 in all) are the caller's to check, with its own words.
bool is_dns_subdomain_form(std::string_view s);

// The system's text for an errno value in the lower-case form users know from other tools ("no
// such file or directory"); an upper-case word such as "EOF" keeps its case.
std::string errno_text(int err);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// The reverse; line breaks (\n, \r) anywhere are skipped, as folded base64 in documents has them.
// Throws base::Error "illegal base64 data at input byte N" (N counts the bytes of `text`).
std::string base64_decode(std::string_view text);

}  // namespace base
