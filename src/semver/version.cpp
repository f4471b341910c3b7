/*
 * Parses version text into Version values, prints and orders them, and evaluates range expressions
 * against them. parse cuts the text into views, sends the three numbers through parse_number and
 * the identifiers through new_extension, while parse_tolerant first normalises its input and then
 * calls parse. Range text is cut into pieces, grouped into alternatives at "||", rewritten as text
 * where a piece holds an x, and only then parsed into comparisons. The result is an immutable node
 * that Range's call operator walks. Version::compare is the single ordering beneath equality and
 * range tests.
 */
#include "semver/version.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "base/error.h"
#include "base/text.h"

namespace semver {

namespace {

using base::Error;
using base::errorf;
using base::quote;

// Empty text passes too, so callers that need at least one digit must check for that themselves,
// as parse_uint and new_extension do.
bool only_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_alnum_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool only_alnum(std::string_view s) {
  for (char c : s) {
    if (!is_alnum_or_hyphen(c)) return false;
  }
  return true;
}

// A lone "0" is accepted, while "00" and "01" count as having leading zeroes.
bool has_leading_zeroes(std::string_view s) { return s.size() > 1 && s[0] == '0'; }

// Unsigned 64-bit conversion with the usual error texts.
std::uint64_t parse_uint(std::string_view s) {
  if (s.empty() || !only_digits(s)) {
    throw errorf("Parsing number {}: invalid syntax", quote(s));
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step has v = 1844674407370955161 and d = 5, and the limit
    // equals v, so it passes. With a final 6 the limit drops to 1844674407370955160 and the text
    // is refused.
    if (v > (UINT64_MAX - d) / 10) {
      throw errorf("Parsing number {}: value out of range", quote(s));
    }
    v = v * 10 + d;
  }
  return v;
}

// Returns at least one field: empty text gives one empty field and "a..b" gives three. That is how
// empty identifiers reach new_extension to be reported, and why wildcard_kind may call back()
// unchecked. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_view(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Up to `n` fields; the last one holds the rest.
std::vector<std::string_view> split_n(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Stops cutting after n - 1 separators, so dots in the tail survive: "1.2.3-rc.1" with n = 3
  // gives "1", "2" and "3-rc.1".
  while (out.size() + 1 < n) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

VersionExtension new_extension(std::string_view s, const char* kind, bool is_pre) {
  if (s.empty()) throw errorf("{} is empty", kind);
  VersionExtension v;
  v.version_str = std::string(s);
  // A numeric identifier keeps both its text and its value, so build "007" compares as 7 and still
  // prints as "007". The value must fit 64 bits, otherwise parse_uint throws.
  if (only_digits(s)) {
    if (is_pre && has_leading_zeroes(s)) {
      throw errorf("Numeric PreRelease version must not contain leading zeroes {}", quote(s));
    }
    v.version_num = parse_uint(s);
    v.is_num = true;
    return v;
  }
  if (!only_alnum(s)) throw errorf("Invalid character(s) found in {} {}", kind, quote(s));
  return v;
}

// Empty text passes both checks here and is refused by parse_uint as invalid syntax. The digit
// check comes first, so "0a" is reported for its character and not for its zero.
std::uint64_t parse_number(std::string_view s, const char* which) {
  if (!only_digits(s)) throw errorf("Invalid character(s) found in {} number {}", which, quote(s));
  if (has_leading_zeroes(s)) {
    std::string word = which;
    // Plain ASCII arithmetic: the name must be non-empty and start with a lower-case letter, as
    // "major" does.
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    throw errorf("{} number must not contain leading zeroes {}", word, quote(s));
  }
  return parse_uint(s);
}

// Numbers compare by value, so 2 comes before 11, and a number ranks below text. Text compares
// byte by byte, which puts "B" before "a". The result is squeezed to -1, 0 or 1 because
// VersionRange::test compares against exactly those values.
int compare_extension(const VersionExtension& a, const VersionExtension& b) {
  if (a.is_num && b.is_num) {
    return a.version_num < b.version_num ? -1 : a.version_num > b.version_num ? 1 : 0;
  }
  if (a.is_num) return -1;
  if (b.is_num) return 1;
  const int c = a.version_str.compare(b.version_str);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_lists(const std::vector<VersionExtension>& a, const std::vector<VersionExtension>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compare_extension(a[i], b[i])) return c;
  }
  // With all shared positions equal the shorter list ranks lower: "alpha" comes before "alpha.1".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int cmp_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

VersionExtension new_pr_version(std::string_view text) {
  return new_extension(text, "PreRelease", true);
}

VersionExtension new_build_version(std::string_view text) {
  return new_extension(text, "BuildMeta", false);
}

std::string Version::finalize_version() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string Version::str() const {
  std::string out = finalize_version();
  for (size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    // Numeric prerelease identifiers print from their value and ignore version_str; parse admits
    // no leading zeroes there, so nothing is lost. Build identifiers below print from their text,
    // which may have such zeroes.
    out += pre[i].is_num ? std::to_string(pre[i].version_num) : pre[i].version_str;
  }
  for (size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i].version_str;
  }
  return out;
}

void Version::validate() const {
  for (const auto& p : pre) {
    // The text of a numeric prerelease identifier is not checked because str() never prints it.
    // Build identifiers get no such exemption, since their text is what str() prints.
    if (p.is_num) continue;
    if (p.version_str.empty()) throw errorf("Prerelease can not be empty {}", quote(p.version_str));
    if (!only_alnum(p.version_str)) {
      throw errorf("Invalid character(s) found in prerelease {}", quote(p.version_str));
    }
  }
  for (const auto& b : build) {
    if (b.version_str.empty()) {
      throw errorf("Build meta data can not be empty {}", quote(b.version_str));
    }
    if (!only_alnum(b.version_str)) {
      throw errorf("Invalid character(s) found in build meta data {}", quote(b.version_str));
    }
  }
}

int Version::compare(const Version& o) const {
  if (int c = cmp_u64(major, o.major)) return c;
  if (int c = cmp_u64(minor, o.minor)) return c;
  if (int c = cmp_u64(patch, o.patch)) return c;
  // A version without prerelease ranks above one with.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? 1 : -1;
  if (int c = compare_lists(pre, o.pre)) return c;
  // Build metadata takes part in the order; a version without it ranks below one with.
  if (build.empty() != o.build.empty()) return build.empty() ? -1 : 1;
  return compare_lists(build, o.build);
}

Version parse(std::string_view text) {
  if (text.empty()) throw Error("Version string empty");
  const auto parts = split_n(text, '.', 3);
  if (parts.size() != 3) throw Error("No Major.Minor.Patch elements found");
  Version v;
  v.major = parse_number(parts[0], "major");
  v.minor = parse_number(parts[1], "minor");
  std::string_view patch = parts[2];
  std::vector<std::string_view> build;
  std::vector<std::string_view> pre;
  // The build part has to be cut off before looking for '-', because it may contain hyphens
  // itself: "1.0.0+build-1.x" has build fields "build-1" and "x" and no prerelease. Likewise only
  // the first '-' of the remainder separates, so "0-rc-1" gives patch "0" and identifier "rc-1".
  if (const size_t plus = patch.find('+'); plus != std::string_view::npos) {
    build = split_view(patch.substr(plus + 1), '.');
    patch = patch.substr(0, plus);
  }
  if (const size_t dash = patch.find('-'); dash != std::string_view::npos) {
    pre = split_view(patch.substr(dash + 1), '.');
    patch = patch.substr(0, dash);
  }
  // By now patch holds only the text before any '-' or '+'. Errors surface in the order patch,
  // prerelease, build, whatever the order of cutting above.
  v.patch = parse_number(patch, "patch");
  v.pre.reserve(pre.size());
  for (auto p : pre) v.pre.push_back(new_pr_version(p));
  v.build.reserve(build.size());
  for (auto b : build) v.build.push_back(new_build_version(b));
  return v;
}

Version parse_tolerant(std::string_view text) {
  std::string_view s = base::trim_space(text);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  std::vector<std::string> parts;
  for (auto p : split_n(s, '.', 3)) parts.emplace_back(p);
  for (auto& p : parts) {
    // A single character needs no stripping, and an empty field must stay empty so that parse
    // reports it instead of reading it as zero.
    if (p.size() <= 1) continue;
    const size_t first = p.find_first_not_of('0');
    p = first == std::string::npos ? std::string() : p.substr(first);
    // Puts one zero back when stripping removed the whole number: "00" becomes "" and then "0",
    // and "00-rc1" becomes "-rc1" and then "0-rc1". "007" has become "7" and stays so.
    if (p.empty() || p[0] < '0' || p[0] > '9') p = "0" + p;
  }
  if (parts.size() < 3) {
    // Padding "1.2-rc" would yield "1.2-rc.0", with the zero landing behind the suffix, so a
    // suffix in the last field of a short version is refused.
    if (parts.back().find_first_of("+-") != std::string::npos) {
      throw Error("Short version cannot contain PreRelease/Build meta data");
    }
    while (parts.size() < 3) parts.emplace_back("0");
  }
  return parse(base::join(parts, "."));
}

void to_json(nlohmann::json& j, const Version& v) { j = v.str(); }

void from_json(const nlohmann::json& j, Version& v) {
  if (!j.is_string()) throw errorf("Version must be a JSON string, not {}", j.type_name());
  // The assignment happens after parse has returned, so v keeps its old value when the text is
  // invalid.
  v = parse(j.get_ref<const std::string&>());
}

// ---- Ranges ----

bool VersionRange::test(const Version& other) const {
  // The tested version is the left operand, so GT means that it is greater than the bound v.
  const int c0 = other.compare(v);
  switch (c) {
    case Comparator::EQ:
      return c0 == 0;
    case Comparator::NE:
      return c0 != 0;
    case Comparator::GT:
      return c0 == 1;
    case Comparator::GE:
      return c0 >= 0;
    case Comparator::LT:
      return c0 == -1;
    case Comparator::LE:
      return c0 <= 0;
  }
  return false;
}

// Alternatives, each a list of clauses that must all hold; a clause holds when any of its
// comparisons does (a negated wildcard is a clause of two comparisons).
using Clauses = std::vector<std::vector<VersionRange>>;

// The variants of a range's structure: parsed alternatives, a caller's function, or a combination
// of two other ranges. Both and Either can hold Range by value because a Range is just a shared
// pointer to its node.
struct Range::Node {
  struct Both {
    Range a, b;
  };
  struct Either {
    Range a, b;
  };
  std::variant<std::vector<Clauses>, std::function<bool(const Version&)>, Both, Either> v;
};

// Wraps each comparison in a clause of its own, so within an alternative all must hold. An empty
// outer list matches nothing, while an empty alternative matches every version.
Range::Range(std::vector<std::vector<VersionRange>> alternatives) {
  std::vector<Clauses> alts;
  alts.reserve(alternatives.size());
  for (auto& alt : alternatives) {
    Clauses clauses;
    clauses.reserve(alt.size());
    for (auto& cmp : alt) clauses.push_back({std::move(cmp)});
    alts.push_back(std::move(clauses));
  }
  node_ = std::make_shared<const Node>(Node{std::move(alts)});
}

Range::Range(std::function<bool(const Version&)> test)
    : node_(std::make_shared<const Node>(Node{std::move(test)})) {}

bool Range::operator()(const Version& version) const {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<Clauses>>) {
          return std::any_of(x.begin(), x.end(), [&](const Clauses& alt) {
            return std::all_of(alt.begin(), alt.end(), [&](const std::vector<VersionRange>& any) {
              return std::any_of(any.begin(), any.end(),
                                 [&](const VersionRange& c) { return c.test(version); });
            });
          });
        } else if constexpr (std::is_same_v<T, std::function<bool(const Version&)>>) {
          // An empty std::function matches nothing; calling it would throw std::bad_function_call.
          return x && x(version);
        } else if constexpr (std::is_same_v<T, Node::Both>) {
          return x.a(version) && x.b(version);
        } else {
          return x.a(version) || x.b(version);
        }
      },
      node_->v);
}

