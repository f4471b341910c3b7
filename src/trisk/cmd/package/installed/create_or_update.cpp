#include "trisk/cmd/package/installed/create_or_update.h"

#include <fmt/format.h>

#include "apis/meta.h"
#include "base/error.h"
#include "base/text.h"
#include "kube/errors.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/package/installed/wait.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;
namespace res = resources;

const Json kPausePatch = Json::parse(R"([{"op":"add","path":"/spec/paused","value":true}])");
const Json kResumePatch = Json::parse(R"([{"op":"remove","path":"/spec/paused"}])");

// The JSON of `existing` with the fields an update changes taken from `p`; fields this client does
// not know stay as the server has them.
Json write_back(Json existing, const apis::PackageInstall& p) {
  Json enc = apis::encode(p);
  auto& meta = existing["metadata"];
  if (enc["metadata"].contains("annotations")) {
    meta["annotations"] = enc["metadata"]["annotations"];
  } else {
    meta.erase("annotations");
  }
  auto& spec = existing["spec"];
  for (const char* key : {"packageRef", "values"}) {
    if (enc["spec"].contains(key) && !enc["spec"][key].is_null()) {
      spec[key] = enc["spec"][key];
    } else {
      spec.erase(key);
    }
  }
  return existing;
}

std::string made_hint(const std::vector<std::string>& made, const std::string& binary,
                      const std::string& name, const std::string& ns) {
  return fmt::format(
      "\nCreated before the failure and left in place: {}.\nRun the install again to reuse them, "
      "or '{} package installed delete {} -n {}' to remove them.",
      base::join(made, ", "), binary, name, ns);
}

}  // namespace

CreateOrUpdateOptions::CreateOrUpdateOptions(const CommandDeps& d)
    : ui(d.ui),
      statusUI(d.ui),
      depsFactory(d.deps_factory),
      logger(d.logger),
      pkgCmdTreeOpts(d.opts),
      columns(d.columns) {}

res::CreatedResources CreateOrUpdateOptions::created_resources() const {
  res::Settings s;
  s.service_account_name = serviceAccountName;
  s.values_file = valuesFile;
  s.values = values;
  s.zub_overlays = ZubOverlayFlags.zubOverlays;
  s.zub_overlay_files = ZubOverlayFlags.zubOverlayFiles;
  return res::CreatedResources(createdAnnotations, std::move(s), statusUI, ui, inputs);
}

void CreateOrUpdateOptions::run_create(const cli::Args& args) {
  Name = name_arg(args, pkgCmdTreeOpts, Name);
  if (Name.empty()) throw base::Error("Expected package install name to be non empty");
  if (packageName.empty()) throw base::Error("Expected package name to be non empty");
  const std::string& ns = NamespaceFlags.name;
  SecureNamespaceFlags.check_for_disallowed_shared_namespaces(ns);
  createdAnnotations = {Name, ns};
  auto r = created_resources();

  if (DryRun) {
    try {
      print_dry_run(r);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Generating resource YAML: {}");
    }
    return;
  }
  if (version == kDefaultVersion) {
    statusUI.print_message(fmt::format(
        "Version constraint defaulted to '{}'. Use the '--version'\n\t\t flag to lock to a "
        "non-latest version.",
        kDefaultVersion));
  }
  // Files are read and checked before anything is written.
  r.load_inputs(true);

  auto core = core_client(*depsFactory, stop_.get_token());
  auto client = plonctrl_client(*depsFactory, stop_.get_token());
  Json existing;
  try {
    existing = client.packaging_v1alpha1().package_installs(ns)->get(Name);
  } catch (const base::Error& e) {
    if (!kube::is_not_found(e)) throw;
    create(core, client, r);
    return;
  }
  update(existing, core, client, r);
}

