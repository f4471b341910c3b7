#pragma once
// For this module's tests: a resource that forwards to another one and lets a test step in before
// an update or a patch is forwarded (to write a concurrent change, or to fail the call).

#include <functional>
#include <memory>
#include <string>

#include "kube/client.h"

namespace trisk::cmd::package::repository::testing {

class HookedResource : public kube::ResourceInterface {
 public:
  explicit HookedResource(std::shared_ptr<kube::ResourceInterface> inner)
      : inner_(std::move(inner)) {}

  // Called with the call's number (from 1) before each update or patch is forwarded; it may throw.
  std::function<void(int call, const kube::Json& object)> before_update;
  std::function<void(int call, const kube::Json& patch)> before_patch;
  int updates = 0, patches = 0;

  const kube::GroupVersionResource& gvr() const override { return inner_->gvr(); }
  const std::string& namespace_name() const override { return inner_->namespace_name(); }
  kube::Json get(std::string_view name, const kube::GetOptions& o) override {
    return inner_->get(name, o);
  }
  kube::Json list(const kube::ListOptions& o) override { return inner_->list(o); }
  kube::Json create(const kube::Json& object, const kube::CreateOptions& o) override {
    return inner_->create(object, o);
  }
  kube::Json update(const kube::Json& object, const kube::UpdateOptions& o) override {
    if (before_update) before_update(++updates, object);
    return inner_->update(object, o);
  }
  kube::Json update_status(const kube::Json& object, const kube::UpdateOptions& o) override {
    return inner_->update_status(object, o);
  }
  kube::Json patch(std::string_view name, kube::PatchType type, const kube::Json& p,
                   const kube::PatchOptions& o, std::string_view subresource) override {
    if (before_patch) before_patch(++patches, p);
    return inner_->patch(name, type, p, o, subresource);
  }
  kube::Json remove(std::string_view name, const kube::DeleteOptions& o) override {
    return inner_->remove(name, o);
  }
  std::unique_ptr<kube::Watch> watch(const kube::ListOptions& o) override {
    return inner_->watch(o);
  }
  kube::Json create_subresource(std::string_view name, std::string_view subresource,
                                const kube::Json& body, const kube::CreateOptions& o) override {
    return inner_->create_subresource(name, subresource, body, o);
  }

 private:
  std::shared_ptr<kube::ResourceInterface> inner_;
};

}  // namespace trisk::cmd::package::repository::testing
