// The retrying client and the conflict helper over the in-memory store, with a resource in between
// that fails the calls a test queues up.
#include "kube/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

#include "kube/conflict.h"
#include "kube/errors.h"
#include "kube/memstore/store.h"
#include "kube/retrying_client.h"
#include "kube/typed.h"

namespace kube {
namespace {

using Json = nlohmann::json;

// Forwards to the store; before a call of the kind named, runs the next queued fault for it (which
// may throw, or change the store first).
class FaultyResource : public ResourceInterface {
 public:
  explicit FaultyResource(std::shared_ptr<ResourceInterface> inner) : inner_(std::move(inner)) {}

  // `after` = true runs the fault after the call went through (a reply lost on the way back).
  void queue(std::string op, std::function<void()> fault, bool after = false) {
    faults_.push_back({std::move(op), std::move(fault), after});
  }
  // Counts the calls that reached this layer, refused ones included, so a retried call counts once
  // per attempt.
  int calls(const std::string& op) const {
    return static_cast<int>(std::count(log_.begin(), log_.end(), op));
  }

  const GroupVersionResource& gvr() const override { return inner_->gvr(); }
  const std::string& namespace_name() const override { return inner_->namespace_name(); }
  Json get(std::string_view name, const GetOptions& o) override {
    return call("get", [&] { return inner_->get(name, o); });
  }
  Json list(const ListOptions& o) override {
    return call("list", [&] { return inner_->list(o); });
  }
  Json create(const Json& object, const CreateOptions& o) override {
    return call("create", [&] { return inner_->create(object, o); });
  }
  Json update(const Json& object, const UpdateOptions& o) override {
    return call("update", [&] { return inner_->update(object, o); });
  }
  Json update_status(const Json& object, const UpdateOptions& o) override {
    return call("update_status", [&] { return inner_->update_status(object, o); });
  }
  Json patch(std::string_view name, PatchType type, const Json& p, const PatchOptions& o,
             std::string_view sub) override {
    return call("patch", [&] { return inner_->patch(name, type, p, o, sub); });
  }
  Json remove(std::string_view name, const DeleteOptions& o) override {
    return call("remove", [&] { return inner_->remove(name, o); });
  }
  // Watches and the subresource creation below bypass the queue and the log; a fault queued for
  // them would stay at the front and hold back those behind it.
  std::unique_ptr<Watch> watch(const ListOptions& o) override { return inner_->watch(o); }
  Json create_subresource(std::string_view name, std::string_view sub, const Json& body,
                          const CreateOptions& o) override {
    return inner_->create_subresource(name, sub, body, o);
  }

 private:
  struct Fault {
    std::string op;
    std::function<void()> run;
    bool after;
  };
  template <typename F>
  Json call(const std::string& op, F&& f) {
    log_.push_back(op);
    std::optional<Fault> fault;
    // Only the front of the queue is compared. With a "get" fault queued before an "update" fault,
    // an update that arrives first goes through untouched and both faults stay.
    if (!faults_.empty() && faults_.front().op == op) {
      // Taken off the queue before it runs, because a fault that throws leaves this method at once
      // and must not strike the retry again.
      fault = std::move(faults_.front());
      faults_.pop_front();
    }
    // A fault that throws here keeps the call from reaching the inner resource.
    if (fault && !fault->after) fault->run();
    Json result = f();
    // The inner call has already taken effect, so a throw now only drops its result. If the call
    // itself throws, this fault is gone without having run.
    if (fault && fault->after) fault->run();
    return result;
  }

  std::shared_ptr<ResourceInterface> inner_;
  std::deque<Fault> faults_;
  std::vector<std::string> log_;
};

// A client whose every resource is the one faulty resource.
class OneResourceClient : public Client {
 public:
  explicit OneResourceClient(std::shared_ptr<ResourceInterface> r) : r_(std::move(r)) {}
  std::shared_ptr<ResourceInterface> resource(const GroupVersionResource&,
                                              std::string_view) override {
    return r_;
  }
  ServerVersion server_version() override { return {}; }
  Json server_groups() override { return Json::object(); }
  Json server_resources(std::string_view) override { return Json::object(); }
  std::string host() const override { return "test"; }