void CreateOrUpdateOptions::create(kube::CoreClientset& core, kube::PlonCtrlClientset& client,
                                   res::CreatedResources& r) {
  const std::string& ns = NamespaceFlags.name;
  try {
    auto made = r.create_related_resources(core);
    std::string overlays;
    if (ZubOverlayFlags.zubOverlays) {
      if (auto secret = r.create_or_update_zub_overlay_secrets(nullptr, core)) {
        overlays = kube::object_name(*secret);
      }
    }
    statusUI.print_message("Creating package install resource");
    try {
      client.packaging_v1alpha1().package_installs(ns)->create(
          apis::encode(new_package_install(made, overlays)));
    } catch (const base::Error& e) {
      throw base::wrap(e, "Creating PackageInstall resource: {}");
    }
  } catch (const base::Error& e) {
    if (r.made().empty()) throw;
    // Nothing is rolled back (an install run again reuses these); say what is there.
    throw base::Error(e.message() + made_hint(r.made(), pkgCmdTreeOpts.binary_name, Name, ns), e);
  }
  if (WaitFlags.enabled) wait_for_resource_installation(client);
}

apis::PackageInstall CreateOrUpdateOptions::new_package_install(
    const res::RelatedResources& made, const std::string& overlays_secret) const {
  apis::PackageInstall p;
  p.metadata.name = Name;
  p.metadata.namespace_ = NamespaceFlags.name;
  if (!overlays_secret.empty()) {
    p.metadata.annotations[std::string(res::kZubOverlaysAnnotation)] = overlays_secret;
  }
  res::add_created_resource_annotations(p.metadata.annotations, createdAnnotations,
                                        made.service_account_created, made.secret_created, false);
  p.spec.service_account_name = serviceAccountName.empty()
                                    ? createdAnnotations.service_account_ann_value()
                                    : serviceAccountName;
  p.spec.package_ref = apis::PackageRef{
      packageName,
      apis::VersionSelectionSemver{version, apis::VersionSelectionSemverPrereleases{}}};
  if (made.secret_created) {
    p.spec.values = {apis::PackageInstallValues{
        apis::PackageInstallValuesSecretRef{createdAnnotations.secret_ann_value(), ""}}};
  }
  return p;
}

void CreateOrUpdateOptions::run_update(const cli::Args& args) {
  Name = name_arg(args, pkgCmdTreeOpts, Name);
  if (Name.empty()) throw base::Error("Expected package install to be non-empty");
  if (version.empty() && valuesFile.empty() && values && ZubOverlayFlags.zubOverlays &&
      ZubOverlayFlags.zubOverlayFiles.empty()) {
    throw base::Error(
        "Expected either package version, values file or overlays to update the package");
  }
  const std::string& ns = NamespaceFlags.name;
  SecureNamespaceFlags.check_for_disallowed_shared_namespaces(ns);
  auto core = core_client(*depsFactory, stop_.get_token());
  auto client = plonctrl_client(*depsFactory, stop_.get_token());
  createdAnnotations = {Name, ns};
  auto r = created_resources();
  auto existing = client.packaging_v1alpha1().package_installs(ns)->get(Name);
  update(existing, core, client, r);
}

