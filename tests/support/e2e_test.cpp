/*
 * Checks the end-to-end helpers themselves: the process runner with small shell commands, then a
 * sandbox server with the built programs and a background Reactor against it. The runner cases put
 * variables into the test process with setenv, because that environment is what run starts from,
 * and unset them afterwards so that later cases do not inherit them. In the sandbox case the
 * Reactor thread and the test body share one repository object and a counter. The counter is read
 * once the Reactor has been joined.
 */
#include "support/e2e.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "kube/typed.h"

namespace e2e {
namespace {

TEST(E2eRun, StreamsStatusStdinAndACleanEnvironment) {
  ::setenv("JEX_NAMESPACE", "from-the-developer", 1);
  ::setenv("JEX_CLI_INVOKED_GROUP", "x", 1);
  ::setenv("JEX_E2E_KEPT", "kept", 1);
  // cat copies standard input first, so "input\n" comes before the four printf fields. The first
  // two fields are empty because run drops those host variables, while an unrelated one and the
  // one from env get through.
  Result r = run("sh",
                 {"-c",
                  "cat; printf '%s|%s|%s|%s' \"$JEX_NAMESPACE\" \"$JEX_CLI_INVOKED_GROUP\" "
                  "\"$JEX_E2E_KEPT\" \"$GIVEN\"; echo oops >&2; exit 3"},
                 {.env = {"GIVEN=given"}, .stdin_data = "input\n"});
  ::unsetenv("JEX_NAMESPACE");
  ::unsetenv("JEX_CLI_INVOKED_GROUP");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "input\n||kept|given");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);

  // The name is in both env and unset, and removal wins. The shell form with "-" prints its
  // fallback just for an absent variable, so an empty one would not pass.
  r = run("sh", {"-c", "printf '%s' \"${JEX_E2E_KEPT-unset}\""},
          {.env = {"JEX_E2E_KEPT=replaced"}, .unset = {"JEX_E2E_KEPT"}});
  ::unsetenv("JEX_E2E_KEPT");
  EXPECT_EQ(r.out, "unset");
  // $$ is the shell's own process id, so the shell itself dies by signal 15 and the status is 143.
  EXPECT_EQ(run("sh", {"-c", "kill -TERM $$"}).status, 128 + 15);
}

TEST(E2eRun, AHungProgramIsKilledAfterTheTimeout) {
  auto start = std::chrono::steady_clock::now();
  Result r = run("sleep", {"30"}, {.timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + 9);
  // Far below the 30 seconds of the sleep, so a run that merely waited for the program to end
  // would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(r.describe().find("timed out"), std::string::npos);
}

TEST(E2eSandbox, ProgramsSeeTheSandboxAndTheTestPlaysTheController) {
  Sandbox cluster({.namespace_name = "team"});
  Result r = cluster.jex_package({"version"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_FALSE(r.out.empty());
  // Only the sandbox's own runs point at it.
  r = run("sh", {"-c", "printf '%s' \"${JEX_KUBECONFIG-unset}\""});
  EXPECT_EQ(r.out, "unset");
  r = cluster.jex_package({"--help"}, {.unset = {"JEX_KUBECONFIG"}});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(cluster.jex({"package", "version"}).out, cluster.jex_package({"version"}).out);

  auto repos = cluster.client()->resource(kube::gvrs::kPackageRepositories, "team");
  int seen = 0;
  {
    // Started before the object exists, so early polls may find nothing, which must not show up in
    // error(). The inner scope matters: leaving it joins the thread, so seen can be a plain int
    // read afterwards.
    Reactor controller(repos, "repo",
                       [&](kube::ResourceInterface& resource, const kube::Json& object) {
                         ++seen;
                         set_reconcile_succeeded(resource, object, {{"fetch", {{"exitCode", 0}}}});
                         return true;
                       });
    repos->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                   {"kind", "PackageRepository"},
                   {"metadata", {{"name", "repo"}, {"namespace", "team"}}},
                   {"spec", {{"fetch", {{"hurlexBundle", {{"image", "registry.test/r:1"}}}}}}}});
    // Waits about 5 seconds at most (500 times 10 ms), so a Reactor that never answers fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && !controller.done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(controller.done());
    EXPECT_EQ(controller.error(), "");
  }
  EXPECT_EQ(seen, 1);
  kube::Json status = repos->get("repo")["status"];
  EXPECT_EQ(status["observedGeneration"], 1);
  EXPECT_EQ(status["conditions"],
            kube::Json::parse(R"([{"type":"ReconcileSucceeded","status":"True"}])"));
  EXPECT_EQ(status["friendlyDescription"], "Reconcile succeeded");
  EXPECT_EQ(status["fetch"]["exitCode"], 0);

  // Written over the earlier success: the failed condition is now at index 0, so the old one was
  // replaced and not kept in front.
  status = set_reconcile_failed(*repos, repos->get("repo"), "fetch failed")["status"];
  EXPECT_EQ(status["usefulErrorMessage"], "fetch failed");
  EXPECT_EQ(status["friendlyDescription"], "Reconcile failed: fetch failed");
  EXPECT_EQ(status["conditions"][0]["type"], "ReconcileFailed");
}

}  // namespace
}  // namespace e2e
