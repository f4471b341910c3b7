/*
 * Implements command-line flags: typed values that convert to and from text, the set that
 * registers and finds them, the usage listing and the argument parser. Each flag remembers its
 * default as text, and the typed getters read a value by printing it and parsing it again, so
 * every type's `string` and `set` must agree. A FlagSet keeps the same shared Flag objects in a
 * name index, a shorthand index and a list in order of registration. Parsing looks flags up there,
 * stores their values and returns the remaining arguments.
 */
#include "cli/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"

namespace cli {

namespace {

// Handles ASCII letters alone and ignores the locale. Other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Builds the error without throwing it, so callers write `throw` themselves and the compiler sees
// that the path ends.
base::Error syntax_error(std::string_view fn, std::string_view text) {
  return base::errorf("strconv.{}: parsing {}: invalid syntax", fn, base::quote(text));
}
base::Error range_error(std::string_view fn, std::string_view text) {
  return base::errorf("strconv.{}: parsing {}: value out of range", fn, base::quote(text));
}

// Digit separators are allowed only between digits or after a base prefix.
bool underscore_ok(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for a
  // separator, '!' for anything else. "1_000" passes, "_1" fails because '^' comes before the
  // separator, and "1__0" fails at the second one.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what permits "0x_1f".
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Letters a to f are digits under "0x" alone. In other numbers they end up as '!', so a
    // separator beside them is rejected.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A separator at the very end, as in "10_", is caught here because no later character checks it.
  return saw != '_';
}

std::string int_text(std::int64_t v) { return std::to_string(v); }

}  // namespace

bool parse_bool(std::string_view t) {
  // Twelve spellings are accepted in total. Other mixtures of case, such as "tRUE", are errors, as
  // is the empty string.
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  throw syntax_error("ParseBool", t);
}

// Accepts an optional sign, then a decimal, binary, octal or hexadecimal number. `bits` is the
// width of the signed result and must lie between 1 and 64. `text` is kept whole for the messages
// while `s` is used up.
std::int64_t parse_int(std::string_view text, int bits) {
  std::string_view s = text;
  if (s.empty()) throw syntax_error("ParseInt", text);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) throw syntax_error("ParseInt", text);
  }
  int base = 10;
  // "0x1F" is 31 and "010" is 8, since a bare leading zero means octal. For "0" nothing remains
  // after the zero is removed, the loop does not run and the result is 0. A prefix without digits,
  // such as "0x", falls into the octal branch and fails at the letter.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // 128 bits leave room for one more multiplication: the value is at most 2^63 before each step
  // and the base is at most 16.
  unsigned __int128 acc = 0;
  // The negative side reaches one further: with 32 bits the limits are 2147483648 after a minus
  // and 2147483647 otherwise.
  const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << (bits - 1))
                                      : ((static_cast<unsigned __int128>(1) << (bits - 1)) - 1);
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      // Separators are skipped here, and their places are checked after the loop on the full text,
      // where the sign and prefix are still present.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters up to z get values from 10 to 35, and the comparison with the base below rejects
      // those that do not belong.
      d = lower(c) - 'a' + 10;
    } else {
      throw syntax_error("ParseInt", text);
    }
    if (d >= base) throw syntax_error("ParseInt", text);
    // After an overflow the loop goes on checking digits without accumulating, so a malformed
    // number is reported as a syntax error even when it is also too large.
    if (!overflow) {
      acc = acc * base + d;
      if (acc > limit) overflow = true;
    }
  }
  if (underscores && !underscore_ok(text)) throw syntax_error("ParseInt", text);
  if (overflow) throw range_error("ParseInt", text);
  // The negation is done in 128 bits because 2^63 has no positive form in 64 bits, while its
  // negative is the lowest valid result.
  if (neg) return static_cast<std::int64_t>(-static_cast<__int128>(acc));
  return static_cast<std::int64_t>(acc);
}

