/*
 * Carries out `install`, `installed create` and `installed update`. The flags fill an options
 * record, which is completed with the name, validated and then run. Creating an installation that
 * already exists turns into an update, so both commands meet in ChangeOptions::update, which plans
 * the difference, checks the input and only then applies it. In both paths input is loaded before
 * the first write, and an InterruptScope opened ahead of the writes supplies the token that the
 * writing and waiting steps share.
 */
#include "trisk/cmd/package/installed/create_or_update.h"

#include <fmt/format.h>

#include "base/error.h"
#include "kube/errors.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/installed/update_plan.h"
#include "trisk/cmd/package/installed/wait.h"

namespace trisk::cmd::package::installed {
namespace res = resources;

std::shared_ptr<InstallOptions> new_install_options(const CommandDeps& d) {
  return new_options<InstallOptions>(d);
}
std::shared_ptr<UpdateOptions> new_update_options(const CommandDeps& d) {
  return new_options<UpdateOptions>(d);
}

// Bundles the flags that decide which resources accompany the installation. The name and namespace
// are taken from the record as they are now, so this must run after the flags and arguments have
// been processed.
res::CreatedResources ChangeOptions::created_resources(
    const std::string& service_account_name) const {
  res::Settings s;
  s.service_account_name = service_account_name;
  s.values_file = values_file;
  s.values = values;
  s.zub_overlays = zub_overlay_flags.zub_overlays;
  s.zub_overlay_files = zub_overlay_flags.zub_overlay_files;
  return res::CreatedResources({name, namespace_flags.name}, std::move(s),
                               core::StatusLoggingUI(ui), ui, inputs);
}

// Checks the values file against the package that `target` refers to. Callers run load_inputs on
// `created` first, since the bytes to check come from there.
void ChangeOptions::check_values(const apis::PackageInstall& target,
                                 res::CreatedResources& created) const {
  const auto validation = values_check::parse_validation(values_validation);
  // Leaves before the values are fetched and a package client is made, so "ignore" costs no
  // request here.
  if (validation == values_check::Validation::kIgnore) return;
  values_check::check_values_file(
      target, {values_check::values_file_label(values_file), created.values_bytes()}, validation,
      deps_factory->package_client().client(), *ui);
}

// Shared by `update` and by a create that finds the name taken. The steps go from harmless to
// lasting: plan, read the files, check the values, ask the user, and only then write.
void ChangeOptions::update(const apis::PackageInstall& existing,
                           res::CreatedResources& created) const {
  const std::string& ns = namespace_flags.name;
  // The planner is told only whether values and overlay files were named, not what they contain,
  // so planning needs no file. An `update` without --version passes an empty version, whereas a
  // create without it passes kDefaultVersion.
  const auto plan = plan_update(existing, created.names(),
                                {.package_name = package_name,
                                 .version = version,
                                 .values_file = !values_file.empty(),
                                 .values = values,
                                 .zub_overlays = zub_overlay_flags.zub_overlays,
                                 .overlay_files = !zub_overlay_flags.zub_overlay_files.empty()});
  // Returning here means that no file is read, no question is asked and no write is made.
  if (plan.nothing_to_do) {
    core::StatusLoggingUI(ui).print_message(
        fmt::format("No changes to package install '{}' in namespace '{}'", name, ns));
    return;
  }
  // Files are read and checked before anything is written.
  created.load_inputs(false);
  if (plan.values_secret) {
    // The values must fit the package as it will be after the update. If the plan only moves the
    // constraint from 1.0.0 to 2.0.0, the check uses the same package name with 2.0.0. `existing`
    // stays untouched because the message below and apply_update still need the old state.
    apis::PackageInstall target = existing;  // as the plan leaves its package reference
    if (plan.package_name) target.spec.package_ref->ref_name = *plan.package_name;
    if (plan.version) target.spec.package_ref->version_selection->constraints = *plan.version;
    check_values(target, created);
  }
  // Only a change to a different package needs the user's consent; a new version of the same
  // package does not.
  if (plan.package_name) {
    ui->print_line(fmt::format(
        "Changing Package reference for installation '{}' from Package '{}' to Package '{}'", name,
        existing.spec.package_ref->ref_name, *plan.package_name));
    ui->ask_for_confirmation();
  }
  // From here on Ctrl-C ends the waits, not the process, and no step starts after it; a write in
  // flight is finished and a pause is followed by its resume. The scope comes before the clients
  // so that it also ends the waits' retry pauses; the writes' clients ignore it.
  core::InterruptScope interrupt;
  // Two clients for the same API are passed on purpose: `client` reacts to Ctrl-C, while
  // `write_client` and `core` ignore it.
  apply_update(
      plan, existing,
      {.ui = ui,
       .core = core::ignoring_interrupt([&] { return deps_factory->core_client(); }),
       .client = deps_factory->plonctrl_client(),
       .write_client = core::ignoring_interrupt([&] { return deps_factory->plonctrl_client(); }),
       .created = &created,
       .wait_flags = wait_flags,
       .stop = interrupt.token(),
       .binary_name = tree_opts.binary_name});
}

void InstallOptions::complete(const cli::Args& args) { name = name_arg(args, tree_opts, name); }

// Looks only at the flags, so wrong input is refused before run() contacts the cluster.
void InstallOptions::validate() const {
  require_name(name);
  if (package_name.empty()) throw base::Error("Expected package name to be non empty");
  (void)values_check::parse_validation(values_validation);
  secure_namespace_flags.check_for_disallowed_shared_namespaces(namespace_flags.name);
}

// Handles three cases in turn: a dry run that only prints, a name that already exists and is
// updated, and a new installation that is created and, unless waiting is off, followed.
void InstallOptions::run() {
  const std::string& ns = namespace_flags.name;
  auto created = created_resources(service_account_name);
  const InstallRequest request{package_name, version};
  // Placed before the existence lookup, so a dry run prints the documents for a new installation
  // even when the name is already in use.
  if (dry_run) {
    try {
      ui->print_block(dry_run_documents(created, request));
    } catch (const base::Error& e) {
      throw base::wrap(e, "Generating resource YAML: {}");
    }
    return;
  }
  // Compares the value, not whether the flag was given, so typing the default constraint
  // explicitly prints the message too.
  if (version == kDefaultVersion) {
    created.status_ui().print_message(fmt::format(
        "Version constraint defaulted to '{}'. Use the '--version'\n\t\t flag to lock to a "
        "non-latest version.",
        kDefaultVersion));
  }
  // Files are read and checked before anything is written.
  created.load_inputs(true);

  // Stays null when the lookup reports "not found", which is how the code below recognises a new
  // installation. Any other error is rethrown, since treating it as absence would start a create
  // on an unknown state.
  kube::Json existing;
  try {
    existing = deps_factory->plonctrl_client().packaging_v1alpha1().package_installs(ns)->get(name);
  } catch (const base::Error& e) {
    if (!kube::is_not_found(e)) throw;
  }
  if (!existing.is_null()) {
    update(decode_install(existing), created);
    return;
  }
  // There is no installation to read the reference from yet, so a temporary one is filled with
  // just the name, namespace and package reference that the check is given. With --values=false or
  // without a file there is nothing to check.
  if (!values_file.empty() && values) {
    apis::PackageInstall target;
    target.metadata.name = name;
    target.metadata.namespace_ = ns;
    target.spec.package_ref = apis::PackageRef{package_name, apis::VersionSelectionSemver{version}};
    check_values(target, created);
  }
  // Ctrl-C ends the wait (and its client's retry pauses); during the creates it lets the one in
  // flight finish (their clients ignore it) and starts no further one.
  core::InterruptScope interrupt;
  auto core = core::ignoring_interrupt([&] { return deps_factory->core_client(); });
  auto client = deps_factory->plonctrl_client();
  // The writes get their own clients that ignore the interrupt; `client` is kept for following the
  // installation afterwards.
  create_installation(request, created, core,
                      *core::ignoring_interrupt([&] { return deps_factory->plonctrl_client(); })
                           .packaging_v1alpha1()
                           .package_installs(ns),
                      tree_opts.binary_name, interrupt.token());
  if (!wait_flags.enabled) {
    // Everything was created; a signal that arrived meanwhile is still reported.
    if (interrupt.interrupted()) {
      throw base::Error(
          fmt::format("Interrupted; package install '{}' in namespace '{}' was created and the "
                      "controller goes on with it ('{} package installed status {} -n {}' "
                      "follows it)",
                      name, ns, tree_opts.binary_name, name, ns),
          core::interrupted_error());
    }
    return;
  }
  // Uses the interruptible client and the same token as the creates, so a Ctrl-C that came during
  // the creates is seen here as well.
  follow_installation({ui, client, name, ns, wait_flags.check_interval, wait_flags.timeout,
                       interrupt.token(), tree_opts.binary_name});
}

void UpdateOptions::complete(const cli::Args& args) { name = name_arg(args, tree_opts, name); }

void UpdateOptions::validate() const {
  if (name.empty()) throw base::Error("Expected package install to be non-empty");
  // `values` and `zub_overlays` are true by default, so a false one is a request in itself:
  // "--values=false" alone passes, while a call with just the installation name is refused.
  if (version.empty() && values_file.empty() && values && zub_overlay_flags.zub_overlays &&
      zub_overlay_flags.zub_overlay_files.empty()) {
    throw base::Error(
        "Expected either package version, values file or overlays to update the package");
  }
  (void)values_check::parse_validation(values_validation);
  secure_namespace_flags.check_for_disallowed_shared_namespaces(namespace_flags.name);
}

void UpdateOptions::run() {
  // The service account name is left empty because `update` has no flag for it.
  auto created = created_resources("");
  // Unlike in the create path, "not found" is not caught, so updating a missing installation fails
  // with the lookup's error.
  auto existing = decode_install(deps_factory->plonctrl_client()
                                     .packaging_v1alpha1()
                                     .package_installs(namespace_flags.name)
                                     ->get(name));
  update(existing, created);
}

namespace {

// Flags common to both kinds of command. They write straight into the fields of `o`, so the record
// must live as long as the command.
void add_change_flags(cli::Command& cmd, ChangeOptions& o, const core::FlagsFactory& f,
                      bool update) {
  auto& flags = cmd.flags();
  o.namespace_flags.set_with_package_command_tree_opts(cmd, f, o.tree_opts);
  o.secure_namespace_flags.set(cmd);
  // With positional names this flag is not registered; `complete` takes the name from the
  // arguments instead.
  if (!o.tree_opts.positional_args) {
    flags.string_var(
        o.name, "package-install", "i", "",
        update ? "Set installed package name" : "Set installed package name (required)");
  }
  // The defaults differ for a reason: an empty version lets `update` tell that none was requested,
  // while a create needs a constraint and falls back to kDefaultVersion.
  if (update) {
    flags.string_var(o.package_name, "package", "p", "", "Name of package install to be updated");
    flags.string_var(o.version, "version", "v", "", "Set package version");
  } else {
    flags.string_var(o.package_name, "package", "p", "", "Set package name (required)");
    flags.string_var(o.version, "version", "v", kDefaultVersion, "Set package version");
  }
}

void add_values_and_wait_flags(cli::Command& cmd, ChangeOptions& o, const core::FlagsFactory& f) {
  auto& flags = cmd.flags();
  flags.string_var(o.values_file, "values-file", "", "",
                   "The path to the configuration values file, optional");
  flags.bool_var(o.values, "values", "", true,
                 "Add or keep values supplied to package install, optional");
  flags.string_var(o.values_validation, "values-validation", "", values_check::kDefaultValidation,
                   "What to do when the values file does not meet the package's values schema: "
                   "warn, strict (fail) or ignore, optional");
  // Not a flag of the host's standard vocabulary, which has no word for this check.
  flags.set_annotation("values-validation", "no-lint", {"true"});
  // Waiting is on by default, with one second between checks and a limit of 30 minutes.
  o.wait_flags.set(cmd, f, {true, std::chrono::seconds(1), std::chrono::minutes(30)});
  flags.string_list_var(o.zub_overlay_flags.zub_overlay_files, "zub-overlay-file", "", {},
                        "Path to zub overlay file (can also be a directory)");
  flags.bool_var(o.zub_overlay_flags.zub_overlays, "zub-overlays", "", true,
                 "Add or keep zub overlays");
}

// Builds both `create` and `install`, which differ only in the command word and in the path shown
// in the examples.
cli::CommandPtr new_creating_cmd(const char* word, const std::vector<std::string>& path,
                                 std::shared_ptr<InstallOptions> o, const core::FlagsFactory& f) {
  const auto& opts = o->tree_opts;
  auto cmd = core::new_leaf_command(
      {.use = opts.positional_args
                  ? fmt::format(
                        "{} INSTALLED_PACKAGE_NAME --package PACKAGE_NAME --version VERSION", word)
                  : std::string(word),
       .short_help = "Install package",
       .tty_by_default = true,
       .args = opts.positional_args ? cli::exact_args(1) : cli::ArgsRule{}});
  // Puts the path, the fixed sample arguments and the extras together; the path {"package",
  // "install"} with no extras gives "package install -i sample-pkg-install -p
  // package.corp.example.com --version 1.0.0".
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = path;
    for (auto& a : std::vector<std::string>{"-i", "sample-pkg-install", "-p",
                                            "package.corp.example.com", "--version", "1.0.0"}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  cmd->example = core::Examples{
      {
          {"Install a package", with({})},
          {"Install package with values file", with({"--values-file", "values.yml"})},
          {"Install package and ask it to use an existing service account",
           with({"--service-account-name", "existing-sa"})},
      }}.description("-i", opts);
  // The last argument selects the creating variant: help texts that mark the name and package as
  // required, and a default version.
  add_change_flags(*cmd, *o, f, false);
  cmd->flags().string_var(o->service_account_name, "service-account-name", "", "",
                          "Name of an existing service account used to install underlying "
                          "package contents, optional");
  cmd->flags().bool_var(o->dry_run, "dry-run", "", false,
                        "Print YAML for resources being applied to the cluster without applying "
                        "them, optional");
  add_values_and_wait_flags(*cmd, *o, f);
  core::bind_steps(*cmd, o);
  return cmd;
}

}  // namespace

cli::CommandPtr new_create_cmd(std::shared_ptr<InstallOptions> o, const core::FlagsFactory& f) {
  return new_creating_cmd("create", {"package", "installed", "create"}, std::move(o), f);
}

cli::CommandPtr new_install_cmd(std::shared_ptr<InstallOptions> o, const core::FlagsFactory& f) {
  return new_creating_cmd("install", {"package", "install"}, std::move(o), f);
}

// Has no service account or dry-run flag, which belong to the creating commands only.
cli::CommandPtr new_update_cmd(std::shared_ptr<UpdateOptions> o, const core::FlagsFactory& f) {
  const auto& opts = o->tree_opts;
  auto cmd = core::new_leaf_command(
      {.use = opts.positional_args ? "update INSTALLED_PACKAGE_NAME" : "update",
       .short_help = "Update package",
       .tty_by_default = true,
       .args = opts.positional_args ? cli::exact_args(1) : cli::ArgsRule{}});
  const std::vector<std::string> base = {"package", "installed", "update", "-i",
                                         "sample-pkg-install"};
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  cmd->example = core::Examples{
      {
          {"Upgrade package install to a newer version", with({"--version", "1.0.0"})},
          {"Update package install with new values file", with({"--values-file", "values.yml"})},
          {"Update package install to stop consuming supplied values", with({"--values", "false"})},
      }}.description("-i", opts);
  add_change_flags(*cmd, *o, f, true);
  add_values_and_wait_flags(*cmd, *o, f);
  core::bind_steps(*cmd, o);
  return cmd;
}

}  // namespace trisk::cmd::package::installed
