/*
 * Tests both ways of getting a values schema. The Helm tests pass YAML text straight to
 * helm_values_schema and compare the JSON text or the error message, then use a temporary chart
 * directory for the file handling. The zub tests put a shell script named `zub` first on PATH, so
 * that the real process call runs against output and an exit status chosen by the test. Temporary
 * directories carry the process id, which keeps test processes running at the same time apart.
 */
#include "trisk/cmd/package/release/values_schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/files.h"

namespace {

namespace fs = std::filesystem;
using trisk::cmd::package::release::helm_values_schema;
using trisk::cmd::package::release::HelmValuesSchemaGen;

struct SchemaCase {
  const char* name;
  const char* values;
  const char* schema;  // the JSON text, exactly
};

// What a null value must give: six alternatives in the order scalar_items lists them, with the
// keys inside each sorted by the JSON library. Only the array alternative has "items".
const char kNullable[] =
    R"([{"default":null,"nullable":true,"type":"integer"},{"default":null,"nullable":true,"type":"number"},)"
    R"({"default":null,"nullable":true,"type":"boolean"},{"default":null,"nullable":true,"type":"string"},)"
    R"({"default":null,"nullable":true,"type":"object"},{"default":null,"items":{},"nullable":true,"type":"array"}])";

// Compares the dumped text, so types, defaults and number formats must match exactly. Keys come
// out sorted, not in file order: `on` precedes `ratio` although the YAML has them the other way
// round.
TEST(HelmValuesSchema, InfersTypesDefaultsAndDescriptions) {
  // A std::string copy is needed because the expected texts are joined with +, which does not work
  // between a literal and a char array.
  const std::string nullable = kNullable;
  const std::vector<std::pair<SchemaCase, std::string>> cases = {
      {{"comment above a key", "# Number of replicas\nreplicaCount: 1\n", nullptr},
       R"({"properties":{"replicaCount":{"default":1,"description":"Number of replicas","type":"integer"}},"type":"object"})"},
      {{"## block joined", "## Image settings\n## line one\n## line two\nimage: nginx\n", nullptr},
       R"({"properties":{"image":{"default":"nginx","description":"Image settings line one line two","type":"string"}},"type":"object"})"},
      {{"comment naming the key", "# port -- the port to serve\nport: 80\n", nullptr},
       R"({"properties":{"port":{"default":80,"description":"-- the port to serve","type":"integer"}},"type":"object"})"},
      {{"# -- marker", "# -- the name\nname: x\n", nullptr},
       R"({"properties":{"name":{"default":"x","description":"the name","type":"string"}},"type":"object"})"},
      {{"flow list", "list: [a, b]\n", nullptr},
       R"({"properties":{"list":{"default":[],"items":{"default":"a","type":"string"},"type":"array"}},"type":"object"})"},
      {{"empty list", "list: []\n", nullptr},
       R"({"properties":{"list":{"default":[],"items":{},"type":"array"}},"type":"object"})"},
      {{"list of maps passes the dash comment on",
        "ports:\n# the first port\n- name: http\n  port: 80\n", nullptr},
       R"({"properties":{"ports":{"default":[],"items":{"properties":{"name":{"default":"http","description":"the first port","type":"string"},"port":{"default":80,"type":"integer"}},"type":"object"},"type":"array"}},"type":"object"})"},
      {{"own comment of the first key wins",
        "ports:\n# the first port\n-\n  # the name\n  name: http\n", nullptr},
       R"({"properties":{"ports":{"default":[],"items":{"properties":{"name":{"default":"http","description":"the name","type":"string"}},"type":"object"},"type":"array"}},"type":"object"})"},
      {{"empty flow map", "extra: {}\n", nullptr},
       R"({"properties":{"extra":{"default":{},"type":"object"}},"type":"object"})"},
      {{"null, tilde and nothing", "a: null\nb: ~\nc:\n", nullptr},
       R"({"properties":{"a":{"oneOf":)" + nullable + R"(},"b":{"oneOf":)" + nullable +
           R"(},"c":{"oneOf":)" + nullable + R"(}},"type":"object"})"},
      {{"float and bool", "ratio: 0.5\non: true\n", nullptr},
       R"({"properties":{"on":{"default":true,"type":"boolean"},"ratio":{"default":0.5,"format":"float","type":"number"}},"type":"object"})"},
      {{"alias resolves to its target", "base: &b\n  x: 1\ncopy: *b\n", nullptr},
       R"({"properties":{"base":{"properties":{"x":{"default":1,"type":"integer"}},"type":"object"},"copy":{"properties":{"x":{"default":1,"type":"integer"}},"type":"object"}},"type":"object"})"},
      {{"timestamps stay strings", "when: 2001-12-14\n", nullptr},
       R"({"properties":{"when":{"default":"2001-12-14","type":"string"}},"type":"object"})"},
  };
  // The trace adds the case's name to a failure, since all cases share the one assertion below.
  for (const auto& [c, want] : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helm_values_schema(c.values).dump(), want);
  }
}

