// The App reconcile bound to a sandbox over HTTPS with the HTTP clients: the real stand-ins fetch
// and template, the plon stand-in applies through kubectl with the App's service account, the
// status and finalizer are written through the API server, and deletion removes what was deployed
// before the App goes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/test_support.h"
#include "pkg/app/reconciler.h"
#include "pkg/fetch/testing.h"
#include "sandbox/server.h"

namespace pkg::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using kube::testing::ScopedEnv;

TEST(AppSandbox, ReconcileAndDeleteOverHttps) {
  // Declared first and so destroyed last; it holds the server's kubeconfig file and the fetch
  // cache used below.
  pkg::testing::TempDir dir("app-sandbox-");
  sandbox::Options options;
  options.kubeconfig_path = dir.file("kubeconfig");
  sandbox::Server server(options);
  server.start();
  ScopedEnv path("PATH", pkg::testing::standin_bin() + ":/usr/local/bin:/usr/bin:/bin");
  // Host, port and CA describe the sandbox the way a pod would see its API server; the port is
  // known only once the server has started.
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", std::to_string(server.port()));
  ScopedEnv ca("PLONCTRL_KUBERNETES_CA_DATA", server.ca_pem());
  // Names a path that does not exist, so a kubeconfig of the machine running the test cannot be
  // picked up by a tool.
  ScopedEnv kubeconfig("KUBECONFIG", "/nonexistent");

  auto client = kube::new_http_client(
      kube::direct_rest_config(kube::parse_kubeconfig(server.kubeconfig()), {}));
  kube::CoreClientset core(client);
  core.core_v1().namespaces()->create(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  // Has to exist before the pass, because the App's spec names it and the deploy step looks it up.
  core.core_v1().service_accounts("apps")->create(
      {{"apiVersion", "v1"},
       {"kind", "ServiceAccount"},
       {"metadata", {{"name", "deployer"}, {"namespace", "apps"}}}});
  // Overrides the inline default: the App carries greeting hello, this Secret says over-https, and
  // the deployed ConfigMap shows which one won.
  core.core_v1().secrets("apps")->create(
      {{"apiVersion", "v1"},
       {"kind", "Secret"},
       {"metadata", {{"name", "web-values"}, {"namespace", "apps"}}},
       {"stringData", {{"values.yml", "greeting: over-https\n"}}}});
  auto apps = client->resource(kube::gvrs::kApps, "apps");
  // The template reads data.values.greeting, values.yml gives its default, and valuesFrom lays the
  // Secret's value over it. The empty inspect object turns the inspect step on.
  apps->create(
      {{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
       {"kind", "App"},
       {"metadata", {{"name", "web"}, {"namespace", "apps"}}},
       {"spec",
        {{"serviceAccountName", "deployer"},
         {"fetch",
          Json::array({{{"inline",
                         {{"paths",
                           {{"cm.yml",
                             "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\n"
                             "data:\n  greeting: (@= data.values.greeting @)\n"},
                            {"values.yml", "#@data/values\n---\ngreeting: hello\n"}}}}}}})},
         {"template",
          Json::array(
              {{{"zub",
                 {{"valuesFrom", Json::array({{{"secretRef", {{"name", "web-values"}}}}})}}}}})},
         {"deploy", Json::array({{{"plon", {{"inspect", Json::object()}}}}})}}}});

  auto kubeconf = std::make_shared<deploy::Kubeconfig>(core);
  auto info = std::make_shared<ClusterComponentInfo>(core, kubeconf, "0.50.0");
  auto metrics = std::make_shared<AppMetrics>();
  CRDAppFactory factory{
      .core_client = core,
      .app_client = client,
      .app_metrics = metrics,
      .cmd_runner = exec::new_plain_cmd_runner(),
      .kubeconf = kubeconf,
      .comp_info = info,
      .cache_folder = dir.path(),
  };
  // The logger is empty and both trackers are null, so passes here are started by hand and never
  // by a changed reference.
  Reconciler reconciler(client, {}, nullptr, nullptr, info, factory);

  ReconcileResult r = reconciler.reconcile("apps", "web");
  // An absent error only means that the outcome was recorded; whether the pass succeeded is read
  // from the condition below.
  ASSERT_FALSE(r.error) << r.error->what();
  // Reads the App back from the server, so the checks cover what was really written and decoded,
  // not the pass's own copy.
  apis::App app = apis::decode<apis::App>(apps->get("web"), "App");
  ASSERT_EQ(app.status.generic.conditions.size(), 1u);
  EXPECT_EQ(app.status.generic.conditions[0].type, "ReconcileSucceeded")
      << app.status.generic.useful_error_message;
  EXPECT_EQ(app.status.generic.observed_generation, app.metadata.generation);
  EXPECT_TRUE(app.metadata.has_finalizer(apis::kAppFinalizer));
  ASSERT_TRUE(app.status.deploy && app.status.deploy->plon);
  EXPECT_TRUE(app.status.deploy->finished);
  EXPECT_THAT(app.status.deploy->stdout_, HasSubstr("Succeeded"));
  EXPECT_THAT(app.status.deploy->plon->associated_resources.label, HasSubstr("plon.r7mq.io/app="));
  EXPECT_EQ(app.status.deploy->plon->associated_resources.namespaces,
            std::vector<std::string>{"apps"});
  ASSERT_TRUE(app.status.inspect);
  EXPECT_THAT(app.status.inspect->stdout_, HasSubstr("apps  web  ConfigMap"));
  // The value is over-https and not hello, which proves that the Secret was fetched, merged and
  // applied.
  EXPECT_EQ(core.core_v1().config_maps("apps")->get("web")["data"]["greeting"], "over-https");
  EXPECT_EQ(metrics->successes()->value({"web", "apps"}), 1);

  // The finalizer holds the App, so this only marks it for deletion; the next pass deletes the
  // ConfigMap and then releases the App.
  apps->remove("web");
  r = reconciler.reconcile("apps", "web");
  ASSERT_FALSE(r.error) << r.error->what();
  // The App and the ConfigMap it deployed are both named web, so one lookup by name serves for
  // both.
  for (auto res : {apps, core.core_v1().config_maps("apps")}) {
    try {
      res->get("web");
      ADD_FAILURE() << res->gvr().resource << " still there";
    } catch (const base::Error& e) {
      // Another failure, such as a lost connection, must not pass for a completed deletion.
      EXPECT_TRUE(kube::is_not_found(e)) << e.what();
    }
  }
  // Reconciling an App that is gone is a no-op.
  r = reconciler.reconcile("apps", "web");
  EXPECT_FALSE(r.error);
  // Pooled connections are dropped while the server is still up, so none to it is left open when
  // it stops.
  kube::close_idle_connections();
  server.stop();
}

}  // namespace
}  // namespace pkg::app
