#include "trisk/cmd/package/installed/steer_commands.h"

#include <fmt/format.h>

#include "base/error.h"
#include "kube/errors.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/package/installed/resources/created_resources.h"
#include "trisk/cmd/package/installed/wait.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;

const Json kPausePatch = Json::parse(R"([{"op":"add","path":"/spec/paused","value":true}])");
const Json kResumePatch = Json::parse(R"([{"op":"remove","path":"/spec/paused"}])");
const Json kNoopDeletePatch =
    Json::parse(R"([{"op":"add","path":"/spec/noopDelete","value":true}])");

cli::CommandPtr base_cmd(const CommandDeps& d, const char* word, const char* short_help,
                         const char* example) {
  const auto& opts = d.opts;
  auto cmd = cli::make_command(opts.positional_args ? fmt::format("{} INSTALLED_PACKAGE_NAME", word)
                                                   : std::string(word));
  cmd->short_help = short_help;
  cmd->annotations["cli.ostrim.dev/tty-by-default"] = "";
  cmd->annotations["trisk-group"] = "package-management";
  cmd->silence_usage = true;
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

void DeleteOptions::run(const cli::Args& args) {
  Name = name_arg(args, deps.opts, Name);
  if (Name.empty()) throw base::Error("Expected package install name to be non empty");
  const std::string& ns = NamespaceFlags.name;
  deps.ui->print_line(fmt::format("Delete package install '{}' from namespace '{}'", Name, ns));
  deps.ui->ask_for_confirmation();

  std::stop_source stop;
  auto client = plonctrl_client(*deps.deps_factory, stop.get_token());
  auto dynamic = dynamic_client(*deps.deps_factory, stop.get_token());
  resources::CreatedResourceAnnotations names{Name, ns};
  auto installs = client.packaging_v1alpha1().package_installs(ns);
  apis::PackageInstall p;
  try {
    p = decode_install(installs->get(Name));
  } catch (const base::Error& e) {
    if (!kube::is_not_found(e)) throw;
    deps.ui->print_line(fmt::format(
        "Could not find package install '{}' in namespace '{}'. Cleaning up created resources.",
        Name, ns));
    resources::clean_up_if_install_not_found(names, dynamic, *deps.ui);
    return;
  }
  // Already being deleted and refused by the controller: the App as it is now tells a later
  // attempt of the controller's from the one that failed.
  std::string failed_app_version;
  if (p.metadata.deletion_timestamp && generation_observed_failed_delete(p)) {
    try {
      failed_app_version =
          kube::object_resource_version(client.plonctrl_v1alpha1().apps(ns)->get(Name));
    } catch (const base::Error& e) {
      if (!kube::is_not_found(e)) throw;
    }
  }
  statusUI.print_message(
      fmt::format("Deleting package install '{}' from namespace '{}'", Name, ns));
  if (NoOp) {
    statusUI.print_message(fmt::format(
        "Ignoring associated resources for package install '{}' in namespace '{}'", Name, ns));
    installs->patch(Name, kube::PatchType::kJson, kNoopDeletePatch);
  }
  installs->remove(Name);
  if (WaitFlags.enabled) {
    statusUI.print_message(
        fmt::format("Waiting for deletion of package install '{}' from namespace '{}'", Name, ns));
    core::InterruptScope interrupt(stop);
    try {
      wait_for_resource_delete(
          {deps.ui, client, Name, ns, WaitFlags.check_interval, WaitFlags.timeout, stop.get_token()},
          failed_app_version);
    } catch (const base::Error& e) {
      if (!core::is_interrupted(e)) throw;
      throw base::Error(
          fmt::format("Interrupted while waiting for the deletion of package install '{}' in "
                      "namespace '{}'; the deletion goes on, and '{} package installed delete {} "
                      "-n {}' run again removes the service account, RBAC and Secrets it created",
                      Name, ns, deps.opts.binary_name, Name, ns),
          e);
    }
  }
  resources::delete_install_created_resources(p, names, dynamic, statusUI);
}

void PauseOrKickOptions::send_pause(kube::PlonCtrlClientset& client) {
  statusUI.print_message(
      fmt::format("Pausing reconciliation for package installation '{}' in namespace '{}'", Name,
                  NamespaceFlags.name));
  client.packaging_v1alpha1()
      .package_installs(NamespaceFlags.name)
      ->patch(Name, kube::PatchType::kJson, kPausePatch);
}

void PauseOrKickOptions::pause(const cli::Args& args) {
  Name = name_arg(args, deps.opts, Name);
  if (Name.empty()) throw base::Error("Expected package install name to be non empty");
  auto client = plonctrl_client(*deps.deps_factory);
  const std::string& ns = NamespaceFlags.name;
  client.packaging_v1alpha1().package_installs(ns)->get(Name);
  deps.ui->print_line(
      fmt::format("Pausing reconciliation for package install '{}' in namespace '{}'", Name, ns));
  deps.ui->ask_for_confirmation();
  send_pause(client);
}

void PauseOrKickOptions::kick(const cli::Args& args) {
  Name = name_arg(args, deps.opts, Name);
  if (Name.empty()) throw base::Error("Expected package install name to be non empty");
  std::stop_source stop;
  auto client = plonctrl_client(*deps.deps_factory, stop.get_token());
  const std::string& ns = NamespaceFlags.name;
  auto installs = client.packaging_v1alpha1().package_installs(ns);
  refuse_deleting(decode_install(installs->get(Name)));
  deps.ui->print_line(fmt::format(
      "Triggering reconciliation for package install '{}' in namespace '{}'", Name, ns));
  deps.ui->ask_for_confirmation();
  send_pause(client);
  WaitContext c{deps.ui,
                client,
                Name,
                ns,
                WaitFlags.check_interval,
                WaitFlags.timeout,
                stop.get_token(),
                deps.opts.binary_name};
  auto still_paused = [&](const base::Error& e) {
    const char* why = core::is_interrupted(e) ? "Interrupted" : e.what();
    return base::Error(
        fmt::format("{}\nReconciliation of package install '{}' in namespace '{}' is paused; "
                    "run '{} package installed kick {} -n {}' again to resume it.",
                    why, Name, ns, deps.opts.binary_name, Name, ns),
        e);
  };
  // Also without --wait: a resume sent before the controller has paused the App cancels the
  // pause, and nothing is reconciled again.
  {
    core::InterruptScope interrupt(stop);
    try {
      wait_for_app_pause(c);
    } catch (const base::Error& e) {
      throw still_paused(e);
    }
  }
  statusUI.print_message(
      fmt::format("Starting reconciliation for package install '{}' in namespace '{}'", Name, ns));
  try {
    installs->patch(Name, kube::PatchType::kJson, kResumePatch);
  } catch (const base::Error& e) {
    throw still_paused(e);
  }
  if (WaitFlags.enabled) {
    core::InterruptScope interrupt(stop);
    try {
      wait_for_package_install_reconciliation(c);
    } catch (const base::Error& e) {
      if (!core::is_interrupted(e)) throw;
      throw base::Error(
          fmt::format("Interrupted while waiting for package install '{}' in namespace '{}' to "
                      "reconcile; reconciliation was resumed and goes on",
                      Name, ns),
          e);
    }
  }
}

cli::CommandPtr new_delete_cmd(std::shared_ptr<DeleteOptions> o, const core::FlagsFactory& f) {
  const auto& opts = o->deps.opts;
  auto cmd = base_cmd(o->deps, "delete", "Uninstall installed package", "Delete package install");
  if (opts.positional_args) cmd->args = cli::exact_args(1);
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, f, opts);
  if (!opts.positional_args) {
    cmd->flags().string_var(o->Name, "package-install", "i", "",
                            "Set installed package name (required)");
    cmd->flags().bool_var(
        o->NoOp, "noop", "", false,
        "Ignore resources created by the package install and delete the custom resource itself");
  }
  o->WaitFlags.set(
      *cmd, f, {opts.always_allow_toggling_wait, std::chrono::seconds(1), std::chrono::minutes(5)});
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

namespace {
cli::CommandPtr pause_or_kick_cmd(std::shared_ptr<PauseOrKickOptions> o,
                                  const core::FlagsFactory& f, const char* word,
                                  const char* short_help) {
  const auto& opts = o->deps.opts;
  auto cmd = base_cmd(o->deps, word, short_help, short_help);
  cmd->args = cli::exact_args(1);
  o->NamespaceFlags.set(*cmd, f);
  if (!opts.positional_args) {
    cmd->flags().string_var(o->Name, "package-install", "i", "",
                            "Set installed package name (required)");
  }
  o->WaitFlags.set(*cmd, f, {true, std::chrono::seconds(2), std::chrono::minutes(5)});
  return cmd;
}
}  // namespace

cli::CommandPtr new_pause_cmd(std::shared_ptr<PauseOrKickOptions> o, const core::FlagsFactory& f) {
  auto cmd = pause_or_kick_cmd(o, f, "pause", "Pause reconciliation of package install");
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->pause(args); };
  return cmd;
}

cli::CommandPtr new_kick_cmd(std::shared_ptr<PauseOrKickOptions> o, const core::FlagsFactory& f) {
  auto cmd = pause_or_kick_cmd(o, f, "kick", "Trigger reconciliation of package install");
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->kick(args); };
  return cmd;
}

}  // namespace trisk::cmd::package::installed
