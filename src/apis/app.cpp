#include "apis/app.h"

namespace apis {

using codec::always;
using codec::inlined;
using codec::omit_empty;

// ---- version selection ----

CODEC_JSON(VersionSelectionSemverPrereleases, omit_empty("identifiers", &Self::identifiers))
CODEC_JSON(VersionSelectionSemver, omit_empty("constraints", &Self::constraints),
           omit_empty("prereleases", &Self::prereleases))
CODEC_JSON(VersionSelection, omit_empty("semver", &Self::semver))

// ---- spec ----

CODEC_JSON(AppClusterKubeconfigSecretRef, always("name", &Self::name), always("key", &Self::key))
CODEC_JSON(AppCluster, omit_empty("namespace", &Self::namespace_),
           omit_empty("kubeconfigSecretRef", &Self::kubeconfig_secret_ref))

CODEC_JSON(AppFetchLocalRef, omit_empty("name", &Self::name))
CODEC_JSON(AppFetchInlineSourceRef, omit_empty("name", &Self::name),
           omit_empty("directoryPath", &Self::directory_path))
CODEC_JSON(AppFetchInlineSource, omit_empty("secretRef", &Self::secret_ref),
           omit_empty("configMapRef", &Self::config_map_ref))
CODEC_JSON(AppFetchInline, omit_empty("paths", &Self::paths),
           omit_empty("pathsFrom", &Self::paths_from))
CODEC_JSON(AppFetchImage, omit_empty("url", &Self::url),
           omit_empty("tagSelection", &Self::tag_selection),
           omit_empty("secretRef", &Self::secret_ref), omit_empty("subPath", &Self::sub_path))
CODEC_JSON(AppFetchHTTP, omit_empty("url", &Self::url), omit_empty("sha256", &Self::sha256),
           omit_empty("secretRef", &Self::secret_ref), omit_empty("subPath", &Self::sub_path))
CODEC_JSON(AppFetchGit, omit_empty("url", &Self::url), omit_empty("ref", &Self::ref),
           omit_empty("refSelection", &Self::ref_selection),
           omit_empty("secretRef", &Self::secret_ref), omit_empty("subPath", &Self::sub_path),
           omit_empty("lfsSkipSmudge", &Self::lfs_skip_smudge))
CODEC_JSON(AppFetchHelmChartRepo, omit_empty("url", &Self::url),
           omit_empty("secretRef", &Self::secret_ref))
CODEC_JSON(AppFetchHelmChart, omit_empty("name", &Self::name),
           omit_empty("version", &Self::version), omit_empty("repository", &Self::repository))
CODEC_JSON(AppFetchHurlexBundle, omit_empty("image", &Self::image),
           omit_empty("tagSelection", &Self::tag_selection),
           omit_empty("secretRef", &Self::secret_ref))
CODEC_JSON(AppFetch, omit_empty("inline", &Self::inline_), omit_empty("image", &Self::image),
           omit_empty("http", &Self::http), omit_empty("git", &Self::git),
           omit_empty("helmChart", &Self::helm_chart),
           omit_empty("hurlexBundle", &Self::hurlex_bundle), omit_empty("path", &Self::path))

CODEC_JSON(Version, omit_empty("version", &Self::version))
CODEC_JSON(KubernetesAPIs, omit_empty("groupVersions", &Self::group_versions))

CODEC_JSON(AppTemplateValuesSourceRef, omit_empty("name", &Self::name))
CODEC_JSON(AppTemplateValuesDownwardAPIItem, omit_empty("name", &Self::name),
           omit_empty("fieldPath", &Self::field_path),
           omit_empty("kubernetesVersion", &Self::kubernetes_version),
           omit_empty("plonControllerVersion", &Self::plon_controller_version),
           omit_empty("kubernetesAPIs", &Self::kubernetes_apis))
CODEC_JSON(AppTemplateValuesDownwardAPI, omit_empty("items", &Self::items))
CODEC_JSON(AppTemplateValuesSource, omit_empty("secretRef", &Self::secret_ref),
           omit_empty("configMapRef", &Self::config_map_ref), omit_empty("path", &Self::path),
           omit_empty("downwardAPI", &Self::downward_api))

CODEC_JSON(AppTemplateZub, omit_empty("ignoreUnknownComments", &Self::ignore_unknown_comments),
           omit_empty("strict", &Self::strict), omit_empty("inline", &Self::inline_),
           omit_empty("paths", &Self::paths), omit_empty("fileMarks", &Self::file_marks),
           omit_empty("valuesFrom", &Self::values_from))
CODEC_JSON(AppTemplateBrek, omit_empty("paths", &Self::paths))
CODEC_JSON(AppTemplateHelmTemplate, omit_empty("name", &Self::name),
           omit_empty("namespace", &Self::namespace_), omit_empty("path", &Self::path),
           omit_empty("valuesFrom", &Self::values_from),
           omit_empty("kubernetesVersion", &Self::kubernetes_version),
           omit_empty("kubernetesAPIs", &Self::kubernetes_apis))
CODEC_JSON(AppTemplateKustomize)
CODEC_JSON(AppTemplateJsonnet)
CODEC_JSON(AppTemplateSopsPrivateKeysSecretRef, omit_empty("name", &Self::name))
CODEC_JSON(AppTemplateSopsPGP, omit_empty("privateKeysSecretRef", &Self::private_keys_secret_ref))
CODEC_JSON(AppTemplateSopsAge, omit_empty("privateKeysSecretRef", &Self::private_keys_secret_ref))
CODEC_JSON(AppTemplateSops, omit_empty("pgp", &Self::pgp), omit_empty("age", &Self::age),
           omit_empty("paths", &Self::paths))
CODEC_JSON(AppTemplateCue, omit_empty("paths", &Self::paths),
           omit_empty("valuesFrom", &Self::values_from),
           omit_empty("inputExpression", &Self::input_expression),
           omit_empty("outputExpression", &Self::output_expression))
CODEC_JSON(AppTemplate, omit_empty("zub", &Self::zub), omit_empty("brek", &Self::brek),
           omit_empty("helmTemplate", &Self::helm_template),
           omit_empty("kustomize", &Self::kustomize), omit_empty("jsonnet", &Self::jsonnet),
           omit_empty("sops", &Self::sops), omit_empty("cue", &Self::cue))

CODEC_JSON(AppDeployPlonInspect, omit_empty("rawOptions", &Self::raw_options))
CODEC_JSON(AppDeployPlonDelete, omit_empty("rawOptions", &Self::raw_options))
CODEC_JSON(AppDeployPlon, omit_empty("intoNs", &Self::into_ns), omit_empty("mapNs", &Self::map_ns),
           omit_empty("rawOptions", &Self::raw_options), omit_empty("inspect", &Self::inspect),
           omit_empty("delete", &Self::delete_))
CODEC_JSON(AppDeploy, omit_empty("plon", &Self::plon))

CODEC_JSON(AppSpec, omit_empty("serviceAccountName", &Self::service_account_name),
           omit_empty("cluster", &Self::cluster), omit_empty("fetch", &Self::fetch),
           omit_empty("template", &Self::template_), omit_empty("deploy", &Self::deploy),
           omit_empty("paused", &Self::paused), omit_empty("canceled", &Self::canceled),
           omit_empty("syncPeriod", &Self::sync_period),
           omit_empty("noopDelete", &Self::noop_delete))

// ---- status ----

CODEC_JSON(AppStatusFetch, omit_empty("stderr", &Self::stderr_),
           omit_empty("stdout", &Self::stdout_), always("exitCode", &Self::exit_code),
           omit_empty("error", &Self::error), always("startedAt", &Self::started_at),
           always("updatedAt", &Self::updated_at))
CODEC_JSON(AppStatusTemplate, omit_empty("stderr", &Self::stderr_),
           always("exitCode", &Self::exit_code), omit_empty("error", &Self::error),
           always("updatedAt", &Self::updated_at))
CODEC_JSON(GroupKind, always("group", &Self::group), always("kind", &Self::kind))
CODEC_JSON(AssociatedResources, omit_empty("label", &Self::label),
           omit_empty("namespaces", &Self::namespaces),
           omit_empty("groupKinds", &Self::group_kinds))
CODEC_JSON(PlonDeployStatus, always("associatedResources", &Self::associated_resources))
CODEC_JSON(AppStatusDeploy, omit_empty("stdout", &Self::stdout_),
           omit_empty("stderr", &Self::stderr_), always("finished", &Self::finished),
           always("exitCode", &Self::exit_code), omit_empty("error", &Self::error),
           always("startedAt", &Self::started_at), always("updatedAt", &Self::updated_at),
           omit_empty("plon", &Self::plon))
CODEC_JSON(AppStatusInspect, omit_empty("stdout", &Self::stdout_),
           omit_empty("stderr", &Self::stderr_), always("exitCode", &Self::exit_code),
           omit_empty("error", &Self::error), always("updatedAt", &Self::updated_at))
CODEC_JSON(AppStatus, omit_empty("managedAppName", &Self::managed_app_name),
           omit_empty("fetch", &Self::fetch), omit_empty("template", &Self::template_),
           omit_empty("deploy", &Self::deploy), omit_empty("inspect", &Self::inspect),
           omit_empty("consecutiveReconcileSuccesses", &Self::consecutive_reconcile_successes),
           omit_empty("consecutiveReconcileFailures", &Self::consecutive_reconcile_failures),
           inlined(&Self::generic))

// ---- App ----

CODEC_JSON(App, omit_empty("apiVersion", &Self::api_version), omit_empty("kind", &Self::kind),
           always("metadata", &Self::metadata), always("spec", &Self::spec),
           omit_empty("status", &Self::status))

}  // namespace apis
