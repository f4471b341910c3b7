/*
 * Builds the PackageInstall record in new_package_install and uses it on two paths:
 * dry_run_documents prints it after the objects it refers to, and create_installation sends it
 * once those objects have been created. Both paths hand over a RelatedResources value whose flags
 * decide which annotations and references the record gets. CreatedResources carries the names, the
 * settings and the list of what was made so far; that list decides whether a failure ends in a
 * plain error or in one with a hint.
 */
#include "trisk/cmd/package/installed/install.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "trisk/cmd/core/interrupt.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;
namespace res = resources;

// The text starts with a newline because it is appended straight to the failure's message.
std::string made_hint(const std::vector<std::string>& made, const std::string& binary,
                      const std::string& name, const std::string& ns) {
  return fmt::format(
      "\nCreated before the failure and left in place: {}.\nRun the install again to reuse them, "
      "or '{} package installed delete {} -n {}' to remove them.",
      base::join(made, ", "), binary, name, ns);
}

}  // namespace

apis::PackageInstall new_package_install(const res::CreatedResources& created,
                                         const InstallRequest& request,
                                         const res::RelatedResources& made,
                                         const std::string& overlays_secret) {
  const auto& names = created.names();
  const std::string& service_account = created.settings().service_account_name;
  apis::PackageInstall p;
  p.metadata.name = names.name;
  p.metadata.namespace_ = names.namespace_;
  // A dry run passes an empty name here, so its document leaves this annotation out even when
  // overlays are enabled.
  if (!overlays_secret.empty()) {
    p.metadata.annotations[std::string(res::kZubOverlaysAnnotation)] = overlays_secret;
  }
  res::add_created_resource_annotations(p.metadata.annotations, names, made.service_account_created,
                                        made.secret_created, false);
  p.spec.service_account_name =
      service_account.empty() ? names.service_account_name() : service_account;
  p.spec.package_ref = apis::PackageRef{
      request.package_name,
      apis::VersionSelectionSemver{request.version, apis::VersionSelectionSemverPrereleases{}}};
  // The reference follows the flag, not the settings, so a caller that makes the values Secret
  // must set secret_created or the record will not point to it.
  if (made.secret_created) {
    p.spec.values = {apis::PackageInstallValues{
        apis::PackageInstallValuesSecretRef{names.values_secret_name(), ""}}};
  }
  return p;
}

std::string dry_run_documents(res::CreatedResources& created, const InstallRequest& request) {
  const auto& names = created.names();
  const auto& settings = created.settings();
  std::string out;
  auto doc = [&](const Json& object, const char* what) {
    try {
      out += "---\n" + yaml::emit(object);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Marshaling {} YAML: {}", what);
    }
  };
  // Nothing is created here, so the flags are set by hand beside each printed document, in place
  // of the result of create_related_resources.
  res::RelatedResources made;
  if (settings.service_account_name.empty()) {
    doc(res::service_account_object(names), "ServiceAccount");
    doc(res::cluster_role_object(names), "ClusterRole");
    doc(res::cluster_role_binding_object(names), "ClusterRoleBinding");
    made.service_account_created = true;
  }
  if (settings.values && !settings.values_file.empty()) {
    // Built with empty values, then data is swapped for stringData, which holds plain text where
    // data would need base64.
    Json secret = res::values_secret_object(names, "");
    secret.erase("data");
    secret["stringData"] = Json{{"values.yaml", created.values_bytes()}};
    doc(secret, "Secret");
    made.secret_created = true;
  }
  doc(apis::encode(new_package_install(created, request, made, "")), "PackageInstall");
  return out;
}

void create_installation(const InstallRequest& request, res::CreatedResources& created,
                         kube::CoreClientset& core, kube::ResourceInterface& installs,
                         const std::string& binary_name, std::stop_token stop) {
  // Looked at between steps only; a step already running is not cut off by it.
  auto check = [&] {
    if (stop.stop_requested()) throw core::interrupted_error();
  };
  try {
    auto made = created.create_related_resources(core);
    check();
    std::string overlays;
    if (created.settings().zub_overlays) {
      if (auto secret = created.create_or_update_zub_overlay_secrets(nullptr, core)) {
        overlays = kube::object_name(*secret);
      }
    }
    // The last look at the token: a signal during the create below does not turn a successful
    // create into an error.
    check();
    created.status_ui().print_message("Creating package install resource");
    try {
      installs.create(apis::encode(new_package_install(created, request, made, overlays)));
    } catch (const base::Error& e) {
      throw base::wrap(e, "Creating PackageInstall resource: {}");
    }
  } catch (const base::Error& e) {
    // A step whose retries a Ctrl-C cut short fails with the server's last refusal: the signal is
    // what ended it.
    const bool interrupted = core::is_interrupted(e) || stop.stop_requested();
    const base::Error cause =
        interrupted && !core::is_interrupted(e) ? core::interrupted_error() : e;
    if (created.made().empty()) {
      if (interrupted) throw cause;
      // Rethrows the original exception object, not the copy in cause.
      throw;
    }
    const auto& names = created.names();
    throw base::Error(
        cause.message() + made_hint(created.made(), binary_name, names.name, names.namespace_),
        cause);
  }
}

}  // namespace trisk::cmd::package::installed
