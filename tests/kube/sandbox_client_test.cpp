// The client against the sandbox cluster, configured from the kubeconfig the sandbox writes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/exec_plugin.h"
#include "kube/http_client.h"
#include "kube/informer.h"
#include "kube/kubeconfig.h"
#include "kube/test_support.h"
#include "kube/typed.h"
#include "sandbox/server.h"

namespace kube {
namespace {

using nlohmann::json;
using testing::TempDir;

// One running server for the length of a test, with its kubeconfig in a temporary directory of its
// own, so several can live side by side.
class Sandbox {
 public:
  explicit Sandbox(sandbox::Options options = {}) {
    // Overrides any path the caller put into the options, so that the file lands where
    // rest_config() reads it.
    options.kubeconfig_path = dir_.file("kubeconfig");
    server_ = std::make_unique<sandbox::Server>(options);
    server_->start();
  }
  ~Sandbox() {
    // Pooled client connections are dropped while the server still runs; stopping comes second.
    close_idle_connections();
    server_->stop();
  }
  const std::string& kubeconfig() const { return path_; }
  // Reads the kubeconfig anew on each call and returns a separate RestConfig, which a test may
  // alter without touching another's.
  RestConfig rest_config() const {
    LoadingRules rules;
    rules.explicit_path = dir_.file("kubeconfig");
    return ClientConfig::deferred(rules).rest_config();
  }
  sandbox::Server& server() { return *server_; }
  const TempDir& dir() const { return dir_; }

