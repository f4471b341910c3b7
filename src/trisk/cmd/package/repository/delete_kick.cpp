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
  ui->print_line(fmt::format("Deleting package repository '{}' in namespace '{}'", name, ns));
  ui->ask_for_confirmation();

  // Before the clients, so that Ctrl-C also ends their retry pauses; and before the deletion and
  // the message that the wait begins, so that a Ctrl-C after it is always caught.
  core::InterruptScope interrupt;
  explain_interruption(
      interrupt,
      [&] {
        // Finished also when a Ctrl-C arrives meanwhile.
        core::ignoring_interrupt([&] { return deps_factory->plonctrl_client(); })
            .packaging_v1alpha1()
            .package_repositories(ns)
            ->remove(name);
        if (!wait_flags.enabled) interrupt.check();
      },
      fmt::format("Interrupted while deleting package repository '{}' in namespace '{}' ('{} "
                  "package repository get {} -n {}' shows whether the deletion goes on)",
                  name, ns, tree_opts.binary_name, name, ns));
  if (!wait_flags.enabled) return;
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

  // From here on Ctrl-C does not end the process: a pause is always followed by its resume, sent
  // through a client whose retries a Ctrl-C does not cut short. The scope comes before the other
  // client, so that Ctrl-C ends that client's retry pauses.
  core::InterruptScope interrupt;
  auto client = deps_factory->plonctrl_client();
  auto steady = core::ignoring_interrupt([&] { return deps_factory->plonctrl_client(); });
  core::StatusLoggingUI status(ui);
  status.print_message(triggering);
  kube::Json resumed =
      pause_and_resume(*steady.packaging_v1alpha1().package_repositories(ns), target);

  const std::string interrupted = fmt::format(
      "Interrupted while waiting for package repository '{}' in namespace '{}' to "
      "reconcile; reconciliation was resumed and goes on",
      name, ns);
  if (!wait_flags.enabled) {
    // The kick is done; a signal that arrived meanwhile is still reported.
    if (interrupt.interrupted()) {
      throw base::Error(
          fmt::format("Interrupted; reconciliation of package repository '{}' in namespace '{}' "
                      "was resumed and goes on",
                      name, ns),
          core::interrupted_error());
    }
    return;
  }
  status.print_message(fmt::format("Waiting for package repository reconciliation for '{}'", name));
  explain_interruption(
      interrupt,
      [&] {
        RepoTailer(ns, name, ui, client, {.print_current_state = false})
            .tail_repo_status(interrupt.token(), wait_flags.timeout, resumed);
        interrupt.check();
      },
      interrupted);
}

}  // namespace trisk::cmd::package::repository
