/*
 * Derives the names and the ownership mark of created resources from an installation's name and
 * namespace, with no other state. The kind mapping turns a kind word into the group, version and
 * resource that the dynamic client needs. Ownership is decided on annotation maps; a JSON object
 * is first reduced to such a map, so both overloads share one comparison. The remaining functions
 * query or edit a PackageInstall's annotations in memory, and saving them is left to the caller.
 */
#include "trisk/cmd/package/installed/resources/annotations.h"

#include <fmt/format.h>

namespace trisk::cmd::package::installed::resources {

std::string CreatedResourceAnnotations::ownership_value() const {
  return fmt::format("{}-{}", name, namespace_);
}
std::string CreatedResourceAnnotations::service_account_name() const {
  return fmt::format("{}-{}-sa", name, namespace_);
}
// Cluster roles have no namespace of their own, so the name carries it: "web" in "apps" and "web"
// in "dev" get "web-apps-cluster-role" and "web-dev-cluster-role" and do not collide.
std::string CreatedResourceAnnotations::cluster_role_name() const {
  return fmt::format("{}-{}-cluster-role", name, namespace_);
}
std::string CreatedResourceAnnotations::cluster_role_binding_name() const {
  return fmt::format("{}-{}-cluster-rolebinding", name, namespace_);
}
std::string CreatedResourceAnnotations::values_secret_name() const {
  return fmt::format("{}-{}-values", name, namespace_);
}
std::string CreatedResourceAnnotations::overlays_secret_name() const {
  return fmt::format("{}-{}-overlays", name, namespace_);
}

std::string CreatedResourceKind::resource() const {
  if (kind == "ServiceAccount") return "serviceaccounts";
  if (kind == "ClusterRole") return "clusterroles";
  if (kind == "ClusterRoleBinding") return "clusterrolebindings";
  if (kind == "Secret") return "secrets";
  return "";
}

// Repeats the suffixes of CreatedResourceAnnotations, so a change to one must be made in both.
// "Secret" means the values Secret here; the overlays Secret has no kind word.
std::string CreatedResourceKind::name(std::string_view install_name, std::string_view ns) const {
  if (kind == "ServiceAccount") return fmt::format("{}-{}-sa", install_name, ns);
  if (kind == "ClusterRole") return fmt::format("{}-{}-cluster-role", install_name, ns);
  if (kind == "ClusterRoleBinding")
    return fmt::format("{}-{}-cluster-rolebinding", install_name, ns);
  if (kind == "Secret") return fmt::format("{}-{}-values", install_name, ns);
  return "";
}

bool CreatedResourceKind::cluster_scoped() const {
  return kind == "ClusterRole" || kind == "ClusterRoleBinding";
}

// The core API group has an empty name. An unknown kind also ends there, with an empty resource,
// so a caller holding free text must test resource() first.
kube::GroupVersionResource CreatedResourceKind::gvr() const {
  if (cluster_scoped()) return {"rbac.authorization.k8s.io", "v1", resource()};
  return {"", "v1", resource()};
}

namespace {
std::string annotation(const std::map<std::string, std::string>& annotations,
                       std::string_view key) {
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : it->second;
}
}  // namespace

// Say the wanted value is "web-apps", the current key holds "db-apps" and the older one
// "web-apps": kCurrentOnly and kCurrentElseOld give false, kEither gives true. An absent key reads
// as empty, which cannot match because the wanted value contains at least the "-".
bool owned_by(const std::map<std::string, std::string>& annotations,
              const CreatedResourceAnnotations& a, Ownership how) {
  const std::string want = a.ownership_value();
  const bool has_current = annotations.contains(std::string(kPackageAnnotation));
  const std::string current = annotation(annotations, kPackageAnnotation);
  const std::string old = annotation(annotations, kOldPackageAnnotation);
  switch (how) {
    case Ownership::kCurrentOnly:
      return current == want;
    case Ownership::kEither:
      return current == want || old == want;
    case Ownership::kCurrentElseOld:
      return has_current ? current == want : old == want;
  }
  return false;
}

bool owned_by(const kube::Json& object, const CreatedResourceAnnotations& a, Ownership how) {
  return owned_by(object_annotations(object), a, how);
}

std::map<std::string, std::string> object_annotations(const kube::Json& object) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return out;
  auto ann = meta->find("annotations");
  if (ann == meta->end() || !ann->is_object()) return out;
  // Values that are not strings are skipped, so odd metadata gives fewer entries instead of an
  // exception.
  for (const auto& [k, v] : ann->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

void add_created_resource_annotations(std::map<std::string, std::string>& annotations,
                                      const CreatedResourceAnnotations& a,
                                      bool service_account_created, bool secret_created,
                                      bool secret_dropped) {
  if (service_account_created) {
    for (std::string_view prefix : {kCreatedKindPrefix, kOldCreatedKindPrefix}) {
      annotations[std::string(prefix) + "ClusterRole"] = a.cluster_role_name();
      annotations[std::string(prefix) + "ClusterRoleBinding"] = a.cluster_role_binding_name();
      annotations[std::string(prefix) + "ServiceAccount"] = a.service_account_name();
    }
  }
  if (secret_created) {
    annotations[std::string(kCreatedKindPrefix) + "Secret"] = a.values_secret_name();
    annotations[std::string(kOldCreatedKindPrefix) + "Secret"] = a.values_secret_name();
  }
  // Runs after the creation step, so the removal wins when both flags are set.
  if (secret_dropped) {
    annotations.erase(std::string(kCreatedKindPrefix) + "Secret");
    annotations.erase(std::string(kOldCreatedKindPrefix) + "Secret");
  }
}

bool has_zub_overlays(const std::map<std::string, std::string>& annotations) {
  for (const auto& [k, v] : annotations) {
    if (k.starts_with(kZubOverlaysAnnotationPrefix)) return true;
  }
  return false;
}

// Erases only this plugin's key. Overlay annotations under other suffixes stay, and
// has_zub_overlays still returns true for them.
void remove_zub_overlays_annotation(std::map<std::string, std::string>& annotations) {
  annotations.erase(std::string(kZubOverlaysAnnotation));
}

}  // namespace trisk::cmd::package::installed::resources
