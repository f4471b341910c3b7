#pragma once
// The names and ownership marks of what an installation creates. These names and annotation keys
// are a stored format: installations written by earlier clients carry them and the packaging
// controller reads the overlays annotation, so they never change.
//
//   CreatedResourceAnnotations a{"web", "apps"};
//   a.service_account_name();  // "web-apps-sa"

#include <map>
#include <string>
#include <string_view>

#include "kube/client.h"

namespace trisk::cmd::package::installed::resources {

// Ownership annotation of created resources, and its older form (always written as well).
inline constexpr std::string_view kPackageAnnotation = "packaging.ostrim.dev/package";
inline constexpr std::string_view kOldPackageAnnotation = "mox.orvin.hexlar.com/orvin-package";
// Prefixes of the PackageInstall's per-kind annotations ("packaging.ostrim.dev/package-Secret").
inline constexpr std::string_view kCreatedKindPrefix = "packaging.ostrim.dev/package-";
inline constexpr std::string_view kOldCreatedKindPrefix = "mox.orvin.hexlar.com/orvin-package-";
// Any PackageInstall annotation beginning with this names an overlays Secret for the controller.
inline constexpr std::string_view kZubOverlaysAnnotationPrefix =
    "ext.packaging.ostrim.dev/zub-paths-from-secret-name";
// The key this plugin uses for the overlays Secret it makes.
inline constexpr std::string_view kZubOverlaysAnnotation =
    "ext.packaging.ostrim.dev/zub-paths-from-secret-name.trisk-zub-overlays";

struct CreatedResourceAnnotations {
  std::string name;
  std::string namespace_;

  // The value of the ownership annotation on everything the installation creates: "NAME-NS".
  std::string ownership_value() const;
  // The names of the created resources.
  std::string service_account_name() const;       // "NAME-NS-sa"
  std::string cluster_role_name() const;          // "NAME-NS-cluster-role"
  std::string cluster_role_binding_name() const;  // "NAME-NS-cluster-rolebinding"
  std::string values_secret_name() const;         // "NAME-NS-values"
  std::string overlays_secret_name() const;       // "NAME-NS-overlays"
};

// One of "ServiceAccount", "ClusterRole", "ClusterRoleBinding", "Secret"; any other text maps to
// an empty resource and name.
struct CreatedResourceKind {
  std::string kind;

  const std::string& as_string() const { return kind; }
  std::string resource() const;
  std::string name(std::string_view install_name, std::string_view ns) const;
  // Group, version and resource; cluster-scoped kinds have no namespace.
  kube::GroupVersionResource gvr() const;
  bool cluster_scoped() const;
};

inline const CreatedResourceKind kServiceAccountKind{"ServiceAccount"};
inline const CreatedResourceKind kClusterRoleKind{"ClusterRole"};
inline const CreatedResourceKind kClusterRoleBindingKind{"ClusterRoleBinding"};
inline const CreatedResourceKind kSecretKind{"Secret"};

// How an object's ownership annotations are read.
enum class Ownership {
  kCurrentOnly,     // only "packaging.ostrim.dev/package"
  kEither,          // either key equals the installation's value
  kCurrentElseOld,  // the current key when present, else the older one
};
// Whether an object's annotations mark it as this installation's.
bool owned_by(const std::map<std::string, std::string>& annotations,
              const CreatedResourceAnnotations& a, Ownership how);
bool owned_by(const kube::Json& object, const CreatedResourceAnnotations& a, Ownership how);

// The installation's created-resource annotations for what one run did: the service-account trio
// (both forms) when `service_account_created`, the Secret pair when `secret_created`; the Secret
// pair is removed when `secret_dropped`.
void add_created_resource_annotations(std::map<std::string, std::string>& annotations,
                                      const CreatedResourceAnnotations& a,
                                      bool service_account_created, bool secret_created,
                                      bool secret_dropped);

// True when any annotation key begins with the overlays prefix.
bool has_zub_overlays(const std::map<std::string, std::string>& annotations);
void remove_zub_overlays_annotation(std::map<std::string, std::string>& annotations);

// The annotations of a JSON object ({} when none or not strings).
std::map<std::string, std::string> object_annotations(const kube::Json& object);

}  // namespace trisk::cmd::package::installed::resources
