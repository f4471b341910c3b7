/*
 * Builds a package on the workstation, pushes the result and derives the App spec to release.
 * AppSpecBuilder::build makes the lock folder, then reconciles an in-memory App from build_app
 * with a ReleaseCmdRunner between the pipeline and the real tools. The runner makes brek write its
 * image lock to the path that build later hands to push_bundle, so the reconcile has to come
 * before the push. The lock folder has to outlive both.
 */
#include "trisk/cmd/package/release/app_spec_builder.h"

#include <fmt/format.h>

#include <filesystem>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"
#include "kube/typed.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/package/release/bundle.h"
#include "trisk/local/local.h"

namespace trisk::cmd::package::release {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuildAppName = "trisk-builder";
constexpr std::string_view kBuildAppNamespace = "in-memory";

// Tools are recognised by file name, so "/usr/local/bin/brek" is treated the same as "brek".
std::string program_of(const proc::Command& command) {
  return fs::path(command.name).filename().string();
}

std::string joined(const std::string& first, const std::vector<std::string>& rest) {
  std::string out = first;
  for (const auto& a : rest) out += " " + a;
  return out;
}

}  // namespace

ReleaseCmdRunner::ReleaseCmdRunner(LogWriter log, ReleaseCmdRunnerOpts opts,
                                   std::shared_ptr<core::AuthoringUI> ui,
                                   std::shared_ptr<pkg::exec::CmdRunner> plain)
    : log_(std::move(log)), opts_(std::move(opts)), ui_(std::move(ui)), plain_(std::move(plain)) {}

// Works on a copy of the command. The default folder is set before the early return, so it applies
// without full output too.
proc::Command ReleaseCmdRunner::teed(const proc::Command& command) const {
  proc::Command cmd = command;
  if (cmd.dir.empty()) cmd.dir = opts_.work_dir;
  if (!opts_.full_output || !log_) return cmd;
  // The log function is captured by value, so the writers do not depend on the runner's lifetime.
  // A stream the caller did not ask for has an empty `inner` and then goes to the log alone.
  auto tee = [log = log_](proc::Writer inner) -> proc::Writer {
    return [log, inner = std::move(inner)](std::string_view chunk) {
      if (inner) inner(chunk);
      log(chunk);
    };
  };
  cmd.stdout_writer = tee(std::move(cmd.stdout_writer));
  // An inherited standard error bypasses the writers, so there is nothing to copy.
  if (!cmd.inherit_stderr) cmd.stderr_writer = tee(std::move(cmd.stderr_writer));
  return cmd;
}

// Flags are appended before the echo, so the printed line shows the arguments the tool really
// gets.
proc::Command ReleaseCmdRunner::prepared(const proc::Command& command) const {
  const std::string program = program_of(command);
  proc::Command cmd = command;
  if (program == "tolvan") {
    // Tied to the start of tolvan although the text speaks of brek; a pipeline that starts tolvan
    // twice prints it twice.
    ui_->print_informational_text(
        "brek builds images when necessary and ensures that all image references are resolved to "
        "an immutable reference\n");
    ui_->print_header_text("Building images and resolving references");
  }
  if (program == "brek") cmd.args.push_back("--hurlex-lock-output=" + opts_.lock_path);
  if (program == "zub" && !opts_.zub_validations) {
    cmd.args.push_back("--dangerous-data-values-disable-validation");
  }
  cmd = teed(cmd);
  if (program == "zub" || program == "brek") {
    ui_->print_cmd_execution_output("$ " + joined(program, cmd.args));
  }
  return cmd;
}

std::optional<pkg::exec::ProcessError> ReleaseCmdRunner::run(const proc::Command& command) {
  return plain_->run(prepared(command));
}

