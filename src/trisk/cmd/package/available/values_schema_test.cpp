/*
 * Checks both readings of a values schema through tables of cases, each pairing a schema with its
 * expected result. The table side goes from bytes through load_schema_document() and the parser to
 * rows, where malformed entries are dropped and a bad top level throws. The defaults side compares
 * the commented text of default_values() character by character, and its errors by message. The
 * same kind of mistake is thus expected to be tolerated below the top level in one half and
 * refused in the other.
 */
#include "trisk/cmd/package/available/values_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/error.h"

namespace trisk::cmd::package::available {
namespace {

using nlohmann::json;
using testing::UnorderedElementsAreArray;

// Loads and parses in one go, so an exception seen by a caller may come from either step.
std::vector<DataValueProperty> rows_of(std::string_view schema) {
  return PackageValuesSchemaParser(load_schema_document(schema)).parse_properties();
}

// Only leaves become rows: in the first case `b` is an object with properties and appears just as
// the prefix of "b.c". In the last case the error in "worse" is confined to that entry, so
// "bad.ok" still has its row.
TEST(ValuesSchemaTable, Leaves) {
  struct Case {
    const char* name;
    const char* schema;
    // Key, type, description, default. In the last place nullopt means that the schema has no
    // `default`, while json() means that it has one and it is null; the comparison tells them
    // apart.
    std::vector<DataValueProperty> want;
  } cases[] = {
      {"nested object and a default",
       R"({"properties": {"a": {"type": "string", "default": "x"},
                          "b": {"type": "object", "properties": {"c": {"type": "integer",
                                                                        "description": "n"}}}}})",
       {{"a", "string", "", json("x")}, {"b.c", "integer", "n", std::nullopt}}},
      {"empty top-level properties: one row with an empty key",
       R"({"type": "object", "properties": {}})",
       {{"", "object", "", std::nullopt}}},
      {"an empty properties object below the top is a leaf",
       "properties:\n  m:\n    type: object\n    properties: {}\n    default: {k: 1}\n",
       {{"m", "object", "", json{{"k", 1}}}}},
      {"entries that are not objects are skipped; non-string type and description read as empty",
       R"({"properties": {"s": "text", "n": 3, "t": {"type": ["string"], "description": 5,
                                                      "default": null}}})",
       {{"t", "", "", json()}}},
      {"an entry whose properties are malformed adds no rows; its siblings still do",
       R"({"properties": {"bad": {"properties": {"ok": {"type": "string"}, "worse":
                                                   {"properties": [1]}}},
                          "good": {"type": "boolean", "default": false}}})",
       {{"bad.ok", "string", "", std::nullopt}, {"good", "boolean", "", json(false)}}},
  };
  for (const auto& c : cases) {
    // Compares without regard to order, so these cases fix which rows there are but not their
    // sequence.
    EXPECT_THAT(rows_of(c.schema), UnorderedElementsAreArray(c.want)) << c.name;
  }
}

// The top level is the one place where a missing or mistyped `properties` reaches the caller as an
// error; the same mistake further down only costs the entry its rows.
TEST(ValuesSchemaTable, TopLevelWithoutPropertiesObject) {
  const std::string prefix =
      "unable to parse the value schema, the value of key named 'properties' has unsupported "
      "type ";
  // Plain text, unlike the format string that produces it, so the braces are not doubled here.
  const std::string suffix =
      ". Expected types are: [map[string]interface{}, json.RawMessage] (hint: the valuesSchema "
      "might not have any properties)";
  struct Case {
    const char* schema;
    // How the offending value is written inside the message: <nil> when it is missing, text
    // without quotes, and a list in brackets with spaces between its items.
    const char* shown;
  } cases[] = {
      {R"({"type": "object"})", "<nil>"},
      {R"({"properties": "abc"})", "abc"},
      {R"({"properties": [1, 2]})", "[1 2]"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { rows_of(c.schema); },
                testing::ThrowsMessage<base::Error>(prefix + c.shown + suffix))
        << c.schema;
  }
  // Valid YAML that is not an object is refused by the loader, before any walk starts.
  EXPECT_THAT([] { load_schema_document("[1]"); },
              testing::ThrowsMessage<base::Error>("Loading values schema: expected an object, got "
                                                  "a list"));
  // Checks only the start of the message, as the rest is the YAML parser's own wording.
  EXPECT_THAT([] { load_schema_document("{a: [}"); },
              testing::Throws<base::Error>(testing::Property(
                  &base::Error::message, testing::StartsWith("Loading values schema: yaml: "))));
}

