/*
 * Drives PackageInstall reconciling against an in-memory Kubernetes store, one pass at a time, and
 * checks what each pass leaves there. The reconcile tests store a PackageInstall, run a pass and,
 * where the outcome depends on it, play the App controller by writing the App's status before the
 * next pass. A pass builds a fresh Reconciler, so state carries over between passes in the store
 * and in the shared FakeInfo. The NewApp tests call the Package-to-App conversion directly on
 * objects built from JSON, and the last test follows the Status tracker through its callback.
 */
#include "pkg/packageinstall/packageinstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"
#include "kube/errors.h"
#include "kube/memstore/store.h"
#include "kube/typed.h"

namespace pkg::packageinstall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Answers version questions from two strings that a test can change between calls. An empty string
// stands for a version that cannot be found out and makes the matching method throw, which is how
// tests reach the failure paths.
class FakeInfo : public ComponentInfo {
 public:
  semver::Version kubernetes_version(const std::string&, const std::optional<apis::AppCluster>&,
                                     const apis::ObjectMeta&) override {
    // Counted before the throw below, so a failed question counts as asked too.
    ++kubernetes_asked;
    if (kubernetes.empty()) throw base::Error("no cluster");
    return semver::parse(kubernetes);
  }
  semver::Version plon_controller_version() override {
    if (controller.empty()) throw base::Error("controller version 'dev' is not a version");
    return semver::parse(controller);
  }
  std::string kubernetes = "1.29.3";
  // Empty by default, so the controller version is unknown unless a test sets it, and a Package
  // that constrains that version is then filtered out.
  std::string controller;
  int kubernetes_asked = 0;
};