void CreateOrUpdateOptions::update(const Json& existing_json, kube::CoreClientset& core,
                                   kube::PlonCtrlClientset& client, res::CreatedResources& r) {
  // The run works on its own copy of the options.
  CreateOrUpdateOptions o = *this;
  const std::string& ns = o.NamespaceFlags.name;
  auto installs = client.packaging_v1alpha1().package_installs(ns);
  Json raw = existing_json;
  auto e = decode_install(raw);
  refuse_deleting(e);

  bool version_changed = false;
  if (!o.version.empty()) {
    if (!e.spec.package_ref || !e.spec.package_ref->version_selection) {
      throw base::errorf(
          "Failed to update package '{}' as no existing package reference/version was found in "
          "the package install",
          o.Name);
    }
    version_changed = o.version != e.spec.package_ref->version_selection->constraints;
  }
  const bool overlay_files = !o.ZubOverlayFlags.zubOverlayFiles.empty();
  if (!version_changed && o.valuesFile.empty() && o.values && o.ZubOverlayFlags.zubOverlays &&
      !overlay_files) {
    o.statusUI.print_message(
        fmt::format("No changes to package install '{}' in namespace '{}'", o.Name, ns));
    return;
  }
  // Files are read and checked before anything is written.
  r.load_inputs(false);

  // Dropping the overlays Secret counts as well: deleted while the App still names it, it would
  // fail the pass that the deletion starts, before the installation no longer refers to it.
  const bool drops_overlays =
      !o.ZubOverlayFlags.zubOverlays &&
      e.metadata.annotations.contains(std::string(res::kZubOverlaysAnnotation));
  const bool pause_needed = (!o.valuesFile.empty() && !e.spec.values.empty()) ||
                            (overlay_files && res::has_zub_overlays(e.metadata.annotations)) ||
                            drops_overlays;
  std::optional<core::InterruptScope> interrupt;
  auto resume_hint = [&](const base::Error& err) {
    return base::Error(
        fmt::format("{}\nReconciliation of package install '{}' in namespace '{}' is still "
                    "paused; run '{} package installed kick {} -n {}' to resume it.",
                    err.message(), o.Name, ns, o.pkgCmdTreeOpts.binary_name, o.Name, ns),
        err);
  };
  bool paused = false;
  try {
    if (pause_needed) {
      o.pause_reconciliation(client);
      paused = true;
      if (o.WaitFlags.enabled) {
        interrupt.emplace(o.stop_);
        wait_for_app_pause({o.ui, client, o.Name, ns, o.WaitFlags.check_interval,
                            o.WaitFlags.timeout, o.stop_.get_token()});
        interrupt.reset();
      }
      raw = installs->get(o.Name);
      e = decode_install(raw);
    }

    auto p = o.prepare_package_install_for_update(e);
    const bool secret_created = r.create_or_update_values_secret(p, core);
    bool secret_dropped = false;
    bool write = version_changed;
    if (!o.values) {
      if (!p.spec.values.empty()) {
        try {
          secret_dropped = r.drop_values_secret(core);
        } catch (const base::Error& err) {
          throw base::wrap(err, "Deleting values secret: {}");
        }
        if (secret_dropped) {
          o.statusUI.print_message(fmt::format(
              "Removing values secret reference from package install '{}' in namespace '{}'",
              o.Name, ns));
          r.remove_values_secret_reference(p);
          write = true;
        }
      } else {
        o.statusUI.print_message(fmt::format(
            "No values have been supplied to installation '{}' in namespace '{}'", o.Name, ns));
        if (!version_changed) {
          if (paused) o.unpause_reconciliation(client);
          return;
        }
      }
    }
    if (o.ZubOverlayFlags.zubOverlays) {
      if (auto secret = r.create_or_update_zub_overlay_secrets(&p, core)) {
        const std::string key(res::kZubOverlaysAnnotation);
        if (!p.metadata.annotations.contains(key)) {
          p.metadata.annotations[key] = kube::object_name(*secret);
          write = true;
        }
      }
    } else if (res::has_zub_overlays(p.metadata.annotations)) {
      r.drop_zub_overlay_secrets(p, core);
      res::remove_zub_overlays_annotation(p.metadata.annotations);
      write = true;
    }
    if (secret_created || write) {
      o.statusUI.print_message(
          fmt::format("Updating package install for '{}' in namespace '{}'", o.Name, ns));
      res::add_created_resource_annotations(p.metadata.annotations, o.createdAnnotations, false,
                                            secret_created, secret_dropped);
      try {
        // A status written by the controller in between changes the resource version; the
        // changed fields are applied again to the fresh copy.
        for (int attempt = 1;; ++attempt) {
          try {
            installs->update(write_back(raw, p));
            break;
          } catch (const base::Error& err) {
            if (!kube::is_conflict(err) || attempt >= 5) throw;
            raw = installs->get(o.Name);
          }
        }
      } catch (const base::Error& err) {
        throw base::Error(fmt::format("Updating package '{}': {}", o.Name, err.message()), err);
      }
    }
    if (paused) {
      o.unpause_reconciliation(client);
      paused = false;
    }
  } catch (const base::Error& err) {
    if (paused) throw resume_hint(err);
    throw;
  }
  if (o.WaitFlags.enabled) o.wait_for_resource_installation(client);
}

