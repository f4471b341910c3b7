// The App reconcile pass over the in-memory API with the stand-in tools (plon played by the test
// runner): a full success with every status field, a failure in each step, paused, deletion, the
// finalizer, intermediate deploy records and the timing decisions.

#include "pkg/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kube/errors.h"
#include "kube/memstore/store.h"
#include "kube/test_support.h"
#include "pkg/app/reconcile_timer.h"
#include "pkg/app/reconciler.h"
#include "pkg/app/test_support.h"
#include "pkg/fetch/testing.h"

namespace pkg::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using std::chrono::seconds;
namespace fs = std::filesystem;

// The greeting is filled in from the data values, so the text that reaches the deploy tool shows
// which value source was used.
const std::string kTemplate =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\ndata:\n"
    "  greeting: (@= data.values.greeting @)\n";
// The default value: with no other source the template renders greeting: hello.
const std::string kValues = "#@data/values\n---\ngreeting: hello\n";

// Builds a new object on each call, so a test can change its copy without affecting another. The
// App it describes passes every step: inline fetch, template, then deploy with inspect.
Json app_json() {
  return {
      {"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
      {"kind", "App"},
      {"metadata", {{"name", "web"}, {"namespace", "apps"}}},
      {"spec",
       {{"serviceAccountName", "deployer"},
        {"fetch",
         Json::array(
             {{{"inline",
                {{"paths", {{"config/cm.yml", kTemplate}, {"config/values.yml", kValues}}}}}}})},
        {"template", Json::array({{{"zub", Json::object()}}})},
        {"deploy", Json::array({{{"plon", {{"inspect", Json::object()}}}}})}}}};
}

// Holds everything that lasts between passes: the in-memory cluster, the scripted runner, the
// metrics and the fetch cache. The reconciler is built anew for each pass, so what one pass learns
// from an earlier one comes from these members.
class AppPass : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so the cluster is ready although it
  // is declared further down.
  AppPass() { add_service_account(); }

  // Reads the members at the time of the call, so a test that replaces metrics or changes the
  // runner's script affects the next pass.
  CRDAppFactory factory() {
    auto kubeconf = std::make_shared<deploy::Kubeconfig>(cluster.core);
    return CRDAppFactory{
        .core_client = cluster.core,
        .app_client = client,
        .app_metrics = metrics,
        .cmd_runner = runner,
        .kubeconf = kubeconf,
        .comp_info = std::make_shared<ClusterComponentInfo>(cluster.core, kubeconf, "0.50.0"),
        .cache_folder = cache.path(),
    };
  }

  Reconciler reconciler() {
    // The trackers are null, so a pass made through this reconciler is not forced by a changed
    // Secret; the test for that builds its own.
    return Reconciler(client,
                      Logger("app",
                             [this](std::string_view, std::string_view msg, const KeyValues& kv) {
                               // Keeps each message in log and, when a key named error comes with
                               // it, also a joined line in errors.
                               log.emplace_back(msg);
                               for (const auto& [k, v] : kv)
                                 if (k == "error") errors.emplace_back(std::string(msg) + ": " + v);
                             }),
                      nullptr, nullptr, nullptr, factory());
  }
  // A missing error in the result does not mean success: a failed step that was recorded in the
  // status also returns none, so tests read the App as well.
  ReconcileResult reconcile() { return reconciler().reconcile("apps", "web"); }
  // The fetch cache folder of the App with `uid`.
  std::string cache_of(const std::string& uid) const { return cache.path() + "/apps/" + uid; }

  std::shared_ptr<kube::ResourceInterface> apps() {
    return client->resource(kube::gvrs::kApps, "apps");
  }
  // Decodes the stored App, so assertions see what was written through the API.
  apis::App read() { return apis::decode<apis::App>(apps()->get("web"), "App"); }
  Json create(const Json& app = app_json()) { return apps()->create(app); }
  // Removes the App whatever its finalizers.
  void drop_app() {
    // With a finalizer in place a removal would only set the deletion timestamp, so the list is
    // emptied first. The catch lets a loop's first round pass, when no App exists yet.
    try {
      Json o = apps()->get("web");
      o["metadata"]["finalizers"] = Json::array();
      apps()->update(o);
      apps()->remove("web");
    } catch (const base::Error&) {
    }
  }
  // Deletes the App's namespace: it turns Terminating and the App, held by its finalizer, gets its
  // deletion timestamp. The service account is held too, so that a delete tool can still run.
  void remove_namespace() {
    auto accounts = cluster.core.core_v1().service_accounts("apps");
    // The account's finalizer must be in place before the namespace is removed, or the account
    // would go at once.
    Json sa = accounts->get("deployer");
    sa["metadata"]["finalizers"] = Json::array({"test.example/keep"});
    accounts->update(sa);
    cluster.core.core_v1().namespaces()->remove("apps");
  }
  // Lets the service account go, and with it the namespace (once the App is gone too); then the
  // namespace and the account are made again.
  void recreate_namespace() {
    auto accounts = cluster.core.core_v1().service_accounts("apps");
    Json sa = accounts->get("deployer");
    sa["metadata"].erase("finalizers");
    accounts->update(sa);
    // The old namespace must be gone before the create below, which would otherwise meet an object
    // of the same name.
    ASSERT_THROW(cluster.core.core_v1().namespaces()->get("apps"), base::Error);
    cluster.core.core_v1().namespaces()->create(
        {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
    add_service_account();
  }
  void add_service_account() {
    cluster.core.core_v1().service_accounts("apps")->create(
        {{"apiVersion", "v1"},
         {"kind", "ServiceAccount"},
         {"metadata", {{"name", "deployer"}, {"namespace", "apps"}}}});
  }
  // Makes the App due again without changing its generation.
  void make_due() {
    Json o = apps()->get("web");
    // All three steps are set back, so no newer step time can make the App look recently
    // reconciled. The new time lies years behind, beyond the sync periods used here.
    for (const char* step : {"fetch", "template", "deploy"})
      o["status"][step]["updatedAt"] = "2020-01-01T00:00:00Z";
    // Goes through the status write, which leaves the generation alone; the App becomes due by
    // time only.
    apps()->update_status(o);
  }
  // Changes the App's spec (a new generation).
  void change_spec(const std::function<void(Json&)>& change) {
    Json o = apps()->get("web");
    change(o["spec"]);
    // A normal update, so the changed spec raises the generation and the App is due at once,
    // whatever its last reconcile time.
    apps()->update(o);
  }

  // Declared before client, which is taken from it during initialisation.
  pkg::testing::Cluster cluster;
  std::shared_ptr<kube::Client> client = cluster.core.client();
  // Shared with every factory, so a test can script the tools before a pass and inspect the
  // commands afterwards.
  std::shared_ptr<testing::PipelineRunner> runner = std::make_shared<testing::PipelineRunner>();
  std::shared_ptr<AppMetrics> metrics = std::make_shared<AppMetrics>();
  pkg::testing::TempDir cache{"app-cache-"};
  pkg::testing::ScopedPath path{{pkg::testing::standin_bin()}};
  // Just the opening line of a certificate: the API is in memory, so no TLS connection has to be
  // verified with it.
  kube::testing::ScopedEnv ca{"PLONCTRL_KUBERNETES_CA_DATA", "-----BEGIN CERTIFICATE-----\n"};
  std::vector<std::string> log;
  std::vector<std::string> errors;  // "<message>: <error>" of each line logged with an error
};

TEST_F(AppPass, FullSuccessRecordsEveryStep) {
  create();
  // Status times may be stored in whole seconds, so a start at 5.7 s can read back as 5 s; the
  // second taken off keeps the comparison below valid.
  const auto before = std::chrono::system_clock::now() - seconds(1);
  const ReconcileResult r = reconcile();
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_GE(r.requeue_after, seconds(30));
  // The default sync period is 30 s and a successful pass adds up to 5 s of jitter, hence the
  // range of 30 to 35.
  EXPECT_LE(r.requeue_after, seconds(35));

  const apis::App app = read();
  const apis::AppStatus& s = app.status;
  // Equality here is what keeps the next pass from being due: a higher generation would make the
  // App ready at once.
  EXPECT_EQ(s.generic.observed_generation, app.metadata.generation);
  // One condition is left at the end, so the Reconciling one set during the pass has been replaced
  // and not added to.
  ASSERT_EQ(s.generic.conditions.size(), 1u);
  EXPECT_EQ(s.generic.conditions[0].type, "ReconcileSucceeded");
  EXPECT_EQ(s.generic.conditions[0].status, "True");
  EXPECT_EQ(s.generic.conditions[0].message, "");
  EXPECT_EQ(s.generic.friendly_description, "Reconcile succeeded");
  EXPECT_EQ(s.generic.useful_error_message, "");
  EXPECT_EQ(s.consecutive_reconcile_successes, 1);
  EXPECT_EQ(s.consecutive_reconcile_failures, 0);

  ASSERT_TRUE(s.fetch);
  EXPECT_EQ(s.fetch->exit_code, 0);
  EXPECT_EQ(s.fetch->error, "");
  EXPECT_THAT(s.fetch->stdout_, HasSubstr("Synced 1 directories"));
  ASSERT_TRUE(s.fetch->started_at.value && s.fetch->updated_at.value);
  EXPECT_GE(*s.fetch->started_at.value, before);
  EXPECT_GE(*s.fetch->updated_at.value, *s.fetch->started_at.value);
  ASSERT_TRUE(s.template_);
  EXPECT_EQ(s.template_->exit_code, 0);
  EXPECT_TRUE(s.template_->updated_at.value);

  ASSERT_TRUE(s.deploy);
  EXPECT_TRUE(s.deploy->finished);
  EXPECT_EQ(s.deploy->exit_code, 0);
  EXPECT_EQ(s.deploy->error, "");
  // Normalised: trailing blanks and blank lines gone, no final line break.
  EXPECT_EQ(s.deploy->stdout_,
            "Changes\n1:02:03PM: ---- applying 1 changes [0/1 done] ----\n1:02:03PM: create "
            "configmap/web (v1) namespace: apps\nSucceeded");
  EXPECT_TRUE(s.deploy->started_at.value && s.deploy->updated_at.value);
  ASSERT_TRUE(s.deploy->plon);
  EXPECT_EQ(s.deploy->plon->associated_resources.label, "plon.r7mq.io/app=42");
  EXPECT_EQ(s.deploy->plon->associated_resources.namespaces, std::vector<std::string>{"apps"});
  ASSERT_EQ(s.deploy->plon->associated_resources.group_kinds.size(), 1u);
  EXPECT_EQ(s.deploy->plon->associated_resources.group_kinds[0].kind, "ConfigMap");

  ASSERT_TRUE(s.inspect);
  EXPECT_EQ(s.inspect->stdout_,
            "Resources in app 'web.app'\napps  web  ConfigMap  plon  ok  -\n1 resources");
  EXPECT_EQ(s.inspect->exit_code, 0);

  // The templated YAML reached the deploy tool, which ran under the managed names.
  EXPECT_THAT(runner->deployed, HasSubstr("greeting: hello"));
  // One deploy and one inspect; the first carries the naming arguments checked below.
  ASSERT_EQ(runner->plon_commands.size(), 2u);
  EXPECT_THAT(runner->plon_commands[0].args,
              ::testing::IsSupersetOf(
                  {"--app", "web.app", "--prev-app", "web-ctrl", "--app-changes-max-to-keep=5"}));
  // Written out instead of using kAppFinalizer, so that a change of the constant is noticed: Apps
  // already stored carry the old text.
  EXPECT_EQ(app.metadata.finalizers,
            std::vector<std::string>{"finalizers.plon-ctrl.r7mq.io/delete"});

  EXPECT_EQ(metrics->attempts()->value({"web", "apps"}), 1);
  EXPECT_EQ(metrics->successes()->value({"web", "apps"}), 1);
  EXPECT_EQ(metrics->failures()->value({"web", "apps"}), 0);
  EXPECT_THAT(log, ::testing::IsSupersetOf({"Started deploy", "Completed deploy"}));

  // An unchanged App that just reconciled is not due: nothing runs.
  runner->names.clear();
  // The generation is unchanged and the last deploy is moments old, so the timer says not ready
  // and the pass ends before any tool is started.
  const ReconcileResult again = reconcile();
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(runner->names.empty());
  EXPECT_THAT(log, ::testing::Contains("Reconcile noop"));
}

// One way to make a pass fail and what must be recorded. The change can break the spec or the
// scripted tool; friendly is compared as a prefix, since some messages end in text that comes from
// a lookup.
struct StepFailure {
  std::string name;
  std::function<void(Json& spec, testing::PlonScript& plon)> change;
  std::string friendly;
  std::string useful;  // substring
  bool keeps_deploy;   // the previous pass's template and deploy records stay
};

// Each case starts from a successful pass, so the checks can tell records left from that pass
// apart from those of the failing one.
TEST_F(AppPass, AFailureInEachStepIsRecordedWithItsTexts) {
  const std::vector<StepFailure> cases = {
      {"fetch",
       [](Json& spec, auto&) {
         // The fetch tool itself fails on this path, so its own message, prefixed tolvan:, ends up
         // in the useful error text.
         spec["fetch"] = Json::array({{{"git", {{"url", "/nonexistent"}}}}});
       },
       "Reconcile failed: Fetching resources: Error (see .status.usefulErrorMessage for details)",
       "tolvan:", true},
      {"no fetch", [](Json& spec, auto&) { spec.erase("fetch"); },
       "Reconcile failed: Expected at least one fetch option", "Expected at least one fetch option",
       true},
      {"template",
       [](Json& spec, auto&) {
         // The values file defines only greeting, so the template tool stops at the unknown name
         // missing.
         spec["fetch"][0]["inline"]["paths"]["config/cm.yml"] =
             "kind: ConfigMap\nx: (@= data.values.missing @)\n";
       },
       "Reconcile failed: Templating dir: Error (see .status.usefulErrorMessage for details)",
       "zub:", true},
      {"deploy",
       [](Json&, testing::PlonScript& plon) {
         plon.exit_codes["deploy"] = 1;
         // Text on stderr makes the friendly description point to usefulErrorMessage. The next
         // case has exit code 2 and no such text, and there the description says exit status 2
         // itself.
         plon.stderr_text = "plon: cannot apply\n";
       },
       "Reconcile failed: Deploying: Error (see .status.usefulErrorMessage for details)",
       "plon: cannot apply", false},
      {"deploy exit 2", [](Json&, testing::PlonScript& plon) { plon.exit_codes["deploy"] = 2; },
       "Reconcile failed: Deploying: exit status 2", "Deploying: exit status 2", false},
      {"unsupported deploy",
       [](Json& spec, auto&) { spec["deploy"] = Json::array({Json::object()}); },
       "Reconcile failed: Unsupported way to deploy", "Unsupported way to deploy", false},
      {"two deploys",
       [](Json& spec, auto&) {
         // Either entry would be accepted alone; the count of two is what gets refused.
         spec["deploy"] = Json::array({{{"plon", Json::object()}}, {{"plon", Json::object()}}});
       },
       "Reconcile failed: Expected exactly one deploy option", "Expected exactly one deploy option",
       false},
      {"preparing plon", [](Json& spec, auto&) { spec["serviceAccountName"] = "nobody"; },
       "Reconcile failed: Preparing plon: Getting service account: ", "Getting service account",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The App of the previous case still has its finalizer and status, so it is forced out before
    // the same name is created again.
    drop_app();
    // A first pass succeeds, then the App's spec changes and the next pass fails.
    runner->script = {};
    Json app = app_json();
    create(app);
    ASSERT_FALSE(reconcile().error);
    // Kept for comparison with the records that an early failure must leave untouched.
    const apis::App good = read();
    change_spec([&](Json& spec) {
      spec["syncPeriod"] = "45s";  // a new generation also where only the tool's outcome changes
      c.change(spec, runner->script);
    });
    const ReconcileResult r = reconcile();
    // A failed step is still a pass that recorded its outcome; the error field is for a pass that
    // could not do so.
    ASSERT_FALSE(r.error) << r.error->what();
    const apis::App failed = read();
    const apis::AppStatus& s = failed.status;
    ASSERT_EQ(s.generic.conditions.size(), 1u);
    EXPECT_EQ(s.generic.conditions[0].type, "ReconcileFailed");
    EXPECT_EQ(s.generic.conditions[0].status, "True");
    EXPECT_THAT(s.generic.friendly_description, StartsWith(c.friendly));
    // The condition message is the friendly description without its prefix, so the two cannot
    // drift apart.
    EXPECT_EQ("Reconcile failed: " + s.generic.conditions[0].message,
              s.generic.friendly_description);
    EXPECT_THAT(s.generic.useful_error_message, HasSubstr(c.useful));
    EXPECT_EQ(s.consecutive_reconcile_failures, 1);
    // The first pass had brought this to 1; a failure sets it back to 0 instead of leaving it.
    EXPECT_EQ(s.consecutive_reconcile_successes, 0);
    EXPECT_EQ(s.generic.observed_generation, failed.metadata.generation);
    // One failure: the next try comes after 2 seconds.
    EXPECT_EQ(r.requeue_after, seconds(2));
    if (c.keeps_deploy) {
      // Compares the whole record, times included: a pass that fails before deploying must not
      // touch what the last deploy reported.
      EXPECT_EQ(s.deploy, good.status.deploy);
      // The template case is left out because that step did run and wrote a record of its own.
      if (c.name == "fetch" || c.name == "no fetch") {
        EXPECT_EQ(s.template_, good.status.template_);
      }
    } else {
      // The deploy step ran (or failed to start): its record is this pass's.
      ASSERT_TRUE(s.deploy);
      // Holds also where no tool was started, as with an unsupported deploy: the record is closed
      // with a non-zero exit code, so the App never looks as if it were still deploying.
      EXPECT_TRUE(s.deploy->finished);
      EXPECT_NE(s.deploy->exit_code, 0);
      EXPECT_EQ(s.deploy->error, s.generic.conditions[0].message);
      // Reaching the deploy step means that the template step of this same pass went through.
      EXPECT_EQ(s.template_->exit_code, 0);
    }
    // Whatever failed, the finalizer added by the first deploy stays.
    EXPECT_TRUE(failed.metadata.has_finalizer(apis::kAppFinalizer));
  }
}

// Stopping an App changes its description but not its verdict: the condition of the last real pass
// stays, so a reader still sees how that one ended.
TEST_F(AppPass, PausedAndCanceledKeepTheirConditions) {
  for (const char* key : {"paused", "canceled"}) {
    SCOPED_TRACE(key);
    drop_app();
    create();
    ASSERT_FALSE(reconcile().error);
    change_spec([&](Json& spec) { spec[key] = true; });
    // Drops the tool names of the first pass, so the empty list below speaks for the stopped pass
    // alone.
    runner->names.clear();
    const ReconcileResult r = reconcile();
    ASSERT_FALSE(r.error);
    const apis::App app = read();
    EXPECT_EQ(app.status.generic.friendly_description, "Canceled/paused");
    // The new generation counts as seen although nothing was deployed.
    EXPECT_EQ(app.status.generic.observed_generation, app.metadata.generation);
    ASSERT_EQ(app.status.generic.conditions.size(), 1u);
    EXPECT_EQ(app.status.generic.conditions[0].type, "ReconcileSucceeded");
    EXPECT_TRUE(runner->names.empty());
    // A stopped App is still looked at again after the normal period.
    EXPECT_GE(r.requeue_after, seconds(30));
  }
}

TEST_F(AppPass, DeletionRunsTheDeleteToolAndReleasesTheFinalizer) {
  create();
  ASSERT_FALSE(reconcile().error);
  metrics->registry();
  // The finalizer from the first deploy keeps the App in place, so this sets the deletion
  // timestamp and the next pass does the work.
  apps()->remove("web");
  ASSERT_TRUE(read().metadata.deletion_timestamp);
  ASSERT_FALSE(reconcile().error);
  EXPECT_EQ(runner->count("plon delete"), 1);
  try {
    apps()->get("web");
    ADD_FAILURE() << "App still there";
  } catch (const base::Error& e) {
    EXPECT_TRUE(kube::is_not_found(e));
  }
  // The series are gone, not merely zero, including the delete attempt that this last pass counted
  // itself.
  EXPECT_FALSE(metrics->attempts()->has({"web", "apps"}));
  EXPECT_FALSE(metrics->delete_attempts()->has({"web", "apps"}));
  EXPECT_THAT(log, ::testing::IsSupersetOf({"Started delete", "Completed delete"}));
  // The App gone with its finalizer is the expected end, not a failed status update.
  EXPECT_THAT(errors,
              ::testing::Not(::testing::Contains(::testing::StartsWith("Updating status"))));
}

// The delete tool may be skipped when the namespace's own removal will take everything the App
// deployed, or when the App asks for no deletion. In each case the finalizer is released and the
// App goes.
TEST_F(AppPass, ATerminatingNamespaceOrNoopDeleteSkipsTheTool) {
  // deployed_namespaces is what the scripted deploy reports and the status then stores; runs_tool
  // is the expected decision.
  struct Case {
    std::string name;
    std::string ns_phase;
    std::vector<std::string> deployed_namespaces;
    bool noop_delete;
    bool runs_tool;
  };
  // With {"apps"} the terminating namespace covers everything. With {"apps", "other"} the
  // resources in other would be left behind, so the tool has to run.
  const std::vector<Case> cases = {
      {"terminating, own namespace only", "Terminating", {"apps"}, false, false},
      {"terminating, resources elsewhere too", "Terminating", {"apps", "other"}, false, true},
      {"active namespace", "Active", {"apps"}, false, true},
      {"noopDelete", "Active", {"apps", "other"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->script = {};
    // Must be set before the first pass, because the later delete decides from the namespaces
    // recorded by that deploy.
    runner->script.namespaces = c.deployed_namespaces;
    Json app = app_json();
    if (c.noop_delete) app["spec"]["noopDelete"] = true;
    create(app);
    ASSERT_FALSE(reconcile().error);
    runner->names.clear();
    const bool terminating = c.ns_phase == "Terminating";
    if (terminating) {
      // Removing the namespace also marks the App for deletion, so this branch needs no removal of
      // its own.
      remove_namespace();
      ASSERT_EQ(cluster.core.core_v1().namespaces()->get("apps")["status"]["phase"], "Terminating");
    } else {
      apps()->remove("web");
    }
    ASSERT_FALSE(reconcile().error);
    EXPECT_EQ(runner->count("plon delete"), c.runs_tool ? 1 : 0);
    EXPECT_THROW(apps()->get("web"), base::Error);
    // The next case creates its App in apps, which needs a live namespace and service account
    // again.
    if (terminating) recreate_namespace();
  }
}

// Releasing the finalizer after a failed delete would drop the App while its resources remain, so
// both a non-zero exit and a killed tool must keep it.
TEST_F(AppPass, AFailedOrCrashedDeleteKeepsTheFinalizer) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exit 1");
    drop_app();
    // New counters for each round, so the failure count checked at the end is 1 both times and not
    // 2 in the second.
    metrics = std::make_shared<AppMetrics>();
    runner->script = {};
    create();
    ASSERT_FALSE(reconcile().error);
    runner->script.killed = killed;
    // Set in both rounds; in the killed round the description names the signal instead of pointing
    // to the error text.
    runner->script.exit_codes["delete"] = 1;
    runner->script.stderr_text = "plon: still there\n";
    apps()->remove("web");
    ASSERT_FALSE(reconcile().error);
    const apis::App app = read();
    EXPECT_TRUE(app.metadata.has_finalizer(apis::kAppFinalizer));
    ASSERT_EQ(app.status.generic.conditions.size(), 1u);
    EXPECT_EQ(app.status.generic.conditions[0].type, "DeleteFailed");
    EXPECT_EQ(app.status.generic.friendly_description,
              killed ? "Delete failed: Deleting: signal: killed"
                     : "Delete failed: Deleting: Error (see .status.usefulErrorMessage for "
                       "details)");
    // The tool's stderr ends in a line break, which is trimmed before it is stored.
    EXPECT_EQ(app.status.generic.useful_error_message, "plon: still there");
    EXPECT_EQ(metrics->delete_failures()->value({"web", "apps"}), 1);
  }
}

// A delete pass learns nothing of what the App deployed: a failed one keeps the last deploy's
// associated resources, so a later pass still sees that they all live in the App's namespace and
// leaves them to the namespace's removal.
TEST_F(AppPass, AFailedDeleteKeepsTheAssociatedResourcesForTheNextPass) {
  create();
  ASSERT_FALSE(reconcile().error);
  runner->script.exit_codes["delete"] = 1;
  apps()->remove("web");
  ASSERT_FALSE(reconcile().error);
  const apis::App failed = read();
  ASSERT_EQ(failed.status.generic.conditions.size(), 1u);
  EXPECT_EQ(failed.status.generic.conditions[0].type, "DeleteFailed");
  ASSERT_TRUE(failed.status.deploy);
  // The delete's result overwrites the exit code in the deploy record, while the associated
  // resources inside the same record survive.
  EXPECT_NE(failed.status.deploy->exit_code, 0);
  ASSERT_TRUE(failed.status.deploy->plon);
  const apis::AssociatedResources& kept = failed.status.deploy->plon->associated_resources;
  EXPECT_EQ(kept.label, "plon.r7mq.io/app=42");
  EXPECT_EQ(kept.namespaces, std::vector<std::string>{"apps"});
  ASSERT_EQ(kept.group_kinds.size(), 1u);
  EXPECT_EQ(kept.group_kinds[0].kind, "ConfigMap");

  remove_namespace();
  runner->names.clear();
  ASSERT_FALSE(reconcile().error);
  // The tool is still scripted to fail, so a run would have kept the finalizer; the App going away
  // confirms that it was skipped.
  EXPECT_EQ(runner->count("plon delete"), 0);
  EXPECT_THROW(apps()->get("web"), base::Error);
}

// An App that fetched and failed before deploying has no finalizer and goes without a delete pass;
// its cache is removed by uid, and a sweep removes the caches of every App that no longer exists.
TEST_F(AppPass, TheCachesOfAppsThatAreGoneAreRemoved) {
  Json failing = app_json();
  failing["spec"]["template"] = Json::array({Json::object()});  // no way to template
  // Cache folders are named by uid, so it is noted now, while the App can still be read.
  const std::string web = create(failing)["metadata"]["uid"].get<std::string>();
  ASSERT_FALSE(reconcile().error);
  const apis::App app = read();
  // The finalizer is added for the deploy step, and this pass failed at templating before reaching
  // it.
  ASSERT_FALSE(app.metadata.has_finalizer(apis::kAppFinalizer));
  ASSERT_EQ(app.status.generic.conditions.size(), 1u);
  EXPECT_EQ(app.status.generic.conditions[0].type, "ReconcileFailed");
  // Shows that the fetch step left a cache behind, so its later absence is the sweep's doing.
  ASSERT_TRUE(fs::exists(cache_of(web) + "/last-sync"));
  // Without a finalizer the App disappears at once and no delete pass gets the chance to clear its
  // cache.
  apps()->remove("web");
  ASSERT_THROW(apps()->get("web"), base::Error);

  Json other = app_json();
  other["metadata"]["name"] = "other";
  const std::string live = create(other)["metadata"]["uid"].get<std::string>();
  // This App exists but is never reconciled, so its cache is made by hand; the sweep must leave
  // it.
  fs::create_directories(cache_of(live));
  // Has a subfolder, so the removal must work on a folder that is not empty.
  fs::create_directories(cache_of("gone-uid") + "/sub");
  cache.write("apps/standin-registry-dir", "/registry\n");  // a file beside them, not a cache

  std::vector<std::string> gone{"gone-uid", web};
  // The App's uid is not known in advance, so the expected list is sorted to match the order in
  // which the sweep reports.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(reconciler().sweep_caches(), gone);
  EXPECT_FALSE(fs::exists(cache_of(web)));
  EXPECT_FALSE(fs::exists(cache_of("gone-uid")));
  EXPECT_TRUE(fs::exists(cache_of(live)));
  EXPECT_TRUE(fs::is_regular_file(cache_of("standin-registry-dir")));
  EXPECT_THAT(log, ::testing::Contains("Removed fetch cache of deleted App"));

  // One App's cache by its uid; none there is no error.
  reconciler().remove_cache(live);
  // Removal by uid does not ask whether the App still exists, as this one does; the caller decides
  // that.
  EXPECT_FALSE(fs::exists(cache_of(live)));
  EXPECT_NO_THROW(reconciler().remove_cache(live));
  // As a folder name this would lead from the apps folder up to the cache root, so it is refused
  // with an error.
  EXPECT_THROW(reconciler().remove_cache(".."), base::Error);
}

TEST_F(AppPass, IntermediateDeployOutputIsRecordedAndNeverOverwritesTheFinalOne) {
  // A periodic pass of an unchanged App: its updates wait for the end, until the deploy tool
  // starts applying; from then on everything is sent.
  create();
  ASSERT_FALSE(reconcile().error);
  // Due by time with the generation unchanged: a new generation would send every update and
  // nothing would be held back.
  make_due();
  runner->script.deploy_delay =
      std::chrono::milliseconds(4500);  // past two tracking rounds, also on a busy machine
  const apis::App app = read();
  // Stores a copy of the status at each update, so later recordings cannot alter what was
  // captured.
  std::vector<std::pair<std::string, apis::AppStatus>> updates;
  // Declared ahead of the hooks because the update hook reads the status through it. It is filled
  // in later, which is fine as the hook is first called during reconcile.
  std::unique_ptr<App> pass;
  // The finalizer hooks do nothing, since this test drives the App directly and looks only at the
  // order and content of status updates.
  Hooks hooks{
      .block_deletion = [] {},
      .unblock_deletion = [] {},
      .update_status = [&](const std::string& desc) { updates.emplace_back(desc, pass->status()); },
  };
  // Supplies the kubeconfig and component information; the App is then built by hand so that the
  // recording hooks can be given to it.
  CRDAppFactory f = factory();
  Deps deps{
      .core = cluster.core,
      .fetch_factory = fetch::Factory(cluster.core, {}, {}, cache.path(), runner),
      .deploy_factory =
          deploy::Factory(cluster.core, f.kubeconf, std::vector<std::string>{}, runner),
      .cmd_runner = runner,
      .comp_info = f.comp_info,
      .metrics = metrics,
  };
  pass = std::make_unique<App>(app, hooks, deps);
  // Not forced, so the pass runs because make_due set the times back.
  ASSERT_FALSE(pass->reconcile(false).error);

  std::vector<std::string> descs;
  for (const auto& [d, s] : updates) descs.push_back(d);
  ASSERT_FALSE(descs.empty());
  // Nothing before the switch was sent on its own; the switch flushed the intermediate output.
  EXPECT_EQ(descs.front(), "flushing: flush all") << ::testing::PrintToString(descs);
  // Taken while the tool was still running: the output stops at the applying line and the record
  // is not finished.
  const apis::AppStatus& first = updates.front().second;
  ASSERT_TRUE(first.deploy);
  EXPECT_FALSE(first.deploy->finished);
  EXPECT_EQ(first.deploy->stdout_, "Changes\n1:02:03PM: ---- applying 1 changes [0/1 done] ----");
  EXPECT_EQ(first.generic.conditions[0].type, "Reconciling");
  // After the final recording no update carries an unfinished deploy.
  auto final_it = std::find_if(updates.begin(), updates.end(), [](const auto& u) {
    return u.first == "marking last deploy" && u.second.deploy && u.second.deploy->finished;
  });
  // Checked before the iterator is used as the start of the range below.
  ASSERT_NE(final_it, updates.end()) << ::testing::PrintToString(descs);
  // The output-tracking task runs beside the deploy; a late record from it would show up here as
  // an unfinished deploy after the final one.
  EXPECT_TRUE(std::all_of(final_it, updates.end(),
                          [](const auto& u) { return u.second.deploy->finished; }));
  EXPECT_EQ(descs.back(), "marking reconcile completed");
  EXPECT_TRUE(pass->status().deploy->finished);
  EXPECT_THAT(pass->status().deploy->stdout_, HasSubstr("Succeeded"));
}

TEST_F(AppPass, CancelingWhileDeployingStopsTheTool) {
  // The tool would take 20 s and the test allows 10, so it passes only if the tool was really
  // stopped.
  runner->script.deploy_delay = std::chrono::seconds(20);
  create();
  // Joins at the end of the test, before the fixture it uses is destroyed. The 700 ms give the
  // pass time to reach the deploy step.
  std::jthread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Written through the API like a user's edit, so the running pass has to notice it by watching
    // its own App.
    change_spec([](Json& spec) { spec["canceled"] = true; });
  });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(reconcile().error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  const apis::App app = read();
  // Canceling in the middle counts as a failed pass, unlike an App that was already canceled when
  // its pass began, which keeps its earlier condition.
  EXPECT_EQ(app.status.generic.conditions[0].type, "ReconcileFailed");
  EXPECT_THAT(app.status.generic.friendly_description, HasSubstr("Process was canceled"));
}

TEST_F(AppPass, UnchangedPeriodicPassesWriteTheStatusOnce) {
  create();
  ASSERT_FALSE(reconcile().error);
  make_due();
  // Read after make_due, so the watch starts behind that write and sees just what the pass sends.
  const std::string rv = kube::object_resource_version(apps()->get("web"));
  auto watch = apps()->watch({.resource_version = rv});
  ASSERT_FALSE(reconcile().error);
  int modified = 0;
  // The loop ends once 300 ms go by without an event; the pass has already returned, so its writes
  // are there to be read.
  while (auto e = watch->next_for(std::chrono::milliseconds(300)))
    modified += e->type == "MODIFIED";
  // One status write at the end (the flush) instead of one per step.
  EXPECT_EQ(modified, 1);
  // The success count went from 1 to 2, so the single write carried the new result.
  EXPECT_EQ(read().status.consecutive_reconcile_successes, 2);
}

TEST_F(AppPass, AChangedSecretForcesAPassOfTheAppsThatUseIt) {
  cluster.secret("web-values", {{"values.yml", "greeting: from-secret\n"}});
  Json app = app_json();
  app["spec"]["template"][0]["zub"]["valuesFrom"] =
      Json::array({{{"secretRef", {{"name", "web-values"}}}}});
  create(app);
  // One reconciler is kept for all passes here, because its trackers remember which App uses which
  // Secret and which Apps are marked for a forced pass.
  Reconciler r(client, {}, std::make_shared<RefTracker>(), std::make_shared<UpdateStatusTracker>(),
               nullptr, factory());
  ASSERT_FALSE(r.reconcile("apps", "web").error);
  EXPECT_THAT(runner->deployed, HasSubstr("greeting: from-secret"));
  runner->names.clear();
  // Makes sure that time alone does not start a pass, so the later run can only come from the
  // changed Secret.
  ASSERT_FALSE(r.reconcile("apps", "web").error);
  EXPECT_TRUE(runner->names.empty());  // not due

  // The first pass recorded just web-values, so a Secret of another name concerns no App.
  EXPECT_TRUE(r.resource_changed({"secret", "other", "apps"}).empty());
  // Returns the Apps to queue and marks them; the change is announced by this call, without
  // editing the Secret.
  EXPECT_EQ(r.resource_changed({"secret", "web-values", "apps"}),
            (std::set<AppKey>{{"apps", "web"}}));
  // The sync period has not passed and the spec is the same, so the mark is what makes this pass
  // run.
  ASSERT_FALSE(r.reconcile("apps", "web").error);
  EXPECT_EQ(runner->count("plon deploy"), 1);
  EXPECT_EQ(read().status.consecutive_reconcile_successes, 2);
  // The mark is used up.
  runner->names.clear();
  // Without using up the mark, one change of the Secret would force every later pass too.
  ASSERT_FALSE(r.reconcile("apps", "web").error);
  EXPECT_TRUE(runner->names.empty());
}

TEST(ReconcileTimer, Decisions) {
  using Clock = std::chrono::system_clock;
  // Cut to whole seconds and passed in explicitly, so the ages below are exact and do not depend
  // on how fast the test runs.
  const auto now = std::chrono::time_point_cast<seconds>(Clock::now());
  // Builds an App whose generation is already observed, so the decision rests on age, failures and
  // condition; tests then change one thing at a time.
  auto app_at = [&](seconds ago, std::int64_t failures, bool failed_condition) {
    apis::App a;
    a.metadata.generation = 2;
    a.status.generic.observed_generation = 2;
    a.status.consecutive_reconcile_failures = failures;
    a.status.deploy = apis::AppStatusDeploy{};
    a.status.deploy->updated_at.value = now - ago;
    if (failed_condition) a.status.generic.conditions = {{"ReconcileFailed", "False", "", ""}};
    return a;
  };
  // The default period is 60 s and the minimum 30 s, chosen apart so that each shows in the
  // expected values.
  const Opts opts{seconds(60), seconds(30)};
  struct Case {
    std::string name;
    apis::App app;
    bool ready;
    std::chrono::nanoseconds requeue;  // without jitter
  };
  apis::App changed = app_at(seconds(10), 0, false);
  changed.metadata.generation = 3;
  // Its age of 100 s is past the 60 s period, so only the pause can make it not ready.
  apis::App paused = app_at(seconds(100), 0, false);
  paused.spec.paused = true;
  // Both generations are 1, so it is the missing time that makes this App ready.
  apis::App no_time;
  no_time.metadata.generation = 1;
  no_time.status.generic.observed_generation = 1;
  // Asks for 10 s, which is raised to the 30 s minimum, so an App reconciled 10 s ago is not yet
  // due.
  apis::App short_sync = app_at(seconds(10), 0, false);
  short_sync.spec.sync_period = apis::Duration{seconds(10)};
  // Failures wait 2 to the power of their count: 3 give 8 s, so 9 s ago is ready and 5 s ago is
  // not. With 30 the power would be enormous, and the 60 s sync period caps it.
  const std::vector<Case> cases = {
      {"succeeded 10s ago", app_at(seconds(10), 0, false), false, seconds(60)},
      {"generation changed", changed, true, seconds(60)},
      {"sync period passed", app_at(seconds(61), 0, false), true, seconds(60)},
      {"paused", paused, false, seconds(60)},
      {"no last time", no_time, true, seconds(60)},
      {"3 failures, 9s ago", app_at(seconds(9), 3, true), true, seconds(8)},
      {"3 failures, 5s ago", app_at(seconds(5), 3, true), false, seconds(8)},
      {"30 failures", app_at(seconds(5), 30, true), false, seconds(60)},
      {"sync period below the minimum", short_sync, false, seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconcileTimer t(c.app, opts);
    EXPECT_EQ(t.is_ready_at(now), c.ready);
    // The zero switches the jitter off, which makes the expected durations exact.
    EXPECT_EQ(t.duration_until_ready(false, seconds(0)), c.requeue);
  }
  // An error always backs off; success adds up to 5 seconds of jitter.
  ReconcileTimer t(app_at(seconds(1), 3, false), opts);
  // The App has no failed condition, but the error flag alone selects the back-off: 3 failures
  // give 8 s, with no jitter added.
  EXPECT_EQ(t.duration_until_ready(true), seconds(8));
  // The jitter is random, so the bounds are checked over several draws.
  for (int i = 0; i < 20; ++i) {
    const auto d = ReconcileTimer(app_at(seconds(1), 0, false), opts).duration_until_ready(false);
    EXPECT_GE(d, seconds(60));
    EXPECT_LE(d, seconds(65));
  }
  // Asking for the time directly throws when there is none, whereas the readiness check above
  // treats the same App as due.
  EXPECT_THROW(ReconcileTimer(no_time, opts).last_reconcile_time(), base::Error);
}

}  // namespace
}  // namespace pkg::app
