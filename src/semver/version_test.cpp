/*
 * Exercises parsing, ordering, validation, the JSON form and ranges, largely through tables whose
 * rows pair an input with its expected outcome. error_of turns a thrown base::Error into its
 * message, so a failure can be compared like any other string. The tables compare messages in
 * full, which means that rewording an error in the library requires editing the matching rows. The
 * tests share no state and do not depend on their order.
 */
#include "semver/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace semver {
namespace {

// Runs any callable and returns the message of the base::Error it throws, or a fixed marker when
// it returns normally. Other exception types are not caught here and pass on to the test
// framework.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// Strict and tolerant parsing side by side: the string form, or the error text.
TEST(Parse, StrictAndTolerant) {
  struct Case {
    std::string in;
    std::string strict;
    std::string tolerant;
  };
  // Rows differ in how far the tolerant form gets. "" is padded to ".0.0", so the empty major
  // field is what fails. "1.2-rc" has two fields and hits the short-version check, but "1.2-rc.1"
  // splits into "1", "2-rc" and "1", counts as complete and fails on its minor number. The value
  // 18446744073709551615 is the largest that fits, and one more is out of range.
  const Case cases[] = {
      {"1.2.3", "1.2.3", "1.2.3"},
      {"0.0.0", "0.0.0", "0.0.0"},
      {"1.0.0-rc-1+b.7", "1.0.0-rc-1+b.7", "1.0.0-rc-1+b.7"},
      {"1.0.0-alpha.1+001", "1.0.0-alpha.1+001", "1.0.0-alpha.1+001"},
      {"1.0.0+build-1.x", "1.0.0+build-1.x", "1.0.0+build-1.x"},
      {"1.0.0-a-b+c-d", "1.0.0-a-b+c-d", "1.0.0-a-b+c-d"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"", "Version string empty", R"(Parsing number "": invalid syntax)"},
      {"1.2", "No Major.Minor.Patch elements found", "1.2.0"},
      {"v1", "No Major.Minor.Patch elements found", "1.0.0"},
      {"v1.2.3", R"(Invalid character(s) found in major number "v1")", "1.2.3"},
      {" 1.2.3\t", R"(Invalid character(s) found in major number " 1")", "1.2.3"},
      {"01.2.3", R"(Major number must not contain leading zeroes "01")", "1.2.3"},
      {"1.02.3", R"(Minor number must not contain leading zeroes "02")", "1.2.3"},
      {"1.2.03", R"(Patch number must not contain leading zeroes "03")", "1.2.3"},
      {"007.00.1", R"(Major number must not contain leading zeroes "007")", "7.0.1"},
      {"1.2.0-rc1", "1.2.0-rc1", "1.2.0-rc1"},
      {"1.2.00-rc1", R"(Patch number must not contain leading zeroes "00")", "1.2.0-rc1"},
      {"1.a.3", R"(Invalid character(s) found in minor number "a")",
       R"(Invalid character(s) found in minor number "a")"},
      {"1.2.3.4", R"(Invalid character(s) found in patch number "3.4")",
       R"(Invalid character(s) found in patch number "3.4")"},
      {"1.2-rc", "No Major.Minor.Patch elements found",
       "Short version cannot contain PreRelease/Build meta data"},
      {"1+b", "No Major.Minor.Patch elements found",
       "Short version cannot contain PreRelease/Build meta data"},
      {".1.2", R"(Parsing number "": invalid syntax)", R"(Parsing number "": invalid syntax)"},
      {"1.2-rc.1", R"(Invalid character(s) found in minor number "2-rc")",
       R"(Invalid character(s) found in minor number "2-rc")"},
      {"18446744073709551616.0.0", R"(Parsing number "18446744073709551616": value out of range)",
       R"(Parsing number "18446744073709551616": value out of range)"},
      {"1.0.0-01", R"(Numeric PreRelease version must not contain leading zeroes "01")",
       R"(Numeric PreRelease version must not contain leading zeroes "01")"},
      {"1.0.0+01", "1.0.0+01", "1.0.0+01"},
      {"1.0.0-", "PreRelease is empty", "PreRelease is empty"},
      {"1.0.0-a..b", "PreRelease is empty", "PreRelease is empty"},
      {"1.0.0+", "BuildMeta is empty", "BuildMeta is empty"},
      {"1.0.0-a_b", R"(Invalid character(s) found in PreRelease "a_b")",
       R"(Invalid character(s) found in PreRelease "a_b")"},
      {"1.0.0+b\xff", R"(Invalid character(s) found in BuildMeta "b\xff")",
       R"(Invalid character(s) found in BuildMeta "b\xff")"},
      {"1.0.0-99999999999999999999", R"(Parsing number "99999999999999999999": value out of range)",
       R"(Parsing number "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    // Throws the printed version as an error so that error_of returns the string form on success
    // and the parser's message on failure, letting one column hold either. parse runs before the
    // throw, so its own error takes precedence.
    EXPECT_EQ(error_of([&] { throw base::Error(parse(c.in).str()); }), c.strict) << c.in;
    EXPECT_EQ(error_of([&] { throw base::Error(parse_tolerant(c.in).str()); }), c.tolerant) << c.in;
  }
}

TEST(Parse, FieldsAndIdentifiers) {
  const Version v = parse("1.2.3-rc.10+b.007");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 3u);
  ASSERT_EQ(v.pre.size(), 2u);
  // Identifiers compare here by text, value and flag together, which is stricter than the ordering
  // used for versions. A textual identifier keeps the value 0.
  EXPECT_EQ(v.pre[0], (VersionExtension{"rc", 0, false}));
  EXPECT_EQ(v.pre[1], (VersionExtension{"10", 10, true}));
  ASSERT_EQ(v.build.size(), 2u);
  // The leading zeroes stay in the text while the value is 7.
  EXPECT_EQ(v.build[1], (VersionExtension{"007", 7, true}));
  EXPECT_EQ(v.finalize_version(), "1.2.3");
  EXPECT_EQ(fmt::format("[{}]", v), "[1.2.3-rc.10+b.007]");

  EXPECT_EQ(new_build_version("007").version_num, 7u);
  EXPECT_EQ(error_of([] { new_pr_version(""); }), "PreRelease is empty");
  // Dots separate identifiers and are split off by parse, so a single identifier may not contain
  // one.
  EXPECT_EQ(error_of([] { new_build_version("a.b"); }),
            R"(Invalid character(s) found in BuildMeta "a.b")");
}

// The steps build on each other, from 1.2.3 to 1.2.4, 1.3.0 and 2.0.0. Each increment resets the
// lower numbers to zero and leaves "-rc.1+b" in place.
TEST(Version, IncrementsKeepPrereleaseAndBuild) {
  Version v = parse("1.2.3-rc.1+b");
  v.increment_patch();
  EXPECT_EQ(v.str(), "1.2.4-rc.1+b");
  v.increment_minor();
  EXPECT_EQ(v.str(), "1.3.0-rc.1+b");
  v.increment_major();
  EXPECT_EQ(v.str(), "2.0.0-rc.1+b");
}

TEST(Version, OrderIncludesBuildMetadata) {
  // Must stay strictly ascending, because the loops derive the expected result from the positions
  // alone. Neighbours pin single rules: "beta.2" before "beta.11" needs comparison by value,
  // "alpha.1" before "alpha.beta" needs numbers below text, and "1.0.0" sits between its
  // prereleases and its builds.
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.0+a",
                                              "1.0.0+a.1",   "1.0.0+b",       "1.0.1",
                                              "1.1.0",       "2.0.0-0",       "2.0.0",
                                              "10.0.0"};
  for (size_t i = 0; i < ascending.size(); ++i) {
    // Covers all 256 ordered pairs of the 16 entries, so symmetry and equality with itself are
    // checked as well.
    for (size_t j = 0; j < ascending.size(); ++j) {
      const Version a = parse(ascending[i]);
      const Version b = parse(ascending[j]);
      const int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(compare(a, b), want) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_NE(parse("1.0.0+a"), parse("1.0.0+b"));
  EXPECT_LT(parse("1.0.0+a"), parse("1.0.0+b"));
  EXPECT_GT(parse("1.0.0+b1"), parse("1.0.0"));
  EXPECT_EQ(parse("1.0.0+007"), parse("1.0.0+7"));  // numeric build identifiers by value
  // Equal versions can still print differently: the comparison uses the value 7, while the string
  // form keeps "007".
  EXPECT_EQ(parse("1.0.0+007").str(), "1.0.0+007");
  EXPECT_EQ(compare(parse("1.0.0-1"), parse("1.0.0-a")), -1);  // numeric below alphanumeric
  EXPECT_EQ(compare(parse("1.0.0-B"), parse("1.0.0-a")), -1);  // byte-wise text order
}

TEST(Version, ValidateHandBuilt) {
  struct Case {
    Version v;
    std::string want;
  };
  // The lists are filled directly, bypassing the checks of parse. In the first row the numeric "1"
  // is skipped by validate, and "b-1" shows that a hyphen is allowed. The other rows leave is_num
  // false so that the text itself gets checked. The messages are worded differently from those of
  // parse.
  const Case cases[] = {
      {Version{1, 0, 0, {{"rc", 0, false}, {"1", 1, true}}, {{"b-1", 0, false}}}, "<no error>"},
      {Version{1, 0, 0, {{"", 0, false}}, {}}, R"(Prerelease can not be empty "")"},
      {Version{1, 0, 0, {{"r c", 0, false}}, {}},
       R"(Invalid character(s) found in prerelease "r c")"},
      {Version{1, 0, 0, {}, {{"", 0, false}}}, R"(Build meta data can not be empty "")"},
      {Version{1, 0, 0, {}, {{"a+b", 0, false}}},
       R"(Invalid character(s) found in build meta data "a+b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.v.validate(); }), c.want);
}

TEST(Version, JsonForm) {
  // The conversions find to_json and from_json through argument-dependent lookup, so both must
  // stay in the namespace of Version.
  nlohmann::json j = parse("1.2.3-rc.1+b");
  EXPECT_EQ(j.dump(), R"("1.2.3-rc.1+b")");
  EXPECT_EQ(nlohmann::json::parse(R"({"v":"2.0.0"})").at("v").get<Version>(), parse("2.0.0"));
  // Reading goes through the strict parser, so the leading "v" that parse_tolerant accepts is an
  // error here.
  EXPECT_EQ(error_of([] { nlohmann::json("v1.0.0").get<Version>(); }),
            R"(Invalid character(s) found in major number "v1")");
  EXPECT_EQ(error_of([] { nlohmann::json(5).get<Version>(); }),
            "Version must be a JSON string, not number");
}

TEST(Range, Matching) {
  struct Case {
    std::string range;
    std::vector<std::string> accepts;
    std::vector<std::string> rejects;
  };
  // Several rows follow from the full ordering: 2.0.0-rc.1 ranks below 2.0.0 and so satisfies
  // "<2.0.0", and 1.0.0+b ranks above 1.0.0, so "1.0.0" rejects it and ">1.0.0" accepts it.
  // "1.x.x" means at least 1.0.0 and below 1.1.0. In "!=1.x >=0.5.0 || 9.0.0", 0.4.0 passes the
  // negated wildcard but fails the second clause, while 1.2.0 fails the first. An alternative that
  // cannot be met, such as ">1.0.0 <1.0.0", leaves the others working.
  const Case cases[] = {
      {">= 0.0.0", {"0.0.0", "1.0.0-rc.1", "0.0.1+b", "99.0.0"}, {}},
      {">=1.2.3  <2.0.0", {"1.2.3", "1.9.9", "2.0.0-rc.1"}, {"1.2.2", "2.0.0"}},
      {"<1.0.0 || >=2.0.0", {"0.9.9", "2.0.0"}, {"1.5.0", "1.0.0"}},
      {"1.0.0", {"1.0.0"}, {"1.0.1", "1.0.0+b"}},
      {"=1.0.0", {"1.0.0"}, {"1.0.1"}},
      {"==1.0.0", {"1.0.0"}, {"1.0.1"}},
      {"!1.0.0", {"1.0.1"}, {"1.0.0"}},
      {"!=1.0.0", {"0.0.1"}, {"1.0.0"}},
      {">1.0.0", {"1.0.1", "1.0.0+b"}, {"1.0.0"}},
      {"<=1.0.0", {"1.0.0", "0.1.0"}, {"1.0.1"}},
      {"< 1.0.0", {"0.9.0", "1.0.0-rc.1"}, {"1.0.0"}},
      {"1.2.x", {"1.2.0", "1.2.99"}, {"1.3.0", "1.1.9"}},
      {"1.x", {"1.0.0", "1.99.0"}, {"2.0.0", "0.9.0"}},
      {"1.x.x", {"1.0.0", "1.0.9"}, {"1.1.0"}},
      {">1.x", {"2.0.0"}, {"1.9.9"}},
      {">=1.2.x", {"1.2.0", "5.0.0"}, {"1.1.9"}},
      {"<1.2.x", {"1.1.9"}, {"1.2.0"}},
      {"<=1.2.x", {"1.2.9"}, {"1.3.0"}},
      {"!=1.2.x", {"1.1.0", "1.3.0", "0.0.1"}, {"1.2.0", "1.2.5"}},
      {"!1.x", {"0.9.0", "2.0.0"}, {"1.0.0", "1.5.0"}},
      {"!=1.x >=0.5.0 || 9.0.0", {"0.5.0", "2.0.0", "9.0.0"}, {"0.4.0", "1.2.0"}},
      {">=1.2.3 <2.0.0 || 3.x", {"1.5.0", "3.1.0"}, {"2.5.0", "4.0.0"}},
      {">1.0.0 <1.0.0 || =5.0.0", {"5.0.0"}, {"1.0.0"}},
  };
  for (const auto& c : cases) {
    // Parsed once per row and then applied to each candidate, since evaluating a range does not
    // change it.
    const Range r = parse_range(c.range);
    for (const auto& v : c.accepts) EXPECT_TRUE(r(parse(v))) << c.range << " should accept " << v;
    for (const auto& v : c.rejects) EXPECT_FALSE(r(parse(v))) << c.range << " should reject " << v;
  }
}

TEST(Range, Errors) {
  struct Case {
    std::string range;
    std::string want;
  };
  const Case cases[] = {
      {"|| 1.0.0", "First element in range is '||'"},
      {"1.0.0 ||", "Last element in range is '||'"},
      {"1.0.0 || || 2.0.0", "Empty alternative in range: '||' follows '||'"},
      {"", "Range is empty"},
      {"  ", "Range is empty"},
      {"~1.2.0", R"(Could not parse Range "~1.2.0": Could not parse comparator "~" in "~1.2.0")"},
      {">=1.2", R"(Could not parse Range ">=1.2": Could not parse version "1.2" in ">=1.2": )"
                "No Major.Minor.Patch elements found"},
      {">=v1.0.0",  // split at the first digit
       R"(Could not parse Range ">=v1.0.0": Could not parse comparator ">=v" in ">=v1.0.0")"},
      {"1.0.0-xyz", R"(Could not get version from string: "<")"},
      {"abc", R"(Could not get version from string: "abc")"},
      {"!=1.0.0-xyz", R"(Could not get version from string: ">=")"},
      {"~1.0.0 || xx", R"(Could not get version from string: "xx")"},  // rewriting comes first
      {"1.2.3.x", R"(Could not parse Range ">=1.2.3.0": Could not parse version "1.2.3.0" in )"
                  R"(">=1.2.3.0": Invalid character(s) found in patch number "3.0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_range(c.range); }), c.want) << c.range;
}

