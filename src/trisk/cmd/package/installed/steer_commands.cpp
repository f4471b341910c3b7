#include "trisk/cmd/package/installed/steer_commands.h"

#include <fmt/format.h>

#include <optional>

#include "apis/pause.h"
#include "base/error.h"
#include "kube/errors.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/package/installed/resources/created_resources.h"
#include "trisk/cmd/package/installed/wait.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;

// Made on first use: a start-up that runs no delete parses nothing.
const Json& noop_delete_patch() {
  static const Json patch = Json::parse(R"([{"op":"add","path":"/spec/noopDelete","value":true}])");
  return patch;
}

cli::CommandPtr base_cmd(const core::PackageCommandTreeOpts& opts, const char* word,
                         const char* short_help, const char* example, cli::ArgsRule args) {
  auto cmd = core::new_leaf_command({.use = opts.positional_args
                                                ? fmt::format("{} INSTALLED_PACKAGE_NAME", word)
                                                : std::string(word),
                                     .short_help = short_help,
                                     .tty_by_default = true,
                                     .args = std::move(args)});
  cmd->example =
      core::Examples{{{example, {"package", "installed", word, "-i", "sample-pkg-install"}}}}
          .description("-i", opts);
  return cmd;
}

bool generation_observed_failed_delete(const apis::PackageInstall& p) {
  if (p.metadata.generation != p.status.generic.observed_generation) return false;
  for (const auto& cond : p.status.generic.conditions) {
    if (cond.type == apis::kConditionDeleteFailed && cond.status == apis::kConditionTrue) {
      return true;
    }
  }
  return false;
}

}  // namespace

void DeleteOptions::run() {
  const std::string& ns = namespace_flags.name;
  ui->print_line(fmt::format("Delete package install '{}' from namespace '{}'", name, ns));
  ui->ask_for_confirmation();

  // From here on Ctrl-C ends the wait, not the process; the scope comes before the clients so
  // that it also ends their retry pauses.
  core::InterruptScope interrupt;
  auto client = deps_factory->plonctrl_client();
  auto dynamic = deps_factory->dynamic_client();
  resources::CreatedResourceAnnotations names{name, ns};
  auto installs = client.packaging_v1alpha1().package_installs(ns);
  // The deletion's writes are finished when a Ctrl-C arrives meanwhile.
  auto writes = core::ignoring_interrupt([&] { return deps_factory->plonctrl_client(); })
                    .packaging_v1alpha1()
                    .package_installs(ns);
  apis::PackageInstall p;
  try {
    p = decode_install(installs->get(name));
  } catch (const base::Error& e) {
    if (!kube::is_not_found(e)) throw;
    ui->print_line(fmt::format(
        "Could not find package install '{}' in namespace '{}'. Cleaning up created resources.",
        name, ns));
    resources::clean_up_if_install_not_found(names, dynamic, *ui);
    return;
  }
  // Already being deleted and refused by the controller: the App as it is now tells a later
  // attempt of the controller's from the one that failed.
  std::string failed_app_version;
  if (p.metadata.deletion_timestamp && generation_observed_failed_delete(p)) {
    try {
      failed_app_version =
          kube::object_resource_version(client.plonctrl_v1alpha1().apps(ns)->get(name));
    } catch (const base::Error& e) {
      if (!kube::is_not_found(e)) throw;
    }
  }
  core::StatusLoggingUI status(ui);
  status.print_message(fmt::format("Deleting package install '{}' from namespace '{}'", name, ns));
  if (noop) {
    status.print_message(fmt::format(
        "Ignoring associated resources for package install '{}' in namespace '{}'", name, ns));
    writes->patch(name, kube::PatchType::kJson, noop_delete_patch());
  }
  writes->remove(name);
  if (wait_flags.enabled) {
    status.print_message(
        fmt::format("Waiting for deletion of package install '{}' from namespace '{}'", name, ns));
    explain_interruption(
        [&] {
          wait_for_resource_delete({ui, client, name, ns, wait_flags.check_interval,
                                    wait_flags.timeout, interrupt.token()},
                                   failed_app_version);
        },
        fmt::format("Interrupted while waiting for the deletion of package install '{}' in "
                    "namespace '{}'; the deletion goes on, and '{} package installed delete {} "
                    "-n {}' run again removes the service account, RBAC and Secrets it created",
                    name, ns, tree_opts.binary_name, name, ns));
  }
  try {
    resources::delete_install_created_resources(p, names, dynamic, status);
  } catch (const base::Error& e) {
    // A Ctrl-C ends the removal's requests; a delete run again takes the not found path.
    if (!interrupt.interrupted() && !core::is_interrupted(e)) throw;
    throw base::Error(
        fmt::format("Interrupted while removing the service account, RBAC and Secrets of package "
                    "install '{}' in namespace '{}'; '{} package installed delete {} -n {}' run "
                    "again removes what is left",
                    name, ns, tree_opts.binary_name, name, ns),
        core::interrupted_error());
  }
}