// Builds a Package in namespace apps with one fetch step, a zub and a brek template step and one
// plon deploy step. The object name and spec.version are separate arguments because selection goes
// by the version and returns the object.
Json package(const std::string& name, const std::string& version, Json extra = Json::object()) {
  Json spec = {
      {"refName", "web.example.org"},
      {"version", version},
      {"template",
       {{"spec",
         {{"fetch", Json::array({{{"hurlexBundle", {{"image", "reg.test/web:1"}}}}})},
          {"template", Json::array({{{"zub", Json::object()}}, {{"brek", Json::object()}}})},
          {"deploy", Json::array({{{"plon", Json::object()}}})}}}}}};
  // The merge replaces whole top-level keys of spec: a refName in extra takes the place of
  // web.example.org, and a template in extra would drop every step set above.
  spec.update(extra);
  return {{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
          {"kind", "Package"},
          {"metadata", {{"name", name}, {"namespace", "apps"}}},
          {"spec", spec}};
}

// The object is named web, a name the fixture's helpers and the expected Secret and App names rely
// on. A null selection gives a packageRef without a version selection.
Json package_install(Json selection, Json annotations = Json::object()) {
  return {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
          {"kind", "PackageInstall"},
          {"metadata", {{"name", "web"}, {"namespace", "apps"}, {"annotations", annotations}}},
          {"spec",
           {{"serviceAccountName", "web-sa"},
            {"packageRef", {{"refName", "web.example.org"}, {"versionSelection", selection}}},
            {"values", Json::array({{{"secretRef", {{"name", "web-values"}}}}})}}}};
}

// Holds one store per test, with helpers that read it, run the code under test on it and stand in
// for the App controller.
class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = kube::memstore::new_seeded_store();
    client_ = kube::memstore::new_client(store_);
    store_->add({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
    info_ = std::make_shared<FakeInfo>();
  }
  // The same client fills all three roles, so whatever is written through one is seen through the
  // others.
  Clients clients() { return {client_, client_, client_}; }
  void add_packages(const std::vector<Json>& pkgs) {
    for (const Json& p : pkgs) store_->add(p);
  }
  Json get(const kube::GroupVersionResource& gvr, const std::string& name) {
    return store_->get(gvr, "apps", name);
  }
  // Only a not-found error means absence. Any other error is thrown on, so a failing store cannot
  // pass for a missing object in an EXPECT_FALSE.
  bool exists(const kube::GroupVersionResource& gvr, const std::string& name) {
    try {
      get(gvr, name);
      return true;
    } catch (const base::Error& e) {
      if (kube::is_not_found(e)) return false;
      throw;
    }
  }
  // select_package on a PackageInstall with this selection; the chosen Package's name, or the
  // error text prefixed with "error: ".
  std::string select(Json selection, Json annotations = Json::object()) {
    // The PackageInstall is built from JSON and not stored, so the outcome rests on the Packages
    // in the store, info_ and the arguments. Messages go to logged_ but not to requests_, so the
    // two lists match up only in tests that log through reconcile() alone.
    PackageInstallCR cr(
        package_install(selection, annotations).get<apis::PackageInstall>(), clients(), info_,
        [this](std::string_view m, const auto&) { logged_.push_back(std::string(m)); });
    try {
      return cr.select_package().metadata.name;
    } catch (const base::Error& e) {
      return std::string("error: ") + e.what();
    }
  }
  // Runs a single pass for apps/web with a new Reconciler, so nothing can be remembered from an
  // earlier pass except through the store or info_.
  Result reconcile() {
    return Reconciler(clients(), info_,
                      [this](std::string_view m, const auto& kv) {
                        logged_.push_back(std::string(m));
                        // Stays empty when a line has no "request" key. The empty entry is still
                        // recorded, so a check that each entry is "apps/web" fails on a line that
                        // lost its key.
                        std::string request;
                        for (const auto& [k, v] : kv)
                          if (k == "request") request = v;
                        requests_.push_back(request);
                      })
        .reconcile("apps", "web");
  }
  apis::PackageInstall pkgi() {
    return get(kube::gvrs::kPackageInstalls, "web").get<apis::PackageInstall>();
  }
  apis::App app() { return get(kube::gvrs::kApps, "web").get<apis::App>(); }
  // Plays the App controller: records a finished reconcile of the current generation.
  void app_reconciled(std::string_view condition, const std::string& useful = "") {
    Json a = get(kube::gvrs::kApps, "web");
    // Copying the current generation marks the App's present spec as handled. Without it the new
    // conditions would count as the outcome of an older spec, and the PackageInstall would stay
    // reconciling.
    a["status"]["observedGeneration"] = a["metadata"]["generation"];
    // Replaces the whole list, so the App carries one condition at a time.
    a["status"]["conditions"] = Json::array({{{"type", condition}, {"status", "True"}}});
    a["status"]["friendlyDescription"] = condition;
    a["status"]["usefulErrorMessage"] = useful;
    store_->update_status(kube::gvrs::kApps, "apps", a);
  }

  std::shared_ptr<kube::memstore::Store> store_;
  std::shared_ptr<kube::Client> client_;
  std::shared_ptr<FakeInfo> info_;
  std::vector<std::string> logged_;
  std::vector<std::string> requests_;  // the "request" of each line reconcile() logged
};

TEST_F(Cluster, VersionSelectionTable) {
  // These eight Packages give the counts in the expected errors. other-ref has another refName and
  // broken cannot be parsed, which leaves all=6. Dropping 1.11.0-rc.1 gives 5, dropping 2.0.0
  // because the cluster is 1.29.3 and not 1.30.0 gives 4, and dropping 3.0.0 because the
  // controller version is unknown gives 3. Adding a Package here changes those texts.
  add_packages({
      package("v1.0.0", "1.0.0"),
      package("v1.2.0", "1.2.0"),
      package("v1.10.0", "1.10.0"),
      package("v1.11.0-rc.1", "1.11.0-rc.1"),
      package("v2.0.0", "2.0.0", {{"kubernetesVersionSelection", {{"constraints", ">=1.30.0"}}}}),
      package("v3.0.0", "3.0.0",
              {{"plonControllerVersionSelection", {{"constraints", ">=0.50.0"}}}}),
      package("broken", "not-a-version"),
      package("other-ref", "9.0.0", {{"refName", "db.example.org"}}),
  });
  struct Case {
    std::string name;
    // An exact pre-release such as 1.11.0-rc.1 is found without a prereleases entry, while a range
    // needs one. With identifiers given, only those kinds are admitted: beta does not let rc.1 in,
    // so the pick falls back to 1.10.0.
    Json selection;
    // The override annotations work by being present, whatever their value: the controller check
    // is skipped even for "false".
    Json annotations;
    // Either the name of the chosen Package or the full error text, in the form select() returns.
    std::string want;
  } cases[] = {
      // 1.10.0 is above 1.2.0 as a version (as text it would sort below).
      {"range", {{"constraints", ">=1.0.0 <2.0.0"}}, {}, "v1.10.0"},
      {"exact", {{"constraints", "1.2.0"}}, {}, "v1.2.0"},
      {"prereleases admitted",
       {{"constraints", "<2.0.0"}, {"prereleases", Json::object()}},
       {},
       "v1.11.0-rc.1"},
      {"prereleases by identifier",
       {{"constraints", "<2.0.0"}, {"prereleases", {{"identifiers", {"beta"}}}}},
       {},
       "v1.10.0"},
      {"exact prerelease", {{"constraints", "1.11.0-rc.1"}}, {}, "v1.11.0-rc.1"},
      {"kubernetes too old", {{"constraints", ">=1.0.0"}}, {}, "v1.10.0"},
      {"kubernetes override",
       {{"constraints", ">=1.0.0 <3.0.0"}},
       {{"packaging.ostrim.dev/ignore-kubernetes-version-selection", ""}},
       "v2.0.0"},
      {"controller version unknown",
       {{"constraints", "3.0.0"}},
       {},
       "error: Expected to find at least one version, but did not (details: all=6 -> "
       "after-prereleases-filter=5 -> after-kubernetes-version-check=4 -> "
       "after-plon-controller-version-check=3 -> after-constraints-filter=0)"},
      {"controller override",
       {{"constraints", "3.0.0"}},
       {{"packaging.ostrim.dev/ignore-plon-controller-version-selection", "false"}},
       "v3.0.0"},
      {"none matching",
       {{"constraints", ">=5.0.0"}},
       {},
       "error: Expected to find at least one version, but did not (details: all=6 -> "
       "after-prereleases-filter=5 -> after-kubernetes-version-check=4 -> "
       "after-plon-controller-version-check=3 -> after-constraints-filter=0)"},
      {"no selection", nullptr, {}, "error: Expected non-empty version selection"},
  };
  for (const Case& c : cases) EXPECT_EQ(select(c.selection, c.annotations), c.want) << c.name;
  // The unparsable version is skipped with a message naming its Package.
  EXPECT_THAT(logged_, ::testing::Contains(HasSubstr("Skipping Package 'broken': version "
                                                     "'not-a-version' is not a version")));
  // With a known controller version the 3.0.0 Package passes its >=0.50.0 check without the
  // override annotation.
  info_->controller = "0.51.0-dev";
  EXPECT_EQ(select({{"constraints", "3.0.0"}}), "v3.0.0");  // pre-release part dropped
  // Makes FakeInfo throw. The Kubernetes check runs before the constraints, and v2.0.0 asks for a
  // cluster version, so even a request for exactly 1.0.0 fails. This stays last because info_ is
  // shared by the whole test.
  info_->kubernetes = "";
  EXPECT_EQ(select({{"constraints", "1.0.0"}}),
            "error: Unable to get kubernetes version: no cluster");
}

TEST_F(Cluster, SelectionEdgeCases) {
  // Runs before any Package is stored: a refName with no Packages has its own error, unlike
  // Packages that were all filtered out.
  EXPECT_EQ(select({{"constraints", "1.0.0"}}), "error: Package web.example.org not found");
  add_packages({package("first", "1.0.0"), package("second", "1.0.0"), package("z", "0.9.0")});
  // A later Package with the same version replaces the earlier one.
  EXPECT_EQ(select({{"constraints", ">=0.1.0"}}), "second");
  // No Package asks for a Kubernetes version: the cluster is not asked.
  EXPECT_EQ(info_->kubernetes_asked, 0);
  // A default PackageInstall has no packageRef, which must give an error and not a null access.
  PackageInstallCR no_ref(apis::PackageInstall{}, clients(), info_);
  // The inner catch checks the text and throws again, so EXPECT_THROW can still check the type.
  EXPECT_THROW(
      {
        try {
          no_ref.select_package();
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(), "Expected non nil PackageRef");
          throw;
        }
      },
      base::Error);
}

