// The App tailer against a sandbox over HTTPS, with the test playing the packaging controller
// through the API (statuses, conditions, observedGeneration, growing deploy output, deletion held
// by a finalizer).

#include "trisk/cmd/app/app_tailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/test_support.h"
#include "plugin/ui/writer_ui.h"
#include "sandbox/server.h"

namespace trisk::cmd::app {
namespace {

using namespace std::chrono_literals;
using kube::Json;

// Collects output written from any thread.
class CaptureUI : public plugin::ui::WrappingUI {
 public:
  CaptureUI() : WrappingUI(std::make_shared<plugin::ui::WriterUI>(out_, err_, in_)) {}
  void begin_line(std::string_view t) override {
    locked([&] { parent()->begin_line(t); });
  }
  void print_line(std::string_view t) override {
    locked([&] { parent()->print_line(t); });
  }
  void print_block(std::string_view t) override {
    locked([&] { parent()->print_block(t); });
  }
  void print_table(const plugin::ui::Table& t) override {
    locked([&] { parent()->print_table(t); });
  }
  std::string text() {
    auto guard = lock();
    return out_.str();
  }
  // Waits until the output contains `needle` (at most 10 s).
  bool wait_for(std::string_view needle) {
    for (int i = 0; i < 1000; ++i) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // The chain's own lock: a second one here would be taken in both orders (a status line holds the
  // chain's lock while it prints through this layer).
  template <typename F>
  void locked(F f) {
    auto guard = lock();
    f();
  }
  std::ostringstream out_, err_;
  std::istringstream in_;
};

class AppTailerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new sandbox::Server(sandbox::Options{});
    server_->start();
  }
  static void TearDownTestSuite() {
    kube::close_idle_connections();
    server_->stop();
    delete server_;
  }
  void SetUp() override {
    kube::RestConfig config;
    config.host = server_->url();
    config.bearer_token = server_->token();
    config.ca_data = server_->ca_pem();
    client_ = kube::new_http_client(config);
    ns_ = "tail-" + std::to_string(++counter_);
    client_->resource(kube::gvrs::kNamespaces)
        ->create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
  }
  kube::ResourcePtr apps() { return client_->resource(kube::gvrs::kApps, ns_); }

