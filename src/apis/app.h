/*
 * Models the resource as a tree of plain value records with no behaviour beyond defaulted
 * equality, so a whole App can be compared or copied like any other value. Each record is listed
 * under APIS_JSON at the end and has its key table under CODEC_JSON in app.cpp. A new field needs
 * an entry there too, or it is silently lost when a document is read and written back. For
 * strings, lists, flags and counters the default value usually stands for absent, while
 * std::optional is used where present but empty has to differ from missing.
 */
#pragma once
// The App resource (plonctrl.r7mq.io/v1alpha1, plural "apps"): a pipeline that fetches
// configuration, templates it and deploys the result, with its status per step. Also holds the
// fetch, template and version-selection records that the packaging kinds share. Optional
// sub-records are std::optional and are left out of the JSON form when absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta.h"

namespace apis {

// Taken from the kinds table and not spelled out again, so that the group and version cannot drift
// apart from the ones App is declared with.
inline constexpr std::string_view kAppGroup = kinds::kAppGroup;
inline constexpr std::string_view kAppVersion = kinds::kAppKind.version;
inline constexpr std::string_view kAppApiVersion = kinds::kAppKind.api_version;

// This exact text is stored in metadata.finalizers of existing objects. With a different value,
// entries already written would no longer match.
inline constexpr std::string_view kAppFinalizer = "finalizers.plon-ctrl.r7mq.io/delete";

// ---- version selection ----

struct VersionSelectionSemverPrereleases {
  // Left out of the JSON when empty, so a record without identifiers is written as an empty
  // object.
  std::vector<std::string> identifiers;
  friend bool operator==(const VersionSelectionSemverPrereleases&,
                         const VersionSelectionSemverPrereleases&) = default;
};
struct VersionSelectionSemver {
  // Kept as plain text such as ">=1.0"; decoding does not check that it is a valid constraint.
  std::string constraints;
  // Present without identifiers and absent are distinct values, and both survive a round trip.
  std::optional<VersionSelectionSemverPrereleases> prereleases;
  friend bool operator==(const VersionSelectionSemver&, const VersionSelectionSemver&) = default;
};
struct VersionSelection {
  std::optional<VersionSelectionSemver> semver;
  friend bool operator==(const VersionSelection&, const VersionSelection&) = default;
};

// ---- spec ----

struct AppClusterKubeconfigSecretRef {
  // Unlike most strings here, name and key are written even when empty.
  std::string name;
  std::string key;
  friend bool operator==(const AppClusterKubeconfigSecretRef&,
                         const AppClusterKubeconfigSecretRef&) = default;
};
// Both members may be empty at once; the codec does not demand either.
struct AppCluster {
  std::string namespace_;                                              // namespace
  std::optional<AppClusterKubeconfigSecretRef> kubeconfig_secret_ref;  // kubeconfigSecretRef
  friend bool operator==(const AppCluster&, const AppCluster&) = default;
};

// Holds a name only. There is no namespace field, so a reference cannot name another namespace.
struct AppFetchLocalRef {
  std::string name;
  friend bool operator==(const AppFetchLocalRef&, const AppFetchLocalRef&) = default;
};
// Used for secrets and config maps alike; the member that holds the reference tells which is
// meant.
struct AppFetchInlineSourceRef {
  std::string name;
  std::string directory_path;  // directoryPath
  friend bool operator==(const AppFetchInlineSourceRef&, const AppFetchInlineSourceRef&) = default;
};
// The type does not force a choice: both, one or neither reference can be set, and the codec
// writes whichever are present.
struct AppFetchInlineSource {
  std::optional<AppFetchInlineSourceRef> secret_ref;      // secretRef
  std::optional<AppFetchInlineSourceRef> config_map_ref;  // configMapRef
  friend bool operator==(const AppFetchInlineSource&, const AppFetchInlineSource&) = default;
};
struct AppFetchInline {
  // Maps a file path to its content, for example a.yml to "x: 1". Paths are unique and iterate in
  // sorted order, and a null content is read as an empty string.
  std::map<std::string, std::string> paths;
  // Entries keep their document order.
  std::vector<AppFetchInlineSource> paths_from;  // pathsFrom
  friend bool operator==(const AppFetchInline&, const AppFetchInline&) = default;
};
struct AppFetchImage {
  std::string url;
  // Uses the same selection record as ref_selection in AppFetchGit, so a change to
  // VersionSelection affects both.
  std::optional<VersionSelection> tag_selection;  // tagSelection
  std::optional<AppFetchLocalRef> secret_ref;     // secretRef
  std::string sub_path;                           // subPath
  friend bool operator==(const AppFetchImage&, const AppFetchImage&) = default;
};
struct AppFetchHTTP {
  std::string url;
  // Stored as given; neither length nor digits are checked when decoding.
  std::string sha256;
  std::optional<AppFetchLocalRef> secret_ref;
  std::string sub_path;
  friend bool operator==(const AppFetchHTTP&, const AppFetchHTTP&) = default;
};
struct AppFetchGit {
  std::string url;
  std::string ref;
  std::optional<VersionSelection> ref_selection;  // refSelection
  std::optional<AppFetchLocalRef> secret_ref;
  std::string sub_path;
  // False is not written, so an explicit false in a document reads the same as a missing key and
  // does not come back.
  bool lfs_skip_smudge = false;  // lfsSkipSmudge
  friend bool operator==(const AppFetchGit&, const AppFetchGit&) = default;
};
struct AppFetchHelmChartRepo {
  std::string url;
  std::optional<AppFetchLocalRef> secret_ref;
  friend bool operator==(const AppFetchHelmChartRepo&, const AppFetchHelmChartRepo&) = default;
};
struct AppFetchHelmChart {
  std::string name;
  std::string version;
  // Optional as a whole, so a chart without a repository differs from one with an empty repository
  // record.
  std::optional<AppFetchHelmChartRepo> repository;
  friend bool operator==(const AppFetchHelmChart&, const AppFetchHelmChart&) = default;
};
// Names its source through image, not url, and has no sub_path, unlike AppFetchImage.
struct AppFetchHurlexBundle {
  std::string image;
  std::optional<VersionSelection> tag_selection;  // tagSelection
  std::optional<AppFetchLocalRef> secret_ref;
  friend bool operator==(const AppFetchHurlexBundle&, const AppFetchHurlexBundle&) = default;
};
// One entry of the fetch list. The variant is chosen by which optional is set, but nothing in the
// type stops none or several from being set, so code that reads it has to handle those cases.
struct AppFetch {
  std::optional<AppFetchInline> inline_;  // inline
  std::optional<AppFetchImage> image;
  std::optional<AppFetchHTTP> http;
  std::optional<AppFetchGit> git;
  std::optional<AppFetchHelmChart> helm_chart;        // helmChart
  std::optional<AppFetchHurlexBundle> hurlex_bundle;  // hurlexBundle
  // Sits beside the variant and applies to the entry, not to one source type, as in an entry with
  // both inline and path.
  std::string path;
  friend bool operator==(const AppFetch&, const AppFetch&) = default;
};

// Mostly used inside an optional, where an empty object is meaningful: it records that the version
// was asked for without giving one.
struct Version {
  std::string version;
  friend bool operator==(const Version&, const Version&) = default;
};
// As with Version, an optional holding an empty list is kept apart from an absent one.
struct KubernetesAPIs {
  std::vector<std::string> group_versions;  // groupVersions
  friend bool operator==(const KubernetesAPIs&, const KubernetesAPIs&) = default;
};

struct AppTemplateValuesSourceRef {
  std::string name;
  friend bool operator==(const AppTemplateValuesSourceRef&,
                         const AppTemplateValuesSourceRef&) = default;
};
// Pairs a name with one source for its value, such as name a.b with fieldPath metadata.name, or
// name kv with an empty kubernetesVersion. The type itself does not limit an item to one source.
struct AppTemplateValuesDownwardAPIItem {
  std::string name;
  std::string field_path;                          // fieldPath
  std::optional<Version> kubernetes_version;       // kubernetesVersion
  std::optional<Version> plon_controller_version;  // plonControllerVersion
  std::optional<KubernetesAPIs> kubernetes_apis;   // kubernetesAPIs
  friend bool operator==(const AppTemplateValuesDownwardAPIItem&,
                         const AppTemplateValuesDownwardAPIItem&) = default;
};
struct AppTemplateValuesDownwardAPI {
  std::vector<AppTemplateValuesDownwardAPIItem> items;
  friend bool operator==(const AppTemplateValuesDownwardAPI&,
                         const AppTemplateValuesDownwardAPI&) = default;
};
// Shared by the template steps that take values, so a new kind of source added here becomes
// available to all of them.
struct AppTemplateValuesSource {
  std::optional<AppTemplateValuesSourceRef> secret_ref;      // secretRef
  std::optional<AppTemplateValuesSourceRef> config_map_ref;  // configMapRef
  std::string path;
  std::optional<AppTemplateValuesDownwardAPI> downward_api;  // downwardAPI
  friend bool operator==(const AppTemplateValuesSource&, const AppTemplateValuesSource&) = default;
};

struct AppTemplateZub {
  bool ignore_unknown_comments = false;  // ignoreUnknownComments
  bool strict = false;
  // Reuses the fetch record, including its rule that a null file content becomes an empty string.
  std::optional<AppFetchInline> inline_;  // inline
  // Order is kept and entries stay literal text, including "-". A null entry is read as an empty
  // string and keeps its position.
  std::vector<std::string> paths;
  std::vector<std::string> file_marks;               // fileMarks
  std::vector<AppTemplateValuesSource> values_from;  // valuesFrom
  friend bool operator==(const AppTemplateZub&, const AppTemplateZub&) = default;
};
struct AppTemplateBrek {
  std::vector<std::string> paths;
  friend bool operator==(const AppTemplateBrek&, const AppTemplateBrek&) = default;
};
struct AppTemplateHelmTemplate {
  std::string name;
  std::string namespace_;  // namespace
  std::string path;
  std::vector<AppTemplateValuesSource> values_from;  // valuesFrom
  std::optional<Version> kubernetes_version;         // kubernetesVersion
  std::optional<KubernetesAPIs> kubernetes_apis;     // kubernetesAPIs
  friend bool operator==(const AppTemplateHelmTemplate&, const AppTemplateHelmTemplate&) = default;
};
// Has no fields, so its presence in AppTemplate is the only information it carries. It is written
// as an empty object, and keys found inside it are ignored.
struct AppTemplateKustomize {
  friend bool operator==(const AppTemplateKustomize&, const AppTemplateKustomize&) = default;
};
struct AppTemplateJsonnet {
  friend bool operator==(const AppTemplateJsonnet&, const AppTemplateJsonnet&) = default;
};
struct AppTemplateSopsPrivateKeysSecretRef {
  std::string name;
  friend bool operator==(const AppTemplateSopsPrivateKeysSecretRef&,
                         const AppTemplateSopsPrivateKeysSecretRef&) = default;
};
// Same shape as AppTemplateSopsAge but a separate type, so the two can gain different fields later
// without touching each other.
struct AppTemplateSopsPGP {
  std::optional<AppTemplateSopsPrivateKeysSecretRef> private_keys_secret_ref;
  friend bool operator==(const AppTemplateSopsPGP&, const AppTemplateSopsPGP&) = default;
};
struct AppTemplateSopsAge {
  std::optional<AppTemplateSopsPrivateKeysSecretRef> private_keys_secret_ref;
  friend bool operator==(const AppTemplateSopsAge&, const AppTemplateSopsAge&) = default;
};
struct AppTemplateSops {
  std::optional<AppTemplateSopsPGP> pgp;
  std::optional<AppTemplateSopsAge> age;
  std::vector<std::string> paths;
  friend bool operator==(const AppTemplateSops&, const AppTemplateSops&) = default;
};
struct AppTemplateCue {
  std::vector<std::string> paths;
  std::vector<AppTemplateValuesSource> values_from;  // valuesFrom
  std::string input_expression;                      // inputExpression
  std::string output_expression;                     // outputExpression
  friend bool operator==(const AppTemplateCue&, const AppTemplateCue&) = default;
};
// One step of the template list, built like AppFetch: the optional that is set selects the tool,
// and exclusivity is not enforced here.
struct AppTemplate {
  std::optional<AppTemplateZub> zub;
  std::optional<AppTemplateBrek> brek;
  std::optional<AppTemplateHelmTemplate> helm_template;  // helmTemplate
  std::optional<AppTemplateKustomize> kustomize;
  std::optional<AppTemplateJsonnet> jsonnet;
  std::optional<AppTemplateSops> sops;
  std::optional<AppTemplateCue> cue;
  friend bool operator==(const AppTemplate&, const AppTemplate&) = default;
};

struct AppDeployPlonInspect {
  std::vector<std::string> raw_options;  // rawOptions
  friend bool operator==(const AppDeployPlonInspect&, const AppDeployPlonInspect&) = default;
};
struct AppDeployPlonDelete {
  std::vector<std::string> raw_options;  // rawOptions
  friend bool operator==(const AppDeployPlonDelete&, const AppDeployPlonDelete&) = default;
};
struct AppDeployPlon {
  std::string into_ns;                   // intoNs
  // Each entry is a single string such as "a:b"; it is stored unsplit.
  std::vector<std::string> map_ns;       // mapNs
  std::vector<std::string> raw_options;  // rawOptions
  std::optional<AppDeployPlonInspect> inspect;
  // The trailing underscore avoids a C++ keyword, as with template_, inline_ and namespace_. The
  // JSON key has no underscore.
  std::optional<AppDeployPlonDelete> delete_;  // delete
  friend bool operator==(const AppDeployPlon&, const AppDeployPlon&) = default;
};
struct AppDeploy {
  std::optional<AppDeployPlon> plon;
  friend bool operator==(const AppDeploy&, const AppDeploy&) = default;
};

// The three lists describe the pipeline in order: fetch, template, deploy. Every field is left out
// when it has its default value, so an untouched spec encodes as an empty object.
struct AppSpec {
  std::string service_account_name;  // serviceAccountName
  std::optional<AppCluster> cluster;
  std::vector<AppFetch> fetch;
  std::vector<AppTemplate> template_;  // template
  std::vector<AppDeploy> deploy;
  bool paused = false;
  bool canceled = false;
  // Optional so that no period given can be told from a period of zero. It is written in canonical
  // form, so a document with 10m comes back with 10m0s.
  std::optional<Duration> sync_period;  // syncPeriod
  bool noop_delete = false;             // noopDelete
  friend bool operator==(const AppSpec&, const AppSpec&) = default;
};

// ---- status ----

struct AppStatusFetch {
  // The underscore is needed because stderr and stdout are macros in the C standard library.
  std::string stderr_;  // stderr
  std::string stdout_;  // stdout
  // Decoding accepts negative codes and refuses values that do not fit an int.
  int exit_code = 0;    // exitCode, always written
  std::string error;
  Time started_at;  // startedAt (null when unset)
  Time updated_at;  // updatedAt (null when unset)
  friend bool operator==(const AppStatusFetch&, const AppStatusFetch&) = default;
};
// Unlike the fetch and deploy records, this one has neither a start time nor stdout.
struct AppStatusTemplate {
  std::string stderr_;
  int exit_code = 0;
  std::string error;
  Time updated_at;
  friend bool operator==(const AppStatusTemplate&, const AppStatusTemplate&) = default;
};
// Both keys are always written, so the Kubernetes core group, whose name is empty, appears as an
// empty string.
struct GroupKind {
  std::string group;
  std::string kind;
  friend bool operator==(const GroupKind&, const GroupKind&) = default;
};
struct AssociatedResources {
  std::string label;
  std::vector<std::string> namespaces;
  std::vector<GroupKind> group_kinds;  // groupKinds
  friend bool operator==(const AssociatedResources&, const AssociatedResources&) = default;
};
struct PlonDeployStatus {
  // Not optional: once a PlonDeployStatus exists, this key is written even when all its lists are
  // empty.
  AssociatedResources associated_resources;  // associatedResources
  friend bool operator==(const PlonDeployStatus&, const PlonDeployStatus&) = default;
};
struct AppStatusDeploy {
  std::string stdout_;
  std::string stderr_;
  // Separates a running deploy from an ended one. Since exit_code starts at 0, a zero code alone
  // does not mean success; partial stdout with finished false is a valid state.
  bool finished = false;  // always written
  int exit_code = 0;      // always written
  std::string error;
  Time started_at;
  Time updated_at;
  std::optional<PlonDeployStatus> plon;
  friend bool operator==(const AppStatusDeploy&, const AppStatusDeploy&) = default;
};
struct AppStatusInspect {
  std::string stdout_;
  std::string stderr_;
  int exit_code = 0;
  std::string error;
  Time updated_at;
  friend bool operator==(const AppStatusInspect&, const AppStatusInspect&) = default;
};

// Each step is optional, so a step without a record leaves no key, while a recorded step with
// default values is still written with its fixed keys.
struct AppStatus {
  std::string managed_app_name;  // managedAppName
  std::optional<AppStatusFetch> fetch;
  std::optional<AppStatusTemplate> template_;  // template
  std::optional<AppStatusDeploy> deploy;
  std::optional<AppStatusInspect> inspect;
  // Zero is left out of the JSON, so a missing counter and a counter of zero are the same.
  std::int64_t consecutive_reconcile_successes = 0;  // consecutiveReconcileSuccesses
  std::int64_t consecutive_reconcile_failures = 0;   // consecutiveReconcileFailures
  // Its keys, such as conditions and observedGeneration, are written at the same level as fetch
  // and deploy, so a new member of AppStatus must not use a key that GenericStatus already has.
  GenericStatus generic;                             // inlined
  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

struct App {
  // Refers to the same kinds entry that kAppVersion and kAppApiVersion are read from.
  APIS_KIND(kinds::kAppKind)

