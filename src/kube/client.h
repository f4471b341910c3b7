#pragma once
// The Kubernetes API client interface over JSON objects: a `Client` hands out `ResourceInterface`s
// for one group/version/resource in one namespace (or cluster-wide / all namespaces) with get,
// list, create, update, status update, patch, delete, sub-resource create and watch; plus server
// version and discovery. The HTTP implementation is in kube/http_client.h; an in-memory one in
// kube/memstore/. Failures throw base::Error carrying the server's Status (see kube/errors.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kube {

using Json = nlohmann::json;

struct GroupVersionResource {
  std::string group{};  // "" for the core group
  std::string version{};
  std::string resource{};  // plural, lower case ("packageinstalls")

  // "v1" for the core group, else "group/version".
  std::string group_version() const { return group.empty() ? version : group + "/" + version; }
  // "packageinstalls.packaging.ostrim.dev" style (resource alone for the core group), as in
  // messages.
  std::string group_resource() const { return group.empty() ? resource : resource + "." + group; }
  friend bool operator==(const GroupVersionResource&, const GroupVersionResource&) = default;
  friend auto operator<=>(const GroupVersionResource&, const GroupVersionResource&) = default;
};

struct GetOptions {
  std::string resource_version{};
};

struct ListOptions {
  std::string label_selector{};
  std::string field_selector{};
  std::string resource_version{};  // list: "" = most recent; watch: start after this version
  std::optional<std::int64_t> timeout_seconds{};  // server-side watch/list timeout
  std::int64_t limit = 0;
  std::string continue_token{};
  bool allow_watch_bookmarks = false;
};

struct CreateOptions {
  bool dry_run = false;
  std::string field_manager{};
};
using UpdateOptions = CreateOptions;
using PatchOptions = CreateOptions;

struct DeleteOptions {
  std::optional<std::int64_t> grace_period_seconds{};
  std::string propagation_policy{};  // "", "Orphan", "Background", "Foreground"
  std::optional<std::string> precondition_uid{};
  std::optional<std::string> precondition_resource_version{};
  bool dry_run = false;
};

// One list answer as the server sent it, not decoded (see ResourceInterface::list_body).
struct ListBody {
  std::string text{};
  // The request it answers, as decoding errors name it ("GET https://host/api/v1/pods?limit=500");
  // empty when no request was made (an in-memory store).
  std::string request{};
};

enum class PatchType {
  kJson,            // RFC 6902, "application/json-patch+json"
  kMerge,           // RFC 7386, "application/merge-patch+json"
  kStrategicMerge,  // "application/strategic-merge-patch+json" (servers of built-in kinds only)
};
std::string_view patch_content_type(PatchType type);

// One watch event: type "ADDED", "MODIFIED", "DELETED", "BOOKMARK" or "ERROR" (object is a Status).
struct WatchEvent {
  std::string type{};
  Json object{};
};

// An open watch. `next` blocks until an event arrives or the stream ends; it returns nullopt once
// the stream has ended (server closed it, connection dropped, or `stop` was called). `stop` may be
// called from any thread, more than once, and makes a blocked `next` return. Destroying the handle
// stops it.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual std::optional<WatchEvent> next() = 0;
  // Like next, but gives up after `timeout` (returns nullopt with `ended()` still false).
  virtual std::optional<WatchEvent> next_for(std::chrono::milliseconds timeout) = 0;
  virtual void stop() = 0;
  // Whether the stream has ended (no further events will come).
  virtual bool ended() const = 0;
  // Why the stream ended, if it ended by a transport failure rather than a normal close or stop.
  virtual std::optional<std::string> end_reason() const = 0;
};

// Operations on one resource in one namespace. An empty namespace means cluster-scoped for a
// cluster-scoped resource and all namespaces (list/watch) for a namespaced one. Objects are the
// resources' JSON forms; results are what the server returned.
class ResourceInterface {
 public:
  virtual ~ResourceInterface() = default;

