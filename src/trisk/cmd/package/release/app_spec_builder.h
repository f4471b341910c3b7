#pragma once
// The App spec of a released package: the package's own fetch (the working folder) and template
// steps are run on the workstation through the local reconciler with `ReleaseCmdRunner` (brek
// records its image lock, zub validations may be switched off, nothing is deployed), each export
// with a bundle is pushed with `hurlex`, and the returned spec fetches the pushed bundle and keeps
// the package's template and deploy steps.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "pkg/app/logger.h"
#include "pkg/exec/cmd_runner.h"
#include "trisk/authoring/package_build.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/work_dir.h"

namespace trisk::cmd::package::release {

// Receives the log text (the pipeline commands' output with --debug, the "==> Executing" lines).
using LogWriter = std::function<void(std::string_view)>;

// The settings of a release's command runner.
struct ReleaseCmdRunnerOpts {
  bool full_output = false;  // both streams of every tool also go to the log
  std::string lock_path{};   // where brek writes the image lock, relative to `work_dir`
  bool zub_validations = true;
  std::string work_dir{};  // tools without a folder of their own start here; "" the current one
};

// The command runner of a release: see `run` and `run_with_cancel`.
class ReleaseCmdRunner : public pkg::exec::CmdRunner {
 public:
  ReleaseCmdRunner(LogWriter log, ReleaseCmdRunnerOpts opts, std::shared_ptr<core::AuthoringUI> ui,
                   std::shared_ptr<pkg::exec::CmdRunner> plain = pkg::exec::new_plain_cmd_runner());

  // tolvan: announces the image resolution; brek: "--hurlex-lock-output=<lock path>" appended;
  // zub without validations: "--dangerous-data-values-disable-validation" appended; zub and brek
  // echoed as "$ <program> <args>"; with full output both streams also go to the log.
  std::optional<pkg::exec::ProcessError> run(const proc::Command& command) override;
  // plon succeeds without running; tolvan, zub and brek are prepared as by run(); all are run
  // between "==> Executing" and "==> Finished executing" log lines.
  std::optional<pkg::exec::ProcessError> run_with_cancel(const proc::Command& command,
                                                         std::stop_token cancel) override;

 private:
  proc::Command teed(const proc::Command& command) const;
  proc::Command prepared(const proc::Command& command) const;

  LogWriter log_;
  ReleaseCmdRunnerOpts opts_;
  std::shared_ptr<core::AuthoringUI> ui_;
  std::shared_ptr<pkg::exec::CmdRunner> plain_;
};

struct AppSpecBuilderOpts {
  std::vector<apis::AppTemplate>* build_template = nullptr;  // the caller's steps (brek paths set)
  std::vector<apis::AppDeploy> build_deploy{};
  std::vector<authoring::Export> build_export{};
  bool debug = false;
  std::string bundle_tag{};  // empty: "build-<unix seconds>"
  bool build_zub_validations = true;
  std::string build_values{};  // values file for the first template step; empty for none
  std::string work_dir{};      // the package's folder; "" the current directory
};

class AppSpecBuilder {
 public:
  AppSpecBuilder(std::shared_ptr<core::DepsFactory> deps_factory, pkg::app::Logger logger,
                 std::shared_ptr<core::AuthoringUI> ui, AppSpecBuilderOpts opts, LogWriter log);

  // Reconciles the package locally, pushes the bundles and returns the released App spec. Throws
  // base::Error ("Reconciling: <useful error message>", the push's errors).
  apis::AppSpec build();

 private:
  // The local reconcile of the package's steps (fetch and template; nothing deployed).
  void reconcile(const std::vector<apis::AppTemplate>& templates, const std::string& lock_path);

  std::shared_ptr<core::DepsFactory> deps_factory_;
  pkg::app::Logger logger_;
  std::shared_ptr<core::AuthoringUI> ui_;
  AppSpecBuilderOpts opts_;
  LogWriter log_;
};

// The in-memory App that is reconciled: "trisk-builder" in "in-memory", fetching `work_dir` (""
// or "." the current directory) through the local-fetch annotation, with a copy of `templates`
// (the values file appended to the first zub or helmTemplate step when `build_values` is set) and
// `deploy`.
apis::App build_app(const std::vector<apis::AppTemplate>& templates,
                    const std::vector<apis::AppDeploy>& deploy, const std::string& build_values,
                    const std::string& work_dir = "");

}  // namespace trisk::cmd::package::release