// Removes the sign by hand, parses the magnitude as a double and then narrows it. std::from_chars
// does not accept a leading plus, so the text cannot be passed to it unchanged.
float parse_float32(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string l;
  for (char c : s) l += lower(c);
  const float sign = neg ? -1.0f : 1.0f;
  if (l == "inf" || l == "infinity") return sign * std::numeric_limits<float>::infinity();
  if (l == "nan" && text.size() == 3) return std::numeric_limits<float>::quiet_NaN();
  if (s.empty()) throw syntax_error("ParseFloat", text);
  auto fmt = std::chars_format::general;
  std::string digits(s);
  if (l.size() > 2 && l[0] == '0' && l[1] == 'x') {
    fmt = std::chars_format::hex;
    // std::from_chars expects hexadecimal digits without their prefix: "0x1p4" is parsed from
    // "1p4" and gives 16.
    digits = std::string(s.substr(2));
    std::erase(digits, '_');
  }
  // One sign is already gone, and std::from_chars would take a further minus, so "+-1" has to be
  // refused here.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-')
    throw syntax_error("ParseFloat", text);
  double d = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d, fmt);
  // The number must use up the whole text, so "1.5abc" is an error and not 1.5.
  if (ptr != digits.data() + digits.size()) throw syntax_error("ParseFloat", text);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double is out of range; too small rounds to zero.
    long double ld = 0;
    // The error code is the same for too large and too small, so the number is parsed again in the
    // wider type. Where long double has the range, 1e400 comes out above 1 and is an error, while
    // 1e-400 becomes zero.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), ld, fmt);
    if (r.ec == std::errc::result_out_of_range || std::fabs(ld) > 1.0L) {
      // When long double cannot hold the number either, the sign of the exponent decides:
      // "1e-5000" rounds to zero and "1e5000" is out of range.
      bool tiny =
          r.ec == std::errc::result_out_of_range &&
          (digits.find("e-") != std::string::npos || digits.find("E-") != std::string::npos ||
           digits.find("p-") != std::string::npos || digits.find("P-") != std::string::npos);
      if (!tiny) throw range_error("ParseFloat", text);
    }
    return sign * 0.0f;
  }
  if (ec != std::errc()) throw syntax_error("ParseFloat", text);
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Values that round to the largest float are still in range.
    float f = static_cast<float>(d);
    if (std::isinf(f)) throw range_error("ParseFloat", text);
  }
  // The sign comes back only now, so "-0" keeps its minus. A magnitude too small for a float, such
  // as 1e-50, becomes zero without an error.
  return sign * static_cast<float>(d);
}

// One branch per character class of a CSV record.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): a grammar
std::vector<std::string> read_csv_line(std::string_view text) {
  // Splits one CSV record into its fields. Empty text gives an empty list and not one empty field,
  // whereas "a," gives two fields, the second of them empty.
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Only the first record counts, as for a one-line reader.
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    std::string field;
    // A quote opens a quoted field just at the field's first character. Inside it commas and line
    // breaks are ordinary text, so `"a,b",c` has two fields.
    if (i < n && text[i] == '"') {
      size_t quote_col = i;
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '"') {
          // Two quotes in a row stand for one: `"a""b"` yields a"b. This test has to come before
          // the quote is taken as the closing one.
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field += text[i++];
      }
      // After the closing quote a comma, a line break or the end must follow. In `"a"b` the stray
      // b is reported at column 4, counted from 1, and a missing closing quote is reported one
      // past the end.
      if (!closed || (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r')) {
        size_t col = closed ? i + 1 : n + 1;
        (void)quote_col;
        throw base::errorf(
            "parse error on line 1, column {}: extraneous or missing \" in quoted-field", col);
      }
    } else {
      while (i < n && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"') {
          throw base::errorf("parse error on line 1, column {}: bare \" in non-quoted-field",
                             i + 1);
        }
        field += text[i++];
      }
      // A carriage return is dropped when it belongs to the line ending or ends the text. Before a
      // comma it stays part of the field.
      if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n')) field.pop_back();
    }
    out.push_back(std::move(field));
    if (i < n && text[i] == ',') {
      ++i;
      continue;
    }
    // Reached at a newline or at the end of the text. Whatever follows the newline is ignored.
    break;
  }
  return out;
}

// Joins fields so that read_csv_line can split them again, adding quotes just to those that need
// them: a and b,c become `a,"b,c"`.
std::string write_csv_line(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k) out += ',';
    const std::string& f = fields[k];
    bool needs = false;
    if (f == "\\.") {
      needs = true;
    } else if (!f.empty()) {
      needs = f.find_first_of(",\"\r\n") != std::string::npos || f[0] == ' ' || f[0] == '\t';
    }
    if (!needs) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // A quote inside the field is written twice, the form the reader turns back into one.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---- values ----