std::optional<pkg::exec::ProcessError> ReleaseCmdRunner::run_with_cancel(
    const proc::Command& command, std::stop_token cancel) {
  const std::string program = program_of(command);
  // Reporting success without starting plon lets the pipeline finish while nothing is deployed. It
  // also leaves no "Executing" lines in the log.
  if (program == "plon") return std::nullopt;
  // The pipeline starts every tool cancellable, so the fetch and template tools get the same
  // treatment here as through run().
  const bool pipeline_tool = program == "tolvan" || program == "zub" || program == "brek";
  proc::Command cmd = pipeline_tool ? prepared(command) : teed(command);
  if (log_) {
    std::string args;
    for (const auto& a : cmd.args) args += (args.empty() ? "" : " ") + a;
    log_(fmt::format("==> Executing {} [{}]\n", cmd.name, args));
  }
  // The pipeline's own cancel or an interrupt of the command stops the tool.
  std::stop_source stop;
  // The tool takes one token but has two reasons to stop, so both are forwarded to `stop`. A token
  // that has already fired runs its callback right here, and the tool then starts with the stop
  // requested. `stop` must stay declared before the callbacks, which refer to it until they are
  // destroyed.
  std::stop_callback on_cancel(cancel, [&stop] { stop.request_stop(); });
  std::stop_callback on_interrupt(core::interrupt_token(), [&stop] { stop.request_stop(); });
  auto result = plain_->run_with_cancel(stopped_by_interrupts(cmd), stop.get_token());
  // Logged for a failed tool as well; the failure itself travels in `result`.
  if (log_) log_(fmt::format("==> Finished executing {}\n\n", cmd.name));
  return result;
}

apis::App build_app(const std::vector<apis::AppTemplate>& templates,
                    const std::vector<apis::AppDeploy>& deploy, const std::string& build_values,
                    const std::string& work_dir) {
  apis::App app;
  app.metadata.name = kBuildAppName;
  app.metadata.namespace_ = kBuildAppNamespace;
  app.metadata.annotations = {{std::string(local::kLocalFetchAnnotationPrefix) + "0",
                               work_dir.empty() ? std::string(".") : work_dir}};
  app.spec.service_account_name = "fake-sa";
  apis::AppFetch fetch;
  // The git source stays empty because the local-fetch annotation above supplies the folder
  // instead.
  fetch.git = apis::AppFetchGit{};
  app.spec.fetch = {fetch};
  app.spec.template_ = templates;  // a value copy: nothing is shared with the caller's steps
  app.spec.deploy = deploy;
  if (!build_values.empty() && !app.spec.template_.empty()) {
    // Refers to the App's own copy, so the values file influences the local build but reaches
    // neither the caller's steps nor the released spec.
    apis::AppTemplate& first = app.spec.template_.front();
    apis::AppTemplateValuesSource source;
    source.path = build_values;
    if (first.zub) {
      first.zub->values_from.push_back(source);
    } else if (first.helm_template) {
      first.helm_template->values_from.push_back(source);
    }
  }
  return app;
}

AppSpecBuilder::AppSpecBuilder(std::shared_ptr<core::DepsFactory> deps_factory,
                               pkg::app::Logger logger, std::shared_ptr<core::AuthoringUI> ui,
                               AppSpecBuilderOpts opts, LogWriter log)
    : deps_factory_(std::move(deps_factory)),
      logger_(std::move(logger)),
      ui_(std::move(ui)),
      opts_(std::move(opts)),
      log_(std::move(log)) {}

