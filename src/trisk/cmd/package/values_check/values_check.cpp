#include "trisk/cmd/package/values_check/values_check.h"

#include <fmt/format.h>

#include <vector>

#include "base/error.h"
#include "pkg/packageinstall/packageinstall.h"
#include "semver/version.h"
#include "trisk/cmd/package/values_check/schema_check.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::values_check {
namespace {

using nlohmann::json;

// What the selection checks Packages against, as far as a command can know it: the API server's
// Kubernetes version. The controller's own version is not known here (the selection is asked to
// pass over its constraints, see select_package).
class ServerComponentInfo : public pkg::packageinstall::ComponentInfo {
 public:
  explicit ServerComponentInfo(std::shared_ptr<kube::Client> client) : client_(std::move(client)) {}

  semver::Version kubernetes_version(const std::string&, const std::optional<apis::AppCluster>&,
                                     const apis::ObjectMeta&) override {
    const semver::Version v = semver::parse_tolerant(client_->server_version().git_version);
    return semver::Version{v.major, v.minor, v.patch, {}, {}};
  }
  semver::Version plon_controller_version() override {
    throw base::Error("The packaging controller's version is not known to this command");
  }

 private:
  std::shared_ptr<kube::Client> client_;
};

std::string package_words(const apis::Package& p) {
  return fmt::format("package '{}' version '{}'", p.spec.ref_name, p.spec.version);
}

// The schema document: an object as stored, or JSON/YAML text. Throws base::Error.
json schema_document(const json& open_apiv3) {
  json doc = open_apiv3.is_string() ? yaml::parse(open_apiv3.get<std::string>()) : open_apiv3;
  if (!doc.is_object()) throw base::Error("expected an object");
  return doc;
}

std::string finding_line(const std::string& label, const Finding& f) {
  return f.path.empty() ? fmt::format("{}: {}", label, f.problem)
                        : fmt::format("{}: {}: {}", label, f.path, f.problem);
}

}  // namespace

Validation parse_validation(std::string_view text) {
  if (text == "strict") return Validation::kStrict;
  if (text == "warn") return Validation::kWarn;
  if (text == "ignore") return Validation::kIgnore;
  throw base::errorf("Expected --values-validation to be one of strict, warn or ignore, got '{}'",
                     text);
}

Selection select_package(const apis::PackageInstall& install,
                         const std::shared_ptr<kube::Client>& client) {
  apis::PackageInstall model = install;
  // Packages that constrain the controller's version are taken as the override annotation would
  // have them taken: the command cannot hold them against a version it does not know.
  model.metadata.annotations[std::string(apis::kAnnotationIgnorePlonControllerVersionSelection)] =
      "";
  pkg::packageinstall::PackageInstallCR cr(std::move(model), {client, client, client},
                                           std::make_shared<ServerComponentInfo>(client));
  try {
    return {cr.select_package(), ""};
  } catch (const base::Error& e) {
    return {std::nullopt, e.message()};
  }
}

std::string values_file_label(const std::string& path) {
  return path == "-" ? std::string("standard input") : path;
}

void check_values_file(const apis::PackageInstall& install, const ValuesFile& file,
                       Validation validation, const std::shared_ptr<kube::Client>& client,
                       plugin::ui::UI& ui) {
  if (validation == Validation::kIgnore) return;
  const Selection selection = select_package(install, client);
  if (!selection.package) {
    const auto& ref = install.spec.package_ref;
    ui.error_line(fmt::format(
        "Note: values not checked: no available package '{}' matches version '{}' in namespace "
        "'{}': {}",
        ref ? ref->ref_name : std::string(),
        ref && ref->version_selection ? ref->version_selection->constraints : std::string(),
        install.metadata.namespace_, selection.reason));
    return;
  }
  const apis::Package& pkg = *selection.package;
  if (pkg.spec.values_schema.empty()) {
    ui.error_line(
        fmt::format("Note: values not checked: {} has no values schema", package_words(pkg)));
    return;
  }
  json schema;
  try {
    schema = schema_document(pkg.spec.values_schema.open_apiv3);
  } catch (const base::Error& e) {
    ui.error_line(
        fmt::format("Note: values not checked: the values schema of {} cannot be read: {}",
                    package_words(pkg), e.message()));
    return;
  }
  json values;
  try {
    // Values may hold secrets: a parse error names the place and the kind of fault only.
    values = merged_values(yaml::parse_all(file.bytes, yaml::ReadOptions{.echo_content = false}));
  } catch (const base::Error& e) {
    throw base::wrap(e, "Reading data values file '{}': {}", file.label);
  }
  const std::vector<Finding> findings = check_values(schema, values);
  if (findings.empty()) return;
  if (validation == Validation::kWarn) {
    for (const auto& f : findings) ui.error_line("Warning: " + finding_line(file.label, f));
    return;
  }
  std::string text =
      fmt::format("Values do not meet the values schema of {} (--values-validation=strict):",
                  package_words(pkg));
  for (const auto& f : findings) text += "\n" + finding_line(file.label, f);
  throw base::Error(text);
}

}  // namespace trisk::cmd::package::values_check