std::string BoolValue::string() const { return target_ ? "true" : "false"; }
// As in the other setters here, parsing comes before the assignment, so text that fails to parse
// throws and leaves the old value in place.
void BoolValue::set(std::string_view text) { target_ = parse_bool(text); }

std::string IntValue::string() const { return int_text(target_); }
void IntValue::set(std::string_view text) { target_ = parse_int(text, 64); }

std::string Int32Value::string() const { return int_text(target_); }
void Int32Value::set(std::string_view text) {
  // The parser has already limited the number to 32 bits, so the cast loses nothing.
  target_ = static_cast<std::int32_t>(parse_int(text, 32));
}

std::string Float32Value::string() const { return base::go_float32(target_); }
void Float32Value::set(std::string_view text) { target_ = parse_float32(text); }

// The brackets are for display and for the default text. FlagSet::get_string_list removes them
// before it splits the fields.
std::string StringListValue::string() const { return "[" + write_csv_line(target_) + "]"; }
void StringListValue::set(std::string_view text) {
  auto values = read_csv_line(text);
  // The first call replaces the default and later calls append: with the default [x], setting "a"
  // and then "b,c" gives [a,b,c]. Without `changed_` the default would stay in front of the values
  // given by the user.
  if (!changed_) {
    target_ = std::move(values);
    changed_ = true;
  } else {
    target_.insert(target_.end(), values.begin(), values.end());
  }
}

std::string DurationValue::string() const { return base::go_duration(target_); }
void DurationValue::set(std::string_view text) { target_ = base::parse_duration(text); }

// ---- Flag ----

bool Flag::has_annotation(std::string_view key) const {
  return annotations.find(std::string(key)) != annotations.end();
}

// Decides whether flag_usages prints a default. It compares text, so the strings here must match
// what each type's `string` returns. An unknown or missing type falls through to the general list
// at the end.
bool Flag::default_is_zero_value() const {
  const std::string type = value ? value->type() : "";
  if (type == "bool") return def_value == "false";
  if (type == "duration") return def_value == "0" || def_value == "0s";
  if (type == "int" || type == "int32" || type == "int64" || type == "float32" ||
      type == "float64" || type == "uint")
    return def_value == "0";
  if (type == "string") return def_value.empty();
  if (type == "strings") return def_value == "[]";
  return def_value.empty() || def_value == "false" || def_value == "<nil>" || def_value == "0" ||
         def_value == "[]";
}

// ---- FlagSet ----

Flag& FlagSet::add_flag(FlagPtr flag) {
  // All checks run before anything is stored, so a refused flag leaves the three containers as
  // they were.
  if (by_name_.count(flag->name)) throw base::errorf("flag redefined: {}", flag->name);
  // The size counts bytes, so a single non-ASCII character is refused as well.
  if (flag->shorthand.size() > 1) {
    throw base::errorf("{} shorthand is more than one ASCII character",
                       base::quote(flag->shorthand));
  }
  if (!flag->shorthand.empty()) {
    auto it = by_shorthand_.find(flag->shorthand);
    if (it != by_shorthand_.end()) {
      throw base::errorf("unable to redefine {} shorthand: it's already used for {} flag",
                         base::quote(flag->shorthand), base::quote(it->second->name));
    }
    by_shorthand_[flag->shorthand] = flag;
  }
  by_name_[flag->name] = flag;
  flags_.push_back(flag);
  return *flag;
}

Flag& FlagSet::add(std::shared_ptr<FlagValue> value, std::string name, std::string shorthand,
                   std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  // The default is whatever the value prints at this moment. The target must therefore already
  // hold it, and `value` must not have been moved yet.
  f->def_value = value->string();
  // A bool flag can then stand without an argument. As a result "--debug false" sets debug to true
  // and leaves "false" as a positional argument, while "--debug=false" turns it off.
  if (value->type() == "bool") f->no_opt_def_val = "true";
  f->value = std::move(value);
  return add_flag(std::move(f));
}