 private:
  // The order of these members matters: path_ is computed from dir_, and server_ is destroyed
  // first, while the directory still exists.
  TempDir dir_;
  std::string path_ = dir_.file("kubeconfig");
  std::unique_ptr<sandbox::Server> server_;
};

// The object names no namespace; the tests create it through a resource bound to "default".
json package_install(const std::string& name) {
  return {
      {"apiVersion", "packaging.ostrim.dev/v1alpha1"},
      {"kind", "PackageInstall"},
      {"metadata", {{"name", name}}},
      {"spec",
       {{"serviceAccountName", name + "-sa"}, {"packageRef", {{"refName", "web.example.com"}}}}}};
}

// Calls `done` on the caller's thread about every 10 ms for up to 10 s. State that other threads
// change needs a lock inside `done`, and an exception from it ends the wait at once.
template <typename F>
bool eventually(F&& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try, so a condition that came true during the final sleep still counts.
  return done();
}

TEST(SandboxClient, KubeconfigRequestsAndErrorTexts) {
  Sandbox sandbox;
  LoadingRules rules;
  rules.explicit_path = sandbox.kubeconfig();
  EXPECT_EQ(ClientConfig::deferred(rules).namespace_name(), "default");
  RestConfig config = sandbox.rest_config();
  EXPECT_EQ(config.host, sandbox.server().url());
  auto client = new_http_client(config);

  // Seeded nodes and namespaces.
  EXPECT_FALSE(CoreV1Client(client).nodes()->list()["items"].empty());
  EXPECT_NO_THROW(CoreV1Client(client).namespaces()->get("kube-system"));

  PackagingV1Alpha1Client packaging(client);
  ResourcePtr installs = packaging.package_installs("default");
  // Kept for the stale update below: it holds the resourceVersion from before the two patches.
  json created = installs->create(package_install("web"));
  installs->create(package_install("api"));
  // Both "web" and "api" exist by now, so a size of 1 shows that the selector reached the server.
  EXPECT_EQ(installs->list({.field_selector = "metadata.name=web"})["items"].size(), 1u);

  // The pause/unpause pair of JSON patches.
  json paused = installs->patch(
      "web", PatchType::kJson, json::parse(R"([{"op":"add","path":"/spec/paused","value":true}])"));
  EXPECT_EQ(paused["spec"]["paused"], true);
  json resumed = installs->patch("web", PatchType::kJson,
                                 json::parse(R"([{"op":"remove","path":"/spec/paused"}])"));
  // The remove operation deletes the key itself; a value of false would fail here.
  EXPECT_FALSE(resumed["spec"].contains("paused"));

  // The patches have moved "web" on since `created` was returned, so this update carries an old
  // resourceVersion and must be refused as a conflict.
  created["spec"]["syncPeriod"] = "1m";
  try {
    installs->update(created);
    ADD_FAILURE() << "stale update accepted";
  } catch (const base::Error& e) {
    EXPECT_TRUE(is_conflict(e));
    EXPECT_EQ(e.message(),
              "Operation cannot be fulfilled on packageinstalls.packaging.ostrim.dev \"web\": the "
              "object has been modified; please apply your changes to the latest version and try "
              "again");
  }
  try {
    installs->get("absent");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    // Callers add context to errors before they classify them, so the check has to see through the
    // wrapping.
    EXPECT_TRUE(is_not_found(base::wrap(e, "Getting PackageInstall: {}")));
    EXPECT_EQ(e.message(), "packageinstalls.packaging.ostrim.dev \"absent\" not found");
  }
  try {
    installs->create(package_install("api"));
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(is_already_exists(e));
  }

  std::vector<std::string> gvs = DiscoveryClient(client).api_group_versions();
  EXPECT_NE(std::find(gvs.begin(), gvs.end(), "plonctrl.r7mq.io/v1alpha1"), gvs.end());
  EXPECT_FALSE(DiscoveryClient(client).server_version().git_version.empty());
}

TEST(SandboxClient, AuthenticationAndTls) {
  Sandbox sandbox;
  RestConfig good = sandbox.rest_config();
  ASSERT_FALSE(good.bearer_token.empty());

  RestConfig wrong_token = good;
  // Host and CA stay right, so the connection is made and it is the server that turns the request
  // down.
  wrong_token.bearer_token = "not-the-token";
  try {
    new_http_client(wrong_token)->resource(gvrs::kNodes)->list();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(is_unauthorized(e));
  }

  // The sandbox's CA from the kubeconfig verifies; another CA does not.
  RestConfig other_ca = good;
  Sandbox other;
  // Only the CA is swapped. Host and token remain those of the first sandbox, so the failure comes
  // from certificate verification.
  other_ca.ca_data = other.rest_config().ca_data;
  EXPECT_THROW(new_http_client(other_ca)->resource(gvrs::kNodes)->list(), base::Error);
  EXPECT_NO_THROW(new_http_client(good)->resource(gvrs::kNodes)->list());

  // Token file and an exec plugin handing out the token.
  RestConfig from_file = good;
  // With the inline token gone, the file is the one source of credentials left.
  from_file.bearer_token.clear();
  // The newline at the end must be stripped by the client, or the token would not match.
  from_file.bearer_token_file = sandbox.dir().write("token", good.bearer_token + "\n");
  EXPECT_NO_THROW(new_http_client(from_file)->resource(gvrs::kNodes)->list());

  // The script prints an ExecCredential whose token comes from SANDBOX_TOKEN, so the request
  // passes only if the configured environment reaches the plugin. It needs the execute permission
  // to be started.
  std::string plugin = sandbox.dir().write(
      "plugin",
      "#!/bin/sh\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":"
      "\"ExecCredential\",\"status\":{\"token\":\"%s\"}}' \"$SANDBOX_TOKEN\"\n",
      std::filesystem::perms::owner_all);
  // A credential cached by an earlier run could otherwise answer without the plugin being started.
  clear_exec_credential_cache();
  RestConfig exec = good;
  exec.bearer_token.clear();
  exec.exec = ExecConfig{.command = plugin,
                         .env = {{"SANDBOX_TOKEN", good.bearer_token}},
                         .api_version = "client.authentication.k8s.io/v1",
                         .interactive_mode = "Never"};
  EXPECT_NO_THROW(new_http_client(exec)->resource(gvrs::kNodes)->list());
}

TEST(SandboxClient, InformerFollowsBrokenStreamsAndOldVersions) {
  sandbox::Options options;
  // The eleven changes below (ten creations, one removal) would take at least six streams at two
  // events each, so the informer has to reconnect and carry on, or list again.
  options.faults.watch_max_events = 2;  // every watch stream ends after two events
  options.watch_history = 4;
  Sandbox sandbox(options);
  auto client = new_http_client(sandbox.rest_config());
  ResourcePtr apps = PlonCtrlV1Alpha1Client(client).apps("default");
  // Taken before any change, so that eleven changes against a history of four leave this version
  // too old for the watch at the end.
  std::string old_rv = apps->list()["metadata"]["resourceVersion"];

  // Guards `adds` and `deletes` between the handlers and the polling below. The handlers refer to
  // these locals, which are declared before the informer so that they outlive it.
  std::mutex mutex;
  std::map<std::string, int> adds;
  int deletes = 0;
  Informer informer(apps, {.initial_backoff = std::chrono::milliseconds(10)});
  // The middle handler, for updates, is left empty; additions are counted by name to expose
  // repeats.
  informer.add_handler({[&](const Json& o) {
                          std::lock_guard lock(mutex);
                          ++adds[object_name(o)];
                        },
                        {},
                        [&](const Json&) {
                          std::lock_guard lock(mutex);
                          ++deletes;
                        }});
  informer.start();
  // Creating starts after the first sync, so the apps arrive as changes and not as part of the
  // initial list.
  ASSERT_TRUE(informer.wait_for_cache_sync_for(std::chrono::seconds(5)));
  for (int i = 0; i < 10; ++i) {
    apps->create({{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
                  {"kind", "App"},
                  {"metadata", {{"name", "app" + std::to_string(i)}}},
                  {"spec", json::object()}});
  }
  apps->remove("app0");
  // app0 to app9 give ten names in `adds`; removing app0 gives one deletion and leaves nine
  // objects in the cache.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return adds.size() == 10 && deletes == 1 && informer.list().size() == 9;
  }));
  {
    std::lock_guard lock(mutex);
    // Reconnecting must not announce an object a second time.
    for (const auto& [name, count] : adds) EXPECT_EQ(count, 1) << name;
  }
  informer.stop();
  informer.join();