TEST_F(Cluster, InstallCreatesAppAndMirrorsItsOutcome) {
  // Both versions satisfy the range below, so the pass must pick the higher, 1.1.0.
  add_packages({package("v1.0.0", "1.0.0"), package("v1.1.0", "1.1.0")});
  store_->add(package_install({{"constraints", ">=1.0.0"}}));

  Result r = reconcile();
  // The streamed text is evaluated only when the check fails, that is when there is an error to
  // read.
  EXPECT_FALSE(r.error) << r.error->what();
  // Every line names the PackageInstall, so the log of many tells them apart.
  EXPECT_THAT(logged_, ::testing::Contains("Reconciling"));
  // Each also holds for an empty list. The check before it proves that at least one line was
  // logged.
  EXPECT_THAT(requests_, ::testing::Each("apps/web"));
  apis::PackageInstall pi = pkgi();
  EXPECT_TRUE(pi.metadata.has_finalizer(apis::kPackageInstallFinalizer));
  EXPECT_EQ(pi.status.version, "1.1.0");
  EXPECT_EQ(pi.status.last_attempted_version, "1.1.0");
  // The App was only just created and has no outcome to mirror, so the install is in progress and
  // not yet successful.
  EXPECT_TRUE(pi.status.generic.is_reconciling());
  EXPECT_EQ(pi.status.generic.friendly_description, "Reconciling");

  apis::App a = app();
  EXPECT_EQ(a.metadata.annotations["packaging.ostrim.dev/package-version"], "1.1.0");
  EXPECT_EQ(a.metadata.annotations["packaging.ostrim.dev/package-ref-name"], "web.example.org");
  // ASSERT stops the test here, so the index below cannot run past an empty list.
  ASSERT_EQ(a.metadata.owner_references.size(), 1u);
  EXPECT_EQ(a.metadata.owner_references[0].kind, "PackageInstall");
  EXPECT_EQ(a.metadata.owner_references[0].uid, pi.metadata.uid);
  EXPECT_EQ(a.metadata.owner_references[0].controller, true);
  EXPECT_EQ(a.metadata.owner_references[0].block_owner_deletion, true);
  EXPECT_EQ(a.spec.service_account_name, "web-sa");
  ASSERT_TRUE(a.spec.sync_period);
  // The PackageInstall sets no syncPeriod, so this is the default.
  EXPECT_EQ(a.spec.sync_period->value, std::chrono::minutes(10));
  ASSERT_TRUE(a.spec.fetch.at(0).hurlex_bundle->secret_ref);
  // The Package's bundle has no secretRef. The name comes from the install's name and the index of
  // the fetch step: web, fetch, 0.
  EXPECT_EQ(a.spec.fetch[0].hurlex_bundle->secret_ref->name, "web-fetch-0");
  ASSERT_EQ(a.spec.template_.at(0).zub->values_from.size(), 1u);
  EXPECT_EQ(a.spec.template_[0].zub->values_from[0].secret_ref->name, "web-values");

  // The placeholder is a well-formed registry login file that holds no logins.
  const Json secret = get(kube::gvrs::kSecrets, "web-fetch-0");
  EXPECT_EQ(secret["type"], "kubernetes.io/dockerconfigjson");
  EXPECT_EQ(secret["metadata"]["annotations"],
            Json({{"credmint.ostrim.dev/image-pull-secret", ""}}));
  EXPECT_EQ(base::base64_decode(secret["data"][".dockerconfigjson"].get<std::string>()),
            R"({"auths":{}})");
  // The Secret belongs to the PackageInstall and not to the App, so Kubernetes garbage collection
  // ties its life to the install.
  EXPECT_EQ(secret["metadata"]["ownerReferences"][0]["uid"], pi.metadata.uid);

  // The App reconciled: the PackageInstall shows success.
  app_reconciled("ReconcileSucceeded");
  r = reconcile();
  EXPECT_FALSE(r.error);
  pi = pkgi();
  EXPECT_TRUE(pi.status.generic.is_reconcile_succeeded());
  EXPECT_EQ(pi.status.generic.friendly_description, "Reconcile succeeded");

  // It failed: the App's useful error message shows on the PackageInstall.
  app_reconciled("ReconcileFailed", "Deploying: boom\nline two");
  // A failed App is an outcome to show in the status, not a failure of this pass, so the result
  // carries no error.
  r = reconcile();
  EXPECT_FALSE(r.error);
  pi = pkgi();
  EXPECT_TRUE(pi.status.generic.is_reconcile_failed());
  // The useful message keeps both lines in full, while the condition and the friendly description
  // carry a fixed one-line pointer to it.
  EXPECT_EQ(pi.status.generic.useful_error_message, "Deploying: boom\nline two");
  EXPECT_EQ(pi.status.generic.conditions.at(0).message,
            "Error (see .status.usefulErrorMessage for details)");
  EXPECT_EQ(pi.status.generic.friendly_description,
            "Reconcile failed: Error (see .status.usefulErrorMessage for details)");

  // A new Package version updates the App.
  add_packages({package("v1.2.0", "1.2.0")});
  // All these Packages share one template, so the version annotation is what tells the App for
  // 1.2.0 from the one for 1.1.0.
  reconcile();
  EXPECT_EQ(app().metadata.annotations["packaging.ostrim.dev/package-version"], "1.2.0");
  EXPECT_EQ(pkgi().status.last_attempted_version, "1.2.0");
  // The App's failure was for the old version: until the App reconciles the new one, the
  // PackageInstall is reconciling.
  EXPECT_TRUE(pkgi().status.generic.is_reconciling());
}

