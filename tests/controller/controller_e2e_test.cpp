// The sandbox with its packaging controller, end to end over HTTPS: a repository bundle in the
// directory registry becomes Packages and PackageMetadatas, PackageInstalls of them become Apps
// that the stand-in tools fetch, template and deploy into the sandbox, failures reach the
// PackageInstall's status, and deletions remove (or, with noopDelete, keep) what was deployed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/test_support.h"
#include "kube/typed.h"
#include "pkg/fetch/testing.h"
#include "sandbox/controller/controller.h"
#include "sandbox/server.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kube::testing::ScopedEnv;
using ::testing::HasSubstr;

// Missing parent directories are made and an existing file is overwritten. The stream is a
// temporary, so it is flushed and closed by the end of the statement, before the controller or a
// tool can read the file.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The image is separate from the version so that two versions can share one content: the downgrade
// test gives both 1.0.0 and 1.5.0 the image registry.local/web:1.0.0.
std::string package_doc(const std::string& version, const std::string& image) {
  return "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nmetadata:\n"
         "  name: web.example.org." +
         version +
         "\nspec:\n  refName: web.example.org\n"
         "  version: " +
         version +
         "\n  template:\n    spec:\n      fetch:\n"
         "      - hurlexBundle:\n          image: " +
         image +
         "\n"
         "      template:\n      - zub:\n          paths:\n          - config\n"
         "      deploy:\n      - plon: {}\n";
}

// It names no namespace; the first test checks that the object still ends up in the repository's
// namespace, "apps".
constexpr std::string_view kMetadata =
    "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: PackageMetadata\nmetadata:\n"
    "  name: web.example.org\nspec:\n  displayName: web\n  shortDescription: A web thing\n";

using e2e::eventually;

// Runs `fn` until it gets through a server that refuses some requests; an object that a refused
// attempt's retry finds already there counts as made.
void retry(const std::function<void()>& fn) {
  // Attempts run from 0 to 30, so the error of the 31st is the one the caller sees. Exceptions
  // that are not a base::Error leave at once.
  for (int attempt = 0;; ++attempt) {
    try {
      fn();
      return;
    } catch (const base::Error& e) {
      if (attempt > 0 && kube::is_already_exists(e)) return;
      if (attempt >= 30) throw;
    }
  }
}

// Only a "not found" answer counts as gone. Other errors are rethrown, so that a request refused
// by the server is never taken for a finished deletion.
bool gone(kube::ResourceInterface& res, const std::string& name) {
  try {
    res.get(name);
    return false;
  } catch (const base::Error& e) {
    if (kube::is_not_found(e)) return true;
    throw;
  }
}

// The object's one condition once the current generation has been processed, else "".
std::string processed_condition(const Json& o) {
  // The defaults 0 and -1 differ on purpose: an object that has neither number does not count as
  // processed. With generation 2 and observedGeneration 1 the result is "", even if the conditions
  // still say ReconcileSucceeded from the earlier spec. Tests can therefore change a spec and wait
  // for the same condition again without matching the old one. The object must have metadata, as
  // the const operator[] does not add it.
  const Json status = o.value("status", Json::object());
  if (!status.is_object() ||
      status.value("observedGeneration", Json(0)) != o["metadata"].value("generation", Json(-1)))
    return "";
  const Json conditions = status.value("conditions", Json::array());
  if (!conditions.is_array() || conditions.empty()) return "";
  return conditions[0].value("type", "");
}

