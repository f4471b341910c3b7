// The controller configuration, the references of an App, the App counters, and the CRDApp hooks
// over the in-memory API.

#include "pkg/app/reconciler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "kube/memstore/store.h"
#include "pkg/app/component_info.h"

namespace pkg::app {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;

// Both periods share one floor of 30 seconds, and an unset period is zero, so it ends up at that
// floor too. The raw options are never empty: the built-in option comes first and the configured
// ones follow it.
TEST(Config, DefaultsAndLimits) {
  const Config empty;
  EXPECT_EQ(empty.default_sync_period(), seconds(30));
  EXPECT_EQ(empty.minimum_sync_period(), seconds(30));
  EXPECT_EQ(empty.deploy_raw_options(), std::vector<std::string>{"--app-changes-max-to-keep=5"});
  EXPECT_FALSE(empty.should_skip_tls_for_authority("registry.io"));

  Config c;
  c.app_default_sync_period = seconds(10);
  c.app_minimum_sync_period = seconds(90);
  c.plon_deploy_raw_options = {"--wait-timeout=5m"};
  // The space after the comma matters: the second entry has to match below as "local.test:5000",
  // without the blank.
  c.dangerous_skip_tls_verify = "registry.io, local.test:5000";
  // 10 seconds lies under the floor and is raised to 30, while the 90 seconds of the other period
  // lies above it and is kept.
  EXPECT_EQ(c.default_sync_period(), seconds(30));
  EXPECT_EQ(c.minimum_sync_period(), seconds(90));
  EXPECT_EQ(c.deploy_raw_options(),
            (std::vector<std::string>{"--app-changes-max-to-keep=5", "--wait-timeout=5m"}));
  EXPECT_TRUE(c.should_skip_tls_for_authority("registry.io"));
  // An entry without a port covers its host on other ports as well, so "registry.io" matches
  // "registry.io:443". An entry with a port is tied to it: "local.test:5000" does not cover port
  // 5001.
  EXPECT_TRUE(c.should_skip_tls_for_authority("registry.io:443"));
  EXPECT_TRUE(c.should_skip_tls_for_authority("local.test:5000"));
  EXPECT_FALSE(c.should_skip_tls_for_authority("local.test:5001"));
  // The host has to be equal to the entry, not just begin with it; a prefix match would switch off
  // TLS verification for an unrelated host.
  EXPECT_FALSE(c.should_skip_tls_for_authority("registry.io.evil"));
}

// Each reference has its own name, with "s-" for a Secret and "c-" for a ConfigMap, so a failed
// comparison shows which source was missed.
TEST(ResourceRefs, SecretsAndConfigMapsOfFetchAndTemplate) {
  const apis::App app = apis::decode<apis::App>(
      Json{{"metadata", {{"name", "web"}, {"namespace", "apps"}}},
           {"spec",
            {{"fetch",
              Json::array({
                  {{"inline",
                    {{"pathsFrom", Json::array({{{"secretRef", {{"name", "s-inline"}}}},
                                                {{"configMapRef", {{"name", "c-inline"}}}}})}}},
                   // Only the first source of an entry counts.
                   {"image", {{"url", "x"}, {"secretRef", {{"name", "ignored"}}}}}},
                  {{"hurlexBundle", {{"image", "x"}, {"secretRef", {{"name", "s-bundle"}}}}}},
                  {{"git", {{"url", "x"}, {"secretRef", {{"name", "s-git"}}}}}},
                  {{"helmChart",
                    {{"name", "c"},
                     {"repository", {{"url", "x"}, {"secretRef", {{"name", "s-helm"}}}}}}}},
              })},
             {"template",
              Json::array({
                  {{"zub",
                    {{"inline",
                      {{"pathsFrom", Json::array({{{"secretRef", {{"name", "s-zub-inline"}}}}})}}},
                     {"valuesFrom", Json::array({{{"secretRef", {{"name", "s-zub"}}}}})}}}},
                  {{"helmTemplate",
                    {{"valuesFrom", Json::array({{{"configMapRef", {{"name", "c-helm"}}}}})}}}},
                  {{"cue", {{"valuesFrom", Json::array({{{"secretRef", {{"name", "s-cue"}}}}})}}}},
              })}}}},
      "App");
  // The references in the spec carry no namespace, so each expected one takes "apps" from the
  // App's metadata. Sets are compared whole: an extra entry such as "ignored" fails the test just
  // as a missing one does.
  std::set<ResourceRef> want;
  for (const char* s :
       {"s-inline", "s-bundle", "s-git", "s-helm", "s-zub-inline", "s-zub", "s-cue"})
    want.insert({"secret", s, "apps"});
  for (const char* c : {"c-inline", "c-helm"}) want.insert({"configmap", c, "apps"});
  EXPECT_EQ(resource_refs(app), want);

  // A changed Secret marks the Apps that refer to it.
  RefTracker refs;
  refs.reconcile_refs({"apps", "web"}, want);
  // Both Apps now refer to "s-git", so one lookup has to return two keys. Removing "web" must then
  // leave the reference of "db" in place.
  refs.reconcile_refs({"apps", "db"}, {{"secret", "s-git", "apps"}});
  EXPECT_EQ(refs.apps_for_ref({"secret", "s-git", "apps"}),
            (std::set<AppKey>{{"apps", "db"}, {"apps", "web"}}));
  refs.remove_app_from_all({"apps", "web"});
  EXPECT_EQ(refs.apps_for_ref({"secret", "s-git", "apps"}), (std::set<AppKey>{{"apps", "db"}}));
}

TEST(AppMetrics, TheFiveCountersWithTheirHelp) {
  AppMetrics m;
  // No success is registered in this test, yet its counter is expected in the text with the value
  // 0.
  m.init_metrics("web", "apps");
  m.register_reconcile_attempt("web", "apps");
  m.register_reconcile_failure("web", "apps");
  const std::string text = m.registry()->text();
  for (const char* line : {
           "# HELP app_reconcile_attempt_total Total number of attempted reconciles\n",
           "# HELP app_reconcile_success_total Total number of succeeded reconciles\n",
           "# HELP app_reconcile_failure_total Total number of failed reconciles\n",
           "# HELP app_reconcile_delete_attempt_total Total number of attempted reconcile "
           "deletion\n",
           "# HELP app_reconcile_delete_failed_total Total number of failed reconcile deletion\n",
           "app_reconcile_attempt_total{app_name=\"web\",namespace=\"apps\"} 1\n",
           "app_reconcile_failure_total{app_name=\"web\",namespace=\"apps\"} 1\n",
           "app_reconcile_success_total{app_name=\"web\",namespace=\"apps\"} 0\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  m.delete_metrics("web", "apps");
  // The search is for the label, not for a counter name, because only the samples of the App have
  // to go; help lines carry no label.
  EXPECT_EQ(m.registry()->text().find("app_name="), std::string::npos);
}

TEST(CRDApp, HooksWriteThroughTheApi) {
  // The hooks and the direct reads through `apps` share this one store, so each hook's write can
  // be checked on the stored object.
  auto store = kube::memstore::new_seeded_store();
  auto client = kube::memstore::new_client(store);
  kube::CoreClientset core(client);
  core.core_v1().namespaces()->create(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  auto apps = client->resource(kube::gvrs::kApps, "apps");
  const Json created = apps->create({{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
                                     {"kind", "App"},
                                     {"metadata", {{"name", "web"}, {"namespace", "apps"}}},
                                     {"spec", Json::object()}});
  // The runner, metrics and kubeconfig stay null, which is enough here because the hooks are
  // called directly and no pass is run.
  CRDAppFactory factory{.core_client = core, .app_client = client, .cache_folder = "/tmp"};
  auto crd = factory.new_crd_app(apis::decode<apis::App>(created, "App"), {});

  crd->block_deletion();
  // The second call has to leave the list as it is: the finalizer must appear once, not twice.
  crd->block_deletion();
  EXPECT_EQ(apps->get("web")["metadata"]["finalizers"],
            Json::array({"finalizers.plon-ctrl.r7mq.io/delete"}));

  // The local status equals the stored one (both empty): nothing is sent.
  const std::string rv = kube::object_resource_version(apps->get("web"));
  crd->update_status("unchanged");
  // An unchanged resource version is the evidence that no write took place, even though a
  // description was passed.
  EXPECT_EQ(kube::object_resource_version(apps->get("web")), rv);

  crd->unblock_deletion();
  EXPECT_FALSE(
      apis::decode<apis::App>(apps->get("web"), "App").metadata.has_finalizer(apis::kAppFinalizer));

  // The watch hands over new versions until stopped.
  std::stop_source stop;
  std::mutex seen_mutex;  // the watch hands versions over on its own thread
  std::vector<bool> seen_paused;
  // `watch_changes` blocks until its token is stopped, so it needs a thread of its own. The mutex
  // and the vector are declared before the thread and therefore outlive it.
  std::jthread watcher([&] {
    crd->watch_changes(
        [&](const apis::App& a) {
          std::lock_guard lock(seen_mutex);
          seen_paused.push_back(a.spec.paused);
        },
        stop.get_token());
  });
  // Gives the watch time to start before the App is changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Json o = apps->get("web");
  o["spec"]["paused"] = true;
  apps->update(o);
  auto saw_paused = [&] {
    std::lock_guard lock(seen_mutex);
    // Only the latest version counts, since versions from before the change may have been handed
    // over first.
    return !seen_paused.empty() && seen_paused.back();
  };
  // Waits at most 50 times 20 ms, about one second, and ends as soon as the paused version has
  // arrived.
  for (int i = 0; i < 50 && !saw_paused(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The stop has to come before the join, which would otherwise wait for a watch that does not
  // end. After the join no other thread touches the vector, so it is read without the lock.
  stop.request_stop();
  watcher.join();
  // An assertion that ends the test, because `back()` on an empty vector is undefined.
  ASSERT_FALSE(seen_paused.empty());
  EXPECT_TRUE(seen_paused.back());

  // Gone from the API: the status write fails with the read error.
  apps->remove("web");
  try {
    crd->update_status("gone");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // Only the prefix is compared; the text after it comes from the failed read.
    EXPECT_THAT(e.what(), ::testing::StartsWith("Fetching app: "));
  }
}

TEST(ComponentInfo, VersionsFromTheServer) {
  auto store = kube::memstore::new_seeded_store();
  kube::CoreClientset core(kube::memstore::new_client(store));
  ClusterComponentInfo info(core, std::make_shared<deploy::Kubeconfig>(core), "dev");
  // "dev" cannot be read as a version, so asking for it throws, whereas "v0.51.2" below parses and
  // loses its leading "v".
  EXPECT_THROW(info.plon_controller_version(), base::Error);
  EXPECT_EQ(ClusterComponentInfo(core, nullptr, "v0.51.2").plon_controller_version().str(),
            "0.51.2");
  try {
    // With an empty service account name and no cluster there is nothing to choose a server by, so
    // the call has to fail.
    info.kubernetes_version("", std::nullopt, {});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Expected service account or cluster specified");
  }
  // The pre-release part "-rc.1" and the build part "+k3s1" are both dropped, leaving "1.30.2".
  EXPECT_EQ(parse_kubernetes_version("v1.30.2-rc.1+k3s1").str(), "1.30.2");
  // The test creates no namespace itself: "default" comes with the seeded store.
  EXPECT_EQ(info.namespace_status("default"), "Active");
  EXPECT_THAT(info.kubernetes_apis(), ::testing::Contains("plonctrl.r7mq.io/v1alpha1"));
}

}  // namespace
}  // namespace pkg::app