// Resuming a paused installation: the paused App still carries its last success, which says
// nothing about the resumed reconcile; the PackageInstall reports success only once the App has
// reconciled again.
TEST_F(Cluster, ResumeWaitsForTheAppsNextReconcile) {
  // The first steps bring the install to a settled success, so there is an old outcome that could
  // be taken for a new one after resuming.
  add_packages({package("v1.0.0", "1.0.0")});
  store_->add(package_install({{"constraints", ">=1.0.0"}}));
  reconcile();
  app_reconciled("ReconcileSucceeded");
  reconcile();
  ASSERT_TRUE(pkgi().status.generic.is_reconcile_succeeded());

  auto set_paused = [&](bool paused) {
    // Starts from the stored object, so the finalizer and other metadata written by earlier passes
    // survive the update.
    Json pi = get(kube::gvrs::kPackageInstalls, "web");
    pi["spec"]["paused"] = paused;
    store_->update(kube::gvrs::kPackageInstalls, "apps", pi);
  };
  set_paused(true);
  reconcile();
  ASSERT_TRUE(app().spec.paused);
  // The App controller marks the paused generation observed and keeps the conditions.
  Json a = get(kube::gvrs::kApps, "web");
  // From here the App looks finished: its generation is observed and its condition is still
  // ReconcileSucceeded. Only the spec change made by resuming sets the two generations apart
  // again.
  a["status"]["observedGeneration"] = a["metadata"]["generation"];
  a["status"]["friendlyDescription"] = "Canceled/paused";
  store_->update_status(kube::gvrs::kApps, "apps", a);

  set_paused(false);
  EXPECT_FALSE(reconcile().error);
  EXPECT_FALSE(app().spec.paused);
  apis::PackageInstall pi = pkgi();
  // The observed generation says that this spec was taken up, not that it is done, so it is
  // current while the install is still reconciling.
  EXPECT_EQ(pi.status.generic.observed_generation, pi.metadata.generation);
  EXPECT_TRUE(pi.status.generic.is_reconciling());
  EXPECT_EQ(pi.status.generic.friendly_description, "Reconciling");

  app_reconciled("ReconcileSucceeded");
  reconcile();
  EXPECT_TRUE(pkgi().status.generic.is_reconcile_succeeded());
}