// Every test gets its own directory, registry, controller and server, all working in namespace
// "apps". Subclasses adjust the setup before it runs: by overriding faults(), by setting
// capture_log_ in their constructor, or by writing into dir_ there, which is possible because the
// base members already exist by then.
class ControllerE2E : public ::testing::Test {
 protected:
  // The order matters: the bundles and the environment have to be in place before the server
  // starts the controller, and the client needs the kubeconfig of the running server.
  void SetUp() override {
    registry_ = dir_.path() + "/registry";
    // The package's content: a ConfigMap named after a data value.
    write(registry_ + "/registry.local/web/1.0.0/config/cm.yml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: (@= data.values.name @)\n"
          "data:\n  greeting: (@= data.values.greeting @)\n");
    // These are the defaults. An install's values Secret overrides them, so a greeting of "hello"
    // in the cluster would mean that the Secret was not applied.
    write(registry_ + "/registry.local/web/1.0.0/config/values.yml",
          "#@data/values\n---\nname: web\ngreeting: hello\n");
    // A version whose template refers to a value nobody defines.
    write(registry_ + "/registry.local/web/2.0.0/config/cm.yml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: broken\n"
          "data:\n  x: (@= data.values.missing @)\n");
    // The two repository bundles differ in version 2.0.0 alone. Moving a repository from one tag
    // to the other thus makes web.example.org.2.0.0 appear or disappear and leaves 1.0.0 as it
    // was.
    write_bundle("1.0.0", {"1.0.0", "2.0.0"});
    write_bundle("1.1.0", {"1.0.0"});

    path_.emplace("PATH", pkg::testing::standin_bin() + ":/usr/local/bin:/usr/bin:/bin");
    registry_env_.emplace("STANDIN_REGISTRY_DIR", registry_);
    sandbox::Options options;
    options.kubeconfig_path = dir_.file("kubeconfig");
    options.faults = faults();
    // The controller logs to standard error; a test that reads the log has it caught here (before
    // any of the controller's threads runs, and given back after they have ended).
    if (capture_log_) cerr_ = std::cerr.rdbuf(log_.rdbuf());
    // The test keeps a share of the controller next to the server's, because some tests read its
    // pass counter. Setting CONTROLLER_LOG in the environment turns the log on for the other tests
    // too, which helps when one fails.
    controller_ = std::make_shared<sandbox::controller::Controller>(sandbox::controller::Options{
        .cache_folder = dir_.path() + "/cache",
        .log = capture_log_ || std::getenv("CONTROLLER_LOG") != nullptr});
    options.extensions.push_back(controller_);
    server_ = std::make_unique<sandbox::Server>(options);
    server_->start();
    client_ = kube::new_http_client(
        kube::direct_rest_config(kube::parse_kubeconfig(server_->kubeconfig()), {}));
    kube::CoreClientset core(client_);
    // With the faults of a subclass active, even these first requests can be refused, so they go
    // through retry as well.
    retry([&] {
      core.core_v1().namespaces()->create(
          {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
    });
    // Every install and inline App in this file names this account as its serviceAccountName.
    retry([&] {
      core.core_v1().service_accounts("apps")->create(
          {{"apiVersion", "v1"},
           {"kind", "ServiceAccount"},
           {"metadata", {{"name", "deployer"}, {"namespace", "apps"}}}});
    });
  }

  // SetUp calls this rather than the constructor, where a subclass's override would not yet be in
  // effect.
  virtual sandbox::FaultOptions faults() const { return {}; }

  void TearDown() override {
    // Closing this process's kept-alive connections first keeps them out of the time measured for
    // stop below.
    kube::close_idle_connections();
    // The controller's workers and watches end promptly.
    const auto t0 = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "slow stop";
    // The old buffer goes back only after stop: until then the controller's threads may still
    // write through std::cerr, and log_ must outlive that use.
    if (cerr_) std::cerr.rdbuf(cerr_);
  }

  // The layout is repo/<tag>/packages/web.example.org, with metadata.yml and one file per version.
  // Version 1.0.0 points at registry.local/web:1.0.0, which is the directory web/1.0.0 that SetUp
  // filled. A version can be listed without such content, but its fetch would then find nothing.
  void write_bundle(const std::string& tag, const std::vector<std::string>& versions) {
    const std::string root =
        registry_ + "/registry.local/repo/" + tag + "/packages/web.example.org";
    write(root + "/metadata.yml", std::string(kMetadata));
    for (const auto& v : versions)
      write(root + "/" + v + ".yml", package_doc(v, "registry.local/web:" + v));
  }

  std::shared_ptr<kube::ResourceInterface> res(const kube::GroupVersionResource& gvr) {
    return client_->resource(gvr, "apps");
  }

  // The repository is always called "repo", so a test can have one at a time. The tag need not
  // exist in the registry, which is how the missing bundle is tested.
  void add_repository(const std::string& tag) {
    retry([&] {
      res(kube::gvrs::kPackageRepositories)
          ->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                    {"kind", "PackageRepository"},
                    {"metadata", {{"name", "repo"}, {"namespace", "apps"}}},
                    {"spec",
                     {{"fetch", {{"hurlexBundle", {{"image", "registry.local/repo:" + tag}}}}}}}});
    });
  }

  std::string repository_condition() {
    return processed_condition(res(kube::gvrs::kPackageRepositories)->get("repo"));
  }