Range Range::and_range(const Range& other) const {
  // The new node copies two shared pointers and not the trees behind them, so the operands stay
  // usable and may be destroyed before the result.
  return Range(std::make_shared<const Node>(Node{Node::Both{*this, other}}));
}

Range Range::or_range(const Range& other) const {
  return Range(std::make_shared<const Node>(Node{Node::Either{*this, other}}));
}

namespace {

// Splits at blanks, except after '>', '<' or '='; drops pieces shorter than two characters and
// removes the blanks inside the others.
std::vector<std::string> split_and_trim(std::string_view s) {
  std::vector<std::string> result;
  size_t last = 0;
  char last_char = 0;
  auto add = [&](std::string_view piece) {
    std::string p;
    for (char c : piece) {
      if (c != ' ') p += c;
    }
    result.push_back(std::move(p));
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // last_char is the last non-blank character seen, which keeps an operator with its version
    // across blanks. In ">= 1.2.3 <2.0.0" the first blank follows '=' and does not cut, the second
    // follows '3' and does, giving ">=1.2.3" and "<2.0.0".
    if (s[i] == ' ' && last_char != '>' && last_char != '<' && last_char != '=') {
      // Without the i >= 2 test, a blank at index 0 would make i - 1 wrap to a huge value and let
      // an empty piece through.
      if (i >= 2 && last < i - 1) add(s.substr(last, i - last));
      last = i + 1;
    } else if (s[i] != ' ') {
      last_char = s[i];
    }
  }
  if (s.size() >= 2 && last < s.size() - 1) add(s.substr(last));
  return result;
}

// Everything before the first digit counts as the operator, so ">=v1.0.0" yields ">=v", which
// parse_comparator then rejects.
std::pair<std::string, std::string> split_comparator_version(std::string_view s) {
  const size_t i = s.find_first_of("0123456789");
  if (i == std::string_view::npos) throw errorf("Could not get version from string: {}", quote(s));
  return {std::string(base::trim_space(s.substr(0, i))), std::string(s.substr(i))};
}

enum class WildcardKind { None, Major, Minor };

// Decides by field count and a last field of exactly "x": "1.x" is Major and "1.2.x" is Minor.
// "1.x.x" has three fields and is therefore Minor too.
WildcardKind wildcard_kind(std::string_view v) {
  const auto fields = split_view(v, '.');
  if (fields.back() != "x") return WildcardKind::None;
  if (fields.size() == 2) return WildcardKind::Major;
  if (fields.size() == 3) return WildcardKind::Minor;
  return WildcardKind::None;
}

std::string replace_first(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Replaces the wildcard by zero and fills up to three fields: "1.2.x" becomes "1.2.0", and "1.x.x"
// goes through "1.x" and "1.0" to "1.0.0".
std::string lower_bound_of(std::string_view v) {
  std::string l = replace_first(replace_first(std::string(v), ".x.x", ".x"), ".x", ".0");
  if (split_view(l, '.').size() == 2) l += ".0";
  return l;
}

// Increases the field at `index`; an empty text when it is not a number.
std::string increment_field(const std::string& v, size_t index) {
  auto fields = split_view(v, '.');
  std::vector<std::string> out(fields.begin(), fields.end());
  if (index >= out.size()) return "";
  const std::string& f = out[index];
  // Nineteen digits are at most 9999999999999999999, which fits 64 bits even after adding one, so
  // neither stoull nor the increment can overflow.
  if (f.empty() || f.size() > 19 || !only_digits(f)) return "";
  out[index] = std::to_string(std::stoull(f) + 1);
  return base::join(out, ".");
}

// The pieces a wildcard piece stands for; each inner list is one clause (any of its pieces).
std::vector<std::vector<std::string>> expand_wildcard(const std::string& piece) {
  auto [op, version] = split_comparator_version(piece);
  const WildcardKind kind = wildcard_kind(version);
  const std::string lower = lower_bound_of(version);
  std::string upper;
  if (kind == WildcardKind::Major) upper = increment_field(lower, 0);
  if (kind == WildcardKind::Minor) upper = increment_field(lower, 1);
  // Two inner lists mean both must hold: "1.2.x" becomes ">=1.2.0" and "<1.3.0". The bounds treat
  // the wildcard as a block, so ">1.x" starts at 2.0.0 and "<=1.2.x" ends before 1.3.0.
  if (op.empty() || op == "=" || op == "==") return {{">=" + lower}, {"<" + upper}};
  // Outside [lower, upper): either bound will do, so both go into one clause.
  if (op == "!" || op == "!=") return {{"<" + lower, ">=" + upper}};
  if (op == ">") return {{">=" + upper}};
  if (op == ">=") return {{">=" + lower}};
  if (op == "<") return {{"<" + lower}};
  if (op == "<=") return {{"<" + upper}};
  return {{lower}};
}

bool parse_comparator(std::string_view op, Comparator& c) {
  if (op.empty() || op == "=" || op == "==") {
    c = Comparator::EQ;
  } else if (op == "!" || op == "!=") {
    c = Comparator::NE;
  } else if (op == ">") {
    c = Comparator::GT;
  } else if (op == ">=") {
    c = Comparator::GE;
  } else if (op == "<") {
    c = Comparator::LT;
  } else if (op == "<=") {
    c = Comparator::LE;
  } else {
    return false;
  }
  return true;
}

// Errors are wrapped from the inside out: first the version or comparator at fault, then the whole
// piece. The split happens outside the try, so a piece without a digit is reported without the
// "Could not parse Range" prefix.
VersionRange build_version_range(const std::string& piece) {
  auto [op, version] = split_comparator_version(piece);
  VersionRange vr;
  try {
    if (!parse_comparator(op, vr.c)) {
      throw errorf("Could not parse comparator {} in {}", quote(op), quote(op + version));
    }
    try {
      vr.v = parse(version);
    } catch (const Error& e) {
      throw errorf("Could not parse version {} in {}: {}", quote(version), quote(op + version),
                   e.message());
    }
  } catch (const Error& e) {
    throw Error(fmt::format("Could not parse Range {}: {}", quote(piece), e.message()), e);
  }
  return vr;
}

}  // namespace

Range parse_range(std::string_view text) {
  const std::vector<std::string> parts = split_and_trim(text);
  if (parts.empty()) throw Error("Range is empty");
  std::vector<std::vector<std::string>> alternatives(1);
  for (size_t i = 0; i < parts.size(); ++i) {
    // "||" is recognised only as a piece of its own, so it needs blanks around it. The three
    // checks below guarantee that no alternative ends up empty, which would match every version.
    if (parts[i] != "||") {
      alternatives.back().push_back(parts[i]);
      continue;
    }
    if (i == 0) throw Error("First element in range is '||'");
    if (i + 1 == parts.size()) throw Error("Last element in range is '||'");
    if (parts[i - 1] == "||") throw Error("Empty alternative in range: '||' follows '||'");
    alternatives.emplace_back();
  }
  // Every wildcard is rewritten before any comparison is built, so rewriting errors come first.
  std::vector<std::vector<std::vector<std::string>>> expanded(alternatives.size());
  for (size_t a = 0; a < alternatives.size(); ++a) {
    for (const auto& piece : alternatives[a]) {
      if (piece.find('x') == std::string::npos) {
        expanded[a].push_back({piece});
      } else {
        for (auto& clause : expand_wildcard(piece)) expanded[a].push_back(std::move(clause));
      }
    }
  }
  std::vector<Clauses> out;
  out.reserve(expanded.size());
  for (const auto& alt : expanded) {
    Clauses clauses;
    clauses.reserve(alt.size());
    for (const auto& clause : alt) {
      std::vector<VersionRange> any;
      for (const auto& piece : clause) any.push_back(build_version_range(piece));
      clauses.push_back(std::move(any));
    }
    out.push_back(std::move(clauses));
  }
  // Builds the node directly, because the public constructor puts one comparison in each clause
  // and could not express the either-or clause of "!=1.2.x".
  return Range(std::make_shared<const Range::Node>(Range::Node{std::move(out)}));
}

}  // namespace semver