TEST_F(Cluster, DowngradeGuardAndItsAnnotation) {
  // The only Package offered is older than the version recorded in the status below, so any match
  // is a downgrade.
  add_packages({package("v1.5.0", "1.5.0")});
  Json pi = package_install({{"constraints", ">=1.0.0"}});
  store_->add(pi);
  Json stored = get(kube::gvrs::kPackageInstalls, "web");
  // Puts the install in the state that an earlier install of 2.0.0 would leave.
  stored["status"] = {{"lastAttemptedVersion", "2.0.0"}, {"version", "2.0.0"}};
  store_->update_status(kube::gvrs::kPackageInstalls, "apps", stored);

  Result r = reconcile();
  EXPECT_FALSE(r.error);
  // A refusal is neither an error nor a reason to retry. It shows only in the status, and no App
  // is created.
  EXPECT_FALSE(r.retry);
  EXPECT_FALSE(exists(kube::gvrs::kApps, "web"));
  apis::PackageInstall got = pkgi();
  EXPECT_EQ(got.status.generic.useful_error_message,
            "Stopped installing matched version '1.5.0' since last attempted version '2.0.0' is "
            "higher.\nhint: Add annotation packaging.ostrim.dev/downgradable: \"\" to "
            "PackageInstall to proceed with downgrade");
  EXPECT_TRUE(got.status.generic.is_reconcile_failed());
  EXPECT_EQ(got.status.last_attempted_version, "2.0.0");
  // The refused version is not recorded as the installed one.
  EXPECT_EQ(got.status.version, "2.0.0");

  Json annotated = get(kube::gvrs::kPackageInstalls, "web");
  // An empty value is enough, as the hint in the message says.
  annotated["metadata"]["annotations"]["packaging.ostrim.dev/downgradable"] = "";
  store_->update(kube::gvrs::kPackageInstalls, "apps", annotated);
  r = reconcile();
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(exists(kube::gvrs::kApps, "web"));
  // The accepted downgrade lowers the recorded attempt from 2.0.0 to 1.5.0, the version later
  // matches are compared with.
  EXPECT_EQ(pkgi().status.last_attempted_version, "1.5.0");
  EXPECT_EQ(pkgi().status.version, "1.5.0");
}

TEST_F(Cluster, InvalidValuesAndSelectionFailuresAreRecorded) {
  Json pi = package_install({{"constraints", ">=1.0.0"}});
  // Entries 0 and 2 lack a secretRef and entry 1 is valid, so the error must gather both bad ones
  // with their own indexes.
  pi["spec"]["values"] =
      Json::array({Json::object(), {{"secretRef", {{"name", "ok"}}}}, Json::object()});
  store_->add(pi);
  // No Package is stored either, yet the field error is reported: the spec is checked before a
  // version is selected.
  Result r = reconcile();
  ASSERT_TRUE(r.error);
  // Retrying cannot mend a bad spec, so the pass asks for none. The missing Package further down
  // does ask for a retry, since one may be added later.
  EXPECT_FALSE(r.retry);
  EXPECT_STREQ(r.error->what(),
               "Invalid fields: [spec.values[0].secretRef: Required value, "
               "spec.values[2].secretRef: Required value]");
  EXPECT_EQ(pkgi().status.generic.conditions.at(0).message, r.error->message());

  Json fixed = get(kube::gvrs::kPackageInstalls, "web");
  fixed["spec"]["values"] = Json::array();
  store_->update(kube::gvrs::kPackageInstalls, "apps", fixed);
  r = reconcile();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.retry);
  EXPECT_STREQ(r.error->what(), "Package web.example.org not found");
  EXPECT_EQ(pkgi().status.generic.friendly_description,
            "Reconcile failed: Package web.example.org not found");
}

