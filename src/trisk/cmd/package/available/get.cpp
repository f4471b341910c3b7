/*
 * Implements the command that shows one package. The argument is split into a name and an optional
 * version, the combination with the flags is validated, and `run` then prints either the values
 * schema or the details. Without a version the details are followed by a table of versions; with
 * one, a default values file can be written on the way. The steps share the options record, so
 * `complete` must precede `validate` and `run`, which use the parts it stores.
 */
#include <fmt/format.h>

#include "apis/datapackaging.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/package/available/available.h"
#include "trisk/cmd/package/available/decode.h"
#include "trisk/cmd/package/available/get_tables.h"
#include "trisk/cmd/package/available/values_schema.h"

namespace trisk::cmd::package::available {

using nlohmann::json;

namespace {

std::string no_values_message(const std::string& name, const std::string& version,
                              const std::string& ns) {
  return fmt::format(
      "Package '{}/{}' does not have any user configurable values in the '{}' namespace", name,
      version, ns);
}

// The schema document's text as the Package holds it.
std::string schema_bytes(const json& schema) {
  // A string is returned as it is, because `dump` would add quotes and escapes; any other JSON
  // value is serialized.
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
  // Keeps only the address, so the caller's column list must outlive these options; values added
  // to it later are seen when the tables are printed.
  o->columns = &columns;
  return o;
}

cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o,
                            const core::FlagsFactory& flags_factory) {
  auto cmd = core::new_leaf_command(
      {.use = "get PACKAGE_NAME or PACKAGE_NAME/VERSION",
       .aliases = {"g"},
       .short_help = "Get details for an available package or the openAPI schema of a package "
                     "with a specific version",
       .table = true,
       .several_tables = true,
       .args = cli::exact_args(1)});
  cmd->example = core::Examples{
      {
          {"Get details about an available package",
           {"package", "available", "get", kExamplePackageName}},
          {"Get the values schema for a particular version of the package",
           {"package", "available", "get", std::string(kExamplePackageName) + "/1.0.0",
            "--values-schema"}},
      }}.description("", o->tree_opts);
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, flags_factory, o->tree_opts);
  cmd->flags().bool_var(o->values_schema, "values-schema", "", false,
                        "Values schema of the package (optional)");
  cmd->flags().string_var(o->default_values_file, "default-values-file-output", "", "",
                          "File path to save default values (optional)");
  // Has to come before the wrapper below, which copies the current `cmd->run` into `steps` and
  // then takes its place.
  core::bind_steps(*cmd, o);
  // `--output` is added to table commands by the output adapter after this constructor, so its
  // value is read when the command runs.
  cmd->run = [o, steps = cmd->run](cli::Command& c, const cli::Args& args) {
    // The lookup guards commands built without the output adapter; `output_format` then stays
    // empty and notices go to standard output.
    if (c.flags().lookup("output") != nullptr) o->output_format = c.flags().get_string("output");
    steps(c, args);
  };
  return cmd;
}

// "web.example.com/1.0.0" gives two parts, name and version. With three parts the version stays
// empty and `name_parts_` lets `validate` reject the name.
void GetOptions::complete(const cli::Args& args) {
  if (!args.empty()) name = args[0];
  std::vector<std::string> parts = base::split(name, "/");
  name_parts_ = parts.size();
  ref_name_ = parts.empty() ? "" : parts[0];
  version_ = parts.size() == 2 ? parts[1] : "";
}

void GetOptions::validate() const {
  if (name.empty()) throw base::Error("Expected package name to be non-empty");
  if (name_parts_ > 2)
    throw base::Error("Package name should be of the format 'name' or 'name/version'");
  // A schema belongs to one version of a package, so a bare name is not enough here.
  if (values_schema && version_.empty())
    throw base::Error(
        "Package version is required when --values-schema flag is declared (hint: to specify a "
        "particular version use the format: '<package-name>/<version>')");
  // With --values-schema the default-values file is not written.
  if (!values_schema && !default_values_file.empty() && version_.empty())
    throw base::Error(
        "Package version is required when --default-values-file-output flag is declared (hint: "
        "to specify a particular version use the format: '<package-name>/<version>')");
}

void GetOptions::run() {
  if (values_schema) {
    show_values_schema();
  } else {
    show_details();
  }
}