  // The constraint may be an exact version or a range such as ">=9.0.0". Installs that live side
  // by side need different cm_name values if they are to deploy, or they would claim the same
  // ConfigMap.
  void install(const std::string& name, const std::string& constraint, bool noop_delete,
               const std::string& cm_name = "web", bool values_secret = true) {
    // The Secret is made before the install, so the App does not fail its first pass for want of
    // it. With values_secret false the spec below still refers to it, leaving a reference that a
    // test can satisfy later.
    if (values_secret) add_values_secret(name, cm_name);
    Json spec = {
        {"serviceAccountName", "deployer"},
        {"packageRef",
         {{"refName", "web.example.org"}, {"versionSelection", {{"constraints", constraint}}}}},
        {"values", Json::array({{{"secretRef", {{"name", name + "-values"}}}}})}};
    // The field is left out when false, so the plain case also covers an install that never
    // mentions it.
    if (noop_delete) spec["noopDelete"] = true;
    retry([&] {
      res(kube::gvrs::kPackageInstalls)
          ->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                    {"kind", "PackageInstall"},
                    {"metadata", {{"name", name}, {"namespace", "apps"}}},
                    {"spec", spec}});
    });
  }

  // For the install "other" with cm_name "other" this makes the Secret other-values, whose
  // values.yml renames the package's ConfigMap from "web" to "other".
  void add_values_secret(const std::string& name, const std::string& cm_name) {
    retry([&] {
      kube::CoreClientset(client_).core_v1().secrets("apps")->create(
          {{"apiVersion", "v1"},
           {"kind", "Secret"},
           {"metadata", {{"name", name + "-values"}, {"namespace", "apps"}}},
           {"stringData", {{"values.yml", "name: " + cm_name + "\ngreeting: from-values\n"}}}});
    });
  }

  Json install_state(const std::string& name) {
    return res(kube::gvrs::kPackageInstalls)->get(name);
  }

  bool capture_log_ = false;  // set before SetUp to read the controller's log from log_
  std::stringstream log_;
  // Non-null only while std::cerr is redirected, which is how TearDown knows whether there is
  // something to restore.
  std::streambuf* cerr_ = nullptr;
  // Declared ahead of the controller and the server, so it is destroyed after them: their files
  // keep a directory for as long as either exists.
  pkg::testing::TempDir dir_{"controller-e2e-"};
  std::string registry_;
  // Optional because the values depend on the registry path, which is known only in SetUp.
  std::optional<ScopedEnv> path_, registry_env_;
  std::shared_ptr<sandbox::controller::Controller> controller_;
  std::unique_ptr<sandbox::Server> server_;
  std::shared_ptr<kube::Client> client_;
};

TEST_F(ControllerE2E, RepositoryBecomesPackagesFollowsItsBundleAndTakesThemAlongWhenDeleted) {
  add_repository("1.0.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }))
      << res(kube::gvrs::kPackageRepositories)->get("repo").dump(2);
  const Json repo = res(kube::gvrs::kPackageRepositories)->get("repo");
  EXPECT_EQ(repo["status"]["friendlyDescription"], "Reconcile succeeded");
  EXPECT_EQ(repo["status"]["fetch"]["exitCode"], 0);
  // The deploy output names each object it made, so the Package of the second version shows up
  // here by its full name.
  EXPECT_THAT(repo["status"]["deploy"]["stdout"].get<std::string>(),
              HasSubstr("create Package/web.example.org.2.0.0 namespace: apps"));
  EXPECT_EQ(repo["status"]["deploy"]["finished"], true);
  EXPECT_THAT(repo["metadata"]["finalizers"].dump(), HasSubstr("package-repository"));

  kube::ListOptions by_ref;
  by_ref.field_selector = "spec.refName=web.example.org";
  // Both versions in bundle 1.0.0 share this refName, hence two.
  EXPECT_EQ(res(kube::gvrs::kPackages)->list(by_ref)["items"].size(), 2u);
  const Json metadata = res(kube::gvrs::kPackageMetadatas)->get("web.example.org");
  EXPECT_EQ(metadata["spec"]["shortDescription"], "A web thing");
  EXPECT_EQ(metadata["metadata"]["namespace"], "apps");

  // A bundle without 2.0.0: its Package goes, the other stays.
  Json updated = repo;
  updated["spec"]["fetch"]["hurlexBundle"]["image"] = "registry.local/repo:1.1.0";
  res(kube::gvrs::kPackageRepositories)->update(updated);
  // The update raises the generation, so the success awaited here belongs to the new bundle. The
  // removed Package is waited for in the same predicate, as either could be seen first.
  ASSERT_TRUE(eventually([&] {
    return repository_condition() == "ReconcileSucceeded" &&
           gone(*res(kube::gvrs::kPackages), "web.example.org.2.0.0");
  }));
  EXPECT_NO_THROW(res(kube::gvrs::kPackages)->get("web.example.org.1.0.0"));

  // Paused: the change is acknowledged and nothing is fetched.
  res(kube::gvrs::kPackageRepositories)
      ->patch("repo", kube::PatchType::kJson,
              Json::array({{{"op", "add"}, {"path", "/spec/paused"}, {"value", true}}}));
  // Comparing the generations shows that the controller has seen the pause; the description alone
  // does not say which generation it was written for.
  ASSERT_TRUE(eventually([&] {
    const Json r = res(kube::gvrs::kPackageRepositories)->get("repo");
    return r["status"]["observedGeneration"] == r["metadata"]["generation"] &&
           r["status"]["friendlyDescription"] == "Canceled/paused";
  }));
  // Resumed: reconciled again.
  res(kube::gvrs::kPackageRepositories)
      ->patch("repo", kube::PatchType::kJson,
              Json::array({{{"op", "remove"}, {"path", "/spec/paused"}}}));
  // Removing the field raises the generation again, so the success from before the pause does not
  // satisfy this.
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }));

  res(kube::gvrs::kPackageRepositories)->remove("repo");
  ASSERT_TRUE(eventually([&] { return gone(*res(kube::gvrs::kPackageRepositories), "repo"); }));
  // No waiting is needed here: the finalizer holds the repository until its Packages and metadata
  // have been removed, so once it is gone they must be too.
  EXPECT_TRUE(res(kube::gvrs::kPackages)->list()["items"].empty());
  EXPECT_TRUE(res(kube::gvrs::kPackageMetadatas)->list()["items"].empty());
}

