// The polling of the waits: when checks come (interval, its floor, changes a waker reports), what a
// zero timeout means, and what ends a poll (success, a failing check, the timeout also while a
// check is in flight, a stop request).

#include "trisk/cmd/app/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "kube/memstore/store.h"
#include "kube/typed.h"
#include "trisk/cmd/core/interrupt.h"

namespace trisk::cmd::app {
namespace {

using namespace std::chrono_literals;

std::string poll_error(const std::function<void()>& run) {
  try {
    run();
  } catch (const base::Error& e) {
    return core::is_interrupted(e) ? "interrupted" : e.message();
  }
  return "";
}

TEST(Poll, FirstCheckAfterOneIntervalTimeoutAndStop) {
  auto start = SteadyClock::now();
  std::chrono::nanoseconds first{0};
  int checks = 0;
  poll(150ms, 5s,
       [&] {
         if (checks++ == 0) first = SteadyClock::now() - start;
         return checks == 3;
       },
       {});
  EXPECT_EQ(checks, 3);
  EXPECT_GE(first, 150ms);

  checks = 0;
  EXPECT_EQ(poll_error([&] { poll(200ms, 700ms, [&] { return ++checks, false; }, {}); }),
            "timed out waiting for the condition");
  EXPECT_EQ(checks, 3);

  // A check that fails ends the poll with its error.
  EXPECT_EQ(poll_error([] { poll(1ms, 1s, []() -> bool { throw base::Error("boom"); }, {}); }),
            "boom");

  // A stop request ends a long wait.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_EQ(poll_error([&] {
              poll(
                  1h, 2h, [] { return false; }, stop.get_token());
            }),
            "interrupted");
}

// A zero timeout is no limit, and an interval below the floor (zero too) is the floor: the checks
// of half a second are a handful, not a busy loop's thousands.
TEST(Poll, ZeroTimeoutIsNoLimitAndTheIntervalHasAFloor) {
  int checks = 0;
  EXPECT_EQ(poll_error([&] { poll(1ms, 0s, [&] { return ++checks == 3; }, {}); }), "");
  EXPECT_EQ(checks, 3);

  checks = 0;
  EXPECT_EQ(poll_error([&] { poll(0s, 550ms, [&] { return ++checks, false; }, {}); }),
            "timed out waiting for the condition");
  EXPECT_GE(checks, 1);
  EXPECT_LE(checks, 5);
}

// A change brings the check forward (an interval of an hour would never come), also before the
// first interval; a burst of changes while a check runs gives one more check, not one per change.
TEST(Poll, AChangeBringsTheCheckForward) {
  Waker waker;
  int checks = 0;
  std::jthread changer([&] {
    std::this_thread::sleep_for(50ms);
    waker.notify();
  });
  EXPECT_EQ(poll_error([&] {
              poll(
                  1h, 0s,
                  [&] {
                    ++checks;
                    if (checks == 1) {
                      for (int i = 0; i < 5; ++i) waker.notify();
                    }
                    return checks == 2;
                  },
                  {}, &waker);
            }),
            "");
  EXPECT_EQ(checks, 2);

  // A change that comes after the deadline's last check still ends in the timeout, not a hang.
  EXPECT_EQ(poll_error([&] {
              poll(
                  1h, 300ms, [] { return false; }, {}, &waker);
            }),
            "timed out waiting for the condition");
}

// The deadline is the stop of the check's requests: a check in flight when it fires fails, and the
// poll reports the timeout, not that failure.
TEST(Poll, ACheckCutShortByTheDeadlineIsTheTimeout) {
  // A check whose request is in flight until `token` fires, and then fails with `error`.
  auto cut_by = [](const std::stop_token& token, base::Error error) {
    return [token, error]() -> bool {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, token, [] { return false; });
      throw error;
    };
  };
  // As the transport reports a request its stop ended.
  base::Error canceled("Get \"https://x/apis\": request canceled");
  canceled.with_tag("Canceled");
  WaitDeadline deadline(300ms, {});
  std::stop_source caller;
  WaitDeadline stopped(0s, caller.get_token());
  EXPECT_FALSE(stopped.at().has_value());
  EXPECT_EQ(poll_error([&] { poll(1ms, 300ms, cut_by(deadline.token(), canceled), {}); }),
            "timed out waiting for the condition");
  EXPECT_TRUE(deadline.token().stop_requested());
  EXPECT_TRUE(deadline.passed());

  // The deadline's clock started before the poll's (as a command builds its clients first): its
  // cancelled request comes before the poll's own deadline and is still the timeout.
  WaitDeadline earlier(300ms, {});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(poll_error([&] { poll(1ms, 300ms, cut_by(earlier.token(), canceled), {}); }),
            "timed out waiting for the condition");

  // Without a timeout the deadline fires only with the caller's stop.
  EXPECT_FALSE(stopped.token().stop_requested());
  caller.request_stop();
  EXPECT_TRUE(stopped.token().stop_requested());
  EXPECT_FALSE(stopped.passed());
}

// Over a watched resource: the first list, an update and a deletion each wake the poll; the waker
// tells the version it saw last, and none once the object is gone.
TEST(Poll, AWatchedObjectWakesThePoll) {
  auto client = kube::memstore::new_client(kube::memstore::new_seeded_store());
  client->resource(kube::gvrs::kNamespaces, "")
      ->create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team"}}}});
  auto maps = client->resource(kube::gvrs::kConfigMaps, "team");
  kube::Json map = {{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "watched"}, {"namespace", "team"}}},
                    {"data", {{"step", "1"}}}};
  maps->create(map);
  maps->create({{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", "other"}, {"namespace", "team"}}}});

  Waker waker;
  const std::size_t index = waker.watch(maps, "watched", {});
  std::atomic<int> step{1};
  std::jthread changer([&](std::stop_token stop) {
    // The first list woke the first check; then an update, then the deletion.
    auto reach = [&](int wanted) {
      while (step.load() < wanted && !stop.stop_requested()) std::this_thread::sleep_for(10ms);
      return !stop.stop_requested();
    };
    if (!reach(2)) return;
    kube::Json read = maps->get("watched");
    read["data"]["step"] = "2";
    maps->update(read);
    if (reach(3)) maps->remove("watched");
  });
  std::vector<std::string> seen;  // the states the checks found, each once
  poll(
      1h, 0s,
      [&] {
        std::string state = "gone";
        try {
          state = maps->get("watched")["data"]["step"];
        } catch (const base::Error&) {
        }
        if (seen.empty() || seen.back() != state) seen.push_back(state);
        if (state == "gone") return true;
        // The waker's view comes to the object's version (its event may trail the read).
        const auto version = std::optional(kube::object_resource_version(maps->get("watched")));
        for (int i = 0; i < 500 && waker.version(index) != version; ++i) {
          std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(waker.version(index), version);
        step = static_cast<int>(seen.size()) + 1;
        return false;
      },
      {}, &waker);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "gone"}));
  // The waker sees the deletion too, and has listed.
  bool listed = false;
  for (int i = 0; i < 500 && waker.version(index, &listed); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waker.version(index, &listed), std::nullopt);
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace trisk::cmd::app