TEST_F(Cluster, Deletion) {
  add_packages({package("v1.0.0", "1.0.0")});
  store_->add(package_install({{"constraints", "1.0.0"}}));
  // This pass also puts the finalizer on the PackageInstall, which keeps it in the store when it
  // is removed below.
  reconcile();
  ASSERT_TRUE(exists(kube::gvrs::kApps, "web"));
  // The App carries the controller's finalizer, so its deletion waits for the App reconcile.
  Json a = get(kube::gvrs::kApps, "web");
  a["metadata"]["finalizers"] = Json::array({"finalizers.plon-ctrl.r7mq.io/delete"});
  store_->update(kube::gvrs::kApps, "apps", a);

  store_->remove(kube::gvrs::kPackageInstalls, "apps", "web");
  // The first pass after the removal only asks for the App's deletion. The PackageInstall has to
  // outlast the App, or there would be nowhere to report how the deletion goes.
  EXPECT_FALSE(reconcile().error);
  EXPECT_TRUE(app().metadata.deletion_timestamp);  // deletion requested
  EXPECT_TRUE(exists(kube::gvrs::kPackageInstalls, "web"));

  Json deleting = get(kube::gvrs::kApps, "web");
  deleting["status"]["conditions"] = Json::array({{{"type", "Deleting"}, {"status", "True"}}});
  store_->update_status(kube::gvrs::kApps, "apps", deleting);
  EXPECT_FALSE(reconcile().error);
  EXPECT_TRUE(pkgi().status.generic.is_deleting());

  Json failed = get(kube::gvrs::kApps, "web");
  // Unlike app_reconciled(), this leaves observedGeneration alone, and the deletion failure is
  // shown all the same.
  failed["status"]["conditions"] = Json::array({{{"type", "DeleteFailed"}, {"status", "True"}}});
  failed["status"]["usefulErrorMessage"] = "Deleting: plon failed";
  store_->update_status(kube::gvrs::kApps, "apps", failed);
  EXPECT_FALSE(reconcile().error);
  EXPECT_TRUE(pkgi().status.generic.is_delete_failed());
  EXPECT_EQ(pkgi().status.generic.useful_error_message, "Deleting: plon failed");

  // The App goes: the PackageInstall's finalizer is released and it is gone too.
  Json gone = get(kube::gvrs::kApps, "web");
  gone["metadata"]["finalizers"] = Json::array();
  // Taking the last finalizer off an object already marked for deletion removes it from the store.
  store_->update(kube::gvrs::kApps, "apps", gone);
  EXPECT_FALSE(exists(kube::gvrs::kApps, "web"));
  // The pass finds no App left and only then gives up its own finalizer.
  EXPECT_FALSE(reconcile().error);
  EXPECT_FALSE(exists(kube::gvrs::kPackageInstalls, "web"));
  // A PackageInstall that no longer exists is a success.
  EXPECT_FALSE(reconcile().error);
  EXPECT_THAT(logged_, ::testing::Contains("Could not find PackageInstall"));
  EXPECT_THAT(requests_, ::testing::Each("apps/web"));
}

// ---- App conversion ----

apis::Package pkg_with_templates(Json templates, Json fetch = Json::array()) {
  // Swaps in the given template and fetch steps and keeps the rest of package(). Both lists are
  // replaced even when empty, so none of the default steps remain.
  Json p = package("p", "1.0.0");
  p["spec"]["template"]["spec"]["template"] = templates;
  p["spec"]["template"]["spec"]["fetch"] = fetch;
  return p.get<apis::Package>();
}

apis::PackageInstall pi_with(Json values, Json annotations = Json::object()) {
  Json p = package_install({{"constraints", "1.0.0"}}, annotations);
  p["spec"]["values"] = values;
  // This object is not added to a store, so the test supplies the uid that identifies it as an
  // owner.
  p["metadata"]["uid"] = "pi-uid";
  return p.get<apis::PackageInstall>();
}

const Json kTwoValues = Json::array(
    {{{"secretRef", {{"name", "v1"}, {"key", "k"}}}}, {{"secretRef", {{"name", "v2"}}}}});

// A source without a Secret shows up as "?", so it fails a comparison instead of being dropped or
// dereferenced.
std::vector<std::string> names(const std::vector<apis::AppTemplateValuesSource>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.secret_ref ? s.secret_ref->name : "?");
  return out;
}
// An absent inline and one without paths both give an empty list, so a test that needs to tell
// them apart checks the optional itself.
std::vector<std::string> names(const std::optional<apis::AppFetchInline>& in) {
  std::vector<std::string> out;
  if (in)
    for (const auto& s : in->paths_from) out.push_back(s.secret_ref ? s.secret_ref->name : "?");
  return out;
}