// Covers values whose tag promises a type that the stricter parsers here refuse, and top levels
// that are not mappings. The numbers 2 and 8 in the messages are the numeric values of the node
// kinds for a sequence and a scalar, so reordering that enum changes them.
TEST(HelmValuesSchema, RefusesWhatItCannotType) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"hex: 0x1F\n", "parsing integer \"0x1F\": invalid syntax"},
      {"inf: .inf\n", "parsing float \".inf\": invalid syntax"},
      {"- a\n- b\n", "values file must resolve to a map (was 2)"},
      {"just text\n", "values file must resolve to a map (was 8)"},
      {"yes: !!bool maybe\n", "parsing boolean \"maybe\": invalid syntax"},
  };
  for (const auto& [values, message] : cases) {
    SCOPED_TRACE(values);
    try {
      helm_values_schema(values);
      // Reached only if nothing was thrown; without it a value wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // For broken YAML only the error type is checked, not the parser's wording.
  EXPECT_THROW(helm_values_schema("a: [\n"), base::Error);
  // An alias bomb is refused by the parser rather than expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'p'; ++c) {
    // Each line is a list of ten aliases to the line before. `a` holds 10 items, `b` stands for
    // 100, and after the 15 lines from `b` to `p` full expansion would mean 10^16 items.
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, prev,
                        prev, prev, prev, prev, prev, prev, prev, prev, prev);
    prev = c;
  }
  EXPECT_THROW(helm_values_schema(bomb), base::Error);
}

// Walks one chart directory through its states in order, each step overwriting values.yaml:
// absent, empty, only a comment, one key. The first three must give null.
TEST(HelmValuesSchemaGen, ReadsTheChartDirectory) {
  fs::path dir = fs::temp_directory_path() / ("values-schema-" + std::to_string(getpid()));
  fs::create_directories(dir / "chart");
  // No values.yaml, then an empty one: an empty schema either way.
  EXPECT_TRUE(HelmValuesSchemaGen{(dir / "chart").string()}.schema().open_apiv3.is_null());
  std::ofstream(dir / "chart" / "values.yaml").close();
  EXPECT_TRUE(HelmValuesSchemaGen{(dir / "chart").string()}.schema().open_apiv3.is_null());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before schema() reads it.
  std::ofstream(dir / "chart" / "values.yaml") << "# only a comment\n";
  EXPECT_TRUE(HelmValuesSchemaGen{(dir / "chart").string()}.schema().open_apiv3.is_null());
  std::ofstream(dir / "chart" / "values.yaml") << "a: 1\n";
  EXPECT_EQ(HelmValuesSchemaGen{(dir / "chart").string()}.schema().open_apiv3.dump(),
            R"({"properties":{"a":{"default":1,"type":"integer"}},"type":"object"})");

  // An existing path of the wrong kind has its own message, unlike the missing directory further
  // down, which already fails in stat.
  std::ofstream(dir / "file").close();
  try {
    HelmValuesSchemaGen{(dir / "file").string()}.schema();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "expected " + (dir / "file").string() + " to be directory");
  }
  EXPECT_THROW(HelmValuesSchemaGen{(dir / "missing").string()}.schema(), base::Error);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A `zub` on PATH that records its arguments and prints the given output (or fails).
class FakeZub : public ::testing::Test {
 protected:
  // The script's directory goes before the old PATH, so the fake is found ahead of an installed
  // zub. The old value is kept for TearDown, as the environment is shared by all tests in the
  // process.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zub-schema-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "bin");
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // May be called repeatedly within a test, since both files are overwritten. The script writes
  // its arguments one per line, prints `output`, and complains on stderr even when `status` is 0,
  // so the successful cases also show that stderr stays out of the parsed YAML.
  void install(const std::string& output, int status) {
    std::ofstream(dir_ / "out.yml") << output;
    std::ofstream script(dir_ / "bin" / "zub");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
           << "cat '" << (dir_ / "out.yml").string() << "'\n"
           << "echo 'zub complains' >&2\nexit " << status << "\n";
    // Must be closed before zub is started: the text may still be buffered, and Linux refuses to
    // execute a file that is open for writing.
    script.close();
    fs::permissions(dir_ / "bin" / "zub", fs::perms::owner_all);
  }
  std::string args() const { return base::read_file((dir_ / "args").string()); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(FakeZub, TakesDataValuesOfTheOpenApiDocument) {
  using trisk::cmd::package::release::ValuesSchemaGen;
  // The keys are deliberately spelled in other cases than components.schemas.dataValues, to
  // exercise the lookup that ignores case.
  install(
      "openapi: 3.0.0\nComponents:\n  SCHEMAS:\n    datavalues:\n      type: object\n"
      "      properties:\n        a: {type: integer, default: 1}\n",
      0);
  auto schema = ValuesSchemaGen{{"config", "values.yml"}}.schema();
  EXPECT_EQ(schema.open_apiv3.dump(),
            R"({"properties":{"a":{"default":1,"type":"integer"}},"type":"object"})");
  // Each path must follow an -f of its own, in the order given.
  EXPECT_EQ(args(),
            "--data-values-schema-inspect\n--output=openapi-v3\n-f\nconfig\n-f\nvalues.yml\n");

  // Valid output without the components key is not an error but gives a null schema.
  install("openapi: 3.0.0\n", 0);
  EXPECT_TRUE(ValuesSchemaGen{{"config"}}.schema().open_apiv3.is_null());

  // zub succeeds here but prints broken YAML, so the message must name the parsing step and keep
  // the parser's own text behind it.
  install("a: [\n", 0);
  try {
    ValuesSchemaGen{{"config"}}.schema();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Parsing zub open api output: yaml: line"))
        << e.what();
  }

  // On a failing exit the message joins the exit state and the captured stderr; the final newline
  // comes from the script's echo and is not trimmed.
  install("", 1);
  try {
    ValuesSchemaGen{{"config"}}.schema();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "exit status 1: zub complains\n");
  }
}

}  // namespace