void PauseOptions::run() {
  const std::string& ns = namespace_flags.name;
  auto installs = deps_factory->plonctrl_client().packaging_v1alpha1().package_installs(ns);
  installs->get(name);
  ui->print_line(
      fmt::format("Pausing reconciliation for package install '{}' in namespace '{}'", name, ns));
  ui->ask_for_confirmation();
  // Ctrl-C during the pause does not end the process: the write is finished and the signal
  // reported with the state it leaves.
  core::InterruptScope interrupt;
  core::StatusLoggingUI status(ui);
  pause_reconciliation(*installs, name, ns, status);
  if (interrupt.interrupted()) {
    throw base::Error(
        fmt::format("Interrupted; reconciliation of package install '{}' in namespace '{}' is "
                    "paused ('{} package installed kick {} -n {}' resumes it)",
                    name, ns, tree_opts.binary_name, name, ns),
        core::interrupted_error());
  }
}

namespace {

// The wait for the pause ended because the installation has no App (no version matched, say):
// there is nothing to pause, and the resume goes on as if it had paused.
bool without_app(const kube::PlonCtrlClientset& client, const std::string& name,
                 const std::string& ns, const base::Error& e) {
  if (!kube::is_not_found(e)) return false;
  try {
    client.plonctrl_v1alpha1().apps(ns)->get(name);
  } catch (const base::Error& read) {
    return kube::is_not_found(read);
  }
  return false;
}

}  // namespace

