/*
 * Maps resource names to calls on one shared Client. An accessor picks a constant from gvrs, adds
 * the namespace where the resource takes one, and returns the ResourceInterface pointer that
 * Client::resource gives back. A clientset holds a shared_ptr to the Client and builds a small
 * group client on demand, so whatever comes out of one clientset works on the same Client and
 * keeps it alive. The constructors take the pointer as it is and the forwarding methods
 * dereference it, so it must not be null by then. Nothing is cached at this layer.
 */
#pragma once
// Typed clients over a kube::Client: the resources of core v1, rbac v1 and the packaging groups by
// name (their identities from the kinds table), the service account token request, discovery, and
// the dynamic client for any resource. They are thin: objects stay JSON (records for the packaging
// kinds live in src/apis/).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kinds/kinds.h"
#include "kube/client.h"

namespace kube {

// The group/version/resource of a kind of the table.
inline GroupVersionResource gvr_of(const kinds::Kind& k) {
  // The braces fill the result by position, so the values must stay in the order group, version,
  // resource. The strings are fresh copies, so the result does not depend on the lifetime of `k`.
  return {std::string(k.group), std::string(k.version), std::string(k.resource)};
}

namespace gvrs {
// Inline gives the program one copy of each constant, however many files include this header. They
// hold strings filled in during static initialization, so a static object that uses them should be
// defined after this header is included.
inline const GroupVersionResource kNamespaces = gvr_of(kinds::kNamespace);
inline const GroupVersionResource kNodes = gvr_of(kinds::kNode);
inline const GroupVersionResource kSecrets = gvr_of(kinds::kSecret);
inline const GroupVersionResource kConfigMaps = gvr_of(kinds::kConfigMap);
inline const GroupVersionResource kServiceAccounts = gvr_of(kinds::kServiceAccount);
inline const GroupVersionResource kClusterRoles = gvr_of(kinds::kClusterRole);
inline const GroupVersionResource kClusterRoleBindings = gvr_of(kinds::kClusterRoleBinding);
inline const GroupVersionResource kApps = gvr_of(kinds::kAppKind);
inline const GroupVersionResource kPackageInstalls = gvr_of(kinds::kPackageInstall);
inline const GroupVersionResource kPackageRepositories = gvr_of(kinds::kPackageRepository);
inline const GroupVersionResource kPackages = gvr_of(kinds::kPackage);
inline const GroupVersionResource kPackageMetadatas = gvr_of(kinds::kPackageMetadata);
}  // namespace gvrs

using ResourcePtr = std::shared_ptr<ResourceInterface>;

// A TokenRequest (authentication.k8s.io/v1) body.
Json token_request(const std::vector<std::string>& audiences,
                   std::optional<std::int64_t> expiration_seconds);

class DiscoveryClient {
 public:
  // Moving from the by-value parameter saves a second reference count update; a caller that passed
  // an lvalue keeps its own pointer.
  explicit DiscoveryClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ServerVersion server_version() { return client_->server_version(); }
  Json server_groups() { return client_->server_groups(); }
  Json server_resources(std::string_view group_version) {
    return client_->server_resources(group_version);
  }
  // The kube:: qualifier is needed: inside the class the bare name finds this member, which takes
  // no argument and hides the free function.
  std::vector<std::string> api_group_versions() { return kube::api_group_versions(*client_); }