Flag& FlagSet::bool_var(bool& target, std::string name, std::string shorthand, bool def,
                        std::string usage) {
  // The default has to be stored before `add` runs, since `add` takes the default text from the
  // value. The other *_var functions keep the same order.
  target = def;
  return add(std::make_shared<BoolValue>(target), std::move(name), std::move(shorthand),
             std::move(usage));
}
Flag& FlagSet::int_var(std::int64_t& target, std::string name, std::string shorthand,
                       std::int64_t def, std::string usage) {
  target = def;
  return add(std::make_shared<IntValue>(target), std::move(name), std::move(shorthand),
             std::move(usage));
}
Flag& FlagSet::int32_var(std::int32_t& target, std::string name, std::string shorthand,
                         std::int32_t def, std::string usage) {
  target = def;
  return add(std::make_shared<Int32Value>(target), std::move(name), std::move(shorthand),
             std::move(usage));
}
Flag& FlagSet::float32_var(float& target, std::string name, std::string shorthand, float def,
                           std::string usage) {
  target = def;
  return add(std::make_shared<Float32Value>(target), std::move(name), std::move(shorthand),
             std::move(usage));
}
Flag& FlagSet::string_var(std::string& target, std::string name, std::string shorthand,
                          std::string def, std::string usage) {
  target = std::move(def);
  return add(std::make_shared<StringValue>(target), std::move(name), std::move(shorthand),
             std::move(usage));
}
Flag& FlagSet::string_list_var(std::vector<std::string>& target, std::string name,
                               std::string shorthand, std::vector<std::string> def,
                               std::string usage) {
  target = std::move(def);
  return add(std::make_shared<StringListValue>(target), std::move(name), std::move(shorthand),
             std::move(usage));
}
Flag& FlagSet::duration_var(std::chrono::nanoseconds& target, std::string name,
                            std::string shorthand, std::chrono::nanoseconds def,
                            std::string usage) {
  target = def;
  return add(std::make_shared<DurationValue>(target), std::move(name), std::move(shorthand),
             std::move(usage));
}

namespace {
template <typename T>
T& new_storage(std::vector<std::shared_ptr<void>>& storage) {
  // The vector holds shared pointers, so when it grows the pointers move and the variables stay
  // put, which keeps the returned reference valid. shared_ptr<void> still destroys the object as
  // its real type.
  auto p = std::make_shared<T>();
  storage.push_back(p);
  return *p;
}
}  // namespace

Flag& FlagSet::bool_flag(std::string name, std::string shorthand, bool def, std::string usage) {
  // This and the other *_flag functions make their own variable in `storage_`, for callers that
  // read the value by name and do not bind a variable.
  return bool_var(new_storage<bool>(storage_), std::move(name), std::move(shorthand), def,
                  std::move(usage));
}
Flag& FlagSet::int_flag(std::string name, std::string shorthand, std::int64_t def,
                        std::string usage) {
  return int_var(new_storage<std::int64_t>(storage_), std::move(name), std::move(shorthand), def,
                 std::move(usage));
}
Flag& FlagSet::int32_flag(std::string name, std::string shorthand, std::int32_t def,
                          std::string usage) {
  return int32_var(new_storage<std::int32_t>(storage_), std::move(name), std::move(shorthand), def,
                   std::move(usage));
}
Flag& FlagSet::float32_flag(std::string name, std::string shorthand, float def, std::string usage) {
  return float32_var(new_storage<float>(storage_), std::move(name), std::move(shorthand), def,
                     std::move(usage));
}
Flag& FlagSet::string_flag(std::string name, std::string shorthand, std::string def,
                           std::string usage) {
  return string_var(new_storage<std::string>(storage_), std::move(name), std::move(shorthand),
                    std::move(def), std::move(usage));
}
Flag& FlagSet::string_list_flag(std::string name, std::string shorthand,
                                std::vector<std::string> def, std::string usage) {
  return string_list_var(new_storage<std::vector<std::string>>(storage_), std::move(name),
                         std::move(shorthand), std::move(def), std::move(usage));
}
Flag& FlagSet::duration_flag(std::string name, std::string shorthand, std::chrono::nanoseconds def,
                             std::string usage) {
  return duration_var(new_storage<std::chrono::nanoseconds>(storage_), std::move(name),
                      std::move(shorthand), def, std::move(usage));
}

// Returns null for an unknown name. The pointer does not own the flag, while lookup_ptr below
// shares ownership.
Flag* FlagSet::lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second.get();
}
FlagPtr FlagSet::lookup_ptr(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}
Flag* FlagSet::shorthand_lookup(std::string_view shorthand) const {
  auto it = by_shorthand_.find(shorthand);
  return it == by_shorthand_.end() ? nullptr : it->second.get();
}

