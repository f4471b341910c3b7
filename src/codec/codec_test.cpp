/*
 * Tests the mapping between C++ structs and JSON, centred on one Record whose fields pair the
 * writing rules with different value types. The CODEC_JSON bindings tie keys to members, and
 * encoding, decoding and read_value are then checked against them. Written output is compared as
 * parsed JSON, so key order and spacing do not matter. The error tests compare whole messages, so
 * a change to the wording or to the key path makes them fail.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace codec_test {

using codec::json;

// A value type of its own with hand-written conversions that fail with a base::Error.
struct Stamp {
  std::string text;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
// Writes a bare string rather than a mapping, so a Stamp holding "s" appears as "stamp":"s".
void to_json(json& j, const Stamp& s) { j = s.text; }
void from_json(const json& j, Stamp& s) {
  // The type is checked first because get<std::string>() on another type would raise the library's
  // own error instead of the codec's wording.
  if (!j.is_string()) codec::wrong_type("a string", j);
  if (j.get<std::string>() == "bad") throw base::Error("not a stamp");
  s.text = j.get<std::string>();
}

// A type whose from_json uses the JSON library directly (its errors are the library's).
struct Legacy {
  int n = 0;
  friend bool operator==(const Legacy&, const Legacy&) = default;
};
void to_json(json& j, const Legacy& v) { j = json{{"n", v.n}}; }
// A missing or non-numeric n throws from the library. The error test expects the message to start
// with "legacy:" and not "legacy.n:", since this function reads n without the codec knowing which
// key it is at.
void from_json(const json& j, Legacy& v) { v.n = j.at("n").get<int>(); }

// Inlined into Record, so generation and notes stand beside Record's own keys and their errors
// carry no "common." prefix.
struct Common {
  std::int64_t generation = 0;
  std::vector<std::string> notes;
  friend bool operator==(const Common&, const Common&) = default;
};
struct Leaf {
  std::string url;
  bool on = false;
  std::uint32_t mode = 0;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Record {
  std::string name;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, std::string> labels;
  std::optional<std::vector<std::string>> paths;
  std::vector<std::string> nulls;
  std::vector<Leaf> items;
  Leaf always_leaf;
  // Unlike leaf, which is left out when unset, this one is written as null, because its binding
  // uses always.
  std::optional<Leaf> always_optional;
  Common common;
  Stamp stamp;
  std::optional<Legacy> legacy;
  json raw;
  friend bool operator==(const Record&, const Record&) = default;
};

using codec::always;
using codec::omit_empty;

// For an empty vector the three rules differ: omit_empty leaves the key out, always writes null
// and array writes []. Record's leaves, nulls and items show one case each.
CODEC_JSON(Common, always("generation", &Self::generation), omit_empty("notes", &Self::notes))
CODEC_JSON(Leaf, omit_empty("url", &Self::url), omit_empty("on", &Self::on),
           omit_empty("mode", &Self::mode))
CODEC_JSON(Record, always("name", &Self::name), omit_empty("leaf", &Self::leaf),
           omit_empty("leaves", &Self::leaves), omit_empty("labels", &Self::labels),
           omit_empty("paths", &Self::paths), always("nulls", &Self::nulls),
           codec::array("items", &Self::items), always("alwaysLeaf", &Self::always_leaf),
           always("alwaysOptional", &Self::always_optional), codec::inlined(&Self::common),
           omit_empty("stamp", &Self::stamp), omit_empty("legacy", &Self::legacy),
           omit_empty("raw", &Self::raw))

TEST(Codec, WritingRules) {
  // A default Record keeps just the keys bound with always or array, including the inlined
  // generation. alwaysLeaf comes out as {} because each of Leaf's own keys is omitted when empty.
  Record empty;
  EXPECT_EQ(codec::encode(empty), json::parse(R"({"alwaysLeaf":{},"alwaysOptional":null,
    "generation":0,"items":[],"name":"","nulls":null})"));

  Record full;
  full.name = "n";
  full.leaf = Leaf{};  // set but empty: written
  // The octal literal 0755 is 7*64 + 5*8 + 5 = 493, the decimal number expected under "mode"
  // below.
  full.leaves = {Leaf{.url = "u", .on = true, .mode = 0755}};
  full.labels = {{"b", "2"}, {"a", "1"}};
  full.paths = std::vector<std::string>{};  // set but empty: written as an empty list
  full.nulls = {"x"};
  full.items = {Leaf{}};
  full.always_optional = Leaf{.url = "o"};
  full.common = {.generation = 3, .notes = {"c"}};
  full.stamp = {"s"};
  full.legacy = Legacy{.n = 4};
  full.raw = json::parse(R"({"kept":[1,"as",null]})");
  json want = json::parse(R"({"alwaysLeaf":{},"alwaysOptional":{"url":"o"},"generation":3,
    "items":[{}],"labels":{"a":"1","b":"2"},"leaf":{},"leaves":[{"mode":493,"on":true,"url":"u"}],
    "legacy":{"n":4},"name":"n","notes":["c"],"nulls":["x"],"paths":[],
    "raw":{"kept":[1,"as",null]},"stamp":"s"})");
  EXPECT_EQ(codec::encode(full), want);
  // Reading back must keep a set but empty optional apart from an unset one: leaf and paths have
  // to return as set, or the comparison with full fails.
  EXPECT_EQ(codec::decode<Record>(want), full);
}

TEST(Codec, ReadingIsLenientInPresence) {
  Record r;
  // Old contents are put in first to show that reading replaces the target instead of merging into
  // it.
  r.name = "stale";
  r.leaves = {Leaf{.url = "stale"}};
  codec::read_value(json::parse(R"({"leaf":null,"unknown":{"deep":[1]},"labels":{"e":null},
    "leaves":[null,{"url":"u"}],"nulls":[null,"x"]})"),
                    r);
  EXPECT_EQ(r.name, "");  // absent keys give zero values
  EXPECT_FALSE(r.leaf);
  EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"e", ""}}));
  // A null element keeps its place as a default value, so the list still has two entries and later
  // indexes do not shift.
  EXPECT_EQ(r.leaves, (std::vector<Leaf>{Leaf{}, Leaf{.url = "u"}}));
  EXPECT_EQ(r.nulls, (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(codec::decode<Record>(json(nullptr)), Record{});
  // Whole numbers written as floats are numbers like any other.
  EXPECT_EQ(codec::decode<Leaf>(json::parse(R"({"mode":420.0})")).mode, 420u);
}

TEST(Codec, ErrorsNameTheKeyPath) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // The numeric cases sit just outside the ranges: 9223372036854775808 is one past the int64
  // maximum, 4294967296 one past the uint32 maximum, and -1 one below zero. A boolean is refused
  // as an integer, with the wrong-type message rather than the range message.
  const Case cases[] = {
      {R"([1])", "expected a mapping, got a list"},
      {R"({"name":5})", "name: expected a string, got a number"},
      {R"({"leaf":{"url":true}})", "leaf.url: expected a string, got a boolean"},
      {R"({"leaves":[{},{"on":"yes"}]})", "leaves[1].on: expected a boolean, got a string"},
      {R"({"leaves":{}})", "leaves: expected a list, got a mapping"},
      {R"({"labels":{"a":{"b":1}}})", "labels.a: expected a string, got a mapping"},
      {R"({"labels":[]})", "labels: expected a mapping, got a list"},
      {R"({"paths":["a",["b"]]})", "paths[1]: expected a string, got a list"},
      {R"({"leaf":[]})", "leaf: expected a mapping, got a list"},
      {R"({"generation":"1"})", "generation: expected an integer, got a string"},
      {R"({"notes":[1]})", "notes[0]: expected a string, got a number"},
      {R"({"generation":1.5})",
       "generation: expected an integer from -9223372036854775808 to 9223372036854775807, got 1.5"},
      {R"({"generation":9223372036854775808})",
       "generation: expected an integer from -9223372036854775808 to 9223372036854775807, got "
       "9223372036854775808"},
      {R"({"leaf":{"mode":-1}})", "leaf.mode: expected an integer from 0 to 4294967295, got -1"},
      {R"({"leaf":{"mode":4294967296}})",
       "leaf.mode: expected an integer from 0 to 4294967295, got 4294967296"},
      {R"({"leaf":{"mode":true}})", "leaf.mode: expected an integer, got a boolean"},
      {R"({"stamp":"bad"})", "stamp: not a stamp"},
      {R"({"stamp":7})", "stamp: expected a string, got a number"},
      {R"({"legacy":{"n":"x"}})", "legacy: type must be number, but is string"},
  };
  for (const auto& c : cases) {
    try {
      codec::decode<Record>(json::parse(c.doc));
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "no error for " << c.doc;
    } catch (const codec::Error& e) {
      EXPECT_EQ(e.message(), c.want) << c.doc;
    }
  }

  // Single keys read by hand carry their key too; the error is a base::Error with its parts.
  try {
    codec::get<std::vector<Leaf>>(json::parse(R"({"spec":[{"url":1}]})"), "spec");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "spec[0].url: expected a string, got a number");
    // The error is caught as base::Error, so the cast shows that the thrown object is still a
    // codec::Error with separate path and reason. The ASSERT leaves the test on null, before ce is
    // used.
    const auto* ce = dynamic_cast<const codec::Error*>(&e);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->path(), "spec[0].url");
    EXPECT_EQ(ce->reason(), "expected a string, got a number");
  }
  // Looking up a key in a list is an error, while a null document acts like a mapping without the
  // key and gives the zero value.
  EXPECT_THROW(codec::get<std::string>(json::array(), "a"), codec::Error);
  EXPECT_EQ(codec::get<std::string>(json(nullptr), "a"), "");
}

TEST(Codec, SingleKeyWriters) {
  json j = json::object();
  codec::put<codec::Rule::omit_empty>(j, "empty", std::string());
  codec::put<codec::Rule::omit_empty>(j, "unset", std::optional<bool>());
  // For an optional, empty means unset, so a set false is written. A plain bool differs: Leaf's on
  // is omitted when false.
  codec::put<codec::Rule::omit_empty>(j, "false", std::optional<bool>(false));
  // Without a rule argument, put writes an empty vector as null, as always does for Record's
  // nulls.
  codec::put(j, "none", std::vector<int>{});
  codec::put<codec::Rule::array>(j, "list", std::vector<int>{});
  EXPECT_EQ(j, json::parse(R"({"false":false,"list":[],"none":null})"));
}

}  // namespace codec_test