 private:
  std::shared_ptr<Client> client_;
};

class CoreV1Client {
 public:
  explicit CoreV1Client(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // Namespaces and nodes are cluster-scoped in Kubernetes, so these two accessors take no
  // namespace argument.
  ResourcePtr namespaces() { return client_->resource(gvrs::kNamespaces); }
  ResourcePtr nodes() { return client_->resource(gvrs::kNodes); }
  // The namespace goes to the Client unchecked, here and in the other namespaced accessors.
  ResourcePtr secrets(std::string_view ns) { return client_->resource(gvrs::kSecrets, ns); }
  ResourcePtr config_maps(std::string_view ns) { return client_->resource(gvrs::kConfigMaps, ns); }
  ResourcePtr service_accounts(std::string_view ns) {
    return client_->resource(gvrs::kServiceAccounts, ns);
  }
  // POST serviceaccounts/<name>/token; returns the TokenRequest with status.token and
  // status.expirationTimestamp.
  Json create_token(std::string_view ns, std::string_view service_account, const Json& request) {
    // The account name selects the parent object and "token" its subresource. The temporary
    // ResourcePtr lives until the end of the full expression, so the resource outlasts the
    // request.
    return service_accounts(ns)->create_subresource(service_account, "token", request);
  }

 private:
  std::shared_ptr<Client> client_;
};

class RbacV1Client {
 public:
  explicit RbacV1Client(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // Cluster roles and their bindings have no namespace, hence no parameter for one.
  ResourcePtr cluster_roles() { return client_->resource(gvrs::kClusterRoles); }
  ResourcePtr cluster_role_bindings() { return client_->resource(gvrs::kClusterRoleBindings); }

 private:
  std::shared_ptr<Client> client_;
};

// The Kubernetes core clientset: core v1, rbac v1, discovery.
class CoreClientset {
 public:
  explicit CoreClientset(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // The group client is returned by value with its own shared_ptr copy, so it may outlive this
  // clientset.
  CoreV1Client core_v1() const { return CoreV1Client(client_); }
  RbacV1Client rbac_v1() const { return RbacV1Client(client_); }
  DiscoveryClient discovery() const { return DiscoveryClient(client_); }
  // The reference is to the member and is valid while this clientset lives; copy the pointer to
  // keep the Client longer.
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

// Any resource by group/version/resource.
class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // The identity need not come from the kinds table. Leaving out `ns` passes an empty namespace on
  // to the Client.
  ResourcePtr resource(const GroupVersionResource& gvr, std::string_view ns = "") {
    return client_->resource(gvr, ns);
  }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

class PlonCtrlV1Alpha1Client {
 public:
  explicit PlonCtrlV1Alpha1Client(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ResourcePtr apps(std::string_view ns) { return client_->resource(gvrs::kApps, ns); }

 private:
  std::shared_ptr<Client> client_;
};

class PackagingV1Alpha1Client {
 public:
  explicit PackagingV1Alpha1Client(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ResourcePtr package_installs(std::string_view ns) {
    return client_->resource(gvrs::kPackageInstalls, ns);
  }
  ResourcePtr package_repositories(std::string_view ns) {
    return client_->resource(gvrs::kPackageRepositories, ns);
  }

 private:
  std::shared_ptr<Client> client_;
};

// The packaging controller's groups: Apps and PackageInstalls/PackageRepositories.
class PlonCtrlClientset {
 public:
  explicit PlonCtrlClientset(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // Both group clients share this clientset's Client, so a caller can switch between Apps and the
  // packaging resources without a second connection object.
  PlonCtrlV1Alpha1Client plonctrl_v1alpha1() const { return PlonCtrlV1Alpha1Client(client_); }
  PackagingV1Alpha1Client packaging_v1alpha1() const { return PackagingV1Alpha1Client(client_); }
  DiscoveryClient discovery() const { return DiscoveryClient(client_); }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

class DataPackagingV1Alpha1Client {
 public:
  explicit DataPackagingV1Alpha1Client(std::shared_ptr<Client> client)
      : client_(std::move(client)) {}
  // An empty namespace lists across all namespaces.
  ResourcePtr packages(std::string_view ns) { return client_->resource(gvrs::kPackages, ns); }
  // Hands `ns` on just as packages() does, the empty string included.
  ResourcePtr package_metadatas(std::string_view ns) {
    return client_->resource(gvrs::kPackageMetadatas, ns);
  }

 private:
  std::shared_ptr<Client> client_;
};

// The data-packaging group: Packages and PackageMetadatas.
class PackageClientset {
 public:
  explicit PackageClientset(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // As in the other clientsets, each call makes a new small object around the same Client, so
  // there is no need to store the result.
  DataPackagingV1Alpha1Client data_v1alpha1() const { return DataPackagingV1Alpha1Client(client_); }
  DiscoveryClient discovery() const { return DiscoveryClient(client_); }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace kube