TEST(NewApp, ValuesGoOnceToTheFirstZubOrHelmStep) {
  const Json zub_brek = Json::array({{{"zub", Json::object()}}, {{"brek", Json::object()}}});
  // The zub step comes first and takes both values in order. It gets no inline source, because no
  // annotation asks for one.
  apis::App a = new_app({}, pi_with(kTwoValues), pkg_with_templates(zub_brek));
  EXPECT_THAT(names(a.spec.template_[0].zub->values_from), ElementsAre("v1", "v2"));
  EXPECT_FALSE(a.spec.template_[0].zub->inline_);

  // With this annotation the same Secrets go to the inline paths in place of valuesFrom, not to
  // both.
  a = new_app({}, pi_with(kTwoValues, {{"ext.packaging.ostrim.dev/zub-data-values-overlays", ""}}),
              pkg_with_templates(zub_brek));
  EXPECT_THAT(names(a.spec.template_[0].zub->inline_), ElementsAre("v1", "v2"));
  EXPECT_TRUE(a.spec.template_[0].zub->values_from.empty());

  const Json helm_zub =
      Json::array({{{"helmTemplate", Json::object()}}, {{"zub", Json::object()}}});
  a = new_app({},
              pi_with(kTwoValues,
                      {{"ext.packaging.ostrim.dev/zub-paths-from-secret-name", "paths"},
                       {"ext.packaging.ostrim.dev/helm-template-name", "rel"},
                       {"ext.packaging.ostrim.dev/helm-template-namespace", "relns"},
                       {"ext.packaging.ostrim.dev/helm-template-values-from-secret-name", "hv"}}),
              pkg_with_templates(helm_zub));
  const auto& helm = *a.spec.template_[0].helm_template;
  EXPECT_EQ(helm.name, "rel");
  EXPECT_EQ(helm.namespace_, "relns");
  // The annotation's Secret comes ahead of the install's own values, which keep their order.
  EXPECT_THAT(names(helm.values_from), ElementsAre("hv", "v1", "v2"));
  // The helm step came first and used up the values. The zub step still gets the Secret named for
  // its paths, since that annotation does not depend on who took the values.
  EXPECT_TRUE(a.spec.template_[1].zub->values_from.empty());
  EXPECT_THAT(names(a.spec.template_[1].zub->inline_), ElementsAre("paths"));
}

TEST(NewApp, AnnotationFamiliesInSuffixOrder) {
  // In the map's order the "-other" key falls between the bare key and ".a", because '-' sorts
  // before '.'. So a plain prefix match would return "no", and a scan that stopped at the first
  // stranger would miss sa and sb.
  const std::map<std::string, std::string> ann = {
      {"ext.packaging.ostrim.dev/zub-paths-from-secret-name.b", "sb"},
      {"ext.packaging.ostrim.dev/zub-paths-from-secret-name", "bare"},
      {"ext.packaging.ostrim.dev/zub-paths-from-secret-name.a", "sa"},
      {"ext.packaging.ostrim.dev/zub-paths-from-secret-name-other", "no"},
  };
  EXPECT_THAT(annotation_family(ann, apis::kAnnotationZubPathsFromSecretName),
              ElementsAre("bare", "sa", "sb"));
}

TEST(NewApp, FetchSecretsOwnershipAndManualControl) {
  // Each step is a different case for its fetch-N annotation, with N counted from 0: no place for
  // a Secret, two sources in one step, a chart without a repository, and a Secret already named by
  // the Package.
  const Json fetch = Json::array({
      {{"inline", {{"paths", {{"a.yml", "a: 1"}}}}}},
      {{"image", {{"url", "reg.test/i"}}}, {"git", {{"url", "https://git.test/r"}}}},
      {{"helmChart", {{"name", "c"}}}},
      {{"hurlexBundle", {{"image", "reg.test/b"}, {"secretRef", {{"name", "from-package"}}}}}},
  });
  const apis::PackageInstall pi =
      pi_with(Json::array(), {{"ext.packaging.ostrim.dev/fetch-0-secret-name", "s0"},
                              {"ext.packaging.ostrim.dev/fetch-1-secret-name", "s1"},
                              {"ext.packaging.ostrim.dev/fetch-2-secret-name", "s2"},
                              {"ext.packaging.ostrim.dev/fetch-3-secret-name", "s3"}});
  const apis::App a = new_app({}, pi, pkg_with_templates(Json::array(), fetch));
  // An inline step has no Secret to set, so s0 changes nothing and the step equals the Package's
  // own.
  EXPECT_EQ(a.spec.fetch[0],
            pkg_with_templates(Json::array(), fetch).spec.template_.spec->fetch[0]);
  EXPECT_EQ(a.spec.fetch[1].image->secret_ref->name, "s1");
  EXPECT_FALSE(a.spec.fetch[1].git->secret_ref);  // only the first source in order
  // No repository is made up just to hold s2.
  EXPECT_FALSE(a.spec.fetch[2].helm_chart->repository);
  // The install's annotation wins over the Secret named in the Package.
  EXPECT_EQ(a.spec.fetch[3].hurlex_bundle->secret_ref->name, "s3");

  // Another controller owns the App: no App.
  apis::App owned;
  // The first true marks this owner as the controller, and an object can have only one. The App
  // has no name here, so the apps/web in the error comes from the PackageInstall.
  owned.metadata.owner_references.push_back({"apps/v1", "Deployment", "x", "uid-x", true, true});
  try {
    new_app(owned, pi, pkg_with_templates(Json::array()));
    // Reached only if new_app did not throw. It records a failure without throwing, so the catch
    // below cannot hide it.
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Object apps/web is already owned by another Deployment controller x");
  }

  // Manually controlled, even with an empty value: left exactly as it is.
  apis::App manual;
  manual.metadata.annotations["ext.packaging.ostrim.dev/manually-controlled"] = "";
  // The install is not paused, so a conversion that copied its settings would turn this back to
  // false and break the comparison.
  manual.spec.paused = true;
  EXPECT_EQ(new_app(manual, pi, pkg_with_templates(Json::array())), manual);

  // The install's settings over the Package's: sync period kept, flags copied.
  Json p = package_install({{"constraints", "1.0.0"}});
  p["spec"]["syncPeriod"] = "1m30s";
  p["spec"]["paused"] = true;
  p["spec"]["noopDelete"] = true;
  p["spec"]["cluster"] = {{"namespace", "far"}, {"kubeconfigSecretRef", {{"name", "kc"}}}};
  // Starts from an empty App, so the name and namespace checked below must come from the
  // PackageInstall.
  const apis::App b = new_app({}, p.get<apis::PackageInstall>(), pkg_with_templates(Json::array()));
  EXPECT_EQ(b.spec.sync_period->value, std::chrono::seconds(90));
  EXPECT_TRUE(b.spec.paused);
  EXPECT_TRUE(b.spec.noop_delete);
  EXPECT_EQ(b.spec.cluster->namespace_, "far");
  EXPECT_EQ(b.metadata.name, "web");
  EXPECT_EQ(b.metadata.namespace_, "apps");
}

