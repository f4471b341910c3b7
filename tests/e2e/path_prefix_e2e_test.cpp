// The main commands against a cluster whose kubeconfig server URL has a path, as behind a cluster
// manager's proxy (https://host:6443/k8s/clusters/c-1): the sandbox serves the API only under the
// path, and the test plays the controller through the same prefixed URL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "support/e2e.h"

namespace {

using kube::Json;
using testing::HasSubstr;

constexpr const char* kNs = "team";
// Has no trailing slash, because the server URL is expected to end in exactly this text.
constexpr const char* kPrefix = "/k8s/clusters/c-1";

// Step results for a successful run, with each of the three steps at exit code 0. The same set
// serves for the repository and for the installation's App.
Json succeeded_steps() {
  return {{"fetch", {{"exitCode", 0}, {"stdout", "fetched bundle"}}},
          {"template", {{"exitCode", 0}}},
          {"deploy", {{"exitCode", 0}, {"finished", true}, {"stdout", "deployed"}}}};
}

// Plays the controller for a new installation: its App, reconciled, then the installation.
bool play_install(kube::Client& client, kube::ResourceInterface& installs, const Json& pi) {
  const auto& meta = pi["metadata"];
  // The App takes the installation's name, and its owner reference carries the uid as well, which
  // ties it to this very object and not to a later one of the same name.
  auto apps = client.resource(kube::gvrs::kApps, kNs);
  Json app = {{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
              {"kind", "App"},
              {"metadata",
               {{"name", meta["name"]},
                {"namespace", kNs},
                {"ownerReferences", Json::array({{{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                                                  {"kind", "PackageInstall"},
                                                  {"name", meta["name"]},
                                                  {"uid", meta["uid"]}}})}}},
              {"spec", Json::object()}};
  try {
    // The object the server returns replaces the local one, so the status update below works from
    // what is stored in the cluster.
    app = apps->create(app);
  } catch (const base::Error& e) {
    // An App that already exists is fetched and used, which lets the function run again for the
    // same installation. Any other error is passed on.
    if (!kube::is_already_exists(e)) throw;
    app = apps->get(meta["name"].get<std::string>());
  }
  // The App is marked as succeeded before the installation, so once the installation reports
  // success its App already does too.
  e2e::set_reconcile_succeeded(*apps, app, succeeded_steps());
  e2e::set_reconcile_succeeded(installs, pi, {{"version", "1.0.0"}});
  return true;
}

TEST(PathPrefixE2E, MainCommandsThroughAServerUrlWithAPath) {
  e2e::Sandbox cluster({.namespace_name = kNs, .path_prefix = kPrefix});
  // Guards the rest of the test: without the path in the URL, the commands would pass while
  // proving nothing about prefixes.
  ASSERT_TRUE(cluster.url().ends_with(kPrefix)) << cluster.url();
  auto client = cluster.client();
  const std::vector<std::string> fast = {"--wait-check-interval", "100ms"};
  // Adds the short polling interval so that waiting commands notice a change within about 100ms.
  // The list and get commands are called without this helper. The arguments are taken by value
  // because they are extended here.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), fast.begin(), fast.end());
    return cluster.jex_package(args);
  };

  {
    // The Reactor is set up before the command starts, since the command waits for a status that
    // only the Reactor writes. The block ends its life before the next step.
    e2e::Reactor controller(client->resource(kube::gvrs::kPackageRepositories, kNs), "repo",
                            [](kube::ResourceInterface& r, const Json& object) {
                              e2e::set_reconcile_succeeded(r, object, succeeded_steps());
                              return true;
                            });
    auto r =
        run({"repository", "add", "repo", "--url", "registry.example.com/packages/repo:1.0.0"});
    ASSERT_EQ(r.status, 0) << r.describe();
    // Checked apart from the exit status, so a failure on the controller's side shows up with its
    // own error text.
    EXPECT_TRUE(controller.done()) << controller.error();
  }
  e2e::Result r = cluster.jex_package({"repository", "list"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("repo"));

  {
    auto installs = client->resource(kube::gvrs::kPackageInstalls, kNs);
    // The client is captured by reference, as play_install needs it to create the App next to the
    // installation it is given.
    e2e::Reactor controller(installs, "web", [&](kube::ResourceInterface& res, const Json& pi) {
      return play_install(*client, res, pi);
    });
    r = run({"install", "web", "-p", "pkg.example.com", "--version", "1.0.0"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(controller.done()) << controller.error();
    EXPECT_THAT(r.out, HasSubstr("Creating package install resource"));
  }
  r = cluster.jex_package({"installed", "list"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("web"));
  // Reads back the package name given at install time, which shows that single objects, and not
  // just lists, are found under the path.
  r = cluster.jex_package({"installed", "get", "web"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("pkg.example.com"));

  // No Reactor plays the controller for this step; the command has to finish the deletion through
  // the prefixed URL without one.
  r = run({"installed", "delete", "web", "--yes"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The lambda turns both outcomes into an error value: a failed get returns what it threw, and a
  // successful one returns a plain error that is not of the not-found kind, so the expectation
  // fails if the installation is still there.
  EXPECT_TRUE(kube::is_not_found([&]() -> base::Error {
    try {
      client->resource(kube::gvrs::kPackageInstalls, kNs)->get("web");
    } catch (const base::Error& e) {
      return e;
    }
    return base::Error("still there");
  }()));
}

}  // namespace