namespace {
// Common check of the getters: the flag must exist and its type name must match exactly, so asking
// for an "int" from an "int32" flag throws.
const Flag& typed(const FlagSet& fs, std::string_view name, std::string_view type) {
  const Flag* f = fs.lookup(name);
  if (!f) throw base::errorf("flag accessed but not defined: {}", name);
  if (f->value->type() != type) {
    throw base::errorf("trying to get {} value of flag of type {}", type, f->value->type());
  }
  return *f;
}
}  // namespace

bool FlagSet::get_bool(std::string_view name) const {
  // The value is printed and parsed again, so one path through FlagValue serves every type and no
  // cast to the concrete class is needed.
  return parse_bool(typed(*this, name, "bool").value->string());
}
std::int64_t FlagSet::get_int(std::string_view name) const {
  return parse_int(typed(*this, name, "int").value->string(), 64);
}
std::int32_t FlagSet::get_int32(std::string_view name) const {
  return static_cast<std::int32_t>(parse_int(typed(*this, name, "int32").value->string(), 32));
}
float FlagSet::get_float32(std::string_view name) const {
  return parse_float32(typed(*this, name, "float32").value->string());
}
std::string FlagSet::get_string(std::string_view name) const {
  return typed(*this, name, "string").value->string();
}
std::vector<std::string> FlagSet::get_string_list(std::string_view name) const {
  std::string s = typed(*this, name, "strings").value->string();
  // `[a,"b,c"]` loses its brackets and is then split into a and b,c. For an empty list nothing
  // remains, and the reader returns no fields.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return read_csv_line(s);
}
std::chrono::nanoseconds FlagSet::get_duration(std::string_view name) const {
  return base::parse_duration(typed(*this, name, "duration").value->string());
}

void FlagSet::set(std::string_view name, std::string_view value) {
  Flag* f = lookup(name);
  if (!f) throw base::errorf("no such flag -{}", name);
  // `changed` is set after the value was accepted, so a failing call leaves it as it was. Unlike
  // set_flag below, the error passes through without the flag's name added, and no deprecation
  // warning is given.
  f->value->set(value);
  f->changed = true;
}

bool FlagSet::changed(std::string_view name) const {
  const Flag* f = lookup(name);
  // An unknown name counts as unchanged and is not an error.
  return f && f->changed;
}

namespace {
// The non-throwing lookup turned into a throwing one for the functions that modify a flag. The set
// can be const because it holds its flags through pointers.
Flag& must(const FlagSet& fs, std::string_view name) {
  Flag* f = fs.lookup(name);
  if (!f) throw base::errorf("no such flag -{}", name);
  return *f;
}
}  // namespace

void FlagSet::mark_hidden(std::string_view name) { must(*this, name).hidden = true; }
void FlagSet::mark_deprecated(std::string_view name, std::string message) {
  // An empty message is refused because an empty `deprecated` is how the rest of the code
  // recognises a flag that is not deprecated.
  if (message.empty())
    throw base::errorf("deprecated message for flag {} must be set", base::quote(name));
  Flag& f = must(*this, name);
  f.deprecated = std::move(message);
  // The flag disappears from the usage text but still parses, and set_flag then adds a warning.
  f.hidden = true;
}
void FlagSet::mark_shorthand_deprecated(std::string_view name, std::string message) {
  if (message.empty())
    throw base::errorf("deprecated message for flag {} must be set", base::quote(name));
  // Only the short form is affected: the usage text and error messages stop naming it, and parse
  // warns when it is used.
  must(*this, name).shorthand_deprecated = std::move(message);
}
void FlagSet::set_annotation(std::string_view name, std::string key,
                             std::vector<std::string> values) {
  // An existing entry under the same key is replaced, not extended.
  must(*this, name).annotations[std::move(key)] = std::move(values);
}

std::vector<Flag*> FlagSet::sorted() const {
  std::vector<Flag*> out;
  out.reserve(by_name_.size());
  for (const auto& [_, f] : by_name_) out.push_back(f.get());
  return out;
}
// Order of registration, with flags merged by add_flag_set at the end. The usage text uses
// `sorted` instead.
std::vector<Flag*> FlagSet::in_order() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}
void FlagSet::visit_all(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : sorted()) fn(*f);
}
bool FlagSet::has_available_flags() const {
  for (const auto& f : flags_) {
    // A section that would list nothing but hidden or deprecated flags can be left out by the
    // caller, as the Markdown pages do.
    if (!f->hidden && f->deprecated.empty()) return true;
  }
  return false;
}

