// `repository add` and `repository update`.

#include <fmt/format.h>

#include "base/error.h"
#include "kube/typed.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/repository/apply.h"
#include "trisk/cmd/package/repository/repo_tailer.h"
#include "trisk/cmd/package/repository/repository.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::repository {

// Checks the flags alone, without contacting the cluster. The first failing check decides the
// message, so a missing name is reported before a missing url.
void AddOrUpdateOptions::validate() const {
  if (name.empty()) throw base::Error("Expected package repository name to be non-empty");
  if (url.empty()) throw base::Error("Expected package repository url to be non-empty");
  secure_namespace_flags.check_for_disallowed_shared_namespaces(namespace_flags.name);
}

void AddOrUpdateOptions::run() {
  // Comes before any client is created, so a dry run needs no reachable cluster and changes
  // nothing.
  if (dry_run) {
    print_dry_run();
    return;
  }
  const std::string& ns = namespace_flags.name;
  // From here on a signal does not end the process: the write in flight is finished (its clients
  // ignore the signal), no further step starts, and the command says what it left. The scope
  // comes before the wait's client, so that Ctrl-C also ends that client's retry pauses.
  core::InterruptScope interrupt;
  core::StatusLoggingUI status(ui);
  // Declared outside the lambda, which fills it in, because the outcome and the written object are
  // needed after the guarded step.
  ApplyResult applied;
  explain_interruption(
      interrupt,
      [&] {
        auto repos = core::ignoring_interrupt([&] { return deps_factory->plonctrl_client(); })
                         .packaging_v1alpha1()
                         .package_repositories(ns);
        auto namespaces = core::ignoring_interrupt([&] { return deps_factory->core_client(); })
                              .core_v1()
                              .namespaces();
        // The namespace has to exist before the repository can be written into it. Without the
        // flag the namespace is not looked up, and the message appears only if one was really
        // created.
        if (create_namespace && create_namespace_if_missing(*namespaces, ns)) {
          status.print_message(fmt::format("Created namespace '{}'", ns));
        }
        applied = apply_repository(*repos,
                                   {.ns = ns,
                                    .name = name,
                                    .url = url,
                                    .secret_ref = secret_ref,
                                    .semver_tag_constraints = semver_tag_constraints,
                                    .create_missing = create_repository},
                                   status);
        // Notices a signal that came during the write, so that the user gets the message about the
        // written repository instead of a wait being started.
        interrupt.check();
      },
      fmt::format("Interrupted while writing package repository '{}' in namespace '{}'; what was "
                  "written stays ('{} package repository get {} -n {}' shows its state)",
                  name, ns, tree_opts.binary_name, name, ns));
  // Decides whether to wait. An unchanged repository is followed even when waiting is turned off;
  // a created or updated one is followed only with it on.
  switch (applied.outcome) {
    case ApplyOutcome::kUnchanged:
      // Nothing written: show where the repository stands.
      follow(applied.object, true, interrupt);
      return;
    case ApplyOutcome::kCreated:
      if (!wait_flags.enabled) return;
      ui->print_line("Waiting for package repository to be added");
      break;
    case ApplyOutcome::kUpdated:
      if (!wait_flags.enabled) return;
      break;
  }
  follow(applied.object, false, interrupt);
}

// Waits for the repository to reconcile, starting from `written`, the object the write step
// returned. `print_current_state` is set when nothing was written; the message about waiting is
// then left out.
void AddOrUpdateOptions::follow(const kube::Json& written, bool print_current_state,
                                const core::InterruptScope& interrupt) {
  const std::string& ns = namespace_flags.name;
  if (!print_current_state) {
    core::StatusLoggingUI(ui).print_message(
        fmt::format("Waiting for package repository reconciliation for '{}'", name));
  }
  explain_interruption(
      interrupt,
      [&] {
        RepoTailer(ns, name, ui, deps_factory->plonctrl_client(),
                   {.print_current_state = print_current_state})
            .tail_repo_status(interrupt.token(), wait_flags.timeout, written);
        // Looks once more after the tailer returns, so that a wait ended by a signal is not taken
        // for a finished one.
        interrupt.check();
      },
      fmt::format("Interrupted while waiting for package repository '{}' in namespace '{}' to "
                  "reconcile; the repository stays and the controller goes on with it ('{} "
                  "package repository get {} -n {}' shows its state)",
                  name, ns, tree_opts.binary_name, name, ns));
}

void AddOrUpdateOptions::print_dry_run() {
  apis::PackageRepository repo;
  repo.metadata.name = name;
  repo.metadata.namespace_ = namespace_flags.name;
  std::string text;
  // The inner handler throws inside the outer try, so a failure to emit carries both prefixes:
  // "Generating resource YAML: Marshaling PackageRepository YAML: ...". An error from build_spec
  // gets only the outer one.
  try {
    repo = build_spec(repo, url, secret_ref, semver_tag_constraints);
    try {
      text = yaml::emit(repository_document(repo));
    } catch (const std::exception& e) {
      throw base::wrap(e, "Marshaling PackageRepository YAML: {}");
    }
  } catch (const base::Error& e) {
    throw base::wrap(e, "Generating resource YAML: {}");
  }
  // Printed after both handlers, so only complete text is shown and a failure to print is not
  // reported as a failure to generate.
  ui->print_block(text);
}

}  // namespace trisk::cmd::package::repository
