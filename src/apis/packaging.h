/*
 * Models two Kubernetes resources as plain value structs and fixes the strings that their users
 * must spell alike. Each resource joins its type and object metadata to a spec, the wanted state,
 * and a status, the observed one. In the specs, std::optional marks a nested object or duration
 * that may be absent, while strings and booleans fall back to their default value. Equality is
 * defaulted at each level, so comparing two resources compares the whole tree, and a status equal
 * to a default one is not written. The JSON functions are declared at the end and defined through
 * the tables in packaging.cpp.
 */
#pragma once
// The PackageInstall and PackageRepository resources (packaging.ostrim.dev/v1alpha1, plurals
// "packageinstalls" and "packagerepositories"), their statuses, and the annotation keys and
// finalizer that the packaging controller and the commands share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "apis/meta.h"

namespace apis {

inline constexpr std::string_view kPackagingGroup = kinds::kPackagingGroup;
inline constexpr std::string_view kPackagingVersion = kinds::kPackageInstall.version;
// Taken from the PackageInstall entry, whereas a PackageRepository gets its default apiVersion
// from kinds::kPackageRepository. The two entries must agree for this constant to fit both
// resources.
inline constexpr std::string_view kPackagingApiVersion = kinds::kPackageInstall.api_version;

// Kubernetes keeps a deleted object until its finalizer list is empty. Changing this text would
// leave objects that already carry the old one waiting for something that still removes it.
inline constexpr std::string_view kPackageInstallFinalizer =
    "finalizers.packageinstall.packaging.ostrim.dev/delete";

// Annotation and label keys. Keys holding "{}" are fmt patterns filled with an entry's index.
inline constexpr std::string_view kAnnotationPackageRefName =
    "packaging.ostrim.dev/package-ref-name";
inline constexpr std::string_view kAnnotationPackageVersion =
    "packaging.ostrim.dev/package-version";
inline constexpr std::string_view kAnnotationDowngradable = "packaging.ostrim.dev/downgradable";
inline constexpr std::string_view kAnnotationIgnoreKubernetesVersionSelection =
    "packaging.ostrim.dev/ignore-kubernetes-version-selection";
inline constexpr std::string_view kAnnotationIgnorePlonControllerVersionSelection =
    "packaging.ostrim.dev/ignore-plon-controller-version-selection";
// Keys starting with "ext.packaging.ostrim.dev/" have a different prefix from the
// "packaging.ostrim.dev/" ones, so a prefix match on the latter does not find them.
inline constexpr std::string_view kAnnotationManuallyControlled =
    "ext.packaging.ostrim.dev/manually-controlled";
inline constexpr std::string_view kAnnotationFetchSecretNamePattern =
    "ext.packaging.ostrim.dev/fetch-{}-secret-name";
inline constexpr std::string_view kAnnotationHelmTemplateName =
    "ext.packaging.ostrim.dev/helm-template-name";
inline constexpr std::string_view kAnnotationHelmTemplateNamespace =
    "ext.packaging.ostrim.dev/helm-template-namespace";
inline constexpr std::string_view kAnnotationHelmTemplateValuesFromSecretName =
    "ext.packaging.ostrim.dev/helm-template-values-from-secret-name";
inline constexpr std::string_view kAnnotationZubPathsFromSecretName =
    "ext.packaging.ostrim.dev/zub-paths-from-secret-name";
inline constexpr std::string_view kAnnotationZubDataValuesOverlays =
    "ext.packaging.ostrim.dev/zub-data-values-overlays";
// This key and the repository version key below sit outside both packaging prefixes, so code that
// selects annotations by packaging prefix has to name them separately.
inline constexpr std::string_view kAnnotationImagePullSecret =
    "credmint.ostrim.dev/image-pull-secret";
inline constexpr std::string_view kAnnotationPackage = "packaging.ostrim.dev/package";
inline constexpr std::string_view kAnnotationRepositoryVersion =
    "trisk.ostrim.dev/repository-version";

// "ext.packaging.ostrim.dev/fetch-<index>-secret-name".
std::string fetch_secret_name_annotation(int index);

// ---- PackageInstall ----

struct PackageRef {
  std::string ref_name;                                     // refName
  // Absent means that no selection was given, which differs from a selection present with default
  // contents; the two compare unequal.
  std::optional<VersionSelectionSemver> version_selection;  // versionSelection
  friend bool operator==(const PackageRef&, const PackageRef&) = default;
};
struct PackageInstallValuesSecretRef {
  std::string name;
  std::string key;
  friend bool operator==(const PackageInstallValuesSecretRef&,
                         const PackageInstallValuesSecretRef&) = default;
};
struct PackageInstallValues {
  // An entry may exist without a reference, so test this before reading the name and key.
  std::optional<PackageInstallValuesSecretRef> secret_ref;  // secretRef
  friend bool operator==(const PackageInstallValues&, const PackageInstallValues&) = default;
};
struct PackageInstallSpec {
  std::string service_account_name;  // serviceAccountName
  std::optional<AppCluster> cluster;
  std::optional<PackageRef> package_ref;  // packageRef
  // The order of entries counts in the defaulted comparison: the same references in another order
  // make the specs unequal.
  std::vector<PackageInstallValues> values;
  bool paused = false;
  bool canceled = false;
  // The optional keeps "no period given" apart from a period of zero.
  std::optional<Duration> sync_period;  // syncPeriod
  bool noop_delete = false;             // noopDelete
  friend bool operator==(const PackageInstallSpec&, const PackageInstallSpec&) = default;
};
struct PackageInstallStatus {
  // The keys of GenericStatus land on the same JSON level as version and lastAttemptedVersion, so
  // a field added here must not reuse one of them.
  GenericStatus generic;  // inlined
  std::string version;
  std::string last_attempted_version;  // lastAttemptedVersion
  // A new field must take part in this comparison; otherwise a status that differs only in that
  // field would count as default and be left out of the JSON.
  friend bool operator==(const PackageInstallStatus&, const PackageInstallStatus&) = default;
};
struct PackageInstall {
  // Supplies kApiKind and kKind, which the initializers below read, so a default-constructed
  // object already carries its apiVersion and kind.
  APIS_KIND(kinds::kPackageInstall)