// Shares the Flag objects, so a value set through one set is seen through the other. `storage_` is
// not copied, so variables made by the *_flag functions still belong to `other`.
void FlagSet::add_flag_set(const FlagSet& other) {
  for (const auto& f : other.flags_) {
    // A flag already present under that name wins silently, where add_flag would throw. The same
    // holds for a shorthand that is taken.
    if (by_name_.count(f->name)) continue;
    by_name_[f->name] = f;
    flags_.push_back(f);
    if (!f->shorthand.empty() && !by_shorthand_.count(f->shorthand))
      by_shorthand_[f->shorthand] = f;
  }
}

// Works in two passes: the first builds the left part of every line and finds the widest, the
// second pads them so that the descriptions line up.
std::string FlagSet::flag_usages() const {
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (Flag* f : sorted()) {
    if (f->hidden) continue;
    std::string head;
    if (!f->shorthand.empty() && f->shorthand_deprecated.empty()) {
      head = "  -" + f->shorthand + ", --" + f->name;
    } else {
      // Six blanks take the place of "  -n, ", so long names start in the same column with or
      // without a shorthand.
      head = "      --" + f->name;
    }
    // A `word` in backquotes inside the usage names the value.
    std::string usage = f->usage;
    std::string varname;
    auto b1 = usage.find('`');
    auto b2 = b1 == std::string::npos ? std::string::npos : usage.find('`', b1 + 1);
    const std::string type = f->value->type();
    if (b2 != std::string::npos) {
      // "write to `file` now" names the value "file" and reads "write to file now". Only the first
      // pair of backquotes is used, and a single one is left as it is.
      varname = usage.substr(b1 + 1, b2 - b1 - 1);
      usage = usage.substr(0, b1) + varname + usage.substr(b2 + 1);
    } else {
      varname = type == "bool" ? "" : type;
    }
    if (!varname.empty()) head += " " + varname;
    if (!f->no_opt_def_val.empty()) {
      if (type == "string") {
        head += "[=\"" + f->no_opt_def_val + "\"]";
      } else if (type == "bool") {
        // The bracket shows what the flag means without an argument. For a bool that is normally
        // "true", which needs no mention.
        if (f->no_opt_def_val != "true") head += "[=" + f->no_opt_def_val + "]";
      } else {
        head += "[=" + f->no_opt_def_val + "]";
      }
    }
    // The extra one, with the two blanks added below, puts three blanks after the widest left
    // part.
    maxlen = std::max(maxlen, head.size() + 1);
    if (!f->default_is_zero_value()) {
      if (type == "string") {
        usage += " (default " + base::quote(f->def_value) + ")";
      } else {
        usage += " (default " + f->def_value + ")";
      }
    }
    if (!f->deprecated.empty()) usage += " (DEPRECATED: " + f->deprecated + ")";
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  for (const auto& l : lines) {
    out += l.head;
    out += ' ';
    out += std::string(maxlen - l.head.size(), ' ');
    out += ' ';
    // Continuation lines are indented to the column where the description starts: a widest left
    // part of 20 makes maxlen 21, and the text begins after 23 characters.
    out += base::replace_all(l.usage, "\n", "\n" + std::string(maxlen + 2, ' '));
    out += '\n';
  }
  return out;
}

namespace {

std::string flag_context_name(const Flag& f) {
  if (!f.shorthand.empty() && f.shorthand_deprecated.empty()) {
    return "-" + f.shorthand + ", --" + f.name;
  }
  return "--" + f.name;
}

void set_flag(Flag& f, std::string_view value, std::vector<std::string>* warnings) {
  try {
    f.value->set(value);
  } catch (const base::Error& e) {
    throw base::errorf("invalid argument {} for {} flag: {}", base::quote(value),
                       base::quote(flag_context_name(f)), e.message());
  } catch (const std::exception& e) {
    throw base::errorf("invalid argument {} for {} flag: {}", base::quote(value),
                       base::quote(flag_context_name(f)), e.what());
  }
  // Runs after the value was accepted, so a rejected argument neither marks the flag nor adds a
  // warning. Passing null for `warnings` drops them.
  f.changed = true;
  if (!f.deprecated.empty() && warnings) {
    warnings->push_back("Flag --" + f.name + " has been deprecated, " + f.deprecated);
  }
}

}  // namespace

// NOLINTNEXTLINE(readability-function-cognitive-complexity): the flag grammar, one branch per form
std::vector<std::string> FlagSet::parse(const std::vector<std::string>& args, int* args_len_at_dash,
                                        std::vector<std::string>* warnings) {
  std::vector<std::string> positional;
  // -1 means that no "--" was seen, which differs from 0, a "--" before any positional argument.
  if (args_len_at_dash) *args_len_at_dash = -1;
  size_t i = 0;
  while (i < args.size()) {
    // `i` already points at the next argument here, so the branches below fetch a separate value
    // with `args[i++]`.
    const std::string& s = args[i++];
    // An empty string and a lone "-" are positional. Flags may still follow them, since the loop
    // goes on.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--"
        // For a, --, b the stored length is 1 and the result is a, b. Everything after "--" is
        // copied unread, even when it begins with a dash.
        if (args_len_at_dash) *args_len_at_dash = static_cast<int>(positional.size());
        positional.insert(positional.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      std::string_view rest = std::string_view(s).substr(2);
      // `rest` has at least one character, because a bare "--" was handled above. This refuses
      // "---x" and "--=x".
      if (rest[0] == '-' || rest[0] == '=') throw base::errorf("bad flag syntax: {}", s);
      auto eq = rest.find('=');
      std::string_view name = rest.substr(0, eq);
      Flag* f = lookup(name);
      if (!f) {
        // Help works even when the set has no such flag. A defined "help" flag is found by the
        // lookup and treated like any other.
        if (name == "help") throw HelpRequested{};
        throw base::errorf("unknown flag: --{}", name);
      }
      // The order matters: an explicit "=" wins, even with nothing after it, then the value for a
      // flag without argument, and only then the next argument. That next argument is taken even
      // if it starts with a dash.
      if (eq != std::string_view::npos) {
        set_flag(*f, rest.substr(eq + 1), warnings);
      } else if (!f->no_opt_def_val.empty()) {
        set_flag(*f, f->no_opt_def_val, warnings);
      } else if (i < args.size()) {
        set_flag(*f, args[i++], warnings);
      } else {
        throw base::errorf("flag needs an argument: {}", s);
      }
      continue;
    }
    // Shorthands: "-abc", "-n value", "-nvalue", "-n=value".
    std::string_view shorthands = std::string_view(s).substr(1);
    while (!shorthands.empty()) {
      // One character of a UTF-8 sequence counts as a whole rune for the messages.
      size_t len = 1;
      unsigned char c0 = static_cast<unsigned char>(shorthands[0]);
      // The first byte tells the length of a UTF-8 sequence. The length is cut to what remains, so
      // an incomplete sequence at the end does not read past the text.
      if (c0 >= 0xC0) len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : 2;
      len = std::min(len, shorthands.size());
      std::string_view c = shorthands.substr(0, len);
      Flag* f = shorthand_lookup(c);
      if (!f) {
        if (c == "h") throw HelpRequested{};
        char32_t r = static_cast<unsigned char>(c[0]);
        if (len > 1) {
          // Joins the payload bits for the message: the bytes C3 A9 give 3 << 6 | 0x29, which is
          // 0xE9.
          r = c0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
          for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(c[k]) & 0x3F);
        }
        throw base::errorf("unknown shorthand flag: {} in -{}", base::quote_rune(r), shorthands);
      }
      std::string_view after = shorthands.substr(len);
      if (!f->shorthand_deprecated.empty() && warnings) {
        warnings->push_back("Flag shorthand -" + f->shorthand + " has been deprecated, " +
                            f->shorthand_deprecated);
      }
      // "-n=dev" sets "dev" without the "=". This comes first so that a bool flag can be given a
      // value too, as in "-v=false".
      if (!after.empty() && after[0] == '=') {
        set_flag(*f, after.substr(1), warnings);
        shorthands = {};
      } else if (!f->no_opt_def_val.empty()) {
        set_flag(*f, f->no_opt_def_val, warnings);
        // The rest of the cluster is read as more shorthands, so "-abc" sets three flags when a
        // and b need no argument.
        shorthands = after;
      } else if (!after.empty()) {
        // For a flag that needs a value the rest of the word is that value: "-ndev" is the same as
        // "-n dev".
        set_flag(*f, after, warnings);
        shorthands = {};
      } else if (i < args.size()) {
        set_flag(*f, args[i++], warnings);
        shorthands = {};
      } else {
        throw base::errorf("flag needs an argument: {} in -{}",
                           base::quote_rune(static_cast<unsigned char>(c[0])), shorthands);
      }
    }
  }
  return positional;
}

}  // namespace cli
