/*
 * Checks that a repository can be read, and forces a reconciliation by writing two JSON patches in
 * order. Both functions work only through the resource they are handed, so the caller's client
 * decides how requests are retried.
 */
#include "trisk/cmd/package/repository/kick_flow.h"

#include <fmt/format.h>

#include "apis/pause.h"
#include "base/error.h"
#include "kube/errors.h"
#include "trisk/cmd/core/interrupt.h"

namespace trisk::cmd::package::repository {

void require_repository(kube::ResourceInterface& repos, const KickTarget& target) {
  try {
    repos.get(target.name);
  } catch (const base::Error& e) {
    // Only "not found" is reworded; a refused or failed read must not pass for a missing
    // repository.
    if (!kube::is_not_found(e)) throw;
    throw base::Error(
        fmt::format("Repository '{}' does not exist in namespace '{}'", target.name, target.ns));
  }
}

kube::Json pause_and_resume(kube::ResourceInterface& repos, const KickTarget& target) {
  // Outside the try: the "is paused" message may only follow a pause that was written.
  repos.patch(target.name, kube::PatchType::kJson, apis::pause_patch());
  try {
    return repos.patch(target.name, kube::PatchType::kJson, apis::resume_patch());
  } catch (const base::Error& e) {
    // After a Ctrl-C the failure is reported as the interruption it followed.
    const std::string why = core::interrupt_token().stop_requested() || core::is_interrupted(e)
                                ? std::string("Interrupted")
                                : e.message();
    // The failure travels along as the cause, even where the text says just "Interrupted".
    throw base::Error(
        fmt::format("{}\nReconciliation of package repository '{}' in namespace '{}' is paused; "
                    "run '{} package repository kick {} -n {}' again to resume it.",
                    why, target.name, target.ns, target.binary_name, target.name, target.ns),
        e);
  }
}

}  // namespace trisk::cmd::package::repository