  std::string api_version{kApiKind.api_version};
  std::string kind{kKind};
  ObjectMeta metadata;
  PackageInstallSpec spec;
  PackageInstallStatus status;  // left out when it equals PackageInstallStatus{}
  friend bool operator==(const PackageInstall&, const PackageInstall&) = default;
};
using PackageInstallList = ResourceList<PackageInstall>;

// ---- PackageRepository ----

struct PackageRepositoryFetch {
  // Nothing in this struct limits how many sources are set, so readers must be ready for none or
  // several.
  std::optional<AppFetchImage> image;
  std::optional<AppFetchHTTP> http;
  std::optional<AppFetchGit> git;
  std::optional<AppFetchHurlexBundle> hurlex_bundle;  // hurlexBundle
  // The trailing underscore is needed because inline is a C++ keyword; the JSON key has none.
  std::optional<AppFetchInline> inline_;              // inline
  friend bool operator==(const PackageRepositoryFetch&, const PackageRepositoryFetch&) = default;
};
struct PackageRepositorySpec {
  bool paused = false;
  std::optional<Duration> sync_period;          // syncPeriod
  // Unlike the optional fields of PackageInstallSpec, an absent fetch still shows up in the JSON.
  std::optional<PackageRepositoryFetch> fetch;  // always written, null when absent
  friend bool operator==(const PackageRepositorySpec&, const PackageRepositorySpec&) = default;
};
struct PackageRepositoryStatus {
  std::optional<AppStatusFetch> fetch;
  // template is a C++ keyword too, hence the underscore in the member name alone.
  std::optional<AppStatusTemplate> template_;  // template
  std::optional<AppStatusDeploy> deploy;
  std::int64_t consecutive_reconcile_successes = 0;
  std::int64_t consecutive_reconcile_failures = 0;
  GenericStatus generic;  // inlined
  friend bool operator==(const PackageRepositoryStatus&, const PackageRepositoryStatus&) = default;
};
struct PackageRepository {
  APIS_KIND(kinds::kPackageRepository)

  std::string api_version{kApiKind.api_version};
  std::string kind{kKind};
  ObjectMeta metadata;
  PackageRepositorySpec spec;
  PackageRepositoryStatus status;  // left out when it equals PackageRepositoryStatus{}
  friend bool operator==(const PackageRepository&, const PackageRepository&) = default;
};
using PackageRepositoryList = ResourceList<PackageRepository>;

// Each type here pairs with a CODEC_JSON table in packaging.cpp; a new type needs both, and a new
// field needs an entry in its table.
APIS_JSON(PackageRef)
APIS_JSON(PackageInstallValuesSecretRef)
APIS_JSON(PackageInstallValues)
APIS_JSON(PackageInstallSpec)
APIS_JSON(PackageInstallStatus)
APIS_JSON(PackageInstall)
APIS_JSON(PackageRepositoryFetch)
APIS_JSON(PackageRepositorySpec)
APIS_JSON(PackageRepositoryStatus)
APIS_JSON(PackageRepository)

}  // namespace apis
