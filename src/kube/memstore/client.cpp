/*
 * Connects the client interfaces to an in-memory Store, so code written against them runs without
 * a server. MemClient hands out a MemResource for one resource and namespace, and each call on
 * that goes to the Store method of the same name with these two filled in. Checks, locking and
 * versions are left to the Store. MemClient itself adds a fixed server version, the core group in
 * the group list and the 404 for an unknown group version.
 */
#include <fmt/format.h>

#include "kube/errors.h"
#include "kube/memstore/store.h"

namespace kube::memstore {

namespace {

class MemResource : public ResourceInterface {
 public:
  MemResource(std::shared_ptr<Store> store, GroupVersionResource gvr, std::string ns)
      : store_(std::move(store)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

  const GroupVersionResource& gvr() const override { return gvr_; }
  const std::string& namespace_name() const override { return ns_; }

  Json get(std::string_view name, const GetOptions&) override {
    return store_->get(gvr_, ns_, name);
  }
  Json list(const ListOptions& options) override { return store_->list(gvr_, ns_, options); }
  Json create(const Json& object, const CreateOptions& options) override {
    return store_->create(gvr_, ns_, object, options);
  }
  Json update(const Json& object, const UpdateOptions& options) override {
    return store_->update(gvr_, ns_, object, options);
  }
  Json update_status(const Json& object, const UpdateOptions& options) override {
    return store_->update_status(gvr_, ns_, object, options);
  }
  Json patch(std::string_view name, PatchType type, const Json& patch, const PatchOptions& options,
             std::string_view subresource) override {
    return store_->patch(gvr_, ns_, name, type, patch, options, subresource);
  }
  Json remove(std::string_view name, const DeleteOptions& options) override {
    return store_->remove(gvr_, ns_, name, options);
  }
  std::unique_ptr<Watch> watch(const ListOptions& options) override {
    return store_->watch(gvr_, ns_, options);
  }
  Json create_subresource(std::string_view name, std::string_view subresource, const Json& body,
                          const CreateOptions&) override {
    return store_->create_subresource(gvr_, ns_, name, subresource, body);
  }

 private:
  // Shared with the client that made this object, so it keeps working after that client is gone.
  std::shared_ptr<Store> store_;
  GroupVersionResource gvr_;
  std::string ns_;
};

class MemClient : public Client {
 public:
  MemClient(std::shared_ptr<Store> store, std::string host)
      : store_(std::move(store)), host_(std::move(host)) {}

  // The namespace view is copied into the new object, which may outlive the text the caller
  // passed. Nothing is looked up here: an unknown resource shows as a NotFound error on the first
  // call that reaches the store.
  std::shared_ptr<ResourceInterface> resource(const GroupVersionResource& gvr,
                                              std::string_view ns) override {
    return std::make_shared<MemResource>(store_, gvr, std::string(ns));
  }
  ServerVersion server_version() override {
    ServerVersion v;
    v.major = "1";
    v.minor = "32";
    v.git_version = "v1.32.0-sandbox";
    v.git_commit = "0000000000000000000000000000000000000000";
    v.platform = "linux/amd64";
    // Takes the values from the fields set above, so the document and the struct agree.
    v.raw = Json{{"major", v.major},
                 {"minor", v.minor},
                 {"gitVersion", v.git_version},
                 {"gitCommit", v.git_commit},
                 {"gitTreeState", "clean"},
                 {"buildDate", "2026-01-01T00:00:00Z"},
                 {"goVersion", "go1.23.0"},
                 {"compiler", "gc"},
                 {"platform", v.platform}};
    return v;
  }
  Json server_groups() override {
    Json list = store_->api_group_list();
    Json core = {{"name", ""},
                 {"versions", {{{"groupVersion", "v1"}, {"version", "v1"}}}},
                 {"preferredVersion", {{"groupVersion", "v1"}, {"version", "v1"}}}};
    // The store's list leaves out the core group, whose name is empty, so it is put in here, ahead
    // of the others.
    list["groups"].insert(list["groups"].begin(), core);
    return list;
  }
  Json server_resources(std::string_view group_version) override {
    Json r = store_->api_resource_list(group_version);
    // Null is the store's answer for a group version that no table has; callers of this method get
    // an API error instead and never see the null.
    if (r.is_null()) {
      throw api_error(kReasonNotFound, 404, "the server could not find the requested resource");
    }
    return r;
  }
  std::string host() const override { return host_; }

 private:
  std::shared_ptr<Store> store_;
  std::string host_;
};

}  // namespace

std::shared_ptr<Client> new_client(std::shared_ptr<Store> store, std::string host) {
  return std::make_shared<MemClient>(std::move(store), std::move(host));
}

}  // namespace kube::memstore
