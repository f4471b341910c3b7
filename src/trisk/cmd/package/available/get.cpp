#include <fmt/format.h>

#include "apis/datapackaging.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/width.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/core/text_util.h"
#include "trisk/cmd/package/available/available.h"
#include "trisk/cmd/package/available/decode.h"
#include "trisk/cmd/package/available/values_schema.h"

namespace trisk::cmd::package::available {

namespace ui = plugin::ui;
using nlohmann::json;

namespace {

constexpr std::size_t kWrapWidth = 80;

std::string wrapped(const std::string& text) { return base::wrap_words(text, kWrapWidth); }

// A column of the transposed details table.
void add_column(ui::Table& table, std::string title, ui::ValuePtr value) {
  table.header.push_back({core::header_key(title), title, false});
  if (table.rows.empty()) table.rows.emplace_back();
  table.rows[0].push_back(std::move(value));
}

std::string no_values_message(const std::string& name, const std::string& version,
                              const std::string& ns) {
  return fmt::format(
      "Package '{}/{}' does not have any user configurable values in the '{}' namespace", name,
      version, ns);
}

// The schema document's text as the Package holds it.
std::string schema_bytes(const json& schema) {
  return schema.is_string() ? schema.get<std::string>() : schema.dump();
}

}  // namespace

std::shared_ptr<GetOptions> new_get_options(std::shared_ptr<plugin::ui::UI> ui,
                                            std::shared_ptr<core::DepsFactory> deps_factory,
                                            const core::PackageCommandTreeOpts& tree_opts,
                                            const std::vector<std::string>& columns) {
  auto o = std::make_shared<GetOptions>();
  o->ui = std::move(ui);
  o->deps_factory = std::move(deps_factory);
  o->tree_opts = tree_opts;
  o->columns = &columns;
  return o;
}

cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o,
                            const core::FlagsFactory& flags_factory) {
  auto cmd = cli::make_command("get PACKAGE_NAME or PACKAGE_NAME/VERSION");
  cmd->aliases = {"g"};
  cmd->short_help =
      "Get details for an available package or the openAPI schema of a package with a specific "
      "version";
  cmd->args = cli::exact_args(1);
  cmd->silence_usage = true;
  cmd->annotations["trisk-group"] = "package-management";
  cmd->annotations["table"] = "";
  cmd->example = core::Examples{
      {
          {"Get details about an available package",
           {"package", "available", "get", kExamplePackageName}},
          {"Get the values schema for a particular version of the package",
           {"package", "available", "get", std::string(kExamplePackageName) + "/1.0.0",
            "--values-schema"}},
      }}.description("", o->tree_opts);
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, flags_factory, o->tree_opts);
  cmd->flags().bool_var(o->ValuesSchema, "values-schema", "", false,
                        "Values schema of the package (optional)");
  cmd->flags().string_var(o->DefaultValuesFile, "default-values-file-output", "", "",
                          "File path to save default values (optional)");
  cmd->run = [o](cli::Command& c, const cli::Args& args) {
    if (c.flags().lookup("output") != nullptr) o->OutputFormat = c.flags().get_string("output");
    o->run(args);
  };
  return cmd;
}

// A message beside the tables. With JSON or YAML output it goes to standard error, so that
// standard output holds only the document.
void GetOptions::notice(const std::string& text) {
  if (OutputFormat == "json" || OutputFormat == "yaml") {
    ui->error_line(text);
  } else {
    ui->print_line(text);
  }
}