class ControllerLogE2E : public ControllerE2E {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the flag is in time for the
  // redirection there.
  ControllerLogE2E() { capture_log_ = true; }
};

TEST_F(ControllerLogE2E, RepositoryWithAMissingBundleFailsWithTheFetchError) {
  // No bundle was written for this tag, so the fetch step itself fails and nothing is deployed.
  add_repository("9.9.9");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileFailed"; }));
  const Json repo = res(kube::gvrs::kPackageRepositories)->get("repo");
  EXPECT_NE(repo["status"]["fetch"]["exitCode"], 0);
  EXPECT_THAT(repo["status"]["usefulErrorMessage"].get<std::string>(), HasSubstr("tolvan"));
  EXPECT_THAT(repo["status"]["friendlyDescription"].get<std::string>(),
              HasSubstr("Reconcile failed: "));
  // The log says why (read once the controller has stopped writing it).
  kube::close_idle_connections();
  // Reading log_ while the controller's threads write to it would be a data race. TearDown stops
  // the server once more, so stop has to accept a second call.
  server_->stop();
  EXPECT_THAT(log_.str(), HasSubstr("packagerepository: Reconcile failed namespace=apps name=repo "
                                    "error=Fetching resources: "));
}

TEST_F(ControllerE2E, InstallsDeployFailAndDelete) {
  add_repository("1.0.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }));
  // Each install covers one outcome: kept on deletion, removed on deletion, a Package that exists
  // but cannot be templated, and a constraint that no Package meets. The first two use different
  // ConfigMap names so that their deletions can be told apart.
  install("web", "1.0.0", /*noop_delete=*/true, "web");
  install("other", "1.0.0", /*noop_delete=*/false, "other");
  install("bad", "2.0.0", false);
  install("none", ">=9.0.0", false);
  auto configmaps = kube::CoreClientset(client_).core_v1().config_maps("apps");

  for (const std::string name : {"web", "other"}) {
    ASSERT_TRUE(eventually([&] {
      return processed_condition(install_state(name)) == "ReconcileSucceeded";
    })) << install_state(name).dump(2);
    EXPECT_EQ(install_state(name)["status"]["friendlyDescription"], "Reconcile succeeded");
    // "from-values" rather than "hello" shows that the Secret reached the template through the
    // App.
    EXPECT_EQ(configmaps->get(name)["data"]["greeting"], "from-values");
    const Json app = res(kube::gvrs::kApps)->get(name);
    // The App has the name of its PackageInstall and is owned by it.
    EXPECT_EQ(app["metadata"]["ownerReferences"][0]["kind"], "PackageInstall");
    EXPECT_EQ(app["metadata"]["ownerReferences"][0]["name"], name);
    EXPECT_THAT(app["status"]["deploy"]["stdout"].get<std::string>(), HasSubstr("Succeeded"));
  }

  // Version 2.0.0 is found and fetched, and the failure comes from the template tool. Its message
  // has to travel from the App up to the install.
  ASSERT_TRUE(
      eventually([&] { return processed_condition(install_state("bad")) == "ReconcileFailed"; }));
  EXPECT_THAT(install_state("bad")["status"]["usefulErrorMessage"].get<std::string>(),
              HasSubstr("data value data.values.missing is not defined"));

  ASSERT_TRUE(
      eventually([&] { return processed_condition(install_state("none")) == "ReconcileFailed"; }));
  EXPECT_THAT(install_state("none")["status"]["conditions"][0]["message"].get<std::string>(),
              HasSubstr("Expected to find at least one version"));
  // Without a matching version the install fails before it creates an App.
  EXPECT_TRUE(gone(*res(kube::gvrs::kApps), "none"));

  // noopDelete keeps what was deployed; a plain delete removes it.
  res(kube::gvrs::kPackageInstalls)->remove("web");
  res(kube::gvrs::kPackageInstalls)->remove("other");
  // Both deletions were requested before either is awaited, so they may overlap.
  for (const std::string name : {"web", "other"}) {
    ASSERT_TRUE(eventually([&] {
      return gone(*res(kube::gvrs::kPackageInstalls), name) && gone(*res(kube::gvrs::kApps), name);
    })) << install_state(name).dump(2);
  }
  EXPECT_NO_THROW(configmaps->get("web"));
  // This can be checked at once, since the App stays until its delete pass has removed what it
  // deployed.
  EXPECT_TRUE(gone(*configmaps, "other"));
  // The pull Secrets made for the bundle fetch go with their PackageInstall.
  auto secrets = kube::CoreClientset(client_).core_v1().secrets("apps");
  // These may go a little after the install itself, so they are waited for.
  EXPECT_TRUE(
      eventually([&] { return gone(*secrets, "web-fetch-0") && gone(*secrets, "other-fetch-0"); },
                 std::chrono::seconds(10)));
  // "bad" was not deleted, so its Secret must still be there: the clean-up follows the single
  // install and does not sweep the namespace.
  EXPECT_NO_THROW(secrets->get("bad-fetch-0"));
}

// Deleting the namespace of an install: the namespace stays Terminating while the App and the
// PackageInstall hold it with their finalizers, the App's delete runs in the terminating namespace
// (its deployed resources lived there only) and succeeds, and the namespace goes with the two.
TEST_F(ControllerE2E, ADeletedNamespaceWaitsForItsInstallAndGoesWithIt) {
  add_repository("1.0.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }));
  install("web", "1.0.0", /*noop_delete=*/false, "web");
  ASSERT_TRUE(eventually([&] {
    return processed_condition(install_state("web")) == "ReconcileSucceeded";
  })) << install_state("web").dump(2);
  // Without the finalizer the App would vanish right away and there would be no waiting to
  // observe, so this is checked before the deletion.
  ASSERT_TRUE(res(kube::gvrs::kApps)->get("web")["metadata"].contains("finalizers"));
  auto namespaces = kube::CoreClientset(client_).core_v1().namespaces();
  // Both watches start from the object's current resourceVersion and are opened before the
  // deletion, so the short-lived states in between are delivered as events. Polling could miss
  // them.
  auto app_watch = res(kube::gvrs::kApps)
                       ->watch({.resource_version = res(kube::gvrs::kApps)
                                                        ->get("web")["metadata"]["resourceVersion"]
                                                        .get<std::string>()});

  auto namespace_watch = namespaces->watch(
      {.field_selector = "metadata.name=apps",
       .resource_version =
           namespaces->get("apps")["metadata"]["resourceVersion"].get<std::string>()});

  namespaces->remove("apps");
  // The wait covers the delete passes of the App and the PackageInstall as well as the end of the
  // namespace.
  EXPECT_TRUE(eventually([&] { return gone(*namespaces, "apps"); }, std::chrono::seconds(30)))
      << res(kube::gvrs::kApps)->get("web").dump(2);
  std::vector<std::string> phases;  // the namespace's phase at each event, until it is gone
  // The events have been collecting while the test waited, so 100 ms without a new one ends the
  // loop. The expected list starts with "Terminating", may repeat it, and ends with "gone".
  while (auto e = namespace_watch->next_for(std::chrono::milliseconds(100))) {
    phases.push_back(e->type == "DELETED" ? "gone" : e->object["status"].value("phase", ""));
    if (e->type == "DELETED") break;
  }
  ASSERT_FALSE(phases.empty());
  // The watch began just before the deletion, so its first event has to be the change to
  // Terminating.
  EXPECT_EQ(phases.front(), "Terminating");
  EXPECT_EQ(phases.back(), "gone");
  std::vector<std::string> conditions;
  // Only the events up to the App's own deletion count. Each may carry several conditions, and all
  // of their types are gathered.
  while (auto e = app_watch->next_for(std::chrono::milliseconds(100))) {
    if (e->type == "DELETED") break;
    for (const auto& c : e->object["status"].value("conditions", Json::array()))
      conditions.push_back(c.value("type", ""));
  }
  EXPECT_THAT(conditions, ::testing::Contains("Deleting"));
  // A failed delete that succeeded on a later try would also end with the namespace gone; this
  // rules it out.
  EXPECT_THAT(conditions, ::testing::Not(::testing::Contains("DeleteFailed")));
}

// Canceling stops what runs; deleting a canceled install still removes what it deployed.
TEST_F(ControllerE2E, ACanceledInstallIsDeleted) {
  add_repository("1.0.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }));
  install("stop", "1.0.0", false, "stop");
  ASSERT_TRUE(eventually(
      [&] { return processed_condition(install_state("stop")) == "ReconcileSucceeded"; }));
  res(kube::gvrs::kPackageInstalls)
      ->patch("stop", kube::PatchType::kMerge, {{"spec", {{"canceled", true}}}});
  // The cancellation has to pass from the install to its App and be processed there. Deleting
  // earlier could overtake it, and the test would then cover an ordinary delete.
  ASSERT_TRUE(eventually([&] {
    const Json app = res(kube::gvrs::kApps)->get("stop");
    return app["spec"].value("canceled", false) &&
           app["status"]["observedGeneration"] == app["metadata"]["generation"];
  }));

  res(kube::gvrs::kPackageInstalls)->remove("stop");
  auto configmaps = kube::CoreClientset(client_).core_v1().config_maps("apps");
  EXPECT_TRUE(eventually(
      [&] {
        // The ConfigMap is part of the condition because an App that skipped its delete pass on
        // account of the cancellation would leave it behind.
        return gone(*res(kube::gvrs::kPackageInstalls), "stop") &&
               gone(*res(kube::gvrs::kApps), "stop") && gone(*configmaps, "stop");
      },
      std::chrono::seconds(20)))
      << res(kube::gvrs::kApps)->get("stop").dump(2);
}

// What a failing install waits for makes it move at once, not at its next retry (after four
// failures that is 16 seconds away): a Package that matches its constraint, a values Secret its App
// could not find, an annotation that allows the downgrade it stopped at.
constexpr std::chrono::seconds kAtOnce{8};

TEST_F(ControllerE2E, AnInstallMovesWhenAMatchingPackageAppears) {
  // Bundle 1.1.0 offers only version 1.0.0, so a constraint of 2.0.0 finds nothing until the
  // repository changes.
  add_repository("1.1.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }));
  install("later", "2.0.0", false);
  // The counter covers every PackageInstall, but this test has just one, so four passes are four
  // tries of "later". By then the wait before its next retry is longer than kAtOnce.
  ASSERT_TRUE(eventually([&] { return controller_->passes("packageinstall") >= 4; }));
  EXPECT_EQ(processed_condition(install_state("later")), "ReconcileFailed");

  Json repo = res(kube::gvrs::kPackageRepositories)->get("repo");
  repo["spec"]["fetch"]["hurlexBundle"]["image"] = "registry.local/repo:1.0.0";
  res(kube::gvrs::kPackageRepositories)->update(repo);
  // The test waits for the version and not for success: the content of 2.0.0 refers to an
  // undefined value, so this install can never reach ReconcileSucceeded. Selecting the version is
  // enough to show that it moved.
  EXPECT_TRUE(
      eventually([&] { return install_state("later")["status"]["version"] == "2.0.0"; }, kAtOnce))
      << install_state("later").dump(2);
  EXPECT_NO_THROW(res(kube::gvrs::kApps)->get("later"));
}

TEST_F(ControllerE2E, AnAppMovesWhenTheSecretItMissedAppears) {
  add_repository("1.0.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }));
  install("late", "1.0.0", false, "late", /*values_secret=*/false);
  // Here the App does the retrying, so its own failure count is read. The JSON pointer with a
  // default gives 0 while the status or the count is not there yet.
  ASSERT_TRUE(eventually([&] {
    return res(kube::gvrs::kApps)
               ->get("late")
               .value("/status/consecutiveReconcileFailures"_json_pointer, 0) >= 4;
  })) << res(kube::gvrs::kApps)->get("late").dump(2);
  // The message names the missing Secret, which makes sure that the App waits for this and not for
  // something else.
  EXPECT_THAT(res(kube::gvrs::kApps)->get("late")["status"]["usefulErrorMessage"].dump(),
              HasSubstr("late-values"));

  // This is the only change made, so a success within kAtOnce has to come from the Secret's
  // appearance.
  add_values_secret("late", "late");
  EXPECT_TRUE(eventually(
      [&] { return processed_condition(install_state("late")) == "ReconcileSucceeded"; }, kAtOnce))
      << res(kube::gvrs::kApps)->get("late").dump(2);
}

TEST_F(ControllerE2E, ADowngradeGoesOnWhenItsAnnotationIsAdded) {
  // Two versions that deploy, so that nothing else moves the install once it has succeeded.
  const std::string root = registry_ + "/registry.local/repo/1.2.0/packages/web.example.org";
  write(root + "/metadata.yml", std::string(kMetadata));
  // Both versions use the content of web:1.0.0, since the registry has no web:1.5.0. The bundle is
  // written after the server has started but before a repository refers to it.
  for (const std::string v : {"1.0.0", "1.5.0"})
    write(root + "/" + v + ".yml", package_doc(v, "registry.local/web:1.0.0"));
  add_repository("1.2.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }));
  install("down", "1.5.0", false);
  ASSERT_TRUE(eventually(
      [&] { return processed_condition(install_state("down")) == "ReconcileSucceeded"; }));

  // The constraint now allows only the lower version while 1.5.0 is installed, and that makes it a
  // downgrade.
  Json pi = install_state("down");
  pi["spec"]["packageRef"]["versionSelection"]["constraints"] = "1.0.0";
  res(kube::gvrs::kPackageInstalls)->update(pi);
  // The text is checked along with the condition, so that a failure for another reason does not
  // pass as the refusal.
  ASSERT_TRUE(eventually([&] {
    return processed_condition(install_state("down")) == "ReconcileFailed" &&
           install_state("down")["status"]["usefulErrorMessage"].dump().find(
               "Stopped installing") != std::string::npos;
  })) << install_state("down").dump(2);
  // The refused version is not shown as installed: 1.5.0 still runs.
  EXPECT_EQ(install_state("down")["status"]["version"], "1.5.0");

  // The merge patch touches nothing but the annotation, so the constraint stays as it was when the
  // install stopped.
  res(kube::gvrs::kPackageInstalls)
      ->patch("down", kube::PatchType::kMerge,
              {{"metadata", {{"annotations", {{"packaging.ostrim.dev/downgradable", ""}}}}}});
  EXPECT_TRUE(eventually(
      [&] { return processed_condition(install_state("down")) == "ReconcileSucceeded"; }, kAtOnce))
      << install_state("down").dump(2);
  // Together with the App's annotation below, this shows that the version was changed on the
  // install and on what it deploys.
  EXPECT_EQ(install_state("down")["status"]["version"], "1.0.0");
  EXPECT_EQ(res(kube::gvrs::kApps)
                ->get("down")["metadata"]["annotations"]["packaging.ostrim.dev/package-version"],
            "1.0.0");
}

// An App of its own (no PackageInstall) whose one inline file is `cm_yml`, templated by zub.
Json inline_app(const std::string& name, const std::string& cm_yml) {
  // nlohmann::json turns a braced list of pairs that start with a string into an object.
  // Json::array is spelled out for fetch, template and deploy so that they stay lists of one step
  // each.
  return {{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
          {"kind", "App"},
          {"metadata", {{"name", name}, {"namespace", "apps"}}},
          {"spec",
           {{"serviceAccountName", "deployer"},
            {"fetch", Json::array({{{"inline", {{"paths", {{"config/cm.yml", cm_yml}}}}}}})},
            {"template", Json::array({{{"zub", Json::object()}}})},
            {"deploy", Json::array({{{"plon", Json::object()}}})}}}};
}

// An App that fetched and then failed to template never deployed, so it has no finalizer and goes
// without a delete pass: its fetch cache goes with it all the same.
TEST_F(ControllerE2E, TheFetchCacheOfAnAppThatFailedGoesWithTheApp) {
  // The server's reply is kept for its uid, which names the App's cache directory:
  // cache/<namespace>/<uid>.
  const Json created = res(kube::gvrs::kApps)
                           ->create(inline_app("failing",
                                               "apiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                                               "  name: (@= data.values.missing @)\n"));
  const fs::path cache =
      fs::path(dir_.path()) / "cache" / "apps" / created["metadata"]["uid"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    return processed_condition(res(kube::gvrs::kApps)->get("failing")) == "ReconcileFailed";
  })) << res(kube::gvrs::kApps)->get("failing").dump(2);
  EXPECT_FALSE(res(kube::gvrs::kApps)->get("failing")["metadata"].contains("finalizers"));
  // This shows that the fetch did take place and that the path is right; otherwise the check at
  // the end could pass without a cache ever having existed.
  ASSERT_TRUE(fs::exists(cache / "last-sync"));

  res(kube::gvrs::kApps)->remove("failing");
  // Checked without waiting: with no finalizer to hold it, the object goes with the delete request
  // itself.
  ASSERT_TRUE(gone(*res(kube::gvrs::kApps), "failing"));
  // The controller only learns of the deletion afterwards, so the directory may outlast the object
  // for a moment.
  EXPECT_TRUE(eventually([&] { return !fs::exists(cache); }, std::chrono::seconds(10)));
}

// Caches left by Apps that went while no controller ran go when it starts; what else lives beside
// them stays.
class ControllerStaleCacheE2E : public ControllerE2E {
 protected:
  // The member initializer of stale_ runs before this body, and SetUp after it, so the leftover is
  // on disk before the controller starts. The path lies in the cache folder that SetUp hands to
  // the controller.
  ControllerStaleCacheE2E() { write(stale_ / "last-sync", "synced\n"); }
  const fs::path stale_ = fs::path(dir_.path()) / "cache" / "apps" / "uid-of-an-app-long-gone";
};

TEST_F(ControllerStaleCacheE2E, StartingRemovesTheCachesOfAppsThatAreGone) {
  // There is no waiting here, so the old caches must be removed by the time SetUp has returned.
  EXPECT_FALSE(fs::exists(stale_));
  // This file lies directly in cache/apps, beside the directories of the Apps, so the clean-up has
  // to pick out App caches and may not empty the folder.
  EXPECT_TRUE(fs::is_regular_file(stale_.parent_path() / "standin-registry-dir"));
}

// An App that cannot be decoded is tried again after a pause, though nothing that changes its
// generation happens: here an annotation that is not a string, then set right.
TEST_F(ControllerE2E, AnAppThatDidNotDecodeIsTriedAgain) {
  Json app = inline_app("odd", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: odd\n");
  // Paused, the App has nothing to fetch or deploy once it decodes, and its status then gives a
  // plain sign that it was read.
  app["spec"]["paused"] = true;
  app["metadata"]["annotations"] = {{"note", 5}};
  res(kube::gvrs::kApps)->create(app);
  // Waiting for one pass makes sure that the controller has met the bad annotation before it is
  // corrected.
  ASSERT_TRUE(eventually([&] { return controller_->passes("app") >= 1; }));
  const Json read = res(kube::gvrs::kApps)->get("odd");
  // A missing observedGeneration shows that this pass ended without the App being processed.
  ASSERT_FALSE(read.contains("status") && read["status"].contains("observedGeneration"))
      << read.dump(2);

  Json fixed = read;
  fixed["metadata"]["annotations"]["note"] = "five";
  const Json updated = res(kube::gvrs::kApps)->update(fixed);
  // An annotation does not raise the generation, so the pass awaited below cannot be put down to a
  // new spec.
  ASSERT_EQ(updated["metadata"]["generation"], read["metadata"]["generation"]);
  EXPECT_TRUE(eventually(
      [&] {
        // The default for observedGeneration is null, which never equals the numeric generation,
        // so an App without a status keeps the wait going.
        const Json o = res(kube::gvrs::kApps)->get("odd");
        return o.value("/status/friendlyDescription"_json_pointer, "") == "Canceled/paused" &&
               o.value("/status/observedGeneration"_json_pointer, Json()) ==
                   o["metadata"]["generation"];
      },
      std::chrono::seconds(20)))
      << res(kube::gvrs::kApps)->get("odd").dump(2);
}

// The user's side: the built jex-package waits for the controller and shows its outcome.
TEST_F(ControllerE2E, JexPackageInstallWaitsForTheControllerAndStatusShowsTheToolsError) {
  add_repository("1.0.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }));
  write(dir_.path() + "/values.yml", "greeting: from-cli\n");
  e2e::RunOptions run;
  // HOME points into the test's directory too, so settings in the home of whoever runs the test
  // stay out of it.
  run.env = {"JEX_KUBECONFIG=" + dir_.file("kubeconfig"), "HOME=" + dir_.path()};
  const std::string jex = e2e::bin("jex-package");

  e2e::Result r = e2e::run(jex,
                           {"install", "web", "-p", "web.example.org", "--version", "1.0.0",
                            "--values-file", dir_.path() + "/values.yml", "-n", "apps"},
                           run);
  // Exit status 0 must mean that the deployment is finished, which is why the ConfigMap is read
  // below without waiting.
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Deploy succeeded"));
  EXPECT_THAT(r.out, HasSubstr("configmap/web created"));
  // The values file sets only the greeting; the name "web" still comes from the package's
  // defaults.
  EXPECT_EQ(
      kube::CoreClientset(client_).core_v1().config_maps("apps")->get("web")["data"]["greeting"],
      "from-cli");

  r = e2e::run(jex, {"install", "bad", "-p", "web.example.org", "--version", "2.0.0", "-n", "apps"},
               run);
  EXPECT_EQ(r.status, 1) << r.describe();
  // The failed install is left in the cluster, so a second command can look up the reason from its
  // status.
  r = e2e::run(jex, {"installed", "status", "bad", "-n", "apps"}, run);
  // Both streams are searched, as the test fixes the text but not where it is printed.
  EXPECT_THAT(r.out + r.err, HasSubstr("data value data.values.missing is not defined"))
      << r.describe();

  r = e2e::run(
      jex, {"install", "none", "-p", "web.example.org", "--version", "9.0.0", "-n", "apps"}, run);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("Expected to find at least one version")) << r.describe();
}

// About one request in ten refused with 500 or 429, 100 ms on every request, watch streams cut
// after a few events: repository, install and deletions still converge.
class ControllerFaultsE2E : public ControllerE2E {
 protected:
  // SetUp passes these to the server, so they apply from the first request on, including those
  // that prepare the namespace. Cut streams make the controller open its watches again and again.
  sandbox::FaultOptions faults() const override {
    return {.error_rate = 0.1,
            .latency = std::chrono::milliseconds(100),
            .watch_max_events = 5,
            .watch_max_duration = {}};
  }
};

// A write the faults swallowed is made good by the next sync (30 seconds).
constexpr std::chrono::seconds kLong{120};

TEST_F(ControllerFaultsE2E, InstallAndDeletesConverge) {
  add_repository("1.0.0");
  ASSERT_TRUE(eventually([&] { return repository_condition() == "ReconcileSucceeded"; }, kLong));
  install("web", "1.0.0", false);
  auto configmaps = kube::CoreClientset(client_).core_v1().config_maps("apps");
  ASSERT_TRUE(eventually(
      [&] { return processed_condition(install_state("web")) == "ReconcileSucceeded"; }, kLong));
  // The install has succeeded by now, but the read itself can be refused, so it is repeated until
  // an answer gets through.
  ASSERT_TRUE(eventually(
      [&] { return configmaps->get("web")["data"]["greeting"] == "from-values"; }, kLong));

  retry([&] { res(kube::gvrs::kPackageInstalls)->remove("web"); });
  // All three have to be gone in the same round. gone rethrows a refused request, so a fault
  // cannot pass as a deletion.
  ASSERT_TRUE(eventually(
      [&] {
        return gone(*res(kube::gvrs::kPackageInstalls), "web") &&
               gone(*res(kube::gvrs::kApps), "web") && gone(*configmaps, "web");
      },
      kLong));
  // The repository goes last, when no install uses its Packages any more.
  retry([&] { res(kube::gvrs::kPackageRepositories)->remove("repo"); });
  // The lists sit inside the predicate because under faults they can be refused like any other
  // request.
  ASSERT_TRUE(eventually(
      [&] {
        return gone(*res(kube::gvrs::kPackageRepositories), "repo") &&
               res(kube::gvrs::kPackages)->list()["items"].empty() &&
               res(kube::gvrs::kPackageMetadatas)->list()["items"].empty();
      },
      kLong));
}

}  // namespace
