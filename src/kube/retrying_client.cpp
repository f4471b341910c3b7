#include "kube/retrying_client.h"

#include <functional>
#include <stop_token>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/retry.h"

namespace kube {
namespace {

using kube::Json;

class RetryingResource : public kube::ResourceInterface {
 public:
  RetryingResource(std::shared_ptr<kube::ResourceInterface> inner, std::stop_token stop,
                   PauseFunction pause, std::shared_ptr<const void> keep)
      : inner_(std::move(inner)),
        stop_(std::move(stop)),
        pause_(std::move(pause)),
        keep_(std::move(keep)) {}

  const kube::GroupVersionResource& gvr() const override { return inner_->gvr(); }
  const std::string& namespace_name() const override { return inner_->namespace_name(); }

  Json get(std::string_view name, const kube::GetOptions& o) override {
    return retry([&] { return inner_->get(name, o); });
  }
  Json list(const kube::ListOptions& o) override {
    return retry([&] { return inner_->list(o); });
  }
  // Retried only while no item has been handed on, so that no item is delivered twice.
  Json list_each(const kube::ListOptions& o, const std::function<void(Json&& item)>& fn) override {
    bool delivered = false;
    return retry([&] {
      try {
        return inner_->list_each(o, [&](Json&& item) {
          delivered = true;
          fn(std::move(item));
        });
      } catch (const base::Error& e) {
        if (!delivered) throw;
        throw base::Error(e.message());
      }
    });
  }
  // A body is handed on only once it is complete, so any attempt may be retried. The stop of the
  // calling thread's scope (a page fetched ahead, kube/list_pages.h, is ended by the lister) ends
  // the request and the pauses as well as this client's own.
  kube::ListBody list_body(const kube::ListOptions& o) override {
    const std::stop_token outer = current_call_stop();
    if (!outer.stop_possible() || !stop_.stop_possible()) {
      const std::stop_token& stop = stop_.stop_possible() ? stop_ : outer;
      return with_api_retry([&] { return inner_->list_body(o); }, stop, pause_);
    }
    std::stop_source both;
    std::stop_callback on_own(stop_, [&] { both.request_stop(); });
    std::stop_callback on_outer(outer, [&] { both.request_stop(); });
    return with_api_retry([&] { return inner_->list_body(o); }, both.get_token(), pause_);
  }
  // A create whose reply was lost (a server error although the object was stored) fails again with
  // "already exists" when retried: the object is there as this create made it, and is returned.
  Json create(const Json& object, const kube::CreateOptions& o) override {
    bool retried = false;
    try {
      return retry([&] {
        try {
          return inner_->create(object, o);
        } catch (const base::Error& e) {
          if (is_retryable_api_error(e)) retried = true;
          throw;
        }
      });
    } catch (const base::Error& e) {
      const std::string name = object.value("/metadata/name"_json_pointer, std::string());
      if (!retried || name.empty() || !kube::is_already_exists(e)) throw;
      return retry([&] { return inner_->get(name, {}); });
    }
  }
  Json update(const Json& object, const kube::UpdateOptions& o) override {
    return retry([&] { return inner_->update(object, o); });
  }
  Json update_status(const Json& object, const kube::UpdateOptions& o) override {
    return retry([&] { return inner_->update_status(object, o); });
  }
  Json patch(std::string_view name, kube::PatchType type, const Json& p,
             const kube::PatchOptions& o, std::string_view subresource) override {
    return retry([&] { return inner_->patch(name, type, p, o, subresource); });
  }
  Json remove(std::string_view name, const kube::DeleteOptions& o) override {
    return retry([&] { return inner_->remove(name, o); });
  }
  std::unique_ptr<kube::Watch> watch(const kube::ListOptions& o) override {
    CallStopScope scope(stop_);  // a stop ends the wait for the stream to start
    return inner_->watch(o);
  }
  Json create_subresource(std::string_view name, std::string_view subresource, const Json& body,
                          const kube::CreateOptions& o) override {
    return retry([&] { return inner_->create_subresource(name, subresource, body, o); });
  }

 private:
  template <typename F>
  Json retry(F&& call) {
    return with_api_retry(std::forward<F>(call), stop_, pause_);
  }

  std::shared_ptr<kube::ResourceInterface> inner_;
  std::stop_token stop_;
  PauseFunction pause_;
  std::shared_ptr<const void> keep_;  // what the stop token's source depends on
};

// Requested as soon as either of two tokens is. `previous` is the joint stop `a` comes from, if
// any: its callbacks must live as long as this one's.
class JointStop {
 public:
  JointStop(std::stop_token a, std::stop_token b, std::shared_ptr<const JointStop> previous)
      : previous_(std::move(previous)),
        on_a_(std::move(a), [this] { source_.request_stop(); }),
        on_b_(std::move(b), [this] { source_.request_stop(); }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::shared_ptr<const JointStop> previous_;
  std::stop_source source_;  // before the callbacks, which may fire at once
  std::stop_callback<std::function<void()>> on_a_;
  std::stop_callback<std::function<void()>> on_b_;
};

class RetryingClient : public kube::Client {
 public:
  RetryingClient(std::shared_ptr<kube::Client> inner, std::stop_token stop, PauseFunction pause,
                 std::shared_ptr<const JointStop> joint = nullptr)
      : inner_(std::move(inner)),
        stop_(std::move(stop)),
        pause_(std::move(pause)),
        joint_(std::move(joint)) {}

  std::shared_ptr<kube::ResourceInterface> resource(const kube::GroupVersionResource& gvr,
                                                    std::string_view ns) override {
    return std::make_shared<RetryingResource>(inner_->resource(gvr, ns), stop_, pause_, joint_);
  }
  kube::ServerVersion server_version() override {
    return with_api_retry([&] { return inner_->server_version(); }, stop_, pause_);
  }
  Json server_groups() override {
    return with_api_retry([&] { return inner_->server_groups(); }, stop_, pause_);
  }
  Json server_resources(std::string_view gv) override {
    return with_api_retry([&] { return inner_->server_resources(gv); }, stop_, pause_);
  }
  std::string host() const override { return inner_->host(); }

  const std::shared_ptr<kube::Client>& inner() const { return inner_; }
  const std::stop_token& stop() const { return stop_; }
  const PauseFunction& pause() const { return pause_; }
  const std::shared_ptr<const JointStop>& joint() const { return joint_; }

 private:
  std::shared_ptr<kube::Client> inner_;
  std::stop_token stop_;
  PauseFunction pause_;
  std::shared_ptr<const JointStop> joint_;  // keeps a joint stop's callbacks alive
};

}  // namespace

std::shared_ptr<Client> retrying_client(std::shared_ptr<Client> inner, std::stop_token stop,
                                        PauseFunction pause) {
  // One budget per call: a client that already retries is not wrapped again; a further stop token
  // joins the one it has, so either ends its pauses and its requests.
  if (auto retrying = std::dynamic_pointer_cast<RetryingClient>(inner)) {
    if (!stop.stop_possible() && !pause) return inner;
    if (!pause) pause = retrying->pause();
    if (!stop.stop_possible()) {
      return std::make_shared<RetryingClient>(retrying->inner(), retrying->stop(), std::move(pause),
                                              retrying->joint());
    }
    auto joint =
        std::make_shared<const JointStop>(retrying->stop(), std::move(stop), retrying->joint());
    return std::make_shared<RetryingClient>(retrying->inner(), joint->token(), std::move(pause),
                                            joint);
  }
  return std::make_shared<RetryingClient>(std::move(inner), std::move(stop), std::move(pause));
}

}  // namespace kube