TEST(NewApp, PlaceholderSecretThenAnnotationOverride) {
  auto store = kube::memstore::new_seeded_store();
  auto client = kube::memstore::new_client(store);
  store->add({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  const Json fetch = Json::array({{{"hurlexBundle", {{"image", "reg.test/b"}}}}});
  const apis::Package pkg = pkg_with_templates(Json::array(), fetch);
  apis::PackageInstall pi = pi_with(Json::array());
  // The client is needed only here, to create the Secret. The returned Package carries the
  // reference to it, and new_app reads that without touching the store.
  const apis::Package with = reconcile_fetch_placeholder_secrets(*client, pi, pkg);
  EXPECT_EQ(new_app({}, pi, with).spec.fetch[0].hurlex_bundle->secret_ref->name, "web-fetch-0");
  // Made again (already there) without error.
  EXPECT_NO_THROW(reconcile_fetch_placeholder_secrets(*client, pi, pkg));
  pi.metadata.annotations["ext.packaging.ostrim.dev/fetch-0-secret-name"] = "creds";
  // The annotation replaces the placeholder's name even though the Package already refers to it.
  EXPECT_EQ(new_app({}, pi, with).spec.fetch[0].hurlex_bundle->secret_ref->name, "creds");
}

TEST(StatusTracker, TransitionsAndShortening) {
  apis::GenericStatus seen;
  int updates = 0;
  // Copies each reported status and counts the reports, so the final count of 8 proves that each
  // setter call reports exactly once.
  Status s({}, [&](const apis::GenericStatus& g) {
    seen = g;
    ++updates;
  });
  apis::ObjectMeta meta;
  meta.generation = 4;
  s.set_useful_error_message("old");
  s.set_reconciling(meta);
  EXPECT_EQ(seen.observed_generation, 4);
  EXPECT_TRUE(s.is_reconciling());
  EXPECT_EQ(seen.useful_error_message, "");
  // Set after set_reconciling, which would have cleared it. A failed completion keeps the text and
  // a successful one clears it.
  s.set_useful_error_message("kept");
  const base::Error two_lines("first line\nsecond");
  s.set_reconcile_completed(&two_lines);
  EXPECT_TRUE(s.is_reconcile_failed());
  EXPECT_EQ(seen.friendly_description, "Reconcile failed: first line...");
  EXPECT_EQ(seen.useful_error_message, "kept");
  s.set_reconcile_completed(nullptr);
  EXPECT_TRUE(s.is_reconcile_succeeded());
  EXPECT_EQ(seen.useful_error_message, "");
  s.set_deleting(meta);
  EXPECT_TRUE(s.is_deleting());
  // With its 15-character prefix the message is 115 characters long, so it is cut to the prefix
  // and 65 of the x's, followed by three dots.
  const base::Error long_error(std::string(100, 'x'));
  s.set_delete_completed(&long_error);
  EXPECT_TRUE(s.is_delete_failed());
  EXPECT_EQ(seen.friendly_description,
            ("Delete failed: " + std::string(100, 'x')).substr(0, 80) + "...");
  s.set_delete_completed(nullptr);
  // A finished deletion is shown by having no condition at all.
  EXPECT_TRUE(seen.conditions.empty());
  EXPECT_EQ(updates, 8);
  EXPECT_EQ(shorten_message("one line"), "one line");
}

}  // namespace
}  // namespace pkg::packageinstall