apis::PackageInstall CreateOrUpdateOptions::prepare_package_install_for_update(
    const apis::PackageInstall& e) {
  auto p = apis::deep_copy(e);
  if (!p.spec.package_ref || !p.spec.package_ref->version_selection) {
    throw base::errorf(
        "Failed to update package '{}' as no existing package reference/version was found in the "
        "package install",
        Name);
  }
  auto& ref = *p.spec.package_ref;
  if (!packageName.empty() && packageName != ref.ref_name) {
    ui->print_line(fmt::format(
        "Changing Package reference for installation '{}' from Package '{}' to Package '{}'", Name,
        ref.ref_name, packageName));
    ui->ask_for_confirmation();
    ref.ref_name = packageName;
  }
  packageName = ref.ref_name;
  auto& selection = *ref.version_selection;
  if (!version.empty() && version != selection.constraints) {
    selection.constraints = version;
  } else if (version.empty()) {
    version = selection.constraints;
  }
  return p;
}

void CreateOrUpdateOptions::pause_reconciliation(kube::PlonCtrlClientset& client) {
  statusUI.print_message(
      fmt::format("Pausing reconciliation for package installation '{}' in namespace '{}'", Name,
                  NamespaceFlags.name));
  client.packaging_v1alpha1()
      .package_installs(NamespaceFlags.name)
      ->patch(Name, kube::PatchType::kJson, kPausePatch);
}

void CreateOrUpdateOptions::unpause_reconciliation(kube::PlonCtrlClientset& client) {
  statusUI.print_message(
      fmt::format("Resuming reconciliation for package installation '{}' in namespace '{}'", Name,
                  NamespaceFlags.name));
  client.packaging_v1alpha1()
      .package_installs(NamespaceFlags.name)
      ->patch(Name, kube::PatchType::kJson, kResumePatch);
}

void CreateOrUpdateOptions::wait_for_resource_installation(kube::PlonCtrlClientset& client) {
  core::InterruptScope interrupt(stop_);
  try {
    installed::wait_for_resource_installation({ui, client, Name, NamespaceFlags.name,
                                               WaitFlags.check_interval, WaitFlags.timeout,
                                               stop_.get_token(), pkgCmdTreeOpts.binary_name});
  } catch (const base::Error& e) {
    if (!core::is_interrupted(e)) throw;
    throw base::Error(
        fmt::format("Interrupted while waiting for package install '{}' in namespace '{}' to "
                    "reconcile; the installation stays and the controller goes on with it ('{} "
                    "package installed status {} -n {}' follows it)",
                    Name, NamespaceFlags.name, pkgCmdTreeOpts.binary_name, Name,
                    NamespaceFlags.name),
        e);
  }
}

void CreateOrUpdateOptions::print_dry_run(res::CreatedResources& r) {
  std::string out;
  auto doc = [&](const Json& object, const char* what) {
    try {
      out += "---\n" + yaml::emit(object);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Marshaling {} YAML: {}", what);
    }
  };
  res::RelatedResources made;
  if (serviceAccountName.empty()) {
    doc(res::service_account_object(createdAnnotations), "ServiceAccount");
    doc(res::cluster_role_object(createdAnnotations), "ClusterRole");
    doc(res::cluster_role_binding_object(createdAnnotations), "ClusterRoleBinding");
    made.service_account_created = true;
  }
  if (values && !valuesFile.empty()) {
    Json secret = res::values_secret_object(createdAnnotations, "");
    secret.erase("data");
    secret["stringData"] = Json{{"values.yaml", r.values_bytes()}};
    doc(secret, "Secret");
    made.secret_created = true;
  }
  doc(apis::encode(new_package_install(made, "")), "PackageInstall");
  ui->print_block(out);
}

