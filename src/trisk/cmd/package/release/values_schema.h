#pragma once
// The values schema of a released Package: inferred from a Helm chart's values.yaml (types and
// defaults from the YAML tags, descriptions from the comments above the keys), or asked of `zub`
// for zub templates (see zub_values_schema.h).

#include <string>
#include <vector>

#include "apis/datapackaging.h"
#include "yaml/node.h"

namespace trisk::cmd::package::release {

struct HelmValuesSchemaGen {
  // The chart directory (the helmTemplate step's path), relative to `work_dir`.
  std::string path;
  // The package's folder; "" the current directory.
  std::string work_dir{};

  // The schema of path/values.yaml; an empty ValuesSchema when the chart has no values.yaml, an
  // empty one, or one holding no document.
  apis::ValuesSchema schema() const;
};

struct ValuesSchemaGen {
  // The zub input paths (the zub step's paths), relative to `work_dir`, where zub is started.
  std::vector<std::string> paths;
  std::string work_dir{};

  // Runs `zub --data-values-schema-inspect --output=openapi-v3 -f PATH...` and takes
  // components.schemas.dataValues of its output (null JSON when it has none).
  apis::ValuesSchema schema() const;
};

// The schema of one values text (the part of HelmValuesSchemaGen::schema after reading the file);
// null JSON for a text without a document.
nlohmann::json helm_values_schema(std::string_view values_yaml);

}  // namespace trisk::cmd::package::release
