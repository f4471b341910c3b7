#include "apis/packaging.h"

#include <fmt/format.h>

#include "apis/json_fields.h"

namespace apis {

using namespace fields;

std::string fetch_secret_name_annotation(int index) {
  return fmt::format(fmt::runtime(kAnnotationFetchSecretNamePattern), index);
}

void to_json(json& j, const PackageRef& v) {
  j = json::object();
  omit(j, "refName", v.ref_name);
  omit(j, "versionSelection", v.version_selection);
}
void from_json(const json& j, PackageRef& v) {
  expect_object(j, "packageRef");
  get(j, "refName", v.ref_name);
  get(j, "versionSelection", v.version_selection);
}

void to_json(json& j, const PackageInstallValuesSecretRef& v) {
  j = json::object();
  omit(j, "name", v.name);
  omit(j, "key", v.key);
}
void from_json(const json& j, PackageInstallValuesSecretRef& v) {
  expect_object(j, "secretRef");
  get(j, "name", v.name);
  get(j, "key", v.key);
}

void to_json(json& j, const PackageInstallValues& v) {
  j = json::object();
  omit(j, "secretRef", v.secret_ref);
}
void from_json(const json& j, PackageInstallValues& v) {
  expect_object(j, "values entry");
  get(j, "secretRef", v.secret_ref);
}

void to_json(json& j, const PackageInstallSpec& v) {
  j = json::object();
  omit(j, "serviceAccountName", v.service_account_name);
  omit(j, "cluster", v.cluster);
  omit(j, "packageRef", v.package_ref);
  omit(j, "values", v.values);
  omit(j, "paused", v.paused);
  omit(j, "canceled", v.canceled);
  omit(j, "syncPeriod", v.sync_period);
  omit(j, "noopDelete", v.noop_delete);
}
void from_json(const json& j, PackageInstallSpec& v) {
  expect_object(j, "spec");
  get(j, "serviceAccountName", v.service_account_name);
  get(j, "cluster", v.cluster);
  get(j, "packageRef", v.package_ref);
  get(j, "values", v.values);
  get(j, "paused", v.paused);
  get(j, "canceled", v.canceled);
  get(j, "syncPeriod", v.sync_period);
  get(j, "noopDelete", v.noop_delete);
}

void to_json(json& j, const PackageInstallStatus& v) {
  j = json::object();
  put_generic_status(j, v.generic);
  omit(j, "version", v.version);
  omit(j, "lastAttemptedVersion", v.last_attempted_version);
}
void from_json(const json& j, PackageInstallStatus& v) {
  expect_object(j, "status");
  get_generic_status(j, v.generic);
  get(j, "version", v.version);
  get(j, "lastAttemptedVersion", v.last_attempted_version);
}

void to_json(json& j, const PackageInstall& v) {
  j = json::object();
  omit(j, "apiVersion", v.api_version);
  omit(j, "kind", v.kind);
  put(j, "metadata", v.metadata);
  put(j, "spec", v.spec);
  if (!(v.status == PackageInstallStatus{})) put(j, "status", v.status);
}
void from_json(const json& j, PackageInstall& v) {
  expect_object(j, "PackageInstall");
  get(j, "apiVersion", v.api_version);
  get(j, "kind", v.kind);
  get(j, "metadata", v.metadata);
  get(j, "spec", v.spec);
  get(j, "status", v.status);
}
APIS_LIST(PackageInstallList)

void to_json(json& j, const PackageRepositoryFetch& v) {
  j = json::object();
  omit(j, "image", v.image);
  omit(j, "http", v.http);
  omit(j, "git", v.git);
  omit(j, "hurlexBundle", v.hurlex_bundle);
  omit(j, "inline", v.inline_);
}
void from_json(const json& j, PackageRepositoryFetch& v) {
  expect_object(j, "fetch");
  get(j, "image", v.image);
  get(j, "http", v.http);
  get(j, "git", v.git);
  get(j, "hurlexBundle", v.hurlex_bundle);
  get(j, "inline", v.inline_);
}

void to_json(json& j, const PackageRepositorySpec& v) {
  j = json::object();
  omit(j, "paused", v.paused);
  omit(j, "syncPeriod", v.sync_period);
  put(j, "fetch", v.fetch);
}
void from_json(const json& j, PackageRepositorySpec& v) {
  expect_object(j, "spec");
  get(j, "paused", v.paused);
  get(j, "syncPeriod", v.sync_period);
  get(j, "fetch", v.fetch);
}

void to_json(json& j, const PackageRepositoryStatus& v) {
  j = json::object();
  omit(j, "fetch", v.fetch);
  omit(j, "template", v.template_);
  omit(j, "deploy", v.deploy);
  omit(j, "consecutiveReconcileSuccesses", v.consecutive_reconcile_successes);
  omit(j, "consecutiveReconcileFailures", v.consecutive_reconcile_failures);
  put_generic_status(j, v.generic);
}
void from_json(const json& j, PackageRepositoryStatus& v) {
  expect_object(j, "status");
  get(j, "fetch", v.fetch);
  get(j, "template", v.template_);
  get(j, "deploy", v.deploy);
  get(j, "consecutiveReconcileSuccesses", v.consecutive_reconcile_successes);
  get(j, "consecutiveReconcileFailures", v.consecutive_reconcile_failures);
  get_generic_status(j, v.generic);
}

void to_json(json& j, const PackageRepository& v) {
  j = json::object();
  omit(j, "apiVersion", v.api_version);
  omit(j, "kind", v.kind);
  put(j, "metadata", v.metadata);
  put(j, "spec", v.spec);
  if (!(v.status == PackageRepositoryStatus{})) put(j, "status", v.status);
}
void from_json(const json& j, PackageRepository& v) {
  expect_object(j, "PackageRepository");
  get(j, "apiVersion", v.api_version);
  get(j, "kind", v.kind);
  get(j, "metadata", v.metadata);
  get(j, "spec", v.spec);
  get(j, "status", v.status);
}
APIS_LIST(PackageRepositoryList)

}  // namespace apis
