// The waits of `install`, `installed kick` and `installed delete` run as a user runs them: the last
// lines of a pass are printed before the command ends, an App that did its pass before the wait
// first looked is shown, the wait flags mean the same for every wait, and a wait against a server
// that stopped answering ends at its timeout. The test plays the controller through the API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "apis/meta.h"
#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/typed.h"
#include "support/e2e.h"

namespace {

using kube::Json;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kNs = "apps";
const std::vector<std::string> kFast = {"--wait-check-interval", "100ms"};

Json app_for(const Json& install) { return e2e::app_for_install(install); }

Json create_or_get(kube::ResourceInterface& resource, const Json& object) {
  try {
    return resource.create(object);
  } catch (const base::Error& e) {
    if (!kube::is_already_exists(e)) throw;
    return resource.get(object["metadata"]["name"].get<std::string>());
  }
}

std::string fmt_line(int i) { return "deployed part " + std::to_string(i); }

std::string lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (text.empty() ? "" : "\n") + fmt_line(i);
  return text;
}

std::string seconds_ago(int n) {
  return apis::Time{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                    std::chrono::seconds(n)}
      .rfc3339();
}

// The steps of a whole pass as the controller writes them into the App's status; the deploy output
// was last updated at `updated`.
Json whole_pass(const std::string& at, const std::string& deploy_stdout,
                const std::string& updated = "") {
  return {{"fetch", {{"startedAt", at}, {"updatedAt", at}, {"exitCode", 0}, {"stdout", "fetched"}}},
          {"template", {{"updatedAt", at}, {"exitCode", 0}}},
          {"deploy",
           {{"startedAt", at},
            {"updatedAt", updated.empty() ? at : updated},
            {"exitCode", 0},
            {"finished", true},
            {"stdout", deploy_stdout}}}};
}

// A pass whose deploy output grows by many lines (printed a line every 10 ms) and then, at once,
// by two more with the success; the installation's success comes within milliseconds, while the
// tailer is still printing the lines before.
void slow_deploy(kube::Client& client, kube::ResourceInterface& installs, const Json& pi) {
  auto apps = client.resource(kube::gvrs::kApps, kNs);
  Json app = create_or_get(*apps, app_for(pi));
  std::this_thread::sleep_for(300ms);  // the tailer follows the App
  const std::string at = seconds_ago(4);
  Json running = whole_pass(at, lines(1, 2));
  running["deploy"]["finished"] = false;
  app = e2e::set_reconciling(*apps, app, running);
  std::this_thread::sleep_for(200ms);  // the tailer has printed it
  running = whole_pass(at, lines(1, 40), seconds_ago(3));
  running["deploy"]["finished"] = false;
  app = e2e::set_reconciling(*apps, app, running);
  e2e::set_reconcile_succeeded(*apps, app, whole_pass(at, lines(1, 42), seconds_ago(2)));
  e2e::set_reconcile_succeeded(installs, installs.get(pi["metadata"]["name"].get<std::string>()));
}

