#pragma once
// The check an installation's values file gets before anything is written (`install`,
// `installed create` and `installed update` with `--values-file`): the Package that the
// installation's version constraint selects (the controller's own selection, so the same version
// it will reconcile) and the file's values held against that Package's values schema
// (schema_check.h). `--values-validation` says what findings do: `warn` (the default) prints them
// on standard error and the command goes on, `strict` makes them an error, `ignore` skips the
// check. A Package without a schema, or a version not among the available Packages, is said in
// one note and is no error. Findings name the file, the key path and the types, never a value.
//
//   check_values_file(install, {"values.yml", bytes}, parse_validation("warn"), client, *ui);

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/datapackaging.h"
#include "apis/packaging.h"
#include "kube/client.h"
#include "plugin/ui/ui.h"

namespace trisk::cmd::package::values_check {

enum class Validation { kStrict, kWarn, kIgnore };

inline constexpr const char* kDefaultValidation = "warn";

// "strict", "warn" or "ignore". Throws base::Error "Expected --values-validation to be one of
// strict, warn or ignore, got '...'".
Validation parse_validation(std::string_view text);

// The Package the controller would reconcile `install` with (its namespace, package reference and
// version constraint), or the reason there is none. The controller's own version is not known
// here, so Packages that constrain it are not held against it.
struct Selection {
  std::optional<apis::Package> package;
  std::string reason;  // why there is no package
};
Selection select_package(const apis::PackageInstall& install,
                         const std::shared_ptr<kube::Client>& client);

struct ValuesFile {
  std::string label;  // how findings name the file: the path as given ("standard input" for "-")
  std::string bytes;  // the file's text, already read as YAML
};

// The label of the values file argument `path`.
std::string values_file_label(const std::string& path);

// Checks `file` against the schema of the Package `install` selects: notes and, with `kWarn`,
// findings on standard error through `ui`; with `kStrict` findings throw base::Error listing
// them; `kIgnore` does nothing (no cluster call either).
void check_values_file(const apis::PackageInstall& install, const ValuesFile& file,
                       Validation validation, const std::shared_ptr<kube::Client>& client,
                       plugin::ui::UI& ui);

}  // namespace trisk::cmd::package::values_check
