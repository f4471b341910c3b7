#include "trisk/cmd/package/installed/read_commands.h"

#include <fmt/format.h>

#include <map>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "trisk/cmd/app/app_tailer.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/core/text_util.h"
#include "trisk/cmd/package/installed/resources/annotations.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;
using plugin::ui::new_value_string;

plugin::ui::Header header(const char* title, bool hidden = false) {
  return {core::header_key(title), title, hidden};
}

const std::vector<std::string>& columns_of(const CommandDeps& d) {
  static const std::vector<std::string> none;
  return d.columns ? *d.columns : none;
}

cli::CommandPtr base_cmd(const std::string& use, const char* short_help,
                         std::vector<std::string> aliases) {
  auto cmd = cli::make_command(use);
  cmd->short_help = short_help;
  cmd->aliases = std::move(aliases);
  cmd->annotations["trisk-group"] = "package-management";
  cmd->silence_usage = true;
  return cmd;
}

}  // namespace

void ListOptions::run() {
  auto client = plonctrl_client(*deps.deps_factory);
  plugin::ui::Table table;
  const std::string ns = AllNamespaces ? std::string() : NamespaceFlags.name;
  table.title = AllNamespaces ? "Installed packages in all namespaces"
                              : fmt::format("Installed packages in namespace '{}'", ns);
  table.header = {header("Namespace", !AllNamespaces), header("Name"),   header("Package Name"),
                  header("Package Version"),           header("Status"), header("Message", !Wide)};
  table.sort_by = {{0, true}, {1, true}};
  auto installs = client.packaging_v1alpha1().package_installs(ns);
  // Items are decoded as they arrive and only their cells are kept. Cells of texts that repeat
  // from row to row (namespaces, package names, versions, statuses, messages) are made once and
  // shared, so that a long list costs little more than its names.
  std::map<std::string, plugin::ui::ValuePtr, std::less<>> namespaces, strings, messages, statuses;
  auto shared = [](auto& cache, std::string key, auto make) {
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    plugin::ui::ValuePtr cell = make(key);
    cache.emplace(std::move(key), cell);
    return cell;
  };
  auto string_cell = [](std::string s) { return new_value_string(std::move(s)); };
  installs->list_each({}, [&](Json&& item) {
    auto p = decode_install(item);
    auto status = package_install_status(p);
    auto& conditions = p.status.generic.conditions;
    std::string message = conditions.empty() ? std::string() : std::move(conditions.back().message);
    table.rows.push_back(
        {shared(namespaces, std::move(p.metadata.namespace_),
                [](std::string ns) { return core::new_value_namespace(ns); }),
         new_value_string(std::move(p.metadata.name)),
         shared(strings, p.spec.package_ref ? std::move(p.spec.package_ref->ref_name) : "",
                string_cell),
         shared(strings, std::move(p.status.version), string_cell),
         shared(statuses, (status.error ? "1" : "0") + status.text,
                [&](std::string) {
                  return plugin::ui::ValuePtr(std::make_shared<plugin::ui::ValueFmt>(
                      new_value_string(status.text), status.error));
                }),
         shared(messages, std::move(message), [](std::string m) {
           return plugin::ui::ValuePtr(
               core::new_value_truncated(new_value_string(std::move(m)), 50));
         })});
  });
  core::print_table(*deps.ui, columns_of(deps), table);
}

std::string get_secret_data(const apis::PackageInstall& p, kube::CoreClientset& core) {
  const auto& values = p.spec.values;
  if (values.empty()) {
    throw base::errorf(
        "No values have been supplied to package installation '{}' in namespace '{}'",
        p.metadata.name, p.metadata.namespace_);
  }
  if (values.size() > 1) throw base::errorf("Expected 1 values reference, found {}", values.size());
  if (!values[0].secret_ref) throw base::Error("Values do not reference a Secret");
  Json secret = core.core_v1().secrets(p.metadata.namespace_)->get(values[0].secret_ref->name);
  const Json* data = nullptr;
  if (secret.contains("data") && secret["data"].is_object()) data = &secret["data"];
  if (data != nullptr && data->size() > 1) {
    throw base::Error("Manually created values Secret has multiple keys");
  }
  if (data == nullptr || data->empty() || !data->begin()->is_string()) {
    throw base::Error("Could not find key with values data in referenced secret");
  }
  return base::base64_decode(data->begin()->get<std::string>());
}

