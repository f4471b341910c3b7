// The informer over the in-memory client: delivery order, resync and stopping.
#include "kube/informer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "kube/memstore/store.h"
#include "kube/typed.h"

namespace kube {
namespace {

using nlohmann::json;

// The object names no namespace; the test later finds it under "default", the namespace its client
// was opened for.
json app(const std::string& name) {
  return {{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
          {"kind", "App"},
          {"metadata", {{"name", name}}},
          {"spec", json::object()}};
}

// Two objects exist but the selector admits only `web`, so a recorded call naming `other` is a
// failure.
TEST(Informer, DeliversOneAtATimeResyncsAndFilters) {
  auto client = memstore::new_client(memstore::new_seeded_store());
  ResourcePtr apps = PlonCtrlV1Alpha1Client(client).apps("default");
  apps->create(app("web"));
  apps->create(app("other"));

  // Guards `calls`, which the informer's thread fills while the test's thread searches it.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto record = [&](std::string call) {
    // `fetch_add` returns the count before adding, so anything but 0 means another call was still
    // inside. The 2 ms sleep gives an overlap time to show.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    inside.fetch_sub(1);
  };
  Informer informer(apps, {.field_selector = "metadata.name=web",
                           .resync_period = std::chrono::milliseconds(50)});
  informer.add_handler({[&](const Json& o) { record("add " + object_name(o)); },
                        [&](const Json& old_object, const Json& new_object) {
                          // Equal versions on both sides mark a resync; a real change brings a new
                          // version.
                          record(object_resource_version(old_object) ==
                                         object_resource_version(new_object)
                                     ? "resync " + object_name(new_object)
                                     : "update " + object_name(new_object));
                        },
                        [&](const Json& o) { record("delete " + object_name(o)); }});
  // Sets `on_synced` alone; the informer skips the callbacks left empty.
  informer.add_handler({.on_synced = [&] { record("synced"); }});
  std::stop_source stop;
  informer.start(stop.get_token());
  ASSERT_TRUE(informer.wait_for_cache_sync(stop.get_token()));
  // List items carry the kind of their list.
  ASSERT_TRUE(informer.get("default", "web"));
  EXPECT_EQ((*informer.get("default", "web"))["kind"], "App");
  EXPECT_FALSE(informer.get("default", "other"));

  auto has = [&](const std::string& call) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  auto wait_for = [&](const std::string& call) {
    // The deadline turns a call that never comes into a failed expectation instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!has(call) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return has(call);
  };
  // The periodic resync re-delivers the cached object unchanged.
  EXPECT_TRUE(wait_for("resync web"));
  apps->patch("web", PatchType::kMerge, json::parse(R"({"spec":{"paused":true}})"));
  // Changes the filtered object too, to show that the selector holds for watch events as well as
  // for the list.
  apps->patch("other", PatchType::kMerge, json::parse(R"({"spec":{"paused":true}})"));
  apps->remove("web");
  // Events are delivered in order, so once the delete is recorded the update before it must be
  // there too.
  EXPECT_TRUE(wait_for("delete web"));
  // Stops through the token given to `start`, not through `stop()`. After the join no handler can
  // add to `calls`.
  stop.request_stop();
  informer.join();
  std::lock_guard lock(mutex);
  // The number of resyncs depends on timing, so only the first two positions are fixed and the
  // rest is checked by relative order.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "add web");
  // Once, after the first list's objects.
  EXPECT_EQ(calls[1], "synced");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "synced"), 1);
  auto update = std::find(calls.begin(), calls.end(), "update web");
  auto removed = std::find(calls.begin(), calls.end(), "delete web");
  ASSERT_NE(update, calls.end());
  ASSERT_NE(removed, calls.end());
  EXPECT_LT(update, removed);
  for (const std::string& call : calls) EXPECT_EQ(call.find("other"), std::string::npos) << call;
  EXPECT_FALSE(overlapped.load());
}

TEST(Informer, WaitForSyncEndsWhenStopped) {
  // A list that keeps failing never syncs; the wait ends with the stop.
  auto client = memstore::new_client(memstore::new_seeded_store());
  // Pauses of 5, 10, 20 and 40 ms add up to 75, which leaves room for several failed lists within
  // the 100 ms wait below.
  Informer informer(client->resource({"example.com", "v1", "unknowns"}, "default"),
                    {.initial_backoff = std::chrono::milliseconds(5)});
  informer.start();
  EXPECT_FALSE(informer.wait_for_cache_sync_for(std::chrono::milliseconds(100)));
  ASSERT_TRUE(informer.last_error());
  informer.stop();
  // This wait has neither a timeout nor a token, so it returns only because `run` sets `finished_`
  // on its way out.
  EXPECT_FALSE(informer.wait_for_cache_sync());
  informer.join();
}

TEST(Informer, AnEmptyFirstListIsSyncedToo) {
  auto client = memstore::new_client(memstore::new_seeded_store());
  Informer informer(PlonCtrlV1Alpha1Client(client).apps("default"),
                    {.field_selector = "metadata.name=missing"});
  std::atomic<int> synced{0};
  informer.add_handler({.on_synced = [&] { ++synced; }});
  informer.start();
  ASSERT_TRUE(informer.wait_for_cache_sync());
  informer.stop();
  informer.join();
  // Read after the join because waiters are woken just before `on_synced` is called; checked
  // earlier, the count could still be 0.
  EXPECT_EQ(synced.load(), 1);
}

}  // namespace
}  // namespace kube
