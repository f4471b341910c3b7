/*
 * Runs the values check against an in-memory cluster and compares the text it prints or throws.
 * The fixture stores several versions of one package, and those with a schema each give `replicas`
 * a different type, so the type named in a finding shows which version was selected. The cases
 * pair a version constraint with a values text and a validation mode, and a helper folds warnings
 * and errors into one string. The last test needs no cluster, since it covers only the parsing of
 * the mode and the file label.
 */
#include "trisk/cmd/package/values_check/values_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "kube/memstore/store.h"
#include "kube/typed.h"
#include "plugin/ui/writer_ui.h"

namespace trisk::cmd::package::values_check {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The object's name is the package name, a dot and the version, so `1.0.0` gives
// `web.example.org.1.0.0`. `schema` is stored as it comes: a C string passed here becomes a JSON
// string and is not parsed, which is how the tests store a schema as text.
json package(const std::string& version, json schema, json extra = json::object()) {
  json spec = {{"refName", "web.example.org"},
               {"version", version},
               {"template", {{"spec", {{"deploy", json::array({{{"plon", json::object()}}})}}}}},
               {"valuesSchema", {{"openAPIv3", std::move(schema)}}}};
  // `update` replaces whole top-level keys of the spec and does not merge below them, so `extra`
  // must bring a key's complete value.
  spec.update(extra);
  return {{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
          {"kind", "Package"},
          {"metadata", {{"name", "web.example.org." + version}, {"namespace", "apps"}}},
          {"spec", spec}};
}

// With `additionalProperties` false, a key other than `replicas` is a finding of its own, so one
// values file can break the schema in two ways.
json typed(const char* type) {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties", {{"replicas", {{"type", type}}}}}};
}

apis::PackageInstall install(const std::string& constraints) {
  apis::PackageInstall p;
  p.metadata.name = "web";
  p.metadata.namespace_ = "apps";
  p.spec.package_ref =
      apis::PackageRef{"web.example.org", apis::VersionSelectionSemver{constraints}};
  return p;
}

std::shared_ptr<kube::Client> cluster_with_namespace() {
  auto client = kube::memstore::new_client(kube::memstore::new_seeded_store());
  client->resource(kube::gvrs::kNamespaces)->create({{"metadata", {{"name", "apps"}}}});
  return client;
}

struct Fixture {
  // `client` is declared further down but has a default initializer, so it is set before this body
  // runs.
  Fixture() {
    auto packages = client->resource(kube::gvrs::kPackages, "apps");
    packages->create(package("1.0.0", typed("integer")));
    packages->create(package("1.5.0", json::object()));  // no schema
    packages->create(package("2.0.0", typed("string")));
    // Constrains the controller's version, which the command cannot know: still a candidate.
    packages->create(package("3.0.0", typed("boolean"),
                             {{"plonControllerVersionSelection", {{"constraints", ">=99.0.0"}}}}));
    packages->create(
        package("4.0.0-rc.1", "{\"properties\": {\"replicas\": {\"type\": \"array\"}}}"));
  }
  // What the command prints on standard error, or "error: <text>".
  std::string check(const std::string& constraints, const std::string& values,
                    Validation validation = Validation::kWarn) {
    // New streams for each call keep the output of one case out of the next.
    std::ostringstream out, err;
    std::istringstream in;
    plugin::ui::WriterUI ui(out, err, in);
    try {
      check_values_file(install(constraints), {"values.yml", values}, validation, client, ui);
    } catch (const base::Error& e) {
      // Printed text comes first, so an expected text that starts with `error: ` also proves that
      // nothing was printed before the throw.
      return err.str() + "error: " + e.message();
    }
    EXPECT_EQ(out.str(), "");
    return err.str();
  }

  std::shared_ptr<kube::Client> client = cluster_with_namespace();
};

TEST(ValuesCheck, TheSelectedPackagesSchemaDecides) {
  Fixture f;
  // Breaks the schema of 1.0.0 twice. The findings are expected with `extra` before `replicas`,
  // the reverse of their order in the file.
  const std::string wrong = "replicas: two\nextra: 1\n";
  struct Case {
    const char* constraints;
    std::string values;
    Validation validation;
    std::string want;
  };
  // `>=1.0.0` is expected to give 3.0.0 and not 4.0.0-rc.1, because a plain range leaves
  // pre-releases out. `>=1.0.0 <3.0.0` gives 2.0.0, whose string type turns the number 2 into a
  // finding. The 1.5.0 case is strict and still ends in a note, since there is no schema to hold
  // the values against.
  const std::vector<Case> cases = {
      {"1.0.0", "replicas: 2\n", Validation::kWarn, ""},
      {"1.0.0", wrong, Validation::kWarn,
       "Warning: values.yml: extra: not a key of the values schema\n"
       "Warning: values.yml: replicas: expected an integer, got a string\n"},
      {"1.0.0", wrong, Validation::kStrict,
       "error: Values do not meet the values schema of package 'web.example.org' version '1.0.0' "
       "(--values-validation=strict):\n"
       "values.yml: extra: not a key of the values schema\n"
       "values.yml: replicas: expected an integer, got a string"},
      {"1.0.0", wrong, Validation::kIgnore, ""},
      // The highest version meeting the constraint, as the controller selects it.
      {">=1.0.0 <3.0.0", "replicas: 2\n", Validation::kStrict,
       "error: Values do not meet the values schema of package 'web.example.org' version '2.0.0' "
       "(--values-validation=strict):\nvalues.yml: replicas: expected a string, got an integer"},
      {">=1.0.0", "replicas: 2\n", Validation::kWarn,
       "Warning: values.yml: replicas: expected a boolean, got an integer\n"},
      // A constraint naming a pre-release selects it; the schema may be stored as JSON text.
      {"4.0.0-rc.1", "replicas: 2\n", Validation::kWarn,
       "Warning: values.yml: replicas: expected an array, got an integer\n"},
      {"1.5.0", wrong, Validation::kStrict,
       "Note: values not checked: package 'web.example.org' version '1.5.0' has no values "
       "schema\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.check(c.constraints, c.values, c.validation), c.want) << c.constraints;
  }
  // The selection's own reason follows (its details are the selection's business).
  const std::string none = f.check("9.0.0", wrong, Validation::kStrict);
  EXPECT_THAT(none, ::testing::StartsWith(
                        "Note: values not checked: no available package 'web.example.org' matches "
                        "version '9.0.0' in namespace 'apps': Expected to find at least one "
                        "version, but did not"));
  EXPECT_THAT(none, ::testing::EndsWith("after-constraints-filter=0)\n"));
}

TEST(ValuesCheck, NoPackagesAndUnreadableSchemas) {
  Fixture f;
  std::ostringstream out, err;
  std::istringstream in;
  plugin::ui::WriterUI ui(out, err, in);
  // Has the namespace but no packages, so the reason differs from that of a version no stored
  // package meets.
  auto empty = cluster_with_namespace();
  check_values_file(install("1.0.0"), {"standard input", "a: 1\n"}, Validation::kStrict, empty, ui);
  EXPECT_EQ(err.str(),
            "Note: values not checked: no available package 'web.example.org' matches version "
            "'1.0.0' in namespace 'apps': Package web.example.org not found\n");

  // The text is valid JSON but holds an array, so it parses and then fails the demand for an
  // object. Even strict mode gives only a note for it.
  f.client->resource(kube::gvrs::kPackages, "apps")->create(package("5.0.0", "[1, 2]"));
  EXPECT_EQ(f.check("5.0.0", "a: 1\n", Validation::kStrict),
            "Note: values not checked: the values schema of package 'web.example.org' version "
            "'5.0.0' cannot be read: expected an object\n");
  // Ignoring the check makes no cluster call at all.
  check_values_file(install("1.0.0"), {"values.yml", "a: 1\n"}, Validation::kIgnore, nullptr, ui);
}

// The words are matched with their case, and a rejected one is repeated in the message as given.
TEST(ValuesCheck, ParseValidation) {
  EXPECT_EQ(parse_validation("strict"), Validation::kStrict);
  EXPECT_EQ(parse_validation(kDefaultValidation), Validation::kWarn);
  EXPECT_EQ(parse_validation("ignore"), Validation::kIgnore);
  EXPECT_THAT(
      [] { parse_validation("Strict"); },
      ::testing::ThrowsMessage<base::Error>(
          "Expected --values-validation to be one of strict, warn or ignore, got 'Strict'"));
  EXPECT_EQ(values_file_label("-"), "standard input");
  EXPECT_EQ(values_file_label("conf/values.yml"), "conf/values.yml");
}

}  // namespace
}  // namespace trisk::cmd::package::values_check