  Json create_app(const std::string& name, std::vector<std::string> finalizers = {}) {
    Json meta = {{"name", name}, {"namespace", ns_}};
    if (!finalizers.empty()) meta["finalizers"] = finalizers;
    return apps()->create({{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
                           {"kind", "App"},
                           {"metadata", meta},
                           {"spec", {{"syncPeriod", "10m0s"}}}});
  }
  // The controller's status write: observes the current generation unless told otherwise.
  Json set_status(const std::string& name, Json status, std::optional<std::int64_t> observed = {}) {
    Json app = apps()->get(name);
    status["observedGeneration"] = observed ? *observed : app["metadata"].value("generation", 1);
    app["status"] = std::move(status);
    return apps()->update_status(app);
  }
  static Json condition(const std::string& type) {
    return Json::array({{{"type", type}, {"status", "True"}}});
  }
  static std::string ts(int offset_seconds) {
    auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
             std::chrono::seconds(offset_seconds);
    return apis::Time{t}.rfc3339();
  }

  // A tail running on a task of its own; stopped on the way out so that a failed assertion does
  // not leave it waiting.
  struct Tail {
    AppTailer tailer;
    std::future<std::string> result;
    Tail(std::string ns, std::string name, std::shared_ptr<plugin::ui::UI> ui,
         std::shared_ptr<kube::Client> client, AppTailerOpts opts)
        : tailer(std::move(ns), std::move(name), std::move(ui), kube::PlonCtrlClientset(client),
                 opts) {
      result = std::async(std::launch::async, [this] {
        try {
          tailer.tail_app_status();
          return std::string();
        } catch (const base::Error& e) {
          return std::string("error: ") + e.what();
        }
      });
    }
    ~Tail() { tailer.stop(); }
    // The error text ("" for success), or "still running" after 15 s.
    std::string finish() {
      if (result.wait_for(15s) != std::future_status::ready) return "still running";
      return result.get();
    }
  };
  std::unique_ptr<Tail> tail(const std::string& name, AppTailerOpts opts) {
    return std::make_unique<Tail>(ns_, name, ui_, client_, opts);
  }
  // Lets a tail started just now make its first list before the test changes the App.
  static void settle() { std::this_thread::sleep_for(300ms); }

  static sandbox::Server* server_;
  static int counter_;
  std::shared_ptr<kube::Client> client_;
  std::string ns_;
  std::shared_ptr<CaptureUI> ui_ = std::make_shared<CaptureUI>();
  kube::testing::ScopedEnv no_color_{"FORCE_COLOR", "0"};
};
sandbox::Server* AppTailerE2E::server_ = nullptr;
int AppTailerE2E::counter_ = 0;

TEST_F(AppTailerE2E, PresentStateOfAReconciledAppEndsAtOnce) {
  create_app("web");
  set_status(
      "web",
      {{"fetch",
        {{"exitCode", 0}, {"stdout", "fetched"}, {"startedAt", ts(-3)}, {"updatedAt", ts(-3)}}},
       {"template", {{"exitCode", 0}, {"updatedAt", ts(-2)}}},
       {"deploy",
        {{"exitCode", 0},
         {"finished", true},
         {"stdout", "applied"},
         {"startedAt", ts(-1)},
         {"updatedAt", ts(-1)}}},
       {"consecutiveReconcileSuccesses", 2},
       {"conditions", condition("ReconcileSucceeded")},
       {"friendlyDescription", "Reconcile succeeded"}});
  auto t = tail("web", {.PrintMetadata = true, .PrintCurrentState = true});
  EXPECT_EQ(t->finish(), "");
  std::string out = ui_->text();
  for (const char* want :
       {"web", "Reconcile succeeded", "2 consecutive successes", "Fetch started",
        "\t    | fetched\n", "Template succeeded", "Deploying", "\t    | applied\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_NE(out.find(ns_), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(": Deploy succeeded \n") ||
              out.find("Deploy succeeded (") != std::string::npos)
      << out;
}

// The App's spec changed after its last pass and the controller has not seen the change yet: the
// last pass's success is not the result; the tail goes on until the new generation has reconciled.
TEST_F(AppTailerE2E, PresentStateOfAnEarlierGenerationIsNotTheResult) {
  create_app("web");
  set_status("web", {{"conditions", condition("ReconcileSucceeded")},
                     {"friendlyDescription", "Reconcile succeeded"}});
  Json app = apps()->get("web");
  app["spec"]["syncPeriod"] = "5m";
  apps()->update(app);
  ASSERT_EQ(apps()->get("web")["metadata"]["generation"], 2);

  auto t = tail("web", {.PrintMetadata = true, .PrintCurrentState = true});
  ASSERT_TRUE(ui_->wait_for("Waiting for generation 2 to be observed")) << ui_->text();
  settle();
  EXPECT_EQ(ui_->text().find("Deploy succeeded"), std::string::npos) << ui_->text();

  set_status("web", {{"deploy",
                      {{"exitCode", 0},
                       {"finished", true},
                       {"stdout", "second pass"},
                       {"startedAt", ts(0)},
                       {"updatedAt", ts(0)}}},
                     {"conditions", condition("ReconcileSucceeded")},
                     {"friendlyDescription", "Reconcile succeeded"}});
  EXPECT_EQ(t->finish(), "");
  EXPECT_NE(ui_->text().find("\t    | second pass\n"), std::string::npos) << ui_->text();
}

TEST_F(AppTailerE2E, IncrementsGenerationsAndSuccess) {
  create_app("web");
  set_status("web", {{"conditions", condition("Reconciling")}});
  auto t = tail("web", {.IgnoreNotExists = true});
  settle();

  Json deploy = {{"exitCode", 0},
                 {"finished", false},
                 {"stdout", "line 1"},
                 {"startedAt", ts(0)},
                 {"updatedAt", ts(0)}};
  set_status("web", {{"deploy", deploy}, {"conditions", condition("Reconciling")}});
  ASSERT_TRUE(ui_->wait_for("\t    | line 1\n")) << ui_->text();
  deploy["stdout"] = "line 1\nline 2\nline 3";
  deploy["updatedAt"] = ts(1);
  set_status("web", {{"deploy", deploy}, {"conditions", condition("Reconciling")}});
  ASSERT_TRUE(ui_->wait_for("\t    | line 3\n")) << ui_->text();

  // A spec change the controller has not observed yet.
  Json app = apps()->get("web");
  app["spec"]["syncPeriod"] = "20m0s";
  apps()->update(app);
  ASSERT_TRUE(ui_->wait_for(": Waiting for generation 2 to be observed \n")) << ui_->text();

  deploy["finished"] = true;
  deploy["stdout"] = "line 1\nline 2\nline 3\nline 4";
  deploy["updatedAt"] = ts(2);
  set_status("web", {{"deploy", deploy}, {"conditions", condition("ReconcileSucceeded")}});
  EXPECT_EQ(t->finish(), "");
  std::string out = ui_->text();
  for (const char* line :
       {"\t    | line 1\n", "\t    | line 2\n", "\t    | line 3\n", "\t    | line 4\n"}) {
    size_t first = out.find(line);
    EXPECT_NE(first, std::string::npos) << line << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "printed twice: " << line << out;
  }
  EXPECT_NE(out.find("Deploy succeeded"), std::string::npos) << out;
  EXPECT_EQ(out.find("Waiting for generation 1"), std::string::npos) << out;
}

// `installed status` while the controller begins a new pass: the new pass's output is its own,
// also its lines that the last pass printed too.
TEST_F(AppTailerE2E, ANewPassPrintsAllItsOwnLines) {
  create_app("web");
  Json deploy = {{"exitCode", 0},
                 {"finished", true},
                 {"stdout", "slow line 1\nslow line 2\ndone"},
                 {"startedAt", ts(-3)},
                 {"updatedAt", ts(-2)}};
  set_status("web", {{"deploy", deploy}, {"conditions", condition("Reconciling")}});
  auto t = tail("web", {.PrintMetadata = true, .PrintCurrentState = true});
  ASSERT_TRUE(ui_->wait_for("\t    | done\n")) << ui_->text();
  settle();
  const std::size_t before = ui_->text().size();
  deploy = {{"exitCode", 0},
            {"finished", false},
            {"stdout", "slow line 1"},
            {"startedAt", ts(0)},
            {"updatedAt", ts(0)}};
  set_status("web", {{"deploy", deploy}, {"conditions", condition("Reconciling")}});
  ASSERT_TRUE(ui_->wait_for("Deploy started")) << ui_->text();
  deploy["stdout"] = "slow line 1\nslow line 2";
  deploy["updatedAt"] = ts(1);
  set_status("web", {{"deploy", deploy}, {"conditions", condition("ReconcileSucceeded")}});
  EXPECT_EQ(t->finish(), "");
  const std::string pass = ui_->text().substr(before);
  const std::size_t first = pass.find("\t    | slow line 1\n");
  EXPECT_NE(first, std::string::npos) << pass;
  EXPECT_NE(pass.find("\t    | slow line 2\n", first), std::string::npos) << pass;
  EXPECT_NE(pass.find("Deploy succeeded"), std::string::npos) << pass;
}

TEST_F(AppTailerE2E, DeletionDuringTheTail) {
  create_app("web", {"finalizers.plon-ctrl.r7mq.io/delete"});
  set_status("web", {{"conditions", condition("ReconcileSucceeded")}});
  auto t = tail("web", {});
  // The finalizer holds the App until the controller has deleted what it deployed.
  settle();
  apps()->remove("web");
  set_status("web", {{"deploy",
                      {{"exitCode", 0},
                       {"finished", false},
                       {"stdout", "deleting 2"},
                       {"startedAt", ts(0)},
                       {"updatedAt", ts(0)}}},
                     {"conditions", condition("Deleting")}});
  ASSERT_TRUE(ui_->wait_for("Delete started")) << ui_->text();
  Json app = apps()->get("web");
  app["metadata"]["finalizers"] = Json::array();
  apps()->update(app);
  EXPECT_EQ(t->finish(), "");
  std::string out = ui_->text();
  EXPECT_NE(out.find(": App 'web' in namespace '" + ns_ + "' deleted \n"), std::string::npos)
      << out;
  // The step's time is this second: past a second boundary the line carries its age.
  EXPECT_THAT(out,
              testing::ContainsRegex(": Deleting (\\([0-9]+s ago\\))?\n\t    [|] deleting 2\n"));
}

TEST_F(AppTailerE2E, FailuresEndTheTailWithAnError) {
  // Not there yet: tolerated, then created and failing in its fetch.
  auto t = tail("late", {.IgnoreNotExists = true});
  settle();
  create_app("late");
  set_status("late", {{"fetch",
                       {{"exitCode", 1},
                        {"stderr", "registry said no"},
                        {"error", "exit status 1"},
                        {"startedAt", ts(0)},
                        {"updatedAt", ts(0)}}},
                      {"conditions", condition("Reconciling")}});
  EXPECT_EQ(t->finish(), "error: Reconciling app: Fetch failed");
  // The step's time is this second: past a second boundary the line carries its age.
  EXPECT_THAT(ui_->text(), testing::ContainsRegex(": Fetch failed (\\([0-9]+s ago\\))?\n\t    [|] "
                                                  "registry said no\n\t    [|] exit status 1\n"));

  // Present state with consecutive failures: the info table shows them, the state ends the tail.
  create_app("broken");
  set_status("broken", {{"consecutiveReconcileFailures", 3},
                        {"consecutiveReconcileSuccesses", 5},
                        {"conditions", condition("ReconcileFailed")},
                        {"usefulErrorMessage", "template exploded"}});
  auto b = tail("broken", {.PrintMetadata = true, .PrintCurrentState = true});
  EXPECT_EQ(b->finish(), "error: Reconciling app: ReconcileFailed: template exploded");
  EXPECT_NE(ui_->text().find("3 consecutive failures"), std::string::npos) << ui_->text();
  EXPECT_NE(ui_->text().find("Reconcile failed"), std::string::npos) << ui_->text();

  // A missing App without IgnoreNotExists is the server's not-found error.
  auto m = tail("missing", {});
  EXPECT_EQ(m->finish(), "error: apps.plonctrl.r7mq.io \"missing\" not found");
}

TEST_F(AppTailerE2E, MalformedStatusIsAnErrorNamingTheApp) {
  create_app("odd");
  auto t = tail("odd", {});
  settle();
  Json app = apps()->get("odd");
  app["status"] = "not an object";
  apps()->update_status(app);
  std::string result = t->finish();
  EXPECT_TRUE(result.starts_with("error: Reconciling app: App 'odd' in namespace '" + ns_ + "': "))
      << result;
}

TEST_F(AppTailerE2E, StopEndsTheTailPromptly) {
  auto t = tail("never", {.IgnoreNotExists = true});
  settle();
  auto begin = std::chrono::steady_clock::now();
  t->tailer.stop();
  EXPECT_EQ(t->finish(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

  // A stop token does the same.
  AppTailer t2(ns_, "never", ui_, kube::PlonCtrlClientset(client_), {.IgnoreNotExists = true});
  std::stop_source source;
  auto f2 = std::async(std::launch::async, [&] { t2.tail_app_status(source.get_token()); });
  std::this_thread::sleep_for(300ms);
  source.request_stop();
  EXPECT_EQ(f2.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace trisk::cmd::app
