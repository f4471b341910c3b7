/*
 * Reads versions, served API groups and namespace phases on request, keeping no answers between
 * calls. The Kubernetes version comes either from the cluster behind `core_` or from a target
 * cluster reached through its kubeconfig, and both routes end in `parse_kubernetes_version`. The
 * controller's version is parsed from the constructor's text instead. The two methods that walk
 * raw JSON treat absent or mistyped fields as empty results, while errors from the requests
 * themselves pass through to the caller.
 */
#include "pkg/app/component_info.h"

#include "base/error.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/retrying_client.h"

namespace pkg::app {

semver::Version parse_kubernetes_version(const std::string& text) {
  // Semver ranks a pre-release below its release, so with its suffix kept "1.30.0-invalid" would
  // fail a ">= 1.30.0" check.
  semver::Version v = semver::parse_tolerant(text);
  // Pre-release and build parts ("1.30.0-invalid", "+k3s1") are dropped.
  return semver::Version{v.major, v.minor, v.patch, {}, {}};
}

ClusterComponentInfo::ClusterComponentInfo(kube::CoreClientset core,
                                           std::shared_ptr<deploy::Kubeconfig> kubeconf,
                                           std::string controller_version)
    : core_(std::move(core)),
      kubeconf_(std::move(kubeconf)),
      controller_version_(std::move(controller_version)) {}

semver::Version ClusterComponentInfo::kubernetes_version(
    const std::string& service_account_name, const std::optional<apis::AppCluster>& cluster,
    const apis::ObjectMeta& meta) {
  // A service account name wins even when a cluster is also given, so `cluster_access` below is
  // reached only with an empty name.
  if (!service_account_name.empty()) {
    return parse_kubernetes_version(core_.discovery().server_version().git_version);
  }
  if (cluster) {
    const deploy::AccessInfo access =
        kubeconf_->cluster_access(service_account_name, cluster, meta.name, meta.namespace_);
    auto client = kube::retrying_client(kube::new_http_client(
        kube::direct_rest_config(kube::parse_kubeconfig(access.Kubeconfig), {})));
    return parse_kubernetes_version(client->server_version().git_version);
  }
  throw base::Error("Expected service account or cluster specified");
}

semver::Version ClusterComponentInfo::plon_controller_version() {
  // Unlike the Kubernetes version, pre-release and build parts are kept here.
  return semver::parse_tolerant(controller_version_);
}

std::vector<std::string> ClusterComponentInfo::kubernetes_apis() {
  std::vector<std::string> out;
  const kube::Json groups = core_.discovery().server_groups();
  auto it = groups.find("groups");
  if (it == groups.end() || !it->is_array()) return out;
  for (const kube::Json& group : *it) {
    auto versions = group.find("versions");
    // One malformed group is skipped without losing the others.
    if (versions == group.end() || !versions->is_array()) continue;
    for (const kube::Json& v : *versions) {
      if (v.is_object() && v.contains("groupVersion") && v["groupVersion"].is_string())
        out.push_back(v["groupVersion"].get<std::string>());
    }
  }
  return out;
}

std::string ClusterComponentInfo::namespace_status(const std::string& name) {
  const kube::Json ns = core_.core_v1().namespaces()->get(name);
  if (auto s = ns.find("status"); s != ns.end() && s->is_object()) {
    if (auto p = s->find("phase"); p != s->end() && p->is_string()) return p->get<std::string>();
  }
  return "";
}

}  // namespace pkg::app
