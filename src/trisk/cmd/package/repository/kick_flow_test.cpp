// The kick's writes over the in-memory cluster: pause then resume, and the state a failed resume
// leaves (paused, with the way to resume it).

#include "trisk/cmd/package/repository/kick_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apis/pause.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/test_support.h"
#include "trisk/cmd/package/repository/test_resource.h"

namespace trisk::cmd::package::repository {
namespace {

using kube::Json;

// Names the same object that Fixture creates, so the tests can pass it unchanged.
const KickTarget kTarget{.ns = "team", .name = "repo", .binary_name = "jex"};

// Gives each test a fresh cluster holding one unpaused repository. `repos` reaches the stored
// object directly, while `hooked` wraps the same resource and calls `before_patch` ahead of a
// patch, so a test can record or refuse writes through one and check the outcome through the
// other. The members depend on each other in the order they are declared: cluster, then repos,
// then hooked.
struct Fixture {
  Fixture() {
    repos->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                   {"kind", "PackageRepository"},
                   {"metadata", {{"name", "repo"}, {"namespace", "team"}}},
                   {"spec", {{"fetch", {{"hurlexBundle", {{"image", "reg/r:1"}}}}}}}});
  }
  // Reads the object anew on each call, so values taken before and after a kick can be compared.
  std::int64_t generation() { return repos->get("repo")["metadata"]["generation"]; }

  core::testing::MemoryCluster cluster{"team"};
  kube::ResourcePtr repos = cluster.client()->resource(kube::gvrs::kPackageRepositories, "team");
  std::shared_ptr<testing::HookedResource> hooked =
      std::make_shared<testing::HookedResource>(repos);
};

TEST(KickFlow, AMissingRepositoryIsRefused) {
  Fixture f;
  EXPECT_NO_THROW(require_repository(*f.repos, kTarget));
  try {
    // Same namespace as the fixture's repository, so only the name makes the read fail.
    require_repository(*f.repos, {.ns = "team", .name = "nope", .binary_name = "jex"});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "Repository 'nope' does not exist in namespace 'team'");
  }
}

TEST(KickFlow, PausesThenResumes) {
  Fixture f;
  std::vector<Json> sent;
  f.hooked->before_patch = [&](int, const Json& patch) { sent.push_back(patch); };
  const std::int64_t before = f.generation();
  Json resumed = pause_and_resume(*f.hooked, kTarget);
  EXPECT_EQ(sent, (std::vector<Json>{apis::pause_patch(), apis::resume_patch()}));
  EXPECT_FALSE(resumed["spec"].contains("paused")) << resumed.dump();
  // Equal versions show that the returned object is the state after the second patch, not the one
  // after the pause.
  EXPECT_EQ(resumed["metadata"]["resourceVersion"],
            f.repos->get("repo")["metadata"]["resourceVersion"]);
  // Two new generations: the controller reconciles the resumed one.
  EXPECT_EQ(f.generation(), before + 2);
}

TEST(KickFlow, AFailedPauseChangesNothing) {
  Fixture f;
  const base::Error refused = kube::new_internal_error("pause refused");
  // Throws on whichever patch comes, so a resume sent after the failed pause would still be
  // counted in `patches`.
  f.hooked->before_patch = [&](int, const Json&) { throw refused; };
  const std::int64_t before = f.generation();
  try {
    pause_and_resume(*f.hooked, kTarget);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // The message is compared whole: a failed pause gets no text about a paused repository.
    EXPECT_EQ(e.message(), refused.message());
  }
  EXPECT_EQ(f.hooked->patches, 1);  // no resume without a pause
  EXPECT_EQ(f.generation(), before);
}

// The resume fails: the repository stays paused, and the error says so and how to resume it; cut
// short by Ctrl-C, the cause reads "Interrupted".
TEST(KickFlow, AFailedResumeLeavesItPausedAndSaysHowToResume) {
  const base::Error refused = kube::new_internal_error("resume refused");
  const std::string paused =
      "\nReconciliation of package repository 'repo' in namespace 'team' is paused; run 'jex "
      "package repository kick repo -n team' again to resume it.";
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "refused");
    Fixture f;
    // Calls count from 1, so the pause (call 1) reaches the cluster and only the resume (call 2)
    // is refused.
    f.hooked->before_patch = [&](int call, const Json&) {
      if (call == 2) throw refused;
    };
    std::stop_source stop;
    // The scope is built on the test's own stop source, so requesting a stop stands in for Ctrl-C
    // without raising a signal. The same `refused` error is thrown in both rounds, hence only the
    // token can turn the cause text into "Interrupted".
    core::InterruptScope scope(stop);
    if (interrupted) stop.request_stop();
    try {
      pause_and_resume(*f.hooked, kTarget);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(),
                (interrupted ? std::string("Interrupted") : refused.message()) + paused);
      // The refusal stays reachable as the cause in both rounds, also where the message no longer
      // mentions it.
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.cause()->message(), refused.message());
    }
    EXPECT_EQ(f.repos->get("repo")["spec"]["paused"], true);
  }
}

}  // namespace
}  // namespace trisk::cmd::package::repository