// A message beside the tables. With JSON or YAML output it goes to standard error, so that
// standard output holds only the document.
void GetOptions::notice(const std::string& text) {
  if (output_format == "json" || output_format == "yaml") {
    ui->error_line(text);
  } else {
    ui->print_line(text);
  }
}

// Needs the metadata or at least one version to exist when no version was asked for; with a
// version, the Package itself must be found, while missing metadata is tolerated.
void GetOptions::show_details() {
  const std::string& ns = namespace_flags.name;
  auto data = deps_factory->package_client().data_v1alpha1();
  std::optional<apis::PackageMetadata> metadata;
  try {
    metadata = decode_object<apis::PackageMetadata>(data.package_metadatas(ns)->get(ref_name_));
  } catch (const base::Error& e) {
    // Only "not found" is swallowed, leaving `metadata` unset; other failures, such as a refused
    // request, end the command.
    if (!kube::is_not_found(e)) throw;
  }

  if (!version_.empty()) {
    auto pkg = decode_object<apis::Package>(
        data.packages(ns)->get(apis::package_name(ref_name_, version_)));
    if (!default_values_file.empty()) {
      // A failure to produce the file is reported on the error stream but does not stop the
      // command, so the details are still printed.
      try {
        write_default_values_file(pkg.spec.values_schema.open_apiv3);
      } catch (const base::Error& e) {
        ui->error_linef("Default values file output: {}", e.what());
      }
    }
    core::print_table(*ui, *columns, details_table(ref_name_, metadata, &pkg));
    return;
  }

  plugin::ui::Table versions = versions_table();
  kube::ListOptions options;
  // Narrows the listing to Packages of this name on the server side, for example
  // "spec.refName=web.example.com".
  options.field_selector = "spec.refName=" + ref_name_;
  list_items(*data.packages(ns), options, [&](const json& pkg) { add_version_row(versions, pkg); });
  // Checked after the listing and before any output, so an unknown package gives an error and no
  // empty tables. Metadata without versions is valid and prints an empty versions table.
  if (!metadata && versions.rows.empty())
    throw base::errorf("Package '{}' not found in namespace '{}'", ref_name_, ns);
  core::print_table(*ui, *columns, details_table(ref_name_, metadata, nullptr));
  core::print_table(*ui, *columns, versions);
}

void GetOptions::show_values_schema() {
  const std::string& ns = namespace_flags.name;
  auto pkg =
      decode_object<apis::Package>(deps_factory->package_client().data_v1alpha1().packages(ns)->get(
          apis::package_name(ref_name_, version_)));
  // A package without a schema is a normal outcome: it gives a notice and the command succeeds.
  if (pkg.spec.values_schema.empty()) {
    notice(no_values_message(ref_name_, version_, ns));
    return;
  }
  json doc;
  try {
    doc = load_schema_document(schema_bytes(pkg.spec.values_schema.open_apiv3));
  } catch (const base::Error& e) {
    // Adds the package and namespace to the message and passes the original error along as the
    // cause.
    throw base::Error(
        fmt::format("Package '{}' in namespace '{}': {}", pkg.metadata.name, ns, e.what()), e);
  }
  core::print_table(
      *ui, *columns,
      values_schema_table(PackageValuesSchemaParser(std::move(doc)).parse_properties()));
}

// Throws on failure and leaves the reporting to `show_details`, which turns the error into a
// message.
void GetOptions::write_default_values_file(const json& schema) {
  PackageSchema package_schema;
  // Null and `{}` both mean that no schema was given, so `bytes` keeps its initial value instead
  // of receiving the text "null" or "{}".
  if (!(schema.is_null() || (schema.is_object() && schema.empty())))
    package_schema.bytes = schema_bytes(schema);
  std::optional<std::string> text = package_schema.default_values();
  // The same message that is a mere notice for the schema view is an error here, because the
  // requested file cannot be made.
  if (!text) throw base::Error(no_values_message(ref_name_, version_, namespace_flags.name));
  try {
    // Mode 0600 gives read and write access to the owner alone.
    base::write_user_file(default_values_file, *text, 0600);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Writing default values: {}", e.what()), e);
  }
  // Comes after the write, so the path is announced only once the file has been written.
  notice(fmt::format("Created default values file at {}", default_values_file));
}

}  // namespace trisk::cmd::package::available
