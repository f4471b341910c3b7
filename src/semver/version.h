#pragma once
// Semantic versions and version ranges: strict and tolerant parsing, the string form, the order
// (build metadata takes part in it, after the prerelease), validation of hand-built versions, the
// JSON form, and ranges such as ">=1.2.0 <2.0.0 || 3.x". Errors are base::Error.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

// One prerelease or build identifier.
struct VersionExtension {
  std::string version_str;        // the text as written
  std::uint64_t version_num = 0;  // the value when numeric
  bool is_num = false;            // all decimal digits

  bool operator==(const VersionExtension&) const = default;
};

using PRVersion = std::vector<VersionExtension>;
using BuildMeta = std::vector<VersionExtension>;

// A prerelease identifier ("PreRelease is empty", "Invalid character(s) found in PreRelease \"x\"",
// "Numeric PreRelease version must not contain leading zeroes \"01\"").
VersionExtension new_pr_version(std::string_view text);
// A build identifier; leading zeroes are allowed.
VersionExtension new_build_version(std::string_view text);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  PRVersion pre;
  BuildMeta build;

  // "1.2.3-rc.1+b.7".
  std::string str() const;
  // "1.2.3".
  std::string finalize_version() const;
  // These keep the prerelease and build lists.
  void increment_patch() { ++patch; }
  void increment_minor() {
    ++minor;
    patch = 0;
  }
  void increment_major() {
    ++major;
    minor = 0;
    patch = 0;
  }
  // Checks the identifier lists of a version built by hand; throws base::Error.
  void validate() const;

  // -1, 0 or 1; build metadata is compared after the prerelease.
  int compare(const Version& other) const;
  bool operator==(const Version& o) const { return compare(o) == 0; }
  std::strong_ordering operator<=>(const Version& o) const { return compare(o) <=> 0; }
};

inline int compare(const Version& a, const Version& b) { return a.compare(b); }

// Strict parse: "MAJOR.MINOR.PATCH[-pre][+build]", no leading "v", no blanks. Throws base::Error.
Version parse(std::string_view text);
// Forgiving parse for versions from outside sources: blanks, one leading "v", leading zeroes and
// missing minor/patch ("1.2", "v1") are accepted.
Version parse_tolerant(std::string_view text);

// JSON form: the string form; reading uses the strict parse.
void to_json(nlohmann::json& j, const Version& v);
void from_json(const nlohmann::json& j, Version& v);

enum class Comparator { EQ, NE, GT, GE, LT, LE };

// One comparison of a range: the tested version against `v` with comparator `c`.
struct VersionRange {
  Version v;
  Comparator c = Comparator::EQ;
  bool test(const Version& other) const;
};

// A predicate over versions: comparisons joined by AND within an alternative, alternatives by OR.
// Copies share the (immutable) structure.
class Range {
 public:
  // Alternatives of comparisons; a version matches when it passes every comparison of one of them.
  explicit Range(std::vector<std::vector<VersionRange>> alternatives);
  // Any test.
  explicit Range(std::function<bool(const Version&)> test);

  bool operator()(const Version& v) const;
  Range and_range(const Range& other) const;
  Range or_range(const Range& other) const;

 private:
  friend Range parse_range(std::string_view text);
  struct Node;
  explicit Range(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Ranges: ">=1.2.3", ">= 1.2.3 <2.0.0", "<1.0.0 || >=2.0.0", "1.2.x", "!=1.0.0". Throws
// base::Error.
Range parse_range(std::string_view text);

}  // namespace semver

// fmt::format("{}", version) prints the string form.
template <>
struct fmt::formatter<semver::Version> : fmt::formatter<std::string> {
  auto format(const semver::Version& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.str(), ctx);
  }
};