  virtual const GroupVersionResource& gvr() const = 0;
  virtual const std::string& namespace_name() const = 0;

  virtual Json get(std::string_view name, const GetOptions& options = {}) = 0;
  // The list object: {"apiVersion", "kind": "<Kind>List", "metadata": {"resourceVersion", ...},
  // "items": [...]}.
  virtual Json list(const ListOptions& options = {}) = 0;
  // The same list, handing each item to `fn` in order and returning the list object with an empty
  // `items`. The HTTP client decodes the response as it arrives and passes each item on as soon as
  // it is complete, so a long list is never held whole; this default lists and then hands over.
  virtual Json list_each(const ListOptions& options, const std::function<void(Json&& item)>& fn);
  // The same list as the body text of the answer, for callers that decode it themselves
  // (kube/list_pages.h). The request, its checks and its errors are those of list, except that
  // the body is not decoded; this default gives list's result as text.
  virtual ListBody list_body(const ListOptions& options);
  virtual Json create(const Json& object, const CreateOptions& options = {}) = 0;
  virtual Json update(const Json& object, const UpdateOptions& options = {}) = 0;
  virtual Json update_status(const Json& object, const UpdateOptions& options = {}) = 0;
  // `subresource` "" patches the object itself, "status" its status.
  virtual Json patch(std::string_view name, PatchType type, const Json& patch,
                     const PatchOptions& options = {}, std::string_view subresource = "") = 0;
  // Returns the server's response body (the object when it only got a deletion timestamp, or a
  // Status).
  virtual Json remove(std::string_view name, const DeleteOptions& options = {}) = 0;
  virtual std::unique_ptr<Watch> watch(const ListOptions& options = {}) = 0;
  // POST to a sub-resource of one object ("token" of a ServiceAccount).
  virtual Json create_subresource(std::string_view name, std::string_view subresource,
                                  const Json& body, const CreateOptions& options = {}) = 0;
};

// The page size of list_paged: what kubectl asks for by default.
inline constexpr std::int64_t kListPageSize = 500;

// Lists in pages of kListPageSize items (limit and continue), handing each item to `fn` in the
// server's order, as kubectl's pager does; one page is one list_body call, so a retrying resource
// retries a page on its own, and the next page is fetched while the items of one are handed over
// (kube/list_pages.h). When a continue token has expired between pages (410), the rest comes
// from one full list, without the items already handed over. Returns the list object without
// items and without a continue token. Options that ask for a limit or a continue token of their
// own are one list_each call as given.
Json list_paged(ResourceInterface& resource, const ListOptions& options,
                const std::function<void(Json&& item)>& fn);

struct ServerVersion {
  std::string major{};
  std::string minor{};
  std::string git_version{};
  std::string git_commit{};
  std::string platform{};
  Json raw = Json::object();
};

// A connection to one API server (or an in-memory store).
class Client {
 public:
  virtual ~Client() = default;

  virtual std::shared_ptr<ResourceInterface> resource(const GroupVersionResource& gvr,
                                                      std::string_view namespace_name = "") = 0;
  virtual ServerVersion server_version() = 0;
  // The APIGroupList of /apis with the core group ("" name, version "v1") first.
  virtual Json server_groups() = 0;
  // The APIResourceList of one group version ("v1", "packaging.ostrim.dev/v1alpha1").
  virtual Json server_resources(std::string_view group_version) = 0;
  // The address requests go to ("https://127.0.0.1:6443"); for an in-memory store a fixed name.
  virtual std::string host() const = 0;
};

// Every "group/version" the server offers (core "v1" first, then each group's versions in order).
std::vector<std::string> api_group_versions(Client& client);

// Name, namespace and resourceVersion of an object (empty when missing).
std::string object_name(const Json& object);
std::string object_namespace(const Json& object);
std::string object_resource_version(const Json& object);

}  // namespace kube
