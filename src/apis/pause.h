#pragma once
// The JSON patches (RFC 6902) that stop and restart the controller's reconciliation of a resource
// with a `spec.paused` field (PackageInstall, PackageRepository, App). The commands that pause
// while they change something, kick, or pause on request all send these two.
//
//   installs->patch(name, kube::PatchType::kJson, apis::pause_patch());
//   ...
//   installs->patch(name, kube::PatchType::kJson, apis::resume_patch());

#include <nlohmann/json.hpp>

namespace apis {

// [{"op":"add","path":"/spec/paused","value":true}]
nlohmann::json pause_patch();
// [{"op":"remove","path":"/spec/paused"}]: the field goes, as a resource that was never paused
// has none.
nlohmann::json resume_patch();

}  // namespace apis
