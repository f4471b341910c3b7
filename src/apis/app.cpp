#include "apis/app.h"

#include "apis/json_fields.h"

namespace apis {

using namespace fields;

// Records whose every key is omit-if-empty: FIELDS lists (json key, member) pairs.
#define APIS_OMIT_RECORD(T, WHAT, FIELDS) \
  void to_json(json& j, const T& v) {     \
    j = json::object();                   \
    FIELDS(OMIT_FIELD)                    \
  }                                       \
  void from_json(const json& j, T& v) {   \
    expect_object(j, WHAT);               \
    FIELDS(GET_FIELD)                     \
  }
#define OMIT_FIELD(key, member) omit(j, key, v.member);
#define GET_FIELD(key, member) get(j, key, v.member);

#define F_PRERELEASES(X) X("identifiers", identifiers)
APIS_OMIT_RECORD(VersionSelectionSemverPrereleases, "prereleases", F_PRERELEASES)
#define F_SEMVER(X) X("constraints", constraints) X("prereleases", prereleases)
APIS_OMIT_RECORD(VersionSelectionSemver, "semver", F_SEMVER)
#define F_VERSEL(X) X("semver", semver)
APIS_OMIT_RECORD(VersionSelection, "version selection", F_VERSEL)

#define F_KCSR(X) X("name", name) X("key", key)
void to_json(json& j, const AppClusterKubeconfigSecretRef& v) {
  j = json::object();
  put(j, "name", v.name);
  put(j, "key", v.key);
}
void from_json(const json& j, AppClusterKubeconfigSecretRef& v) {
  expect_object(j, "kubeconfigSecretRef");
  F_KCSR(GET_FIELD)
}
#define F_CLUSTER(X) X("namespace", namespace_) X("kubeconfigSecretRef", kubeconfig_secret_ref)
APIS_OMIT_RECORD(AppCluster, "cluster", F_CLUSTER)

#define F_LOCALREF(X) X("name", name)
APIS_OMIT_RECORD(AppFetchLocalRef, "secretRef", F_LOCALREF)
#define F_INLINEREF(X) X("name", name) X("directoryPath", directory_path)
APIS_OMIT_RECORD(AppFetchInlineSourceRef, "ref", F_INLINEREF)
#define F_INLINESRC(X) X("secretRef", secret_ref) X("configMapRef", config_map_ref)
APIS_OMIT_RECORD(AppFetchInlineSource, "pathsFrom entry", F_INLINESRC)
#define F_INLINE(X) X("paths", paths) X("pathsFrom", paths_from)
APIS_OMIT_RECORD(AppFetchInline, "inline", F_INLINE)
#define F_IMAGE(X) \
  X("url", url) X("tagSelection", tag_selection) X("secretRef", secret_ref) X("subPath", sub_path)
APIS_OMIT_RECORD(AppFetchImage, "image", F_IMAGE)
#define F_HTTP(X) \
  X("url", url) X("sha256", sha256) X("secretRef", secret_ref) X("subPath", sub_path)
APIS_OMIT_RECORD(AppFetchHTTP, "http", F_HTTP)
#define F_GIT(X)                                                                     \
  X("url", url)                                                                      \
  X("ref", ref)                                                                      \
  X("refSelection", ref_selection) X("secretRef", secret_ref) X("subPath", sub_path) \
      X("lfsSkipSmudge", lfs_skip_smudge)
APIS_OMIT_RECORD(AppFetchGit, "git", F_GIT)
#define F_HELMREPO(X) X("url", url) X("secretRef", secret_ref)
APIS_OMIT_RECORD(AppFetchHelmChartRepo, "repository", F_HELMREPO)
#define F_HELMCHART(X) X("name", name) X("version", version) X("repository", repository)
APIS_OMIT_RECORD(AppFetchHelmChart, "helmChart", F_HELMCHART)
#define F_BUNDLE(X) X("image", image) X("tagSelection", tag_selection) X("secretRef", secret_ref)
APIS_OMIT_RECORD(AppFetchHurlexBundle, "hurlexBundle", F_BUNDLE)
#define F_FETCH(X)                                                                          \
  X("inline", inline_)                                                                      \
  X("image", image)                                                                         \
  X("http", http) X("git", git) X("helmChart", helm_chart) X("hurlexBundle", hurlex_bundle) \
      X("path", path)
APIS_OMIT_RECORD(AppFetch, "fetch entry", F_FETCH)

#define F_VERSION(X) X("version", version)
APIS_OMIT_RECORD(Version, "version", F_VERSION)
#define F_KAPIS(X) X("groupVersions", group_versions)
APIS_OMIT_RECORD(KubernetesAPIs, "kubernetesAPIs", F_KAPIS)

#define F_VSREF(X) X("name", name)
APIS_OMIT_RECORD(AppTemplateValuesSourceRef, "ref", F_VSREF)
#define F_DAITEM(X)                                                                              \
  X("name", name)                                                                                \
  X("fieldPath", field_path)                                                                     \
  X("kubernetesVersion", kubernetes_version) X("plonControllerVersion", plon_controller_version) \
      X("kubernetesAPIs", kubernetes_apis)
APIS_OMIT_RECORD(AppTemplateValuesDownwardAPIItem, "downwardAPI item", F_DAITEM)
#define F_DA(X) X("items", items)
APIS_OMIT_RECORD(AppTemplateValuesDownwardAPI, "downwardAPI", F_DA)
#define F_VSRC(X)            \
  X("secretRef", secret_ref) \
  X("configMapRef", config_map_ref) X("path", path) X("downwardAPI", downward_api)
APIS_OMIT_RECORD(AppTemplateValuesSource, "valuesFrom entry", F_VSRC)

#define F_ZUB(X)                                      \
  X("ignoreUnknownComments", ignore_unknown_comments) \
  X("strict", strict)                                 \
  X("inline", inline_) X("paths", paths) X("fileMarks", file_marks) X("valuesFrom", values_from)
APIS_OMIT_RECORD(AppTemplateZub, "zub", F_ZUB)
#define F_BREK(X) X("paths", paths)
APIS_OMIT_RECORD(AppTemplateBrek, "brek", F_BREK)
#define F_HELMT(X)                                                                        \
  X("name", name)                                                                         \
  X("namespace", namespace_)                                                              \
  X("path", path) X("valuesFrom", values_from) X("kubernetesVersion", kubernetes_version) \
      X("kubernetesAPIs", kubernetes_apis)
APIS_OMIT_RECORD(AppTemplateHelmTemplate, "helmTemplate", F_HELMT)

void to_json(json& j, const AppTemplateKustomize&) { j = json::object(); }
void from_json(const json& j, AppTemplateKustomize&) { expect_object(j, "kustomize"); }
void to_json(json& j, const AppTemplateJsonnet&) { j = json::object(); }
void from_json(const json& j, AppTemplateJsonnet&) { expect_object(j, "jsonnet"); }

#define F_SOPSREF(X) X("name", name)
APIS_OMIT_RECORD(AppTemplateSopsPrivateKeysSecretRef, "privateKeysSecretRef", F_SOPSREF)
#define F_SOPSKEY(X) X("privateKeysSecretRef", private_keys_secret_ref)
APIS_OMIT_RECORD(AppTemplateSopsPGP, "pgp", F_SOPSKEY)
APIS_OMIT_RECORD(AppTemplateSopsAge, "age", F_SOPSKEY)
#define F_SOPS(X) X("pgp", pgp) X("age", age) X("paths", paths)
APIS_OMIT_RECORD(AppTemplateSops, "sops", F_SOPS)
#define F_CUE(X)               \
  X("paths", paths)            \
  X("valuesFrom", values_from) \
  X("inputExpression", input_expression) X("outputExpression", output_expression)
APIS_OMIT_RECORD(AppTemplateCue, "cue", F_CUE)
#define F_TEMPLATE(X)                                                                              \
  X("zub", zub)                                                                                    \
  X("brek", brek)                                                                                  \
  X("helmTemplate", helm_template) X("kustomize", kustomize) X("jsonnet", jsonnet) X("sops", sops) \
      X("cue", cue)
APIS_OMIT_RECORD(AppTemplate, "template step", F_TEMPLATE)

#define F_RAWOPTS(X) X("rawOptions", raw_options)
APIS_OMIT_RECORD(AppDeployPlonInspect, "inspect", F_RAWOPTS)
APIS_OMIT_RECORD(AppDeployPlonDelete, "delete", F_RAWOPTS)
#define F_PLON(X)      \
  X("intoNs", into_ns) \
  X("mapNs", map_ns) X("rawOptions", raw_options) X("inspect", inspect) X("delete", delete_)
APIS_OMIT_RECORD(AppDeployPlon, "plon", F_PLON)
#define F_DEPLOY(X) X("plon", plon)
APIS_OMIT_RECORD(AppDeploy, "deploy step", F_DEPLOY)

#define F_APPSPEC(X)                                                                 \
  X("serviceAccountName", service_account_name)                                      \
  X("cluster", cluster)                                                              \
  X("fetch", fetch) X("template", template_) X("deploy", deploy) X("paused", paused) \
      X("canceled", canceled) X("syncPeriod", sync_period) X("noopDelete", noop_delete)
APIS_OMIT_RECORD(AppSpec, "spec", F_APPSPEC)

// ---- status ----

void to_json(json& j, const AppStatusFetch& v) {
  j = json::object();
  omit(j, "stderr", v.stderr_);
  omit(j, "stdout", v.stdout_);
  put(j, "exitCode", v.exit_code);
  omit(j, "error", v.error);
  put(j, "startedAt", v.started_at);
  put(j, "updatedAt", v.updated_at);
}
void from_json(const json& j, AppStatusFetch& v) {
  expect_object(j, "fetch status");
  get(j, "stderr", v.stderr_);
  get(j, "stdout", v.stdout_);
  get(j, "exitCode", v.exit_code);
  get(j, "error", v.error);
  get(j, "startedAt", v.started_at);
  get(j, "updatedAt", v.updated_at);
}

void to_json(json& j, const AppStatusTemplate& v) {
  j = json::object();
  omit(j, "stderr", v.stderr_);
  put(j, "exitCode", v.exit_code);
  omit(j, "error", v.error);
  put(j, "updatedAt", v.updated_at);
}
void from_json(const json& j, AppStatusTemplate& v) {
  expect_object(j, "template status");
  get(j, "stderr", v.stderr_);
  get(j, "exitCode", v.exit_code);
  get(j, "error", v.error);
  get(j, "updatedAt", v.updated_at);
}

#define F_GK(X) X("group", group) X("kind", kind)
void to_json(json& j, const GroupKind& v) {
  j = json::object();
  put(j, "group", v.group);
  put(j, "kind", v.kind);
}
void from_json(const json& j, GroupKind& v) {
  expect_object(j, "group kind");
  F_GK(GET_FIELD)
}
#define F_ASSOC(X) X("label", label) X("namespaces", namespaces) X("groupKinds", group_kinds)
APIS_OMIT_RECORD(AssociatedResources, "associatedResources", F_ASSOC)
void to_json(json& j, const PlonDeployStatus& v) {
  j = json::object();
  put(j, "associatedResources", v.associated_resources);
}
void from_json(const json& j, PlonDeployStatus& v) {
  expect_object(j, "plon status");
  get(j, "associatedResources", v.associated_resources);
}

void to_json(json& j, const AppStatusDeploy& v) {
  j = json::object();
  omit(j, "stdout", v.stdout_);
  omit(j, "stderr", v.stderr_);
  put(j, "finished", v.finished);
  put(j, "exitCode", v.exit_code);
  omit(j, "error", v.error);
  put(j, "startedAt", v.started_at);
  put(j, "updatedAt", v.updated_at);
  omit(j, "plon", v.plon);
}
void from_json(const json& j, AppStatusDeploy& v) {
  expect_object(j, "deploy status");
  get(j, "stdout", v.stdout_);
  get(j, "stderr", v.stderr_);
  get(j, "finished", v.finished);
  get(j, "exitCode", v.exit_code);
  get(j, "error", v.error);
  get(j, "startedAt", v.started_at);
  get(j, "updatedAt", v.updated_at);
  get(j, "plon", v.plon);
}

void to_json(json& j, const AppStatusInspect& v) {
  j = json::object();
  omit(j, "stdout", v.stdout_);
  omit(j, "stderr", v.stderr_);
  put(j, "exitCode", v.exit_code);
  omit(j, "error", v.error);
  put(j, "updatedAt", v.updated_at);
}
void from_json(const json& j, AppStatusInspect& v) {
  expect_object(j, "inspect status");
  get(j, "stdout", v.stdout_);
  get(j, "stderr", v.stderr_);
  get(j, "exitCode", v.exit_code);
  get(j, "error", v.error);
  get(j, "updatedAt", v.updated_at);
}

#define F_APPSTATUS(X)                                                    \
  X("managedAppName", managed_app_name)                                   \
  X("fetch", fetch)                                                       \
  X("template", template_) X("deploy", deploy) X("inspect", inspect)      \
      X("consecutiveReconcileSuccesses", consecutive_reconcile_successes) \
          X("consecutiveReconcileFailures", consecutive_reconcile_failures)
void to_json(json& j, const AppStatus& v) {
  j = json::object();
  F_APPSTATUS(OMIT_FIELD)
  put_generic_status(j, v.generic);
}
void from_json(const json& j, AppStatus& v) {
  expect_object(j, "status");
  F_APPSTATUS(GET_FIELD)
  get_generic_status(j, v.generic);
}

// ---- App ----

void to_json(json& j, const App& v) {
  j = json::object();
  omit(j, "apiVersion", v.api_version);
  omit(j, "kind", v.kind);
  put(j, "metadata", v.metadata);
  put(j, "spec", v.spec);
  if (!(v.status == AppStatus{})) put(j, "status", v.status);
}
void from_json(const json& j, App& v) {
  expect_object(j, "App");
  get(j, "apiVersion", v.api_version);
  get(j, "kind", v.kind);
  get(j, "metadata", v.metadata);
  get(j, "spec", v.spec);
  get(j, "status", v.status);
}

APIS_LIST(AppList)

}  // namespace apis