void GetOptions::run(const cli::Args& args) {
  Name = name_arg(args, deps.opts, Name);
  if (Name.empty()) throw base::Error("Expected package install name to be non empty");
  auto client = plonctrl_client(*deps.deps_factory);
  auto p =
      decode_install(client.packaging_v1alpha1().package_installs(NamespaceFlags.name)->get(Name));
  if (!valuesFileOutput.empty()) {
    auto core = core_client(*deps.deps_factory);
    // The values may hold secrets: the file is readable by its owner only.
    base::write_file_atomic(valuesFileOutput, get_secret_data(p, core), 0600);
    return;
  }
  if (values) {
    auto core = core_client(*deps.deps_factory);
    deps.ui->print_block(get_secret_data(p, core));
    return;
  }
  std::vector<std::string> overlays;
  for (const auto& [k, v] : p.metadata.annotations) {
    if (k.starts_with(resources::kZubOverlaysAnnotationPrefix)) overlays.push_back(v);
  }
  const std::string& useful = p.status.generic.useful_error_message;
  plugin::ui::Table table;
  table.transpose = true;
  table.header = {header("Namespace"),    header("Name"),
                  header("Package name"), header("Package version"),
                  header("Status"),       header("Overlay secrets", overlays.empty()),
                  header("Conditions"),   header("Useful Error Message", useful.empty())};
  table.rows.push_back(
      {new_value_string(p.metadata.namespace_), new_value_string(p.metadata.name),
       new_value_string(p.spec.package_ref ? p.spec.package_ref->ref_name : ""),
       new_value_string(p.status.version), package_install_status_value(p),
       plugin::ui::new_value_interface(Json(overlays)),
       plugin::ui::new_value_interface(apis::encode(p.status.generic.conditions)),
       new_value_string(core::colorize(useful, core::kRed, core::color_enabled()))});
  core::print_table(*deps.ui, columns_of(deps), table);
}

void StatusOptions::run(const cli::Args& args) {
  Name = name_arg(args, deps.opts, Name);
  if (Name.empty()) throw base::Error("Expected package install name to be non empty");
  const std::string& ns = NamespaceFlags.name;
  std::stop_source stop;
  auto client = plonctrl_client(*deps.deps_factory, stop.get_token());
  auto app = app::decode_app(client.plonctrl_v1alpha1().apps(ns)->get(Name));
  const auto& owners = app.metadata.owner_references;
  if (owners.empty() || owners[0].kind != "PackageInstall" || owners[0].name != Name) {
    throw base::errorf("Could not find app associated with package install '{}' in namespace '{}'",
                       Name, ns);
  }
  app::AppTailer tailer(
      ns, Name, deps.ui, client,
      {.IgnoreNotExists = false, .PrintMetadata = true, .PrintCurrentState = true},
      columns_of(deps));
  core::InterruptScope interrupt(stop);
  tailer.tail_app_status(stop.get_token());
  if (interrupt.interrupted()) throw core::interrupted_error();
}

cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> o, const core::FlagsFactory& f) {
  auto cmd = base_cmd("list", "List installed packages in a namespace", {"l", "ls"});
  cmd->annotations["table"] = "";
  cmd->example = core::Examples{{{"List installed packages", {"package", "installed", "list"}},
                                 {"List installed packages in all namespaces",
                                  {"package", "installed", "list", "-A"}}}}
                     .description("-i", o->deps.opts);
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, f, o->deps.opts);
  cmd->flags().bool_var(o->AllNamespaces, "all-namespaces", "A", false,
                        "List installed packages in all namespaces");
  cmd->flags().bool_var(o->Wide, "wide", "", false, "show additional info");
  cmd->run = [o](cli::Command&, const cli::Args&) { o->run(); };
  return cmd;
}

cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o, const core::FlagsFactory& f) {
  const auto& opts = o->deps.opts;
  auto cmd = base_cmd(opts.positional_args ? "get INSTALLED_PACKAGE_NAME" : "get",
                      "Get details for installed package", {"g"});
  cmd->annotations["table"] = "";
  cmd->args = cli::exact_args(1);
  const std::vector<std::string> base = {"package", "installed", "get", "-i", "sample-pkg-install"};
  auto with = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  cmd->example = core::Examples{{{"Get details for a package install", with({})},
                                 {"View values being used by package install", with({"--values"})},
                                 {"Download values being used by package install",
                                  with({"--values-file-output", "values.yml"})}}}
                     .description("-i", opts);
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, f, opts);
  if (!opts.positional_args) {
    cmd->flags().string_var(o->Name, "package-install", "i", "",
                            "Set installed package name (required)");
  }
  cmd->flags().string_var(o->valuesFileOutput, "values-file-output", "", "",
                          "File path for exporting configuration values file");
  cmd->flags().bool_var(o->values, "values", "", false, "Get values data for package install");
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

cli::CommandPtr new_status_cmd(std::shared_ptr<StatusOptions> o, const core::FlagsFactory& f) {
  const auto& opts = o->deps.opts;
  auto cmd = base_cmd(opts.positional_args ? "status INSTALLED_PACKAGE_NAME" : "status",
                      "View status of app created by package install", {"s"});
  cmd->annotations["cli.ostrim.dev/tty-by-default"] = "";
  cmd->args = cli::arbitrary_args();
  cmd->example = core::Examples{{{"Check status of package install",
                                  {"package", "installed", "status", "-i", "sample-pkg-install"}}}}
                     .description("-i", opts);
  o->NamespaceFlags.set(*cmd, f);
  if (!opts.positional_args) {
    cmd->flags().string_var(o->Name, "package-install", "i", "",
                            "Set installed package name (required)");
  }
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

}  // namespace trisk::cmd::package::installed
