// The PackageInstall reconcile bound to a sandbox over HTTPS through the HTTP clients: the App is
// created and updated through the API server, its outcome comes back into the PackageInstall's
// status, and deletion goes through the App before the finalizer is released. The test plays the
// App controller by writing the App's status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/typed.h"
#include "pkg/packageinstall/packageinstall.h"
#include "sandbox/server.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Versions from the API server the client talks to.
class ServerInfo : public pkg::packageinstall::ComponentInfo {
 public:
  explicit ServerInfo(std::shared_ptr<kube::Client> client) : client_(std::move(client)) {}
  semver::Version kubernetes_version(const std::string&, const std::optional<apis::AppCluster>&,
                                     const apis::ObjectMeta&) override {
    // Only the three release numbers are carried over, so a server reporting 1.30.2 with a build
    // or pre-release suffix counts as plain 1.30.2. A suffix kept here could change how the
    // version compares with a package's Kubernetes constraint.
    semver::Version v = semver::parse_tolerant(client_->server_version().git_version);
    return semver::Version{v.major, v.minor, v.patch, {}, {}};
  }
  semver::Version plon_controller_version() override {
    // Neither package in this test constrains the controller version, and the reconciles below are
    // expected to finish without error although no version can be given here.
    throw base::Error("controller version 'dev' is not a version");
  }

 private:
  std::shared_ptr<kube::Client> client_;
};