void GetOptions::run(const cli::Args& args) {
  if (!args.empty()) Name = args[0];
  if (Name.empty()) throw base::Error("Expected package name to be non-empty");
  std::vector<std::string> parts = base::split(Name, "/");
  if (parts.size() > 2)
    throw base::Error("Package name should be of the format 'name' or 'name/version'");
  std::string name = parts[0];
  std::string version = parts.size() == 2 ? parts[1] : "";
  const std::string& ns = NamespaceFlags.name;

  if (ValuesSchema) {
    if (version.empty())
      throw base::Error(
          "Package version is required when --values-schema flag is declared (hint: to specify a "
          "particular version use the format: '<package-name>/<version>')");
    show_values_schema(name, version);
    return;
  }

  auto data = package_client(*deps_factory).data_v1alpha1();
  ui::Table details;
  details.transpose = true;
  add_column(details, "Name", ui::new_value_string(name));

  std::optional<apis::PackageMetadata> metadata;
  try {
    metadata = decode_object<apis::PackageMetadata>(data.package_metadatas(ns)->get(name));
  } catch (const base::Error& e) {
    if (!kube::is_not_found(e)) throw;
  }
  if (metadata) {
    const auto& spec = metadata->spec;
    add_column(details, "Display name", ui::new_value_string(spec.display_name));
    add_column(details, "Categories", ui::new_value_interface(json(spec.categories)));
    add_column(details, "Short description", ui::new_value_string(wrapped(spec.short_description)));
    add_column(details, "Long description", ui::new_value_string(wrapped(spec.long_description)));
    add_column(details, "Provider", ui::new_value_string(spec.provider_name));
    add_column(details, "Maintainers", ui::new_value_interface(json(spec.maintainers)));
    add_column(details, "Support description",
               ui::new_value_string(wrapped(spec.support_description)));
  }

  if (!version.empty()) {
    auto pkg =
        decode_object<apis::Package>(data.packages(ns)->get(apis::package_name(name, version)));
    if (!DefaultValuesFile.empty()) {
      try {
        write_default_values_file(name, version, pkg.spec.values_schema.open_apiv3);
      } catch (const base::Error& e) {
        ui->error_linef("Default values file output: {}", e.what());
      }
    }
    const auto& spec = pkg.spec;
    add_column(details, "Version", ui::new_value_string(spec.version));
    add_column(details, "Released at",
               ui::new_value_string(released_at_text(spec.released_at.value)));
    add_column(details, "Min capacity requirements",
               ui::new_value_string(wrapped(spec.capacity_requirements_description)));
    add_column(details, "Release notes", ui::new_value_string(wrapped(spec.release_notes)));
    add_column(details, "Licenses", ui::new_value_strings(spec.licenses));
    core::print_table(*ui, *columns, details);
    return;
  }

  if (!DefaultValuesFile.empty())
    throw base::Error(
        "Package version is required when --default-values-file-output flag is declared (hint: "
        "to specify a particular version use the format: '<package-name>/<version>')");
  ui::Table versions;
  versions.header = {{"version", "Version", false}, {"released_at", "Released at", false}};
  kube::ListOptions options;
  options.field_selector = "spec.refName=" + name;
  list_items(*data.packages(ns), options, [&](const json& pkg) {
    versions.rows.push_back({core::new_value_semver(text_at(pkg, {"spec", "version"})),
                             ui::new_value_string(released_at_cell(pkg))});
  });
  if (!metadata && versions.rows.empty())
    throw base::errorf("Package '{}' not found in namespace '{}'", name, ns);
  core::print_table(*ui, *columns, details);
  core::print_table(*ui, *columns, versions);
}

void GetOptions::show_values_schema(const std::string& name, const std::string& version) {
  const std::string& ns = NamespaceFlags.name;
  auto pkg = decode_object<apis::Package>(package_client(*deps_factory)
                                              .data_v1alpha1()
                                              .packages(ns)
                                              ->get(apis::package_name(name, version)));
  if (pkg.spec.values_schema.empty()) {
    notice(no_values_message(name, version, ns));
    return;
  }
  json doc;
  try {
    doc = load_schema_document(schema_bytes(pkg.spec.values_schema.open_apiv3));
  } catch (const base::Error& e) {
    throw base::Error(
        fmt::format("Package '{}' in namespace '{}': {}", pkg.metadata.name, ns, e.what()), e);
  }
  std::vector<DataValueProperty> rows =
      PackageValuesSchemaParser(std::move(doc)).parse_properties();
  ui::Table table;
  table.header = {{"key", "Key", false},
                  {"default", "Default", false},
                  {"type", "Type", false},
                  {"description", "Description", false}};
  for (auto& row : rows) {
    table.rows.push_back({ui::new_value_string(row.Key),
                          ui::new_value_interface(row.Default ? *row.Default : json()),
                          ui::new_value_string(row.Type), ui::new_value_string(row.Description)});
  }
  core::print_table(*ui, *columns, table);
}

void GetOptions::write_default_values_file(const std::string& name, const std::string& version,
                                           const json& schema) {
  PackageSchema package_schema;
  if (!(schema.is_null() || (schema.is_object() && schema.empty())))
    package_schema.bytes = schema_bytes(schema);
  std::optional<std::string> text = package_schema.default_values();
  if (!text) throw base::Error(no_values_message(name, version, NamespaceFlags.name));
  try {
    base::write_file_atomic(DefaultValuesFile, *text, 0600);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Writing default values: {}", e.what()), e);
  }
  notice(fmt::format("Created default values file at {}", DefaultValuesFile));
}

}  // namespace trisk::cmd::package::available
