/*
 * Drives the checker the way a values file reaches it: YAML text is parsed, its documents are
 * merged, and the result is held against a parsed schema. A table of cases covers the rules and
 * compares complete lists of findings. Two further tests look for leaked values in the findings
 * and try the merge alone.
 */
#include "trisk/cmd/package/values_check/schema_check.h"

#include <gtest/gtest.h>

#include <ostream>

#include "yaml/yaml.h"

namespace trisk::cmd::package::values_check {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Finding,
// outside the unnamed one below. It makes a failed comparison show paths and problems instead of
// raw bytes.
void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << f.path << ": " << f.problem << "}";
}

namespace {

using nlohmann::json;

// One row of the table. Schemas and values are kept as text so that YAML typing is part of what is
// tested: `tag: 2` is an integer, `tag: '2.0'` a string.
struct Case {
  // Printed when the row fails, as the rows share one assertion.
  const char* name;
  const char* schema;  // YAML
  const char* values;  // YAML stream, merged as an installation's values file is
  // Compared as an ordered list. Findings follow sorted keys, so `debug` stands before `replicas`
  // even if the values text has them the other way round.
  std::vector<Finding> want;
};

// A schema as the release step writes one from zub: objects closed, types from the defaults.
constexpr const char* kZubSchema =
    "type: object\nadditionalProperties: false\nproperties:\n"
    "  replicas: {type: integer, default: 1}\n"
    "  ratio: {type: number, default: 0.5}\n"
    "  debug: {type: boolean, default: false}\n"
    "  image:\n    type: object\n    additionalProperties: false\n    properties:\n"
    "      repository: {type: string, default: web}\n      tag: {type: string, default: '1'}\n"
    "  ports:\n    type: array\n    default: []\n    items:\n      type: object\n"
    "      properties:\n        name: {type: string}\n        port: {type: integer}\n";

// Rows with an empty `want` matter as much as the others: they hold the check to silence where a
// schema permits a value or cannot be understood.
TEST(SchemaCheck, FindingsNameThePathAndTheTypesNeverTheValue) {
  // Some rows turn on small details. `web:1` has no space after the colon, so it is a string and
  // not a map. The `ports` items do not say `additionalProperties: false`, yet `nodePort` is
  // refused because listing properties is enough. For the required keys, `port` is set and `mode`
  // has a default, which leaves only `host`. In the two-document row, the bad `replicas: x` is
  // replaced by 2 before the check, while the wrong `tag` survives because `image` is merged deep.
  const std::vector<Case> cases = {
      {"values that meet the schema",
       kZubSchema,
       "replicas: 3\nratio: 2\ndebug: true\nimage: {tag: '2.0'}\nports: [{name: http, port: 80}]\n",
       {}},
      {"an integral number is an integer", kZubSchema, "replicas: 3.0\n", {}},
      {"no values at all", kZubSchema, "", {}},
      {"wrong scalar types",
       kZubSchema,
       "replicas: three\nratio: 'x'\ndebug: 'yes'\nimage: {tag: 2}\n",
       {{"debug", "expected a boolean, got a string"},
        {"image.tag", "expected a string, got an integer"},
        {"ratio", "expected a number, got a string"},
        {"replicas", "expected an integer, got a string"}}},
      {"a fraction is not an integer",
       kZubSchema,
       "replicas: 1.5\n",
       {{"replicas", "expected an integer, got a number"}}},
      {"containers of the wrong kind",
       kZubSchema,
       "image: web:1\nports: {http: 80}\n",
       {{"image", "expected an object, got a string"},
        {"ports", "expected an array, got an object"}}},
      {"array items",
       kZubSchema,
       "ports: [{name: http, port: '80'}, 7]\n",
       {{"ports[0].port", "expected an integer, got a string"},
        {"ports[1]", "expected an object, got an integer"}}},
      {"keys the schema does not list, at any depth",
       kZubSchema,
       "replicaz: 3\nimage: {tagg: x}\nports: [{name: a, nodePort: 1}]\n",
       {{"image.tagg", "not a key of the values schema"},
        {"ports[0].nodePort", "not a key of the values schema"},
        {"replicaz", "not a key of the values schema"}}},
      {"null where the schema does not allow it",
       kZubSchema,
       "replicas: null\nimage: ~\n",
       {{"image", "expected an object, got null"}, {"replicas", "expected an integer, got null"}}},
      {"nullable", "properties:\n  tag: {type: string, nullable: true}\n", "tag: null\n", {}},
      {"a list of types",
       "properties:\n  port: {type: [integer, string]}\n",
       "port: true\n",
       {{"port", "expected an integer or a string, got a boolean"}}},
      {"int-or-string",
       "properties:\n  port: {x-kubernetes-int-or-string: true}\n",
       "port: http\n",
       {}},
      {"enum",
       "properties:\n  level: {type: string, enum: [debug, info]}\n",
       "level: trace\n",
       {{"level", "expected one of \"debug\", \"info\", got another value"}}},
      {"enum met",
       "properties:\n  level: {type: string, enum: [debug, info]}\n",
       "level: info\n",
       {}},
      {"required keys: missing, set, and filled in by a default",
       "type: object\nrequired: [host, port, mode]\nproperties:\n  host: {type: string}\n"
       "  port: {type: integer}\n  mode: {type: string, default: fast}\n",
       "port: 80\n",
       {{"host", "required, not set"}}},
      {"required inside an object",
       "properties:\n  db:\n    type: object\n    required: [user]\n    properties:\n"
       "      user: {type: string}\n",
       "db: {}\n",
       {{"db.user", "required, not set"}}},
      {"listed properties admit no other keys, unless the schema keeps unknown fields",
       "properties:\n  a: {type: string}\n  b:\n    x-kubernetes-preserve-unknown-fields: true\n"
       "    properties:\n      c: {type: string}\n",
       "z: 1\nb: {d: 1}\n",
       {{"z", "not a key of the values schema"}}},
      {"additionalProperties: true admits any key",
       "additionalProperties: true\nproperties:\n  a: {type: string}\n",
       "z: 1\n",
       {}},
      {"an additionalProperties schema checks the other keys",
       "properties:\n  labels:\n    type: object\n    additionalProperties: {type: string}\n",
       "labels: {app: web, replicas: 2}\n",
       {{"labels.replicas", "expected a string, got an integer"}}},
      {"an object without properties takes any keys",
       "properties:\n  annotations: {type: object}\n",
       "annotations: {a: b}\n",
       {}},
      {"values that are not a map",
       "type: object\nproperties:\n  a: {type: string}\n",
       "- a\n",
       {{"", "expected an object, got an array"}}},
      {"documents merged in order: maps deep, the rest replaced",
       kZubSchema,
       "replicas: x\nimage: {tag: 1}\n---\nreplicas: 2\nimage: {repository: r}\n",
       {{"image.tag", "expected a string, got an integer"}}},
      {"types the check does not know, and malformed parts, check nothing",
       "properties:\n  a: {type: int}\n  b: 7\n  c: {type: [string, 3]}\n  d: {enum: 1}\n",
       "a: x\nb: x\nc: 1\nd: 2\n",
       {}},
      {"no schema properties at all", "{}", "anything: [1, 2]\n", {}},
  };
  for (const auto& c : cases) {
    const json schema = yaml::parse(c.schema);
    // parse_all is needed for the rows with `---` and for the empty text, which must end up as an
    // empty object and not as null.
    const json values = merged_values(yaml::parse_all(c.values));
    // Whole lists are compared, so an unexpected extra finding fails the row too.
    EXPECT_EQ(check_values(schema, values), c.want) << c.name;
  }
}

// Plants a recognisable value in each of three places a message could echo it from: a string where
// an integer is wanted, an integer where a string is wanted, and the value of an unlisted key.
TEST(SchemaCheck, FindingsNeverCarryTheValues) {
  const json schema = yaml::parse(kZubSchema);
  const json values =
      yaml::parse("replicas: s3cr3t-1\nimage: {tag: 42424242}\npassword: hunter2-xyz\n");
  for (const auto& f : check_values(schema, values)) {
    // The fragments are shorter than two of the planted values, so that a message quoting only the
    // beginning of one is caught as well.
    for (const char* secret : {"s3cr3t", "42424242", "hunter2"}) {
      // A path may name keys, such as `password`, but must not contain what they hold.
      EXPECT_EQ(f.path.find(secret), std::string::npos) << f.path;
      EXPECT_EQ(f.problem.find(secret), std::string::npos) << f.problem;
    }
  }
  // Keeps the loop above from passing on an empty list: `image.tag`, `password` and `replicas`
  // must each have given a finding.
  EXPECT_EQ(check_values(schema, values).size(), 3u);
}

TEST(SchemaCheck, MergedValues) {
  // No documents must give an empty object, not null, which a schema of type object would report.
  EXPECT_EQ(merged_values({}), json::object());
  // The null documents stand first and in between, so skipping is tested both before and after
  // there is something to lose. `b` is kept, the list `c` is replaced and not appended to, and `d`
  // is added.
  EXPECT_EQ(merged_values({nullptr, yaml::parse("a: {b: 1, c: [1]}"), nullptr,
                           yaml::parse("a: {c: [2], d: 3}")}),
            yaml::parse("a: {b: 1, c: [2], d: 3}"));
  // A later document that is not a map replaces everything before it; the schema check then
  // reports the values as a whole.
  EXPECT_EQ(merged_values({yaml::parse("a: 1"), yaml::parse("[x]")}), yaml::parse("[x]"));
}

}  // namespace
}  // namespace trisk::cmd::package::values_check