 private:
  std::shared_ptr<ResourceInterface> r_;
};

[[noreturn]] void fail(std::string_view reason, int code) {
  throw api_error(reason, code, std::string(reason));
}

Json config_map(const std::string& name, const std::string& value) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "team"}}},
          {"data", {{"k", value}}}};
}

struct Fixture {
  Fixture() {
    // Runs after the members below are initialized. The namespace is made through the direct
    // client, so the setup neither meets a fault nor enters the log.
    direct->resource(gvrs::kNamespaces, "")
        ->create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team"}}}});
  }
  // Declaration order matters: members are initialized from top to bottom, and each of the next
  // three is built from the one before it.
  std::shared_ptr<memstore::Store> store = memstore::new_seeded_store();
  std::shared_ptr<Client> direct = memstore::new_client(store);
  std::shared_ptr<FaultyResource> faulty =
      std::make_shared<FaultyResource>(direct->resource(gvrs::kConfigMaps, "team"));
  std::shared_ptr<ResourceInterface> retrying =
      retrying_client(std::make_shared<OneResourceClient>(faulty))
          ->resource(gvrs::kConfigMaps, "team");
};

// Two passing refusals and a success make three attempts. No pause function is given, so the test
// really waits the first two pauses, 100 ms and 200 ms.
TEST(RetryingClient, RidesThroughPassingRefusalsAndStopsAtOthers) {
  Fixture f;
  f.direct->resource(gvrs::kConfigMaps, "team")->create(config_map("a", "1"));
  f.faulty->queue("get", [] { fail("InternalError", 500); });
  f.faulty->queue("get", [] { fail("TooManyRequests", 429); });
  EXPECT_EQ(f.retrying->get("a")["data"]["k"], "1");
  EXPECT_EQ(f.faulty->calls("get"), 3);

  f.faulty->queue("get", [] { fail("Forbidden", 403); });
  try {
    f.retrying->get("a");
    FAIL() << "a refusal that is not passing must not be retried";
  } catch (const base::Error& e) {
    EXPECT_EQ(find_status(e)->code, 403);
  }
  // Three calls from above plus one: the log is not reset between the cases, and a retried 403
  // would push the count past 4.
  EXPECT_EQ(f.faulty->calls("get"), 4);
}

TEST(RetryingClient, ACreateWhoseReplyWasLostReturnsTheStoredObject) {
  Fixture f;
  // The fault runs once the store has the object, so the second attempt meets "already exists" and
  // the client reads the object back with a get.
  f.faulty->queue(
      "create", [] { fail("InternalError", 500); }, /*after=*/true);
  Json made = f.retrying->create(config_map("lost", "1"));
  EXPECT_EQ(made["metadata"]["name"], "lost");
  EXPECT_EQ(made["data"]["k"], "1");
  EXPECT_EQ(f.faulty->calls("create"), 2);

  // Without a server error first, "already exists" is the answer: someone else made it.
  EXPECT_TRUE(is_already_exists([&]() -> base::Error {
    try {
      f.retrying->create(config_map("lost", "2"));
    } catch (const base::Error& e) {
      return e;
    }
    // Reached only if the create succeeds against expectation; the plain error then makes the
    // check fail and gives the lambda a result on every path.
    return base::Error("created");
  }()));
}