namespace {

void add_common_flags(cli::Command& cmd, CreateOrUpdateOptions& o, const core::FlagsFactory& f,
                      bool update) {
  auto& flags = cmd.flags();
  o.NamespaceFlags.set_with_package_command_tree_opts(cmd, f, o.pkgCmdTreeOpts);
  o.SecureNamespaceFlags.set(cmd);
  if (!o.pkgCmdTreeOpts.positional_args) {
    flags.string_var(
        o.Name, "package-install", "i", "",
        update ? "Set installed package name" : "Set installed package name (required)");
  }
  if (update) {
    flags.string_var(o.packageName, "package", "p", "", "Name of package install to be updated");
    flags.string_var(o.version, "version", "v", "", "Set package version");
  } else {
    flags.string_var(o.packageName, "package", "p", "", "Set package name (required)");
    flags.string_var(o.version, "version", "v", kDefaultVersion, "Set package version");
    flags.string_var(o.serviceAccountName, "service-account-name", "", "",
                     "Name of an existing service account used to install underlying package "
                     "contents, optional");
    flags.bool_var(o.DryRun, "dry-run", "", false,
                   "Print YAML for resources being applied to the cluster without applying them, "
                   "optional");
  }
  flags.string_var(o.valuesFile, "values-file", "", "",
                   "The path to the configuration values file, optional");
  flags.bool_var(o.values, "values", "", true,
                 "Add or keep values supplied to package install, optional");
  o.WaitFlags.set(cmd, f, {true, std::chrono::seconds(1), std::chrono::minutes(30)});
  flags.string_list_var(o.ZubOverlayFlags.zubOverlayFiles, "zub-overlay-file", "", {},
                        "Path to zub overlay file (can also be a directory)");
  flags.bool_var(o.ZubOverlayFlags.zubOverlays, "zub-overlays", "", true,
                 "Add or keep zub overlays");
}

cli::CommandPtr new_creating_cmd(const char* word, const std::vector<std::string>& path,
                                 std::shared_ptr<CreateOrUpdateOptions> o,
                                 const core::FlagsFactory& f) {
  const auto& opts = o->pkgCmdTreeOpts;
  auto cmd = cli::make_command(
      opts.positional_args
          ? fmt::format("{} INSTALLED_PACKAGE_NAME --package PACKAGE_NAME --version VERSION", word)
          : std::string(word));
  cmd->short_help = "Install package";
  cmd->annotations["cli.ostrim.dev/tty-by-default"] = "";
  cmd->annotations["trisk-group"] = "package-management";
  cmd->silence_usage = true;
  if (opts.positional_args) cmd->args = cli::exact_args(1);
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
  add_common_flags(*cmd, *o, f, false);
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run_create(args); };
  return cmd;
}

}  // namespace

cli::CommandPtr new_create_cmd(std::shared_ptr<CreateOrUpdateOptions> o,
                               const core::FlagsFactory& f) {
  return new_creating_cmd("create", {"package", "installed", "create"}, std::move(o), f);
}

cli::CommandPtr new_install_cmd(std::shared_ptr<CreateOrUpdateOptions> o,
                                const core::FlagsFactory& f) {
  return new_creating_cmd("install", {"package", "install"}, std::move(o), f);
}

cli::CommandPtr new_update_cmd(std::shared_ptr<CreateOrUpdateOptions> o,
                               const core::FlagsFactory& f) {
  const auto& opts = o->pkgCmdTreeOpts;
  auto cmd = cli::make_command(opts.positional_args ? "update INSTALLED_PACKAGE_NAME" : "update");
  cmd->short_help = "Update package";
  cmd->annotations["cli.ostrim.dev/tty-by-default"] = "";
  cmd->annotations["trisk-group"] = "package-management";
  cmd->silence_usage = true;
  if (opts.positional_args) cmd->args = cli::exact_args(1);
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
  add_common_flags(*cmd, *o, f, true);
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run_update(args); };
  return cmd;
}

}  // namespace trisk::cmd::package::installed