// Covers which keys appear and how they are written. In the first case `b` and `e` appear because
// of defaults below them and `r` because it is required, while `s` and `b.d` have neither and are
// left out. In the second nothing qualifies, so the root stays an empty mapping and is written as
// "{}". The `o` of the case on empty mappings has to be listed as required, since the default of
// an object below it would not bring it in.
TEST(DefaultValues, CommentedText) {
  struct Case {
    const char* name;
    const char* schema;
    // nullopt stands for a schema without values, which is not the same as the "# {}" text of a
    // schema whose properties have no defaults.
    std::optional<std::string> want;
  } cases[] = {
      {"sub-property default pulls its object in; an empty object keeps only its colon",
       R"({"type": "object", "properties": {
            "b": {"type": "object", "properties": {"c": {"type": "integer", "default": 3},
                                                   "d": {"type": "string"}}},
            "e": {"type": "object", "properties": {"f": {"type": "object", "properties": {
                   "g": {"type": "string", "default": "deep"}}}}},
            "r": {"type": "object", "properties": {"x": {"type": "string"}}},
            "s": {"type": "string"}},
          "required": ["r"]})",
       "# b:\n#   c: 3\n# e:\n#   f:\n#     g: deep\n# r:\n"},
      {"no defaults and nothing required: the empty-mapping marker",
       R"({"properties": {"a": {"type": "string"}, "o": {"type": "object", "properties": {
            "p": {"type": "string"}}}}})",
       "# {}\n"},
      {"a required leaf without default makes its object appear",
       R"({"properties": {"o": {"type": "object", "required": ["p"], "properties": {
            "p": {"type": "string"}}}}})",
       "# o:\n#   p:\n"},
      {"lists as defaults are indented under their key; YAML schemas are read too",
       "properties:\n  hosts:\n    type: array\n    items: {type: string}\n    default: [a, b]\n"
       "  port: {type: integer, default: 80}\n",
       "# hosts:\n#   - a\n#   - b\n# port: 80\n"},
      {"an object default is kept and completed from its properties",
       R"({"properties": {"o": {"type": "object", "default": {"k": "v"}, "properties": {
            "j": {"type": "integer", "default": 2}}}}})",
       "# o:\n#   j: 2\n#   k: v\n"},
      {"a null entry of an object default is defaulted unless nullable",
       R"({"properties": {"o": {"type": "object", "default": {"j": null, "m": null},
            "properties": {"j": {"type": "integer", "default": 2},
                           "m": {"type": "integer", "default": 3, "nullable": true}}}}})",
       "# o:\n#   j: 2\n#   m: null\n"},
      {"only an empty mapping as a key's value loses its marker, not the same text in a value",
       R"({"properties": {"auth": {"type": "string", "default": "{\"auths\": {}}"},
            "text": {"type": "string", "default": "a: {}\nb: {}\n"},
            "list": {"type": "array", "default": [{}]},
            "o": {"type": "object", "properties": {"e": {"type": "object", "default": {}}}}},
            "required": ["o"]})",
       "# auth: '{\"auths\": {}}'\n# list:\n#   - {}\n# o:\n#   e:\n# text: |\n#   a: {}\n"
       "#   b: {}\n"},
      {"no properties at the root: no values", R"({"type": "object"})", std::nullopt},
      {"empty schema: no values", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares the whole text, so the order of keys, the indentation and the final line break
    // count as well.
    EXPECT_EQ(PackageSchema{c.schema}.default_values(), c.want) << c.name;
  }
}

// Each schema breaks one rule, and the expected message names the place by its path. The path
// leads through the keyword itself, as in "properties.a.type"; for an error in the root object, as
// with the list, there is no path at all.
TEST(DefaultValues, MalformedSchemas) {
  struct Case {
    const char* schema;
    const char* error;
  } cases[] = {
      {R"({"properties": {"a": "x"}})",
       "Building structural schema: properties.a: expected an object, got a string"},
      {R"({"properties": {"a": {"type": 1}}})",
       "Building structural schema: properties.a.type: expected a string, got a number"},
      {R"({"properties": {"a": {}}, "required": "a"})",
       "Building structural schema: required: expected a list, got a string"},
      {R"({"properties": {"a": {"nullable": "yes"}}})",
       "Building structural schema: properties.a.nullable: expected a boolean, got a string"},
      {"[1]", "Building structural schema: expected an object, got a list"},
  };
  for (const auto& c : cases) {
    // The call has to sit inside the lambda, so that the matcher can run it and catch what it
    // throws.
    EXPECT_THAT([&] { PackageSchema{c.schema}.default_values(); },
                testing::ThrowsMessage<base::Error>(c.error))
        << c.schema;
  }
  // Text that is not YAML fails before the schema is built, so its message has a different
  // beginning from those above.
  EXPECT_THAT([] { PackageSchema{"{a: [}"}.default_values(); },
              testing::Throws<base::Error>(testing::Property(
                  &base::Error::message, testing::StartsWith("Decoding values schema: yaml: "))));
}

}  // namespace
}  // namespace trisk::cmd::package::available
