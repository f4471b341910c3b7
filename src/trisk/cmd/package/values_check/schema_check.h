#pragma once
// Values held against a Package's values schema (its `valuesSchema.openAPIv3`, an OpenAPI v3
// structural schema) before an installation stores them: types (integer, number, string, boolean,
// object, array, and null where the schema allows it), `enum`, `required` (a required key with a
// `default` counts as set, as defaulting fills it in), keys a schema does not list where it lists
// properties or says `additionalProperties: false`, and the values of `additionalProperties` and
// `items` schemas. A finding names the key path and what was expected, never the value itself
// (values may be secrets). Parts of a schema that are not well formed check nothing.
//
//   auto values = merged_values(yaml::parse_all(bytes));
//   for (const Finding& f : check_values(schema, values)) ...;   // {"replicas", "expected ..."}

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trisk::cmd::package::values_check {

struct Finding {
  std::string path;     // "replicas", "image.tag", "ports[0].name"; empty: the values as a whole
  std::string problem;  // "expected an integer, got a string"
  friend bool operator==(const Finding&, const Finding&) = default;
};

// The findings in the order of the values' keys (each object's required keys after its other
// findings).
std::vector<Finding> check_values(const nlohmann::json& schema, const nlohmann::json& values);

// The values a template step reads from the documents of one values file: merged in order, maps
// deep and everything else replaced; empty documents are skipped and no documents give an empty
// object.
nlohmann::json merged_values(const std::vector<nlohmann::json>& documents);

}  // namespace trisk::cmd::package::values_check
