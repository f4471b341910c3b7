#pragma once
// `package available list | get`: the packages (PackageMetadatas) and package versions (Packages)
// that the repositories in the cluster make available, one version's details, its values-schema
// table and its commented default-values file. Nothing is written to the cluster.
//
//   auto list = new_list_cmd(new_list_options(ui, deps, opts, columns), flags_factory);

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/core/tree_opts.h"

namespace trisk::cmd::package::available {

// The example package name of the help texts.
inline constexpr const char* kExamplePackageName = "web.example.com";

struct ListOptions {
  std::shared_ptr<plugin::ui::UI> ui;
  std::shared_ptr<core::DepsFactory> deps_factory;
  core::PackageCommandTreeOpts tree_opts;
  const std::vector<std::string>* columns = nullptr;  // the shared `--column` list

  core::NamespaceFlags namespace_flags;
  bool all_namespaces = false;
  std::string name;  // a package refName, from the optional positional argument
  bool summary = true;
  bool wide = false;

  void complete(const cli::Args& args);
  void validate() const {}  // every flag combination is valid
  // One row per PackageMetadata (summary) or per Package (versions; always with a name).
  void run();

 private:
  void list_summaries();
  void list_versions();
};

struct GetOptions {
  std::shared_ptr<plugin::ui::UI> ui;
  std::shared_ptr<core::DepsFactory> deps_factory;
  core::PackageCommandTreeOpts tree_opts;
  const std::vector<std::string>* columns = nullptr;

  core::NamespaceFlags namespace_flags;
  std::string name;  // "refName" or "refName/version"
  bool values_schema = false;
  std::string default_values_file;  // --default-values-file-output
  std::string output_format;        // --output, when the command has it

  void complete(const cli::Args& args);
  void validate() const;
  void run();

 private:
  // `name` as refName and version (empty without one); completed from `name`.
  std::string ref_name_, version_;
  std::size_t name_parts_ = 0;

  void notice(const std::string& text);
  void show_details();
  void show_values_schema();
  void write_default_values_file(const nlohmann::json& schema);
};

std::shared_ptr<ListOptions> new_list_options(std::shared_ptr<plugin::ui::UI> ui,
                                              std::shared_ptr<core::DepsFactory> deps_factory,
                                              const core::PackageCommandTreeOpts& tree_opts,
                                              const std::vector<std::string>& columns);
cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> options,
                             const core::FlagsFactory& flags_factory);

std::shared_ptr<GetOptions> new_get_options(std::shared_ptr<plugin::ui::UI> ui,
                                            std::shared_ptr<core::DepsFactory> deps_factory,
                                            const core::PackageCommandTreeOpts& tree_opts,
                                            const std::vector<std::string>& columns);
cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> options,
                            const core::FlagsFactory& flags_factory);

// "-" for an unset release time, else the time in the long form ("2006-01-02 15:04:05 -0700 MST",
// local time).
std::string released_at_text(const std::optional<std::chrono::sys_seconds>& released_at);

}  // namespace trisk::cmd::package::available
