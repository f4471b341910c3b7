/*
 * Small helpers behind the installation commands: taking and checking the name, pausing and
 * resuming through JSON patches, and reducing an installation's spec and conditions to one short
 * status for display.
 */
#include "trisk/cmd/package/installed/common.h"

#include <fmt/format.h>

#include "apis/pause.h"
#include "base/error.h"

namespace trisk::cmd::package::installed {

// The static empty list lets the method return a reference even when no column list was given.
const std::vector<std::string>& SharedOptions::column_names() const {
  static const std::vector<std::string> none;
  return columns != nullptr ? *columns : none;
}

// The message comes before the patch, so it has been printed even when the patch throws.
void pause_reconciliation(kube::ResourceInterface& installs, const std::string& name,
                          const std::string& ns, core::StatusLoggingUI& status) {
  status.print_message(fmt::format(
      "Pausing reconciliation for package installation '{}' in namespace '{}'", name, ns));
  installs.patch(name, kube::PatchType::kJson, apis::pause_patch());
}

void resume_reconciliation(kube::ResourceInterface& installs, const std::string& name,
                           const std::string& ns, core::StatusLoggingUI& status) {
  status.print_message(fmt::format(
      "Resuming reconciliation for package installation '{}' in namespace '{}'", name, ns));
  installs.patch(name, kube::PatchType::kJson, apis::resume_patch());
}

// The order decides: an installation that is paused and also has a failed condition shows
// "Paused". Among the conditions the first known type in list order wins and unknown types are
// skipped; the friendly description is used only when none is known, and is not marked as an
// error.
InstallSummaryStatus package_install_status(const apis::PackageInstall& p) {
  if (p.spec.canceled) return {"Canceled", true};
  if (p.spec.paused) return {"Paused", true};
  for (const auto& c : p.status.generic.conditions) {
    if (auto summary = condition_summary(c.type)) {
      return {std::string(summary->text), summary->error};
    }
  }
  return {p.status.generic.friendly_description, false};
}

// The texts are string literals, so the returned views stay valid without an owner.
std::optional<ConditionSummary> condition_summary(std::string_view type) {
  if (type == apis::kConditionDeleting) return ConditionSummary{"Deleting"};
  if (type == apis::kConditionReconciling) return ConditionSummary{"Reconciling"};
  if (type == apis::kConditionDeleteFailed) return ConditionSummary{"Deletion failed", true};
  if (type == apis::kConditionReconcileFailed) return ConditionSummary{"Reconcile failed", true};
  if (type == apis::kConditionReconcileSucceeded) return ConditionSummary{"Reconcile succeeded"};
  return std::nullopt;
}

plugin::ui::ValuePtr package_install_status_value(const apis::PackageInstall& p) {
  auto s = package_install_status(p);
  return std::make_shared<plugin::ui::ValueFmt>(plugin::ui::new_value_string(s.text), s.error);
}

apis::PackageInstall decode_install(const kube::Json& object) {
  return apis::decode<apis::PackageInstall>(object, "PackageInstall");
}

void refuse_deleting(const apis::PackageInstall& p) {
  if (!p.metadata.deletion_timestamp) return;
  throw base::Error(fmt::format("Package install '{}' in namespace '{}' is being deleted",
                                p.metadata.name, p.metadata.namespace_));
}

// With positional names the flag value is ignored. A missing argument gives "", which require_name
// then refuses.
std::string name_arg(const cli::Args& args, const core::PackageCommandTreeOpts& opts,
                     const std::string& flag_value) {
  if (opts.positional_args) return args.empty() ? std::string() : args[0];
  return flag_value;
}

void require_name(const std::string& name) {
  if (name.empty()) throw base::Error("Expected package install name to be non empty");
}

}  // namespace trisk::cmd::package::installed