TEST(WaitE2E, TheLastLinesOfAPassArePrintedBeforeTheCommandEnds) {
  e2e::Sandbox cluster({.namespace_name = kNs});
  auto client = cluster.client();
  auto installs = client->resource(kube::gvrs::kPackageInstalls, kNs);
  auto apps = client->resource(kube::gvrs::kApps, kNs);
  {
    e2e::Reactor controller(installs, "slow", [&](kube::ResourceInterface& r, const Json& pi) {
      slow_deploy(*client, r, pi);
      return true;
    });
    auto r = cluster.jex_package(
        {"install", "slow", "-p", "pkg.example.com", "-n", kNs, "--wait-check-interval", "100ms"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(controller.error(), "");
    EXPECT_THAT(r.out, HasSubstr("\t    | " + fmt_line(42) + "\n")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(": Deploy succeeded")) << r.out;
  }
  // The kick: once the App is seen paused, the resumed pass deploys slowly.
  e2e::Reactor controller(installs, "slow", [&](kube::ResourceInterface& r, const Json& pi) {
    Json app = apps->get("slow");
    if (pi["spec"].value("paused", false)) {
      if (app.value("/status/friendlyDescription"_json_pointer, std::string()) !=
          "Canceled/paused") {
        app["status"] = {{"observedGeneration", app["metadata"]["generation"]},
                         {"conditions", Json::array()},
                         {"friendlyDescription", "Canceled/paused"}};
        apps->update_status(app);
      }
      return false;
    }
    if (app.value("/status/friendlyDescription"_json_pointer, std::string()) != "Canceled/paused")
      return false;
    slow_deploy(*client, r, pi);
    return true;
  });
  auto r = cluster.jex_package(
      {"installed", "kick", "slow", "-n", kNs, "--yes", "--wait-check-interval", "100ms"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(controller.error(), "");
  EXPECT_THAT(r.out, HasSubstr("\t    | " + fmt_line(42) + "\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr(": Deploy succeeded")) << r.out;
}

// Over a slow network the controller is done before the wait's first read of the App answers: the
// App's pass is shown all the same, as its present state.
TEST(WaitE2E, AnAppDoneBeforeTheWaitLookedIsShown) {
  e2e::Sandbox cluster({.namespace_name = kNs});
  // The controller's own traffic is not slowed down, as in a cluster.
  kube::RestConfig inside;
  inside.host = cluster.url();
  inside.bearer_token = cluster.server().internal_token();
  inside.ca_data = cluster.server().ca_pem();
  auto controller_client = kube::new_http_client(inside);
  auto installs = controller_client->resource(kube::gvrs::kPackageInstalls, kNs);
  e2e::Reactor controller(installs, "quick", [&](kube::ResourceInterface& r, const Json& pi) {
    auto apps = controller_client->resource(kube::gvrs::kApps, kNs);
    Json app = create_or_get(*apps, app_for(pi));
    e2e::set_reconcile_succeeded(*apps, app,
                                 whole_pass(apis::Time::now().rfc3339(), "deployed 3 resources"));
    e2e::set_reconcile_succeeded(r, pi);
    return true;
  });
  cluster.server().fault_rules().latency_ms = 300;
  auto r = cluster.jex_package(
      {"install", "quick", "-p", "pkg.example.com", "-n", kNs, "--wait-check-interval", "100ms"});
  cluster.server().fault_rules().latency_ms = 0;
  ASSERT_EQ(r.status, 0) << r.describe();
  std::size_t at = 0;
  for (const char* line :
       {"Waiting for PackageInstall reconciliation for 'quick'\n", ": Fetching",
        "\t    | fetched\n", ": Fetch succeeded", ": Template succeeded", ": Deploy started",
        ": Deploying", "\t    | deployed 3 resources\n", ": Deploy succeeded"}) {
    const std::size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << r.out;
    at = found;
  }
}

// Zero is no time limit for every wait (delete timed out at once), and an interval below 100 ms
// (zero too) is 100 ms: no busy loop of requests.
TEST(WaitE2E, WaitFlagsMeanTheSameForEveryWait) {
  e2e::Sandbox cluster({.namespace_name = kNs});
  auto installs = cluster.client()->resource(kube::gvrs::kPackageInstalls, kNs);
  auto seed = [&](const std::string& name) {
    installs->create(
        {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
         {"kind", "PackageInstall"},
         {"metadata",
          {{"name", name},
           {"namespace", kNs},
           {"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}},
         {"spec",
          {{"serviceAccountName", "sa"}, {"packageRef", {{"refName", "pkg.example.com"}}}}}});
  };
  seed("unlimited");
  {
    // The controller lets it go after a while: a wait without a limit sees it.
    e2e::Reactor controller(installs, "unlimited", [](kube::ResourceInterface& r, const Json& pi) {
      if (!pi["metadata"].contains("deletionTimestamp")) return false;
      std::this_thread::sleep_for(1s);
      r.patch("unlimited", kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
      return true;
    });
    auto r = cluster.jex_package({"installed", "delete", "unlimited", "-n", kNs, "--yes",
                                  "--wait-timeout", "0s", "--wait-check-interval", "0s"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("namespace: apps: DeletionSucceeded\n"));
  }
  // Held for good: the wait ends at its timeout, after a handful of checks.
  seed("held");
  const std::int64_t before = cluster.server().stats().requests;
  auto r = cluster.jex_package({"installed", "delete", "held", "-n", kNs, "--yes", "--wait-timeout",
                                "1s", "--wait-check-interval", "0s"});
  const std::int64_t requests = cluster.server().stats().requests - before;
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err,
            "Error: packageinstall/held (packaging.ostrim.dev/v1alpha1) namespace: apps: Deleting: "
            "timed out waiting for the condition\n");
  EXPECT_LT(requests, 60) << requests << " requests";
  installs->patch("held", kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
}

// The sandbox as a process of its own, which the test stops (SIGSTOP) as a server that stops
// answering: connections are accepted, nothing is answered.
class SandboxProcess {
 public:
  explicit SandboxProcess(const std::string& dir) : kubeconfig_(dir + "/kubeconfig") {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string program = e2e::bin("sandbox");
      execl(program.c_str(), program.c_str(), "--kubeconfig", kubeconfig_.c_str(), "--port", "0",
            "--namespace", kNs, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // Serving once it has printed its URL.
    std::string text;
    char c = 0;
    while (text.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) text += c;
    close(out[0]);
    ready_ = text.starts_with("https://");
  }
  ~SandboxProcess() {
    if (pid_ <= 0) return;
    kube::close_idle_connections();
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    // Connections left from the stopped time may hold its shutdown: a few seconds, then it goes.
    for (int i = 0; i < 150 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& kubeconfig() const { return kubeconfig_; }
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }
  std::shared_ptr<kube::Client> client() const {
    std::ifstream in(kubeconfig_);
    std::stringstream text;
    text << in.rdbuf();
    return kube::new_http_client(kube::ClientConfig::from_text(text.str()).rest_config());
  }

 private:
  std::string kubeconfig_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// `install`, `installed kick` and `installed delete` with --wait-timeout 3s: the server stops
// answering once each is waiting, and each ends with its timeout error (well before the
// transport's own limit for a silent answer, and the run's limit of 20 s).
TEST(WaitE2E, AWaitAgainstAStoppedServerEndsAtItsTimeout) {
  base::TempDir dir("wait-stopped-");
  SandboxProcess sandbox(dir.path());
  ASSERT_TRUE(sandbox.ready());
  auto client = sandbox.client();
  auto installs = client->resource(kube::gvrs::kPackageInstalls, kNs);
  auto apps = client->resource(kube::gvrs::kApps, kNs);
  auto jex_package = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-n", kNs, "--wait-timeout", "3s", "--wait-check-interval", "100ms"});
    return e2e::run(
        e2e::bin("jex-package"), args,
        {.env = {"HOME=" + dir.path(), "JEX_KUBECONFIG=" + sandbox.kubeconfig()}, .timeout = 20s});
  };
  auto pi = [&](const std::string& name) -> std::optional<Json> {
    try {
      return installs->get(name);
    } catch (const base::Error& e) {
      if (!kube::is_not_found(e)) throw;
      return std::nullopt;
    }
  };
  ASSERT_EQ(jex_package({"install", "kicked", "-p", "pkg.example.com", "--wait=false"}).status, 0);
  apps->create(app_for(*pi("kicked")));
  ASSERT_EQ(jex_package({"install", "deleted", "-p", "pkg.example.com", "--wait=false"}).status, 0);
  installs->patch(
      "deleted", kube::PatchType::kMerge,
      {{"metadata", {{"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}}});

  struct Case {
    std::vector<std::string> args;
    // The command has reached its wait (the test, as the controller, answers what comes before).
    std::function<bool()> waiting;
    std::string error;
  } cases[] = {
      {{"install", "installed", "-p", "pkg.example.com"},
       [&] { return pi("installed").has_value(); },
       "Error: packageinstall/installed (packaging.ostrim.dev/v1alpha1) namespace: apps: "
       "Reconciling: timed out waiting for the condition\n"},
      {{"installed", "kick", "kicked", "--yes"},
       [&] {
         Json p = *pi("kicked");
         Json app = apps->get("kicked");
         if (p["spec"].value("paused", false)) {
           if (app.value("/status/friendlyDescription"_json_pointer, std::string()) !=
               "Canceled/paused") {
             app["status"] = {{"observedGeneration", app["metadata"]["generation"]},
                              {"friendlyDescription", "Canceled/paused"}};
             apps->update_status(app);
           }
           return false;
         }
         // Resumed after the pause was seen: the wait for the pass has begun.
         return app.value("/status/friendlyDescription"_json_pointer, std::string()) ==
                "Canceled/paused";
       },
       "Error: packageinstall/kicked (packaging.ostrim.dev/v1alpha1) namespace: apps: "
       "Reconciling: timed out waiting for the condition\n"},
      {{"installed", "delete", "deleted", "--yes"},
       [&] {
         auto p = pi("deleted");
         return p && (*p)["metadata"].contains("deletionTimestamp");
       },
       "Error: packageinstall/deleted (packaging.ostrim.dev/v1alpha1) namespace: apps: Deleting: "
       "timed out waiting for the condition\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::jthread stopper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        try {
          if (c.waiting()) break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
      }
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(300ms);  // into the wait
      sandbox.pause();
    });
    auto r = jex_package(c.args);
    stopper.request_stop();
    stopper.join();
    sandbox.resume();
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
  }
}

}  // namespace
