// `repository delete` and `repository kick`.

#include <fmt/format.h>

#include "base/error.h"
#include "kube/typed.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/repository/delete_flow.h"
#include "trisk/cmd/package/repository/kick_flow.h"
#include "trisk/cmd/package/repository/repo_tailer.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

void DeleteOptions::validate() const {
  if (name.empty()) throw base::Error("Expected package repository name to be non-empty");
}

void DeleteOptions::run() {
  const std::string& ns = namespace_flags.name;
  auto repos = deps_factory->plonctrl_client().packaging_v1alpha1().package_repositories(ns);
  ui->print_line(fmt::format("Deleting package repository '{}' in namespace '{}'", name, ns));
  ui->ask_for_confirmation();
  repos->remove(name);
  if (!wait_flags.enabled) return;

  // Before the clients, so that Ctrl-C also ends their retry pauses; and before the message that
  // the wait begins, so that a Ctrl-C after it is always caught.
  core::InterruptScope interrupt;
  core::StatusLoggingUI(ui).print_message(
      fmt::format("Waiting for package repository reconciliation for '{}'", name));
  explain_interruption(
      interrupt,
      [&] {
        auto client = deps_factory->plonctrl_client();
        wait_for_repository_deletion(*client.packaging_v1alpha1().package_repositories(ns), client,
                                     ui,
                                     {.ns = ns,
                                      .name = name,
                                      .check_interval = wait_flags.check_interval,
                                      .timeout = wait_flags.timeout},
                                     interrupt.token());
      },
      fmt::format("Interrupted while waiting for the deletion of package repository '{}' in "
                  "namespace '{}'; the deletion goes on ('{} package repository get {} -n {}' "
                  "shows whether it is done)",
                  name, ns, tree_opts.binary_name, name, ns));
}

void KickOptions::validate() const {
  if (name.empty()) throw base::Error("Expected repository name to be non empty");
}

void KickOptions::run() {
  const std::string& ns = namespace_flags.name;
  const KickTarget target{.ns = ns, .name = name, .binary_name = tree_opts.binary_name};
  require_repository(*deps_factory->plonctrl_client().packaging_v1alpha1().package_repositories(ns),
                     target);

  std::string triggering = fmt::format(
      "Triggering reconciliation for package repository '{}' in namespace '{}'", name, ns);
  // Ended here so that a question answered by --yes does not leave it running into the next line.
  ui->begin_line(triggering + "\n");
  ui->ask_for_confirmation();

  // From here on Ctrl-C does not end the process: a pause is always followed by its resume. The
  // scope comes before the client, so that Ctrl-C also ends the client's retry pauses.
  core::InterruptScope interrupt;
  auto client = deps_factory->plonctrl_client();
  core::StatusLoggingUI status(ui);
  status.print_message(triggering);
  kube::Json resumed =
      pause_and_resume(*client.packaging_v1alpha1().package_repositories(ns), target);

  if (!wait_flags.enabled) return;
  status.print_message(fmt::format("Waiting for package repository reconciliation for '{}'", name));
  explain_interruption(
      interrupt,
      [&] {
        RepoTailer(ns, name, ui, client, {.print_current_state = false})
            .tail_repo_status(interrupt.token(), wait_flags.timeout, resumed);
        interrupt.check();
      },
      fmt::format("Interrupted while waiting for package repository '{}' in namespace '{}' to "
                  "reconcile; reconciliation was resumed and goes on",
                  name, ns));
}

}  // namespace trisk::cmd::package::repository
