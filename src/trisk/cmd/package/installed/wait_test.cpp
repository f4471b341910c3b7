// The polling of the waits and the installation's summary status.

#include "trisk/cmd/package/installed/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/package/installed/common.h"

namespace trisk::cmd::package::installed {
namespace {

using namespace std::chrono_literals;

TEST(Poll, FirstCheckAfterOneIntervalTimeoutAndStop) {
  auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds first{0};
  int checks = 0;
  poll(30ms, 1s,
       [&] {
         if (checks++ == 0) first = std::chrono::steady_clock::now() - start;
         return checks == 3;
       },
       {});
  EXPECT_EQ(checks, 3);
  EXPECT_GE(first, 30ms);

  checks = 0;
  try {
    poll(20ms, 70ms, [&] { return ++checks, false; }, {});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "timed out waiting for the condition");
  }
  EXPECT_EQ(checks, 3);

  // A check that fails ends the poll with its error.
  EXPECT_THROW(poll(1ms, 1s, []() -> bool { throw base::Error("boom"); }, {}), base::Error);

  // A stop request ends a long wait at once.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  try {
    poll(
        10s, 1min, [] { return false; }, stop.get_token());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(core::is_interrupted(e));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(InstallSummaryStatus, SpecFirstThenFirstKnownConditionThenDescription) {
  auto with = [](bool paused, bool canceled, std::vector<std::pair<std::string, std::string>> conds,
                 std::string friendly = "") {
    apis::PackageInstall p;
    p.spec.paused = paused;
    p.spec.canceled = canceled;
    for (auto& [type, status] : conds)
      p.status.generic.conditions.push_back({type, status, "", ""});
    p.status.generic.friendly_description = std::move(friendly);
    return package_install_status(p);
  };
  struct Case {
    InstallSummaryStatus got;
    std::string text;
    bool error;
  } cases[] = {
      {with(true, true, {}), "Canceled", true},
      {with(true, false, {}), "Paused", true},
      {with(false, false, {{"Reconciling", "False"}, {"ReconcileSucceeded", "True"}}),
       "Reconciling", false},
      {with(false, false, {{"Other", "True"}, {"ReconcileFailed", "True"}}), "Reconcile failed",
       true},
      {with(false, false, {{"DeleteFailed", "True"}}), "Deletion failed", true},
      {with(false, false, {{"Deleting", "True"}}), "Deleting", false},
      {with(false, false, {{"ReconcileSucceeded", "False"}}), "Reconcile succeeded", false},
      {with(false, false, {}, "Custom"), "Custom", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text, c.text);
    EXPECT_EQ(c.got.error, c.error) << c.text;
  }
  EXPECT_EQ(install_description("web", "apps"),
            "packageinstall/web (packaging.ostrim.dev/v1alpha1) namespace: apps");
  EXPECT_EQ(install_description("web", ""),
            "packageinstall/web (packaging.ostrim.dev/v1alpha1) cluster");
}

}  // namespace
}  // namespace trisk::cmd::package::installed