  std::string api_version{kApiKind.api_version};  // apiVersion
  // Filled in by default together with api_version, so a newly built App encodes as a complete
  // resource. Both are ordinary members, and one that is cleared is left out of the JSON.
  std::string kind{kKind};
  ObjectMeta metadata;
  AppSpec spec;      // always written
  AppStatus status;  // left out when it equals AppStatus{}
  friend bool operator==(const App&, const App&) = default;
};
using AppList = ResourceList<App>;

// Every record above that appears in JSON needs a line here and a matching CODEC_JSON entry in
// app.cpp.
APIS_JSON(VersionSelectionSemverPrereleases)
APIS_JSON(VersionSelectionSemver)
APIS_JSON(VersionSelection)
APIS_JSON(AppClusterKubeconfigSecretRef)
APIS_JSON(AppCluster)
APIS_JSON(AppFetchLocalRef)
APIS_JSON(AppFetchInlineSourceRef)
APIS_JSON(AppFetchInlineSource)
APIS_JSON(AppFetchInline)
APIS_JSON(AppFetchImage)
APIS_JSON(AppFetchHTTP)
APIS_JSON(AppFetchGit)
APIS_JSON(AppFetchHelmChartRepo)
APIS_JSON(AppFetchHelmChart)
APIS_JSON(AppFetchHurlexBundle)
APIS_JSON(AppFetch)
APIS_JSON(Version)
APIS_JSON(KubernetesAPIs)
APIS_JSON(AppTemplateValuesSourceRef)
APIS_JSON(AppTemplateValuesDownwardAPIItem)
APIS_JSON(AppTemplateValuesDownwardAPI)
APIS_JSON(AppTemplateValuesSource)
APIS_JSON(AppTemplateZub)
APIS_JSON(AppTemplateBrek)
APIS_JSON(AppTemplateHelmTemplate)
APIS_JSON(AppTemplateKustomize)
APIS_JSON(AppTemplateJsonnet)
APIS_JSON(AppTemplateSopsPrivateKeysSecretRef)
APIS_JSON(AppTemplateSopsPGP)
APIS_JSON(AppTemplateSopsAge)
APIS_JSON(AppTemplateSops)
APIS_JSON(AppTemplateCue)
APIS_JSON(AppTemplate)
APIS_JSON(AppDeployPlonInspect)
APIS_JSON(AppDeployPlonDelete)
APIS_JSON(AppDeployPlon)
APIS_JSON(AppDeploy)
APIS_JSON(AppSpec)
APIS_JSON(AppStatusFetch)
APIS_JSON(AppStatusTemplate)
APIS_JSON(GroupKind)
APIS_JSON(AssociatedResources)
APIS_JSON(PlonDeployStatus)
APIS_JSON(AppStatusDeploy)
APIS_JSON(AppStatusInspect)
APIS_JSON(AppStatus)
APIS_JSON(App)

}  // namespace apis
