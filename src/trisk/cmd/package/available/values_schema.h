#pragma once
// Reading a Package's values schema (an OpenAPI v3 document): the table of configurable values
// (one `DataValueProperty` per leaf, keyed by its dotted path) and the commented default-values
// text that `available get --default-values-file-output` writes.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trisk::cmd::package::available {

// One row of the values-schema table.
struct DataValueProperty {
  std::string key;          // dotted path of the value
  std::string type;         // the node's `type` when it is a string
  std::string description;  // the node's `description` when it is a string
  std::optional<nlohmann::json> default_value;
  friend bool operator==(const DataValueProperty&, const DataValueProperty&) = default;
};

// Walks a schema document from its top level. A node with `properties` (or the top level) visits
// each entry whose value is an object; a node below the top level without `properties`, or with an
// empty `properties` object, is a leaf and adds one row. An entry whose walk fails adds no rows.
class PackageValuesSchemaParser {
 public:
  explicit PackageValuesSchemaParser(nlohmann::json schema) : schema_(std::move(schema)) {}

  // The leaves in walk order. Throws base::Error "unable to parse the value schema, the value of
  // key named 'properties' has unsupported type ..." when the top level has no `properties`
  // object.
  std::vector<DataValueProperty> parse_properties();

 private:
  void walk(const nlohmann::json& node, bool top);

  nlohmann::json schema_;
  std::vector<DataValueProperty> properties_;
  std::vector<std::string> path_;
};

// Loads schema bytes (JSON or YAML) as a schema document; the document must be an object. Throws
// base::Error.
nlohmann::json load_schema_document(std::string_view bytes);

// The schema of one Package, from which its default values are computed.
struct PackageSchema {
  std::string bytes;  // the raw schema document (JSON or YAML); empty when the Package has none

  // The default values as commented YAML ("# key: value" per line, each line ending with a line
  // break), or nullopt when the schema yields no values (no schema, or no properties at its root).
  // Throws base::Error when the schema cannot be read as a structural schema.
  std::optional<std::string> default_values() const;
};

}  // namespace trisk::cmd::package::available
