#pragma once
// The API kinds the system knows, in one table: core v1 (namespaces, nodes, secrets, configmaps,
// serviceaccounts), rbac v1 (clusterroles, clusterrolebindings) and the packaging kinds (App,
// PackageInstall, PackageRepository, Package, PackageMetadata), each with its group, version,
// plural resource, kind, list kind, singular, short name and scope. The typed clients, the
// in-memory object store, the sandbox and the resource records all take their identities from here.

#include <array>
#include <string_view>

namespace kinds {

inline constexpr std::string_view kCoreGroup = "";
inline constexpr std::string_view kRbacGroup = "rbac.authorization.k8s.io";
inline constexpr std::string_view kAppGroup = "plonctrl.r7mq.io";
inline constexpr std::string_view kPackagingGroup = "packaging.ostrim.dev";
inline constexpr std::string_view kDataPackagingGroup = "data.packaging.ostrim.dev";

struct Kind {
  std::string_view group;
  std::string_view version;
  std::string_view api_version;  // "v1" for the core group, else "group/version"
  std::string_view resource;     // plural, lower case
  std::string_view kind;
  std::string_view list_kind;
  std::string_view singular;
  std::string_view short_name;  // "" when there is none
  bool namespaced = true;
  bool custom = false;              // defined by the packaging controller's resource definitions
  bool status_subresource = false;  // status is written through the "status" sub-resource
};

namespace detail {
constexpr bool well_formed(const Kind& k) {
  const bool api_version_ok = k.group.empty()
                                  ? k.api_version == k.version
                                  : k.api_version.size() == k.group.size() + 1 + k.version.size() &&
                                        k.api_version.starts_with(k.group) &&
                                        k.api_version[k.group.size()] == '/' &&
                                        k.api_version.ends_with(k.version);
  const bool list_kind_ok = k.list_kind.size() == k.kind.size() + 4 &&
                            k.list_kind.starts_with(k.kind) && k.list_kind.ends_with("List");
  return api_version_ok && list_kind_ok;
}
}  // namespace detail

// clang-format off
inline constexpr Kind kNamespace{kCoreGroup, "v1", "v1", "namespaces", "Namespace", "NamespaceList",
                                 "namespace", "ns", false};
inline constexpr Kind kNode{kCoreGroup, "v1", "v1", "nodes", "Node", "NodeList", "node", "no", false};
inline constexpr Kind kSecret{kCoreGroup, "v1", "v1", "secrets", "Secret", "SecretList", "secret", ""};
inline constexpr Kind kConfigMap{kCoreGroup, "v1", "v1", "configmaps", "ConfigMap", "ConfigMapList",
                                 "configmap", "cm"};
inline constexpr Kind kServiceAccount{kCoreGroup, "v1", "v1", "serviceaccounts", "ServiceAccount",
                                      "ServiceAccountList", "serviceaccount", "sa"};
inline constexpr Kind kClusterRole{kRbacGroup, "v1", "rbac.authorization.k8s.io/v1", "clusterroles",
                                   "ClusterRole", "ClusterRoleList", "clusterrole", "", false};
inline constexpr Kind kClusterRoleBinding{kRbacGroup, "v1", "rbac.authorization.k8s.io/v1",
                                          "clusterrolebindings", "ClusterRoleBinding",
                                          "ClusterRoleBindingList", "clusterrolebinding", "", false};
inline constexpr Kind kApp{kAppGroup, "v1alpha1", "plonctrl.r7mq.io/v1alpha1", "apps", "App",
                           "AppList", "app", "", true, true, true};
inline constexpr Kind kPackageInstall{kPackagingGroup, "v1alpha1", "packaging.ostrim.dev/v1alpha1",
                                      "packageinstalls", "PackageInstall", "PackageInstallList",
                                      "packageinstall", "pkgi", true, true, true};
inline constexpr Kind kPackageRepository{kPackagingGroup, "v1alpha1",
                                         "packaging.ostrim.dev/v1alpha1", "packagerepositories",
                                         "PackageRepository", "PackageRepositoryList",
                                         "packagerepository", "pkgr", true, true, true};
inline constexpr Kind kPackage{kDataPackagingGroup, "v1alpha1",
                               "data.packaging.ostrim.dev/v1alpha1", "packages", "Package",
                               "PackageList", "package", "pkg", true, true, false};
inline constexpr Kind kPackageMetadata{kDataPackagingGroup, "v1alpha1",
                                       "data.packaging.ostrim.dev/v1alpha1", "packagemetadatas",
                                       "PackageMetadata", "PackageMetadataList", "packagemetadata",
                                       "pkgm", true, true, false};
// clang-format on

// Every kind above, in the order discovery lists them.
inline constexpr std::array<Kind, 12> kAll{kNamespace,
                                           kNode,
                                           kSecret,
                                           kConfigMap,
                                           kServiceAccount,
                                           kClusterRole,
                                           kClusterRoleBinding,
                                           kApp,
                                           kPackageInstall,
                                           kPackageRepository,
                                           kPackage,
                                           kPackageMetadata};

static_assert(
    [] {
      for (const Kind& k : kAll) {
        if (!detail::well_formed(k)) return false;
      }
      return true;
    }(),
    "every kind's apiVersion is its group/version and its list kind is the kind + \"List\"");

}  // namespace kinds