TEST(RetryingClient, AStopEndsThePauseWithTheLastError) {
  Fixture f;
  std::stop_source stop;
  auto r = retrying_client(std::make_shared<OneResourceClient>(f.faulty), stop.get_token())
               ->resource(gvrs::kConfigMaps, "team");
  f.faulty->queue("get", [&] {
    // The stop is requested before the throw, so it is already set when the retry loop comes to
    // its pause, and no second attempt follows.
    stop.request_stop();
    fail("ServiceUnavailable", 503);
  });
  try {
    r->get("a");
    FAIL() << "expected the 503";
  } catch (const base::Error& e) {
    EXPECT_EQ(find_status(e)->code, 503);
  }
  EXPECT_EQ(f.faulty->calls("get"), 1);

  // Wrapped again with a token of its own (a tail over the command's client), either token ends
  // the pause, and the budget is still one.
  std::stop_source command_stop, tail_stop;
  auto command =
      retrying_client(std::make_shared<OneResourceClient>(f.faulty), command_stop.get_token());
  // `command` already retries, so this adds no second retry loop: the two tokens are joined over
  // the same inner client.
  auto tail = retrying_client(command, tail_stop.get_token())->resource(gvrs::kConfigMaps, "team");
  f.faulty->queue("get", [&] {
    tail_stop.request_stop();
    fail("ServiceUnavailable", 503);
  });
  EXPECT_THROW(tail->get("a"), base::Error);
  EXPECT_EQ(f.faulty->calls("get"), 2);
  // The join works one way: stopping the tail leaves the command's own source untouched.
  EXPECT_FALSE(command_stop.stop_requested());
}

TEST(UpdateWithConflictRetry, RedoesTheChangeOnAFreshReadAfterAConflict) {
  Fixture f;
  auto direct = f.direct->resource(gvrs::kConfigMaps, "team");
  direct->create(config_map("c", "1"));
  // Between the helper's first read and its write, someone else writes the object.
  f.faulty->queue("update", [&] {
    // Goes through `direct`, so the intruding read and write are neither counted nor met by
    // faults. The write makes the copy the helper has read stale.
    Json other = direct->get("c");
    other["data"]["other"] = "x";
    direct->update(other);
  });
  int mutations = 0;
  Json written = update_with_conflict_retry(*f.faulty, "c", [&](Json& object) {
    ++mutations;
    object["data"]["k"] = "2";
    return true;
  });
  // Once on the stale copy and once on the fresh one, so a mutation given to the helper must be
  // fit to run more than once.
  EXPECT_EQ(mutations, 2);
  EXPECT_EQ(written["data"]["k"], "2");
  // "x" survives only if the second attempt starts from a fresh read instead of sending the first
  // body again.
  EXPECT_EQ(direct->get("c")["data"], (Json{{"k", "2"}, {"other", "x"}}));

  // Declined: nothing is written, the object read comes back.
  const int updates = f.faulty->calls("update");
  Json same = update_with_conflict_retry(*f.faulty, "c", [](Json&) { return false; });
  EXPECT_EQ(same["data"]["k"], "2");
  EXPECT_EQ(f.faulty->calls("update"), updates);
}

TEST(UpdateWithConflictRetry, GivesUpAfterItsAttemptsAndThrowsOtherErrorsAtOnce) {
  Fixture f;
  f.direct->resource(gvrs::kConfigMaps, "team")->create(config_map("c", "1"));
  // Exactly as many faults as the helper has attempts, so none is left over to strike the 422 case
  // below.
  for (int i = 0; i < kConflictAttempts; ++i)
    f.faulty->queue("update", [] { fail("Conflict", 409); });
  auto bump = [](Json& object) {
    object["data"]["k"] = "2";
    return true;
  };
  EXPECT_THROW(update_with_conflict_retry(*f.faulty, "c", bump), base::Error);
  EXPECT_EQ(f.faulty->calls("update"), kConflictAttempts);

  f.faulty->queue("update", [] { fail("Invalid", 422); });
  try {
    update_with_conflict_retry(*f.faulty, "c", bump);
    FAIL() << "expected the 422";
  } catch (const base::Error& e) {
    EXPECT_EQ(find_status(e)->code, 422);
  }
  EXPECT_EQ(f.faulty->calls("update"), kConflictAttempts + 1);
  // The store has no object of this name and the queue is empty, so this error is not a staged
  // one.
  EXPECT_THROW(update_with_conflict_retry(*f.faulty, "missing", bump), base::Error);
}

}  // namespace
}  // namespace kube
