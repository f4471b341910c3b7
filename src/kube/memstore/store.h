#pragma once
// An in-memory object store with the API server's semantics, and in-memory kube::Client objects
// over it. Objects are JSON per group/version/resource, namespaced or cluster-scoped; the store
// assigns uid, creationTimestamp and a global resourceVersion, rejects stale updates with 409
// Conflict, bumps metadata.generation on spec changes, keeps the status sub-resource apart, honours
// finalizers with deletionTimestamp, filters by label and field selectors, applies JSON and merge
// patches, and streams watch events from a bounded history (410 Expired when a watch starts before
// it). Namespaces have the server's lifecycle, the namespace controller's cleanup done by the store
// itself as part of each write: a new namespace is Active with the "kubernetes" finalizer in
// spec.finalizers; a delete makes it Terminating (deletion timestamp), deletes its contents (an
// object with finalizers stays, marked deleting, until they are removed) and removes it once it is
// empty; creating in a terminating namespace is refused with 403 Forbidden. All errors are
// base::Error values with the server's Status (kube/errors.h). Thread-safe; resources are
// registered before the store is shared.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.h"

namespace kube::memstore {

// What the store (and discovery) knows about one resource.
struct ResourceInfo {
  GroupVersionResource gvr;
  std::string kind;
  std::string singular;
  bool namespaced = true;
  bool status_subresource = false;  // status is written only through the "status" sub-resource
  bool generation = false;          // metadata.generation is tracked (custom resources)
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  // Extra sub-resources ("token" for service accounts).
  std::vector<std::string> subresources;
  // Fields besides metadata.name and metadata.namespace usable in field selectors.
  std::vector<std::string> selectable_fields;

  std::string list_kind() const { return kind + "List"; }
};

// The resources the sandbox serves: every kind of the kinds table (core v1 namespaces, nodes,
// secrets, configmaps, serviceaccounts; rbac v1 clusterroles, clusterrolebindings; the App and
// packaging kinds), with their sub-resources and selectable fields.
std::vector<ResourceInfo> default_resources();

struct StoreOptions {
  // Watch events kept for watches that start from an older resourceVersion.
  std::size_t history_size = 1000;
};

// A watch event as stored: the resourceVersion it was written at and the previous object state
// (for selector transitions).
struct StoredEvent {
  std::uint64_t rv = 0;
  GroupVersionResource gvr;
  std::string namespace_name;
  std::string type;  // ADDED, MODIFIED, DELETED
  Json object;
  Json old_object;  // null for ADDED
};

// A list answer as a consistent snapshot: the store's read lock is held while the items are
// chosen (they are shared with the store, not copied), and the text is written afterwards, piece by
// piece, without the lock. The text is the list's JSON, as list_text gives it.
class ListText {
 public:
  // Appends the next piece of the text to `out`: whole items, at least one, until `size` bytes are
  // added (the head goes with the first, the tail with the last); false once all has been given.
  bool next(std::string& out, std::size_t size = std::size_t{64} << 10);

 private:
  friend class Store;
  std::string head_;  // up to the items' opening bracket
  std::vector<std::shared_ptr<const Json>> items_;
  std::string tail_;  // from the items' closing bracket
  std::size_t next_item_ = 0;
  bool head_written_ = false;
  bool done_ = false;
};

class Store {
 public:
  explicit Store(StoreOptions options = {});
  Store(std::vector<ResourceInfo> resources, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void register_resource(ResourceInfo info);
  // nullptr when the resource is unknown.
  const ResourceInfo* find_resource(const GroupVersionResource& gvr) const;
  std::vector<ResourceInfo> resources() const;

  Json get(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) const;
  Json list(const GroupVersionResource& gvr, std::string_view ns,
            const ListOptions& options = {}) const;
  // The same list, serialised: list_stream's pieces, taken as one text. A server sends the pieces
  // as they are made (list_stream), so that a large list is never held whole.
  ListText list_stream(const GroupVersionResource& gvr, std::string_view ns,
                       const ListOptions& options = {}) const;
  std::string list_text(const GroupVersionResource& gvr, std::string_view ns,
                        const ListOptions& options = {}) const;
  Json create(const GroupVersionResource& gvr, std::string_view ns, const Json& object,
              const CreateOptions& options = {});
  Json update(const GroupVersionResource& gvr, std::string_view ns, const Json& object,
              const UpdateOptions& options = {});
  Json update_status(const GroupVersionResource& gvr, std::string_view ns, const Json& object,
                     const UpdateOptions& options = {});
  Json patch(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
             PatchType type, const Json& patch, const PatchOptions& options = {},
             std::string_view subresource = "");
  // Returns the object as it was removed, or with its deletion timestamp when finalizers remain;
  // a namespace as the delete left it (Terminating, or already gone when it was empty).
  Json remove(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
              const DeleteOptions& options = {});
  std::unique_ptr<Watch> watch(const GroupVersionResource& gvr, std::string_view ns,
                               const ListOptions& options = {});
  // POST to a sub-resource; "token" of a ServiceAccount answers a TokenRequest.
  Json create_subresource(const GroupVersionResource& gvr, std::string_view ns,
                          std::string_view name, std::string_view subresource, const Json& body);

  // Stores an object as it is, status included, finding its resource by apiVersion and kind
  // (seeding and loading). Metadata the store owns (uid, creationTimestamp, resourceVersion) is
  // filled in.
  Json add(const Json& object);

  // Whether a token was issued by a TokenRequest on this store and has not expired.
  bool issued_token(std::string_view token) const;

  // The current (latest) resourceVersion.
  std::uint64_t resource_version() const;

  // Every object and the resourceVersion counter, for saving and loading a session.
  Json dump() const;
  // Replaces the contents; throws base::Error for a malformed dump.
  void load(const Json& state);

  // Discovery documents built from the registered resources.
  Json api_versions() const;                     // /api (APIVersions)
  Json api_group_list() const;                   // /apis (APIGroupList)
  Json api_group(std::string_view group) const;  // /apis/<group> (APIGroup), null if none
  Json api_resource_list(std::string_view group_version) const;  // APIResourceList, null if none

  // Ends every open watch (server shutdown).
  void stop_watches();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// In-memory kube::Client over a store (discovery included). `host` is what host() reports.
std::shared_ptr<Client> new_client(std::shared_ptr<Store> store, std::string host = "memstore");

// A store with the default resources and the namespaces default, kube-public and kube-system.
std::shared_ptr<Store> new_seeded_store(StoreOptions options = {});

}  // namespace kube::memstore