void KickOptions::run() {
  const std::string& ns = namespace_flags.name;
  refuse_deleting(decode_install(
      deps_factory->plonctrl_client().packaging_v1alpha1().package_installs(ns)->get(name)));
  ui->print_line(fmt::format("Triggering reconciliation for package install '{}' in namespace '{}'",
                             name, ns));
  ui->ask_for_confirmation();

  // From here on Ctrl-C ends the wait, not the process; the scope comes before the client so that
  // it also ends the client's retry pauses. The pause and its resume go through a client of their
  // own that a Ctrl-C does not cut short: whatever ends the wait between them, the installation is
  // resumed.
  core::InterruptScope interrupt;
  auto client = deps_factory->plonctrl_client();
  auto installs = core::ignoring_interrupt([&] { return deps_factory->plonctrl_client(); })
                      .packaging_v1alpha1()
                      .package_installs(ns);
  core::StatusLoggingUI status(ui);
  pause_reconciliation(*installs, name, ns, status);
  const WaitContext c{ui,
                      client,
                      name,
                      ns,
                      wait_flags.check_interval,
                      wait_flags.timeout,
                      interrupt.token(),
                      tree_opts.binary_name};
  auto rerun_hint = [&] {
    return fmt::format("run '{} package installed kick {} -n {}' again", tree_opts.binary_name,
                       name, ns);
  };
  auto why = [&](const base::Error& e) {
    return core::is_interrupted(e) || interrupt.interrupted() ? std::string(core::kInterruptedTag)
                                                              : e.message();
  };
  // Also without --wait: a resume sent before the controller has paused the App cancels the
  // pause, and nothing is reconciled again.
  std::optional<base::Error> not_paused;
  try {
    wait_for_app_pause(c);
  } catch (const base::Error& e) {
    if (interrupt.interrupted() || !without_app(client, name, ns, e)) not_paused = e;
  }
  status.print_message(
      fmt::format("Starting reconciliation for package install '{}' in namespace '{}'", name, ns));
  try {
    installs->patch(name, kube::PatchType::kJson, apis::resume_patch());
  } catch (const base::Error& e) {
    throw base::Error(
        fmt::format("{}\nReconciliation of package install '{}' in namespace '{}' is paused; {} "
                    "to resume it.",
                    why(e), name, ns, rerun_hint()),
        e);
  }
  if (not_paused) {
    throw base::Error(
        fmt::format("{}\nReconciliation of package install '{}' in namespace '{}' was resumed "
                    "before its App was seen paused, so it may not be reconciled again; {} to "
                    "trigger it.",
                    why(*not_paused), name, ns, rerun_hint()),
        *not_paused);
  }
  if (!wait_flags.enabled) {
    // The kick is done; a signal that arrived meanwhile is still reported, with the state left.
    if (interrupt.interrupted()) {
      throw base::Error(fmt::format("Interrupted; reconciliation of package install '{}' in "
                                    "namespace '{}' was resumed and goes on",
                                    name, ns),
                        core::interrupted_error());
    }
    return;
  }
  explain_interruption([&] { wait_for_package_install_reconciliation(c); },
                       fmt::format("Interrupted while waiting for package install '{}' in "
                                   "namespace '{}' to reconcile; reconciliation was resumed and "
                                   "goes on",
                                   name, ns));
}

cli::CommandPtr new_delete_cmd(std::shared_ptr<DeleteOptions> o, const core::FlagsFactory& f) {
  const auto& opts = o->tree_opts;
  auto cmd = base_cmd(opts, "delete", "Uninstall installed package", "Delete package install",
                      opts.positional_args ? cli::exact_args(1) : cli::ArgsRule{});
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, f, opts);
  if (!opts.positional_args) {
    cmd->flags().string_var(o->name, "package-install", "i", "",
                            "Set installed package name (required)");
    cmd->flags().bool_var(
        o->noop, "noop", "", false,
        "Ignore resources created by the package install and delete the custom resource itself");
  }
  o->wait_flags.set(
      *cmd, f, {opts.always_allow_toggling_wait, std::chrono::seconds(1), std::chrono::minutes(5)});
  core::bind_steps(*cmd, o);
  return cmd;
}

namespace {
template <typename Options>
cli::CommandPtr pause_or_kick_cmd(const std::shared_ptr<Options>& o, const core::FlagsFactory& f,
                                  const char* word, const char* short_help) {
  const auto& opts = o->tree_opts;
  auto cmd = base_cmd(opts, word, short_help, short_help, cli::exact_args(1));
  o->namespace_flags.set(*cmd, f);
  if (!opts.positional_args) {
    cmd->flags().string_var(o->name, "package-install", "i", "",
                            "Set installed package name (required)");
  }
  o->wait_flags.set(*cmd, f, {true, std::chrono::seconds(2), std::chrono::minutes(5)});
  core::bind_steps(*cmd, o);
  return cmd;
}
}  // namespace

cli::CommandPtr new_pause_cmd(std::shared_ptr<PauseOptions> o, const core::FlagsFactory& f) {
  return pause_or_kick_cmd(o, f, "pause", "Pause reconciliation of package install");
}

cli::CommandPtr new_kick_cmd(std::shared_ptr<KickOptions> o, const core::FlagsFactory& f) {
  return pause_or_kick_cmd(o, f, "kick", "Trigger reconciliation of package install");
}

}  // namespace trisk::cmd::package::installed