// The object name is the refName and the version joined by a dot, so version "1.0.0" gives
// "web.example.org.1.0.0". The spec holds one step each for fetch, template and deploy.
Json package(const std::string& version, const std::string& kubernetes_constraint) {
  Json spec = {{"refName", "web.example.org"},
               {"version", version},
               {"template",
                {{"spec",
                  {{"fetch", Json::array({{{"hurlexBundle", {{"image", "reg.test/web:1"}}}}})},
                   {"template", Json::array({{{"zub", Json::object()}}})},
                   {"deploy", Json::array({{{"plon", Json::object()}}})}}}}}};
  // An empty constraint leaves the key out altogether, so the package has no Kubernetes
  // restriction rather than one with an empty expression.
  if (!kubernetes_constraint.empty())
    spec["kubernetesVersionSelection"] = {{"constraints", kubernetes_constraint}};
  return {{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
          {"kind", "Package"},
          {"metadata", {{"name", "web.example.org." + version}, {"namespace", "apps"}}},
          {"spec", spec}};
}

TEST(PackageInstallSandbox, ReconcileOverHttps) {
  // The process id in the name keeps test processes running at the same time from sharing a
  // kubeconfig folder.
  const fs::path dir = fs::temp_directory_path() / ("pkgi-sandbox-" + std::to_string(getpid()));
  fs::create_directories(dir);
  sandbox::Options options;
  options.kubeconfig_path = (dir / "kubeconfig").string();
  sandbox::Server server(options);
  server.start();
  // The client is configured from the kubeconfig the started server hands out, so the test
  // connects the way an outside client would.
  auto client = kube::new_http_client(
      kube::direct_rest_config(kube::parse_kubeconfig(server.kubeconfig()), {}));
  kube::CoreClientset core(client);
  // Every object below lives in the "apps" namespace, so it is created before them.
  core.core_v1().namespaces()->create(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  auto packages = client->resource(kube::gvrs::kPackages, "apps");
  packages->create(package("1.0.0", ""));
  // Above every real cluster's version: never chosen.
  packages->create(package("1.1.0", ">=99.0.0"));
  auto pkgis = client->resource(kube::gvrs::kPackageInstalls, "apps");
  // The constraint ">=1.0.0" admits both packages, and 1.1.0 is the higher one. Seeing 1.0.0
  // picked further down therefore shows that the Kubernetes constraint was weighed too, not just
  // the version selection.
  pkgis->create(
      {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
       {"kind", "PackageInstall"},
       {"metadata", {{"name", "web"}, {"namespace", "apps"}}},
       {"spec",
        {{"serviceAccountName", "web-sa"},
         {"packageRef",
          {{"refName", "web.example.org"}, {"versionSelection", {{"constraints", ">=1.0.0"}}}}},
         {"values", Json::array({{{"secretRef", {{"name", "web-values"}}}}})}}}});

  // One client fills all three places and also backs ServerInfo, so each request of the reconcile
  // goes to the same sandbox.
  pkg::packageinstall::Reconciler reconciler({client, client, client},
                                             std::make_shared<ServerInfo>(client));
  // First pass: it has to create the App. Nobody has written a status on the App yet, so the
  // installation can only report that it is still reconciling.
  auto r = reconciler.reconcile("apps", "web");
  ASSERT_FALSE(r.error) << r.error->what();
  auto apps = client->resource(kube::gvrs::kApps, "apps");
  Json app = apps->get("web");
  EXPECT_EQ(app["metadata"]["annotations"]["packaging.ostrim.dev/package-version"], "1.0.0");
  EXPECT_EQ(app["metadata"]["ownerReferences"][0]["kind"], "PackageInstall");
  // The secret named under the installation's "values" must turn up as a values source of the
  // App's zub template step.
  EXPECT_EQ(app["spec"]["template"][0]["zub"]["valuesFrom"][0]["secretRef"]["name"], "web-values");
  // The test never creates this secret, so the first pass must have made it for the fetch step. A
  // missing secret makes the get throw and fails the test.
  EXPECT_EQ(core.core_v1().secrets("apps")->get("web-fetch-0")["type"],
            "kubernetes.io/dockerconfigjson");
  Json pi = pkgis->get("web");
  // The finalizer has to be there before the deletion further down. Without it the API server
  // would drop the installation at once, and the reconcile would get no chance to delete the App
  // first.
  EXPECT_EQ(pi["metadata"]["finalizers"][0],
            "finalizers.packageinstall.packaging.ostrim.dev/delete");
  EXPECT_EQ(pi["status"]["version"], "1.0.0");
  EXPECT_EQ(pi["status"]["conditions"][0]["type"], "Reconciling");

  // The App controller reports success.
  app["status"] = {
      {"observedGeneration", app["metadata"]["generation"]},
      {"conditions", Json::array({{{"type", "ReconcileSucceeded"}, {"status", "True"}}})},
      {"friendlyDescription", "Reconcile succeeded"}};
  // The status is written onto the App as read after the first pass, with observedGeneration equal
  // to its generation, so it speaks for the current spec and not an older one.
  apps->update_status(app);
  // Second pass: nothing in the spec changed, so what is tested is the App's condition and
  // description being carried over to the installation.
  r = reconciler.reconcile("apps", "web");
  ASSERT_FALSE(r.error) << r.error->what();
  pi = pkgis->get("web");
  EXPECT_EQ(pi["status"]["conditions"][0]["type"], "ReconcileSucceeded");
  EXPECT_EQ(pi["status"]["friendlyDescription"], "Reconcile succeeded");

  // Deletion: the App is deleted first, then the finalizer released.
  pkgis->remove("web");
  // With a finalizer present, the remove above only marks the installation for deletion. This pass
  // deletes the App and keeps the finalizer, which is why the installation can still be read
  // afterwards.
  r = reconciler.reconcile("apps", "web");
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_THROW(apps->get("web"), base::Error);
  EXPECT_NO_THROW(pkgis->get("web"));
  // The App is now gone, so this pass releases the finalizer and the API server completes the
  // deletion.
  r = reconciler.reconcile("apps", "web");
  ASSERT_FALSE(r.error) << r.error->what();
  // A plain throw check would accept any failure, such as a lost connection. Catching the error
  // lets the test insist that it is a not-found one.
  try {
    pkgis->get("web");
    ADD_FAILURE() << "PackageInstall still there";
  } catch (const base::Error& e) {
    EXPECT_TRUE(kube::is_not_found(e)) << e.what();
  }
  // The client's kept-alive connections are closed while the server is still up, ahead of its stop
  // and the removal of the folder.
  kube::close_idle_connections();
  server.stop();
  fs::remove_all(dir);
}

}  // namespace