TEST(Range, CombinesWithAndOr) {
  const Range a = parse_range(">=1.0.0");
  const Range b = parse_range("<2.0.0");
  const Range both = a.and_range(b);
  // Both operands are temporaries that are gone after this statement, so the checks below also
  // show that the combined range keeps their nodes alive.
  const Range either = parse_range("<1.0.0").or_range(parse_range(">=3.0.0"));
  EXPECT_TRUE(both(parse("1.5.0")));
  EXPECT_FALSE(both(parse("2.0.0")));
  EXPECT_TRUE(either(parse("0.5.0")));
  EXPECT_TRUE(either(parse("3.0.0")));
  EXPECT_FALSE(either(parse("2.0.0")));
  const Range custom([](const Version& v) { return v.major == 7; });
  // A range made from a function combines with a parsed one: 7.0.0 has major 7 and is at least
  // 1.0.0.
  EXPECT_TRUE(custom.and_range(a)(parse("7.0.0")));
}

TEST(Parse, HugeInputsGiveClearResults) {
  const std::string digits(10000, '9');
  // Without a dot there is a single field, so the missing elements are reported before any digit
  // is converted.
  EXPECT_EQ(error_of([&] { parse(digits); }), "No Major.Minor.Patch elements found");
  const std::string big = digits + ".0.0";
  // Here the major field is converted and overflows at its twentieth digit. Only part of the
  // message is checked, unlike in the tables.
  EXPECT_NE(error_of([&] { parse(big); }).find("value out of range"), std::string::npos);

  std::string many = "1.0.0-";
  // Adds 3000 identifiers, and the final "z" makes 3001, with no empty one after the last dot.
  for (int i = 0; i < 3000; ++i) many += "a1.";
  many += "z";
  const Version v = parse(many);
  EXPECT_EQ(v.pre.size(), 3001u);
  EXPECT_EQ(v.str(), many);
  // The extra character joins the last identifier, so the message quotes "z!" and not the whole
  // input.
  EXPECT_EQ(error_of([&] { parse(many + "!"); }),
            R"(Invalid character(s) found in PreRelease "z!")");

  std::string range;
  // Each round adds one more comparison to the same alternative. The blank at the very end leaves
  // no further piece, and 1.0.0 sits exactly on the inclusive bound.
  for (int i = 0; i < 2000; ++i) range += ">=1.0.0 ";
  EXPECT_TRUE(parse_range(range)(parse("1.0.0")));
}

}  // namespace
}  // namespace semver