  // A watch from before the history the server keeps answers 410.
  std::unique_ptr<Watch> watch = apps->watch({.resource_version = old_rv});
  std::optional<WatchEvent> event = watch->next_for(std::chrono::seconds(5));
  ASSERT_TRUE(event);
  // The refusal arrives as an event on the stream, not as an exception from watch(). Its object is
  // a Status, which error_from_status turns into an error that can be classified.
  EXPECT_EQ(event->type, "ERROR");
  EXPECT_TRUE(is_gone(error_from_status(event->object)));
}

TEST(SandboxClient, QpsLimit) {
  Sandbox sandbox;
  RestConfig config = sandbox.rest_config();
  config.qps = 10;
  // With a burst of 1 the first list goes out at once and the other five wait 100 ms each, about
  // 500 ms in all. The bound of 490 leaves room for rounding, and there is no upper bound, so a
  // slow machine does not fail the test.
  config.burst = 1;
  auto nodes = new_http_client(config)->resource(gvrs::kNodes);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) nodes->list();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
}

}  // namespace
}  // namespace kube

namespace kube {
namespace {

// An extension that works through the server's own API while it runs, as a controller does: it
// answers every new ConfigMap with a Secret of the same name, and records its stop.
class Mirror : public sandbox::Extension {
 public:
  // Builds its client from the running server's address, CA and token, without the kubeconfig,
  // then returns while the thread goes on working.
  void start(sandbox::Server& server) override {
    RestConfig config;
    config.host = server.url();
    config.ca_data = server.ca_pem();
    config.bearer_token = server.token();
    client_ = new_http_client(config);
    CoreV1Client core(client_);
    started_ = true;
    // `core` is captured by copy because the local one ends with start(); `mutable` lets the
    // thread call it.
    thread_ = std::jthread([this, core](std::stop_token stop) mutable {
      // Names already answered, kept from round to round: every list returns the old ConfigMaps
      // too, and creating their Secrets again would fail as already existing.
      std::set<std::string> seen;
      while (!stop.stop_requested()) {
        json maps;
        try {
          maps = core.config_maps("default")->list();
        } catch (const base::Error& e) {
          // A failed list ends the thread and leaves its text for the test.
          error_ = e.what();
          return;
        }
        for (const auto& item : maps["items"]) {
          std::string name = object_name(item);
          if (!seen.insert(name).second) continue;
          core.secrets("default")->create(
              {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}}}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void stop() override {
    // Assigning an empty jthread requests a stop and joins the old thread, so stopped_ turns true
    // only once the loop has ended. The wait is at most the current round and its 20 ms sleep.
    thread_ = {};
    stopped_ = true;
  }
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  // Not atomic: read it only after stop() has joined the thread that writes it.
  std::string error_;

 private:
  std::shared_ptr<Client> client_;
  // Declared last and so destroyed first, which joins the thread before the members it uses go
  // away.
  std::jthread thread_;
};

TEST(SandboxExtension, RunsBesideTheServerThroughItsApi) {
  // Held outside the block so that its flags can still be read after the sandbox is gone.
  auto mirror = std::make_shared<Mirror>();
  {
    sandbox::Options options;
    options.extensions.push_back(mirror);
    Sandbox sandbox(options);
    // The server calls start() before its own start returns, so no waiting is needed.
    EXPECT_TRUE(mirror->started_);
    auto client = new_http_client(sandbox.rest_config());
    CoreV1Client core(client);
    core.config_maps("default")->create(
        {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "web"}}}});
    EXPECT_TRUE(eventually([&] {
      try {
        core.secrets("default")->get("web");
        return true;
      } catch (const base::Error& e) {
        // Not found means the Secret has not been made yet and the poll goes on; another error
        // ends the test.
        if (!is_not_found(e)) throw;
        return false;
      }
    }));
    EXPECT_FALSE(mirror->stopped_);
  }
  // Also covers the shutdown: had the server stopped answering before the extension was stopped, a
  // failed list could have left its text here.
  EXPECT_EQ(mirror->error_, "");
  EXPECT_TRUE(mirror->stopped_);
}

}  // namespace
}  // namespace kube
