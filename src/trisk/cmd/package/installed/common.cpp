#include "trisk/cmd/package/installed/common.h"

#include <fmt/format.h>

#include "base/error.h"
#include "kube/retrying_client.h"

namespace trisk::cmd::package::installed {

kube::CoreClientset core_client(core::DepsFactory& f, std::stop_token stop) {
  return kube::CoreClientset(kube::retrying_client(f.core_client().client(), std::move(stop)));
}
kube::DynamicClient dynamic_client(core::DepsFactory& f, std::stop_token stop) {
  return kube::DynamicClient(kube::retrying_client(f.dynamic_client().client(), std::move(stop)));
}
kube::PlonCtrlClientset plonctrl_client(core::DepsFactory& f, std::stop_token stop) {
  return kube::PlonCtrlClientset(
      kube::retrying_client(f.plonctrl_client().client(), std::move(stop)));
}

InstallSummaryStatus package_install_status(const apis::PackageInstall& p) {
  if (p.spec.canceled) return {"Canceled", true};
  if (p.spec.paused) return {"Paused", true};
  for (const auto& c : p.status.generic.conditions) {
    if (c.type == apis::kConditionDeleting) return {"Deleting", false};
    if (c.type == apis::kConditionReconciling) return {"Reconciling", false};
    if (c.type == apis::kConditionDeleteFailed) return {"Deletion failed", true};
    if (c.type == apis::kConditionReconcileFailed) return {"Reconcile failed", true};
    if (c.type == apis::kConditionReconcileSucceeded) return {"Reconcile succeeded", false};
  }
  return {p.status.generic.friendly_description, false};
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

std::string name_arg(const cli::Args& args, const core::PackageCommandTreeOpts& opts,
                     const std::string& flag_value) {
  if (opts.positional_args) return args.empty() ? std::string() : args[0];
  return flag_value;
}

}  // namespace trisk::cmd::package::installed
