/*
 * Ties the members of the packaging structs to their JSON keys, one table per type, and builds the
 * annotation key for a fetch entry's secret. Nested structs go through their own tables, so a
 * PackageInstall reaches PackageRef by way of PackageInstallSpec. The quoted keys are the wire
 * format: renaming a C++ member leaves the JSON unchanged, while changing a quoted key breaks the
 * match with stored objects.
 */
#include "apis/packaging.h"

#include <fmt/format.h>

namespace apis {

using codec::always;
using codec::inlined;
using codec::omit_empty;

std::string fetch_secret_name_annotation(int index) {
  // fmt::runtime moves the check of the pattern to the call, so a malformed pattern throws
  // fmt::format_error here instead of failing the build. Index 0 gives
  // "ext.packaging.ostrim.dev/fetch-0-secret-name".
  return fmt::format(fmt::runtime(kAnnotationFetchSecretNamePattern), index);
}

// omit_empty leaves the key out for an empty member, always writes it regardless, and inlined puts
// a nested struct's keys beside the others instead of under a key of its own. A member needs an
// entry in its table to take part in the JSON.
CODEC_JSON(PackageRef, omit_empty("refName", &Self::ref_name),
           omit_empty("versionSelection", &Self::version_selection))
CODEC_JSON(PackageInstallValuesSecretRef, omit_empty("name", &Self::name),
           omit_empty("key", &Self::key))
CODEC_JSON(PackageInstallValues, omit_empty("secretRef", &Self::secret_ref))
CODEC_JSON(PackageInstallSpec, omit_empty("serviceAccountName", &Self::service_account_name),
           omit_empty("cluster", &Self::cluster), omit_empty("packageRef", &Self::package_ref),
           omit_empty("values", &Self::values), omit_empty("paused", &Self::paused),
           omit_empty("canceled", &Self::canceled), omit_empty("syncPeriod", &Self::sync_period),
           omit_empty("noopDelete", &Self::noop_delete))
CODEC_JSON(PackageInstallStatus, inlined(&Self::generic), omit_empty("version", &Self::version),
           omit_empty("lastAttemptedVersion", &Self::last_attempted_version))
CODEC_JSON(PackageInstall, omit_empty("apiVersion", &Self::api_version),
           omit_empty("kind", &Self::kind), always("metadata", &Self::metadata),
           always("spec", &Self::spec), omit_empty("status", &Self::status))

CODEC_JSON(PackageRepositoryFetch, omit_empty("image", &Self::image),
           omit_empty("http", &Self::http), omit_empty("git", &Self::git),
           omit_empty("hurlexBundle", &Self::hurlex_bundle), omit_empty("inline", &Self::inline_))
CODEC_JSON(PackageRepositorySpec, omit_empty("paused", &Self::paused),
           omit_empty("syncPeriod", &Self::sync_period), always("fetch", &Self::fetch))
CODEC_JSON(PackageRepositoryStatus, omit_empty("fetch", &Self::fetch),
           omit_empty("template", &Self::template_), omit_empty("deploy", &Self::deploy),
           omit_empty("consecutiveReconcileSuccesses", &Self::consecutive_reconcile_successes),
           omit_empty("consecutiveReconcileFailures", &Self::consecutive_reconcile_failures),
           inlined(&Self::generic))
CODEC_JSON(PackageRepository, omit_empty("apiVersion", &Self::api_version),
           omit_empty("kind", &Self::kind), always("metadata", &Self::metadata),
           always("spec", &Self::spec), omit_empty("status", &Self::status))

}  // namespace apis
