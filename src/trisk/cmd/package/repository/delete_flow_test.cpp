// The deletion wait over the in-memory cluster: what ends it (gone, DeleteFailed of the present
// generation, the time-out, a stop request) and what it does not take for a result.

#include "trisk/cmd/package/repository/delete_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "kube/typed.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/test_support.h"

namespace trisk::cmd::package::repository {
namespace {

using namespace std::chrono_literals;
using kube::Json;

// Has to match what repository_description gives for "repo" in "team", since it begins each
// expected error except the interruption, and the success line too.
constexpr const char* kDescription =
    "packagerepository/repo (packaging.ostrim.dev/v1alpha1) "
    "namespace: team";

// Each case prepares a repository already asked to be deleted, runs the wait and checks how it
// ends. An empty `error` stands for success, so the error and the printed success line are checked
// against each other.
TEST(DeleteFlow, WaitsForTheOutcomeOfThePresentGeneration) {
  enum class Status { kNone, kFailedNow, kFailedEarlier };
  struct Case {
    const char* what;
    bool held;  // a finalizer keeps the repository after the delete
    Status status;
    std::chrono::nanoseconds timeout;
    bool stopped;
    std::optional<std::string> error;  // none: the deletion succeeded
    bool released = false;             // the controller lets it go a moment after the wait began
  } cases[] = {
      {"gone", false, Status::kNone, 30s, false, std::nullopt},
      {"refused by the controller", true, Status::kFailedNow, 30s, false,
       std::string(kDescription) +
           ": Deleting: namespace is terminating. Delete failed: namespace is terminating"},
      {"a refusal of an earlier generation is not the outcome", true, Status::kFailedEarlier, 200ms,
       false, std::string(kDescription) + ": Deleting: timed out waiting for the condition"},
      {"held past the time-out", true, Status::kNone, 300ms, false,
       std::string(kDescription) + ": Deleting: timed out waiting for the condition"},
      {"stopped", true, Status::kNone, 30s, true, "Interrupted"},
      {"a zero timeout is no limit", true, Status::kNone, 0s, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::testing::MemoryCluster cluster("team");
    core::testing::CapturedUI captured;
    auto repos = cluster.client()->resource(kube::gvrs::kPackageRepositories, "team");
    Json repo = {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                 {"kind", "PackageRepository"},
                 {"metadata", {{"name", "repo"}, {"namespace", "team"}}},
                 {"spec", {{"fetch", {{"hurlexBundle", {{"image", "reg/r:1"}}}}}}}};
    // Without a finalizer the remove below erases the repository at once and the first read finds
    // nothing; with one it stays readable while its deletion is pending.
    if (c.held) repo["metadata"]["finalizers"] = {"test.example.com/hold"};
    repos->create(repo);
    // Comes before the status is written, so that the generation read below is the one the wait
    // will see.
    repos->remove("repo");
    if (c.status != Status::kNone) {
      Json held = repos->get("repo");
      std::int64_t generation = held["metadata"]["generation"];
      // For a generation of 2, kFailedNow writes 2 and ends the wait, while kFailedEarlier writes
      // 1 and leaves it to run into its timeout.
      held["status"] = {
          {"observedGeneration", c.status == Status::kFailedNow ? generation : generation - 1},
          {"conditions", {{{"type", "DeleteFailed"}, {"status", "True"}}}},
          {"friendlyDescription", "Delete failed: namespace is terminating"},
          {"usefulErrorMessage", "namespace is terminating"}};
      repos->update_status(held);
    }
    std::stop_source stop;
    // Requested before the wait begins, so the case must end as interrupted and not run for its 30
    // seconds.
    if (c.stopped) stop.request_stop();

    std::jthread controller;
    if (c.released) {
      // Releases the repository only after the wait has had time to poll. In a merge patch a null
      // removes the field, so the finalizers go and the pending deletion completes.
      controller = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        repos->patch("repo", kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
      });
    }
    std::optional<std::string> error;
    try {
      // The check interval of 1ms is far below the shortest timeout, 200ms, so the cases that time
      // out are polled many times first.
      wait_for_repository_deletion(
          *repos, cluster.deps->plonctrl_client(), captured.ui,
          {.ns = "team", .name = "repo", .check_interval = 1ms, .timeout = c.timeout},
          stop.get_token());
    } catch (const base::Error& e) {
      error = e.message();
      // Checked for every error, so that a timeout or a refusal may not pass for an interruption
      // either.
      EXPECT_EQ(core::is_interrupted(e), c.stopped);
    }
    EXPECT_EQ(error, c.error);
    const bool succeeded = captured.out.str().find(std::string(kDescription) +
                                                   ": DeletionSucceeded\n") != std::string::npos;
    EXPECT_EQ(succeeded, !c.error) << captured.out.str();
    if (c.held && !c.released) {
      EXPECT_TRUE(repos->get("repo").is_object());  // the wait deletes nothing itself
    }
  }
}

}  // namespace
}  // namespace trisk::cmd::package::repository
