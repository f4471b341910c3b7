#pragma once
// `package release`: releases the package of the working directory (or --chdir) as one version.
// Asks for the registry (remembered in package-build.yml), reconciles the package locally and
// pushes its bundle (app_spec_builder.h), derives the values schema (values_schema.h) and writes
// the Package and PackageMetadata of the version into the artifact folder and, with --repo-output,
// into a repository folder laid out for `package repository release`.

#include <memory>
#include <string>

#include "apis/app.h"
#include "apis/datapackaging.h"
#include "cli/command.h"
#include "pkg/app/logger.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/tree_opts.h"
#include "trisk/cmd/core/trisk_options.h"
#include "trisk/cmd/core/work_dir.h"

namespace trisk::cmd::package::release {

struct ReleaseOptions {
  std::shared_ptr<core::AuthoringUI> ui;
  // The plain UI: the log text of the pipeline's commands goes to its standard output.
  std::shared_ptr<plugin::ui::UI> log_ui;
  // Given by the command tree; a release never reaches a cluster.
  std::shared_ptr<core::DepsFactory> deps_factory;
  pkg::app::Logger logger;

  std::string version;
  std::string chdir;  // the package's folder; "" the current directory
  std::string copy_to = "ostrim-artifacts";
  std::string repo_output;
  bool debug = false;
  std::string tag;
  bool generate_openapi_schema = true;
  bool build_zub_validations = true;
  std::string build_values;

  // Without --version: "0.0.0+build.<unix seconds>".
  void complete(const cli::Args& args);
  // The folder can be worked in and the version can name a file, before anything is asked or
  // written.
  void validate() const;
  void run();

 private:
  void release(const core::WorkDir& work) const;
};

std::shared_ptr<ReleaseOptions> new_release_options(std::shared_ptr<core::AuthoringUI> ui,
                                                    std::shared_ptr<plugin::ui::UI> log_ui,
                                                    std::shared_ptr<core::DepsFactory> deps);

cli::CommandPtr new_release_cmd(std::shared_ptr<ReleaseOptions> options,
                                const core::FlagsFactory& flags_factory);

// Adds `release` under the package root.
void add_release_command(cli::Command& root, const core::PackageCommandTreeOpts& opts,
                         core::TriskOptions& options, core::FlagsFactory& flags_factory);

// The Package of one version: named "<ref name>.<version>", released now, fetching `app_spec`'s
// bundle; `schema` replaces the values schema when given.
apis::Package versioned_package(apis::Package package, const std::string& ref_name,
                                const std::string& version, const apis::AppSpec& app_spec,
                                const std::optional<apis::ValuesSchema>& schema);

// The values schema of the first template step: a helmTemplate chart's values.yaml, a zub step's
// schema inspection, else none; the steps' paths are relative to `work_dir` ("" the current
// directory). Errors name the file or tool.
std::optional<apis::ValuesSchema> release_values_schema(const apis::AppSpec& build_spec,
                                                        const std::string& work_dir = "");

}  // namespace trisk::cmd::package::release