// The caller's template steps are edited only after the reconcile and the pushes have succeeded,
// so an error from either leaves them as they were.
apis::AppSpec AppSpecBuilder::build() {
  static const std::vector<apis::AppTemplate> kNone;
  // A null pointer stands for no steps. The empty list is static so that the reference stays
  // valid; otherwise it refers to the caller's own vector.
  const std::vector<apis::AppTemplate>& templates =
      opts_.build_template ? *opts_.build_template : kNone;
  const core::WorkDir work(opts_.work_dir);
  const std::string lock_path(kImagesLockPath);

  // True only when the folder was made just now. A ".hurlex" folder the package already had gives
  // false, so the guard below gets an empty path and leaves it alone.
  const bool created_lock_dir = ensure_dir(work.path(kHurlexDir));
  ScopedRemoveAll remove_lock_dir(created_lock_dir ? work.path(kHurlexDir) : std::string());
  reconcile(templates, lock_path);

  // Chosen once before the loop, so the bundles of one release share a tag. Without a given tag, a
  // clock of 1700000000 seconds yields "build-1700000000".
  const std::string tag =
      opts_.bundle_tag.empty() ? fmt::format("build-{}", base::unix_seconds()) : opts_.bundle_tag;
  std::string pushed;
  bool use_lock = false;
  for (const auto& e : opts_.build_export) {
    if (!e.hurlex_bundle) continue;
    BundlePush push{
        .image_ref = fmt::format("{}:{}", e.hurlex_bundle->image, tag),
        .paths = e.include_paths,
        .use_lock = e.hurlex_bundle->use_brek_images_lock,
        .lock_path = lock_path,
        .intro_text =
            "\nAn hurlex bundle consists of all required manifests bundled into an OCI image. This "
            "image is pushed to a registry and consumed by the package.\n",
    };
    // The reference comes from what hurlex reports, not from the tag sent, so the spec is pinned
    // to the digest pushed.
    pushed = push_bundle(push, work, *ui_);
    use_lock = e.hurlex_bundle->use_brek_images_lock;
  }

  apis::AppSpec spec;
  apis::AppFetch fetch;
  fetch.hurlex_bundle = apis::AppFetchHurlexBundle{.image = pushed};
  spec.fetch = {fetch};
  spec.template_ = templates;
  spec.deploy = opts_.build_deploy;
  // The bundle carries the lock at the same relative path, so the released brek steps can name it.
  // This waits until after the reconcile, as brek was still to write the file then.
  if (use_lock && opts_.build_template) {
    for (auto& step : *opts_.build_template) {
      if (step.brek) step.brek->paths = {"-", lock_path};
    }
    // Copied again because the assignment above took the steps before their brek paths were
    // changed.
    spec.template_ = *opts_.build_template;
  }
  return spec;
}

// Returning normally means the steps ran without a useful error message, apart from the plon one
// let through below. An error thrown here ends build() before anything is pushed.
void AppSpecBuilder::reconcile(const std::vector<apis::AppTemplate>& templates,
                               const std::string& lock_path) {
  authoring::Configs configs;
  configs.apps.push_back(
      build_app(templates, opts_.build_deploy, opts_.build_values, opts_.work_dir));
  auto runner = std::make_shared<ReleaseCmdRunner>(
      log_,
      ReleaseCmdRunnerOpts{.full_output = opts_.debug,
                           .lock_path = lock_path,
                           .zub_validations = opts_.build_zub_validations,
                           .work_dir = opts_.work_dir},
      ui_);
  auto reconciler = local::new_reconciler(deps_factory_, runner, logger_);
  local::LocalReconcileOptions options;
  options.local_fetch = true;
  options.allow_image_build = true;
  options.post_reconcile_hook = [](const std::shared_ptr<kube::Client>& app_client,
                                   const apis::App& app) {
    // The status is read back through the client rather than taken from the `app` argument.
    kube::Json object =
        app_client->resource(kube::gvrs::kApps, app.metadata.namespace_)->get(app.metadata.name);
    auto current = apis::decode<apis::App>(object, "App");
    const std::string& message = current.status.generic.useful_error_message;
    // A message about preparing plon concerns the deploy stage, which a release does not carry
    // out, so it does not count as a failure. Another non-empty message, such as a template error,
    // is thrown.
    if (message.empty() || message.find("Preparing plon") != std::string::npos) return;
    throw base::errorf("Reconciling: {}", message);
  };
  reconciler->reconcile(configs, options);
}

}  // namespace trisk::cmd::package::release
