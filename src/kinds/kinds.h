/*
 * Holds compile-time descriptions of API kinds as separate constants, gathers copies of them in
 * one array and checks that array while compiling. Code can name a single kind directly or walk
 * the array to handle them all. Derived strings such as the API version are written out in full,
 * and the check at the end stops the build when they disagree with the parts they are made of. A
 * new kind must therefore be added to the array too, with its size raised, or it is neither listed
 * nor checked.
 */
#pragma once
// The API kinds the system knows, in one table: core v1 (namespaces, nodes, secrets, configmaps,
// serviceaccounts), rbac v1 (clusterroles, clusterrolebindings) and the packaging kinds (App,
// PackageInstall, PackageRepository, Package, PackageMetadata), each with its group, version,
// plural resource, kind, list kind, singular, short name and scope. The typed clients, the
// in-memory object store, the sandbox and the resource records all take their identities from here.

#include <array>
#include <string_view>

namespace kinds {

// The empty group is what marks a core kind: its API version is then the bare version, with no
// slash.
inline constexpr std::string_view kCoreGroup = "";
// The group names appear again as literals inside the api_version strings below. Changing one here
// without the other fails the static_assert at the end.
inline constexpr std::string_view kRbacGroup = "rbac.authorization.k8s.io";
inline constexpr std::string_view kAppGroup = "plonctrl.r7mq.io";
inline constexpr std::string_view kPackagingGroup = "packaging.ostrim.dev";
inline constexpr std::string_view kDataPackagingGroup = "data.packaging.ostrim.dev";

// The fields are views and own no text, so they must point at storage that outlives the Kind, as
// the string literals below do. The constants use designated initialisers, which C++ requires in
// declaration order, so moving a field here breaks them.
struct Kind {
  std::string_view group{};
  std::string_view version{};
  std::string_view api_version{};  // "v1" for the core group, else "group/version"
  std::string_view resource{};     // plural, lower case
  std::string_view kind{};
  std::string_view list_kind{};
  std::string_view singular{};
  std::string_view short_name{};  // "" when there is none
  // Namespaced is the default, so a cluster-wide kind has to say false explicitly. Forgetting it
  // compiles, since the check below does not look at the scope.
  bool namespaced = true;
  // Independent of the next flag: Package and PackageMetadata are custom but leave
  // status_subresource at false.
  bool custom = false;              // defined by the packaging controller's resource definitions
  bool status_subresource = false;  // status is written through the "status" sub-resource
};

namespace detail {
// Checks the redundant strings of one kind against their parts. It does not cover the plural,
// singular or short name, so a misspelling there goes unnoticed.
constexpr bool well_formed(const Kind& k) {
  // The length is compared first, which also keeps the index of the slash in range. For
  // "rbac.authorization.k8s.io/v1" the group has 25 characters and the version 2, so the whole
  // must have 28, with the slash at index 25. Length, prefix, slash and suffix together leave
  // exactly one possible string.
  const bool api_version_ok = k.group.empty()
                                  ? k.api_version == k.version
                                  : k.api_version.size() == k.group.size() + 1 + k.version.size() &&
                                        k.api_version.starts_with(k.group) &&
                                        k.api_version[k.group.size()] == '/' &&
                                        k.api_version.ends_with(k.version);
  // "List" adds four characters, so "Node" needs a list kind of length 8. The length test rules
  // out extra text between the prefix and the suffix. It also rejects a default-constructed Kind,
  // whose list kind is empty, so an array slot left unfilled fails the build.
  const bool list_kind_ok = k.list_kind.size() == k.kind.size() + 4 &&
                            k.list_kind.starts_with(k.kind) && k.list_kind.ends_with("List");
  return api_version_ok && list_kind_ok;
}
}  // namespace detail

// A namespace does not itself live in a namespace, so it is addressed by name alone.
inline constexpr Kind kNamespace{.group = kCoreGroup,
                                 .version = "v1",
                                 .api_version = "v1",
                                 .resource = "namespaces",
                                 .kind = "Namespace",
                                 .list_kind = "NamespaceList",
                                 .singular = "namespace",
                                 .short_name = "ns",
                                 .namespaced = false};
// Nodes belong to the cluster as a whole, so the scope default is overridden here too.
inline constexpr Kind kNode{.group = kCoreGroup,
                            .version = "v1",
                            .api_version = "v1",
                            .resource = "nodes",
                            .kind = "Node",
                            .list_kind = "NodeList",
                            .singular = "node",
                            .short_name = "no",
                            .namespaced = false};
// No short name is given, so the field stays empty. Code that looks kinds up by short name must
// not treat that empty text as a match.
inline constexpr Kind kSecret{.group = kCoreGroup,
                              .version = "v1",
                              .api_version = "v1",
                              .resource = "secrets",
                              .kind = "Secret",
                              .list_kind = "SecretList",
                              .singular = "secret"};
// Relies on the defaults for scope and flags: namespaced, built in, and without a separate status.
inline constexpr Kind kConfigMap{.group = kCoreGroup,
                                 .version = "v1",
                                 .api_version = "v1",
                                 .resource = "configmaps",
                                 .kind = "ConfigMap",
                                 .list_kind = "ConfigMapList",
                                 .singular = "configmap",
                                 .short_name = "cm"};
// The resource, kind and singular differ in case and ending, so each is stored instead of being
// derived from another.
inline constexpr Kind kServiceAccount{.group = kCoreGroup,
                                      .version = "v1",
                                      .api_version = "v1",
                                      .resource = "serviceaccounts",
                                      .kind = "ServiceAccount",
                                      .list_kind = "ServiceAccountList",
                                      .singular = "serviceaccount",
                                      .short_name = "sa"};
// Unlike the core kinds, this one has a group, so its API version takes the form with the slash.
// It is cluster-wide and has no short name.
inline constexpr Kind kClusterRole{.group = kRbacGroup,
                                   .version = "v1",
                                   .api_version = "rbac.authorization.k8s.io/v1",
                                   .resource = "clusterroles",
                                   .kind = "ClusterRole",
                                   .list_kind = "ClusterRoleList",
                                   .singular = "clusterrole",
                                   .namespaced = false};
// Shares group, version and scope with the cluster role, and likewise leaves the short name empty.
inline constexpr Kind kClusterRoleBinding{.group = kRbacGroup,
                                          .version = "v1",
                                          .api_version = "rbac.authorization.k8s.io/v1",
                                          .resource = "clusterrolebindings",
                                          .kind = "ClusterRoleBinding",
                                          .list_kind = "ClusterRoleBindingList",
                                          .singular = "clusterrolebinding",
                                          .namespaced = false};
// Belongs to a group of its own, not to the one of the package installs. Requests built from the
// wrong group constant would address a different API.
inline constexpr Kind kAppKind{.group = kAppGroup,
                               .version = "v1alpha1",
                               .api_version = "plonctrl.r7mq.io/v1alpha1",
                               .resource = "apps",
                               .kind = "App",
                               .list_kind = "AppList",
                               .singular = "app",
                               .custom = true,
                               .status_subresource = true};
// Status has its own sub-resource here, so a writer has to send spec and status changes
// separately.
inline constexpr Kind kPackageInstall{.group = kPackagingGroup,
                                      .version = "v1alpha1",
                                      .api_version = "packaging.ostrim.dev/v1alpha1",
                                      .resource = "packageinstalls",
                                      .kind = "PackageInstall",
                                      .list_kind = "PackageInstallList",
                                      .singular = "packageinstall",
                                      .short_name = "pkgi",
                                      .custom = true,
                                      .status_subresource = true};
// The plural is "packagerepositories", which shows why the resource name is spelled out: appending
// an "s" to the singular would give a wrong path.
inline constexpr Kind kPackageRepository{.group = kPackagingGroup,
                                         .version = "v1alpha1",
                                         .api_version = "packaging.ostrim.dev/v1alpha1",
                                         .resource = "packagerepositories",
                                         .kind = "PackageRepository",
                                         .list_kind = "PackageRepositoryList",
                                         .singular = "packagerepository",
                                         .short_name = "pkgr",
                                         .custom = true,
                                         .status_subresource = true};
// Lives in the group with the "data." prefix, separate from installs and repositories. Status is
// not marked as a sub-resource.
inline constexpr Kind kPackage{.group = kDataPackagingGroup,
                               .version = "v1alpha1",
                               .api_version = "data.packaging.ostrim.dev/v1alpha1",
                               .resource = "packages",
                               .kind = "Package",
                               .list_kind = "PackageList",
                               .singular = "package",
                               .short_name = "pkg",
                               .custom = true};
// The plural simply takes an "s" after "metadata". It has to stay in this form, since it names the
// resource in API requests.
inline constexpr Kind kPackageMetadata{.group = kDataPackagingGroup,
                                       .version = "v1alpha1",
                                       .api_version = "data.packaging.ostrim.dev/v1alpha1",
                                       .resource = "packagemetadatas",
                                       .kind = "PackageMetadata",
                                       .list_kind = "PackageMetadataList",
                                       .singular = "packagemetadata",
                                       .short_name = "pkgm",
                                       .custom = true};

// Every kind above, in the order discovery lists them.
inline constexpr std::array<Kind, 12> kAll{kNamespace,          kNode,           kSecret,
                                           kConfigMap,          kServiceAccount, kClusterRole,
                                           kClusterRoleBinding, kAppKind,        kPackageInstall,
                                           kPackageRepository,  kPackage,        kPackageMetadata};

// The lambda is called on the spot during compilation, so the check costs nothing at run time. A
// failure reports the message for the table as a whole and does not name the kind at fault.
static_assert(
    [] {
      for (const Kind& k : kAll) {
        if (!detail::well_formed(k)) return false;
      }
      return true;
    }(),
    "every kind's apiVersion is its group/version and its list kind is the kind + \"List\"");

}  // namespace kinds
