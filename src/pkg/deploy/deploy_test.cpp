/*
 * Checks the deploy step from the argument lists up to a real child process. Most run tests give
 * Plon a ScriptedRunner, which records the command and plays the tool by calling its output
 * writers and writing the metadata file named in its arguments. One test puts a shell script
 * called `plon` on PATH to exercise cancellation for real. Cluster access runs against an
 * in-memory Kubernetes store that the fixture fills before each test, and token refresh runs on a
 * clock the test moves by hand.
 */
#include "pkg/deploy/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "kube/memstore/store.h"
#include "kube/test_support.h"
#include "yaml/yaml.h"

namespace pkg::deploy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A runner that hands each command to a scripted function instead of starting a process.
class ScriptedRunner : public exec::CmdRunner {
 public:
  using Fn =
      std::function<std::optional<exec::ProcessError>(const proc::Command&, std::stop_token)>;
  // Without a script each command succeeds with no output, which suits tests that only check
  // whether a command was started.
  explicit ScriptedRunner(Fn fn = {}) : fn_(std::move(fn)) {}
  std::optional<exec::ProcessError> run(const proc::Command& c) override {
    // The default stop token can never be stopped, so this is a run without cancellation.
    return run_with_cancel(c, {});
  }
  std::optional<exec::ProcessError> run_with_cancel(const proc::Command& c,
                                                    std::stop_token cancel) override {
    // Recorded before the script runs, so a failing command is counted too. The copied output
    // writers refer to locals of the finished run and must not be called from this list
    // afterwards.
    commands.push_back(c);
    return fn_ ? fn_(c, cancel) : std::nullopt;
  }
  std::vector<proc::Command> commands;

 private:
  Fn fn_;
};

// The empty namespace is what service-account access yields, so command lines built from this
// carry no --namespace.
AccessInfo sa_access() { return {"web", "", "kubeconfig-text", false}; }

// Tells an environment that was never set ("<inherited>") from one that lacks the key ("<unset>").
std::string env_value(const proc::Command& c, std::string_view key) {
  if (!c.env) return "<inherited>";
  // The "=" is part of the match, so a longer variable name that begins with the key is not taken
  // for it.
  for (const std::string& e : *c.env)
    if (e.starts_with(std::string(key) + "=")) return e.substr(key.size() + 1);
  return "<unset>";
}

TEST(PlonArgs, DeployDeleteAndInspectCommandLines) {
  apis::AppDeployPlon opts;
  opts.into_ns = "target";
  opts.map_ns = {"a=b", "c=d"};
  opts.raw_options = {"--wait-timeout=5m"};
  opts.delete_ = apis::AppDeployPlonDelete{{"--apply-timeout=1m"}};
  opts.inspect = apis::AppDeployPlonInspect{{"--tree=true"}};
  // The null runner is fine here because the argument builders never touch it.
  Plon sa(sa_access(), opts, global_deploy_raw_options({"--logs=false"}), {}, nullptr);
  // Pins the order as well as the content: the global default, the configured global option, the
  // App's raw option, then the common arguments. The metadata path is at index 2, which the
  // scripted tools below rely on.
  EXPECT_THAT(
      sa.deploy_args("/tmp/m.yml"),
      ElementsAre("deploy", "--app-metadata-file-output", "/tmp/m.yml", "--prev-app", "web-ctrl",
                  "-f", "-", "--into-ns", "target", "--map-ns", "a=b", "--map-ns", "c=d",
                  "--app-changes-max-to-keep=5", "--logs=false", "--wait-timeout=5m", "--app",
                  "web.app", "--kubeconfig=/dev/null", "--yes"));
  // Neither --wait-timeout=5m nor the global options show up: delete takes raw options from its
  // own record alone.
  EXPECT_THAT(sa.delete_args(),
              ElementsAre("delete", "--prev-app", "web-ctrl", "--apply-timeout=1m", "--app",
                          "web.app", "--kubeconfig=/dev/null", "--yes"));
  EXPECT_THAT(
      sa.inspect_args(),
      ElementsAre("inspect", "--filter", "{\"not\":{\"resource\":{\"kinds\":[\"PodMetrics\"]}}}",
                  "--tty", "--tree=true", "--app", "web.app", "--kubeconfig=/dev/null", "--yes"));

  // A cluster App with a namespace gets --namespace; no configuration means no global options.
  Plon cluster({"web", "remote-ns", "kc", false}, {}, {}, {}, nullptr);
  EXPECT_THAT(cluster.deploy_args("m"),
              ElementsAre("deploy", "--app-metadata-file-output", "m", "--prev-app", "web-ctrl",
                          "-f", "-", "--app", "web.app", "--namespace", "remote-ns",
                          "--kubeconfig=/dev/null", "--yes"));
}

TEST(PlonArgs, RawOptionsCheckedPerCommand) {
  // One row is one option tried in all three commands. --yes fails on its form before its name is
  // looked up, while --kubeconfig has the right form but is in no list. --json=true is accepted
  // everywhere.
  struct Case {
    std::string option;
    std::string deploy, del, inspect;  // "" = accepted, else the error
  } cases[] = {
      {"--wait-timeout=1m", "", "",
       "Unexpected flag '--wait-timeout' specified (either forbidden or unknown)"},
      {"--yes", "Expected flag '--yes' to be in '--name=val' format",
       "Expected flag '--yes' to be in '--name=val' format",
       "Expected flag '--yes' to be in '--name=val' format"},
      {"--kubeconfig=/root/.kube/config",
       "Unexpected flag '--kubeconfig' specified (either forbidden or unknown)",
       "Unexpected flag '--kubeconfig' specified (either forbidden or unknown)",
       "Unexpected flag '--kubeconfig' specified (either forbidden or unknown)"},
      {"--into-ns=x", "", "Unexpected flag '--into-ns' specified (either forbidden or unknown)",
       "Unexpected flag '--into-ns' specified (either forbidden or unknown)"},
      {"--tree=true", "Unexpected flag '--tree' specified (either forbidden or unknown)",
       "Unexpected flag '--tree' specified (either forbidden or unknown)", ""},
      {"--json=true", "", "", ""},
  };
  // Returns the message, with "" for success, so that one comparison covers both accepted and
  // refused options.
  auto error_of = [](auto&& f) -> std::string {
    try {
      f();
      return "";
    } catch (const base::Error& e) {
      return e.what();
    }
  };
  for (const Case& c : cases) {
    apis::AppDeployPlon opts;
    // The same option goes into all three records, since each builder reads a different one.
    opts.raw_options = {c.option};
    opts.delete_ = apis::AppDeployPlonDelete{{c.option}};
    opts.inspect = apis::AppDeployPlonInspect{{c.option}};
    Plon p(sa_access(), opts, {}, {}, nullptr);
    EXPECT_EQ(error_of([&] { p.deploy_args("m"); }), c.deploy) << c.option;
    EXPECT_EQ(error_of([&] { p.delete_args(); }), c.del) << c.option;
    EXPECT_EQ(error_of([&] { p.inspect_args(); }), c.inspect) << c.option;
  }
  // A refused option ends the step before any process starts.
  auto runner = std::make_shared<ScriptedRunner>();
  apis::AppDeployPlon bad;
  bad.raw_options = {"--kubeconfig=x"};
  Plon p(sa_access(), bad, {}, {}, runner);
  // The argument builders throw, but deploy returns the error inside its result; an exception here
  // would fail the test.
  const exec::CmdRunResult r = p.deploy("x: 1\n", {}, {});
  EXPECT_EQ(r.error_str(),
            "Unexpected flag '--kubeconfig' specified (either forbidden or unknown)");
  EXPECT_TRUE(r.Finished);
  // -1 stands for a run with no exit status of its own, as no process was started.
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(runner->commands.empty());
}

TEST(PlonRun, DeployStreamsOutputAndReadsMetadata) {
  // Atomic because the callback that reads it runs on the tracker's thread while the test thread
  // sets it.
  std::atomic<bool> returned{false};
  std::atomic<int> late_calls{0};
  // The two pauses of 300 ms leave room for about six samples each at the 50 ms interval set
  // below: the first group sees only "Changes", the second also the applying line.
  auto runner = std::make_shared<ScriptedRunner>([](const proc::Command& c, std::stop_token) {
    c.stdout_writer("Changes\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.stderr_writer("warn\n");
    c.stdout_writer("1:00:00PM:  ---- applying 1 changes [0/1 done] ----\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Written before the script returns, because deploy reads the file after the run and then
    // removes its directory.
    base::write_file_atomic(c.args.at(2),
                            "labelKey: plon.r7mq.io/app\nlabelValue: \"123\"\n"
                            "lastChange:\n  namespaces: [apps, web]\n"
                            "usedGKs:\n- Group: \"\"\n  Kind: ConfigMap\n- Group: apps\n"
                            "  Kind: Deployment\n");
    c.stdout_writer("Succeeded\n");
    return std::optional<exec::ProcessError>{};
  });
  Plon p(sa_access(), {}, {}, {}, runner);
  p.set_tracking_interval(std::chrono::milliseconds(50));
  std::vector<exec::CmdRunResult> seen;
  std::mutex mu;
  int started = 0;
  const exec::CmdRunResult r = p.deploy(
      "kind: ConfigMap\n",
      [&] {
        std::lock_guard l(mu);
        ++started;
      },
      [&](const exec::CmdRunResult& copy) {
        std::lock_guard l(mu);
        // A call after deploy has returned would mean that the tracker was not joined; its stale
        // copy could then overwrite the final result a caller had stored.
        if (returned) ++late_calls;
        seen.push_back(copy);
      });
  returned = true;
  // Two tracking intervals, enough for a tracker that was still alive to make a late call and be
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ASSERT_EQ(runner->commands.size(), 1u);
  const proc::Command& cmd = runner->commands[0];
  EXPECT_EQ(cmd.name, "plon");
  EXPECT_EQ(cmd.stdin_data, "kind: ConfigMap\n");
  EXPECT_EQ(cmd.dir, "");
  EXPECT_EQ(env_value(cmd, "PLON_KUBECONFIG_YAML"), "kubeconfig-text");
  EXPECT_THAT(fs::path(cmd.args.at(2)).parent_path().filename().string(),
              HasSubstr("plon-controller-app_metadata-"));
  EXPECT_FALSE(fs::exists(fs::path(cmd.args.at(2)).parent_path()));  // removed after the step

  // "Succeeded" is written just before the script ends, so the final result has to come from the
  // buffer and not from the last sample.
  EXPECT_EQ(r.Stdout, "Changes\n1:00:00PM:  ---- applying 1 changes [0/1 done] ----\nSucceeded\n");
  EXPECT_EQ(r.Stderr, "warn\n");
  EXPECT_TRUE(r.Finished);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.Error);

  // Taken only now, after the run; holding it during deploy would block the callbacks.
  std::lock_guard l(mu);
  // Far below the dozen or so samples expected, so that a slow machine does not fail the test.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(late_calls, 0);
  for (const auto& s : seen) EXPECT_FALSE(s.Finished);
  // rfind with position 0 is a prefix test. The first sample comes about 50 ms in, after "Changes"
  // and well before the next write.
  EXPECT_EQ(seen.front().Stdout.rfind("Changes\n", 0), 0u);
  EXPECT_THAT(seen.back().Stdout, HasSubstr("---- applying"));
  // Output only grows between copies; applying is reported once it shows.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_EQ(seen[i].Stdout.rfind(seen[i - 1].Stdout, 0), 0u);
  // Not an exact count: `started` is called again on each tick once the applying line is in the
  // output.
  EXPECT_GE(started, 1);

  const Meta m = p.internal_app_meta();
  EXPECT_EQ(m.labelKey, "plon.r7mq.io/app");
  EXPECT_EQ(m.labelValue, "123");
  EXPECT_THAT(m.lastChange.namespaces, ElementsAre("apps", "web"));
  EXPECT_THAT(m.usedGKs,
              ElementsAre(MetaGroupKind{"", "ConfigMap"}, MetaGroupKind{"apps", "Deployment"}));
}

// The metadata folder goes under PLONCTRL_MEM_TMP_DIR; one that cannot be made there ends the step
// with the reason before any process starts.
TEST(PlonRun, MetadataFolderUnderMemTmpDir) {
  kube::testing::TempDir mem;
  std::string parent;
  auto runner = std::make_shared<ScriptedRunner>([&](const proc::Command& c, std::stop_token) {
    // The file is <parent>/plon-controller-app_metadata-<random>/app-metadata.yml, so two steps up
    // give the configured directory.
    parent = fs::path(c.args.at(2)).parent_path().parent_path().string();
    return std::optional<exec::ProcessError>{};
  });
  {
    // Set in an inner block so that the variable is restored before the second half points it
    // elsewhere.
    kube::testing::ScopedEnv env("PLONCTRL_MEM_TMP_DIR", mem.path());
    Plon p(sa_access(), {}, {}, {}, runner);
    const exec::CmdRunResult r = p.deploy("", {}, {});
    EXPECT_EQ(r.error_str(), "");
    EXPECT_EQ(parent, mem.path());
  }
  // Clears the record of the first run so that the check at the end covers the second one alone.
  runner->commands.clear();
  const std::string missing = mem.file("missing");
  kube::testing::ScopedEnv env("PLONCTRL_MEM_TMP_DIR", missing);
  Plon p(sa_access(), {}, {}, {}, runner);
  const exec::CmdRunResult r = p.deploy("", {}, {});
  // The message still shows the XXXXXX of the mkdtemp template, because no directory was made to
  // replace it.
  EXPECT_EQ(r.error_str(), "Creating temporary directory: mkdtemp " + missing +
                               "/plon-controller-app_metadata-XXXXXX: no such file or directory");
  EXPECT_TRUE(r.Finished);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(runner->commands.empty());
}

TEST(PlonRun, FailuresAndMissingMetadata) {
  // Each row sets what the tool returns and leaves behind, then what deploy must report. Exit
  // status 1 gets a general text that points at another status field, while other codes keep their
  // own. A process error built without a code gives -1.
  struct Case {
    std::string name;
    std::optional<exec::ProcessError> err;
    std::string metadata;  // written when not empty
    std::string want_error;
    int want_code;
  } cases[] = {
      {"exit 1", exec::ProcessError("exit status 1", 1), "",
       "Deploying: Error (see .status.usefulErrorMessage for details)", 1},
      {"exit 2 keeps its text", exec::ProcessError("exit status 2", 2), "labelKey: k\n",
       "Deploying: exit status 2", 2},
      {"not found", exec::ProcessError("exec: \"plon\": executable file not found in $PATH"), "",
       "Deploying: exec: \"plon\": executable file not found in $PATH", -1},
      {"malformed metadata", std::nullopt, "labelKey: [unclosed\n", "", 0},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<ScriptedRunner>([&](const proc::Command& cmd, std::stop_token) {
      cmd.stderr_writer("boom\n");
      // Skipped for empty metadata, so the file does not exist at all, which differs from the
      // malformed case, where it exists but does not parse.
      if (!c.metadata.empty()) base::write_file_atomic(cmd.args.at(2), c.metadata);
      return c.err;
    });
    Plon p(sa_access(), {}, {}, {}, runner);
    const exec::CmdRunResult r = p.deploy("", {}, {});
    EXPECT_EQ(r.error_str(), c.want_error) << c.name;
    EXPECT_EQ(r.ExitCode, c.want_code) << c.name;
    // Output written before a failure must survive in the result whatever the error is.
    EXPECT_EQ(r.Stderr, "boom\n") << c.name;
    EXPECT_TRUE(r.Finished) << c.name;
    // The case is picked by its name, so renaming the row means changing this string as well. It
    // is the one row whose file is both present and readable.
    if (c.name == "exit 2 keeps its text") {
      EXPECT_EQ(p.internal_app_meta().labelKey, "k");  // the tool's metadata even on failure
    } else {
      try {
        p.internal_app_meta();
        // Reached only if nothing was thrown. ADD_FAILURE records the failure without throwing, so
        // the handler below does not swallow it.
        ADD_FAILURE() << c.name;
      } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Unable to retrieve plon internal config map") << c.name;
      }
    }
  }
}

TEST(PlonRun, InspectCapturesAndDeleteStreams) {
  auto runner = std::make_shared<ScriptedRunner>([](const proc::Command& c, std::stop_token) {
    c.stdout_writer("Resources in app 'web.app'\n");
    // Inspect and delete share this script; only delete fails, which shows in one test that each
    // result carries the outcome of its own run.
    if (c.args[0] == "delete")
      return std::optional<exec::ProcessError>(exec::ProcessError("exit status 3", 3));
    return std::optional<exec::ProcessError>{};
  });
  Plon p(sa_access(), {}, {}, {}, runner);
  const exec::CmdRunResult i = p.inspect();
  EXPECT_EQ(i.Stdout, "Resources in app 'web.app'\n");
  EXPECT_FALSE(i.Error);
  EXPECT_TRUE(i.Finished);
  // Both callbacks are empty, which is allowed: the tracker checks them before each call.
  const exec::CmdRunResult d = p.delete_({}, {});
  // The prefix is that of delete, and a code other than 1 keeps the process's own text.
  EXPECT_EQ(d.error_str(), "Deleting: exit status 3");
  EXPECT_EQ(d.ExitCode, 3);
  ASSERT_EQ(runner->commands.size(), 2u);
  // Only deploy feeds resources through standard input.
  EXPECT_FALSE(runner->commands[1].stdin_data);
}

// A real process that hangs: ended on cancel, its partial output and metadata not taken.
TEST(PlonRun, HangingToolEndedOnCancel) {
  // The process id keeps test processes that run side by side from sharing the script.
  const fs::path dir = fs::temp_directory_path() / ("deploy-hang-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The name must be exactly `plon`, since command() gives the bare name and the lookup goes
  // through PATH.
  const fs::path script = dir / "plon";
  {
    // The inner block closes the stream before the script is run: its text must be flushed, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream f(script);
    // $3 is the metadata path: `deploy` is $1 and the flag before the path is $2. `exec` replaces
    // the shell with sleep, so cancellation has a single process to end and no child is left
    // holding the output pipes.
    f << "#!/bin/sh\n"
         "echo 'labelKey: partial' > \"$3\"\n"
         "echo ' ---- applying 1 changes [0/1 done] ----'\n"
         "exec sleep 60\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // Put in front so that the script is found before any installed `plon`; the old entries stay
  // because the script itself needs sleep.
  kube::testing::ScopedEnv path("PATH", dir.string() + ":" + std::getenv("PATH"));
  std::stop_source cancel;
  Plon p(sa_access(), {}, {}, cancel.get_token(), exec::new_plain_cmd_runner());
  p.set_tracking_interval(std::chrono::milliseconds(50));
  std::atomic<bool> applying{false};
  // Cancels once the applying line has been reported, or after 200 waits of 20 ms, about four
  // seconds, so that the test ends even if the callback never comes.
  std::jthread canceller([&] {
    for (int i = 0; i < 200 && !applying; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const exec::CmdRunResult r = p.deploy("", [&] { applying = true; }, {});
  // Far above the four-second limit for cancelling and far below the 60-second sleep, so passing
  // means that the process was ended early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(applying);
  EXPECT_EQ(r.error_str(), "Deploying: Process was canceled");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.Finished);
  // The script has written a complete `labelKey: partial` document that would parse. The throw
  // therefore shows that deploy skips the file after a cancel, not that the file was unreadable.
  EXPECT_THROW(p.internal_app_meta(), base::Error);
  fs::remove_all(dir);
}

TEST(RestrictKubeconfig, KeepsOnlyConnectionFields) {
  // Sets fields to be kept beside ones to be dropped in each section: file paths next to inline
  // data, an exec plugin next to a token, and extensions.
  const std::string in = R"(apiVersion: v1
kind: Config
current-context: ctx
preferences: {colors: true}
clusters:
- name: c1
  cluster:
    server: https://10.0.0.1:6443
    certificate-authority: /etc/ca.crt
    certificate-authority-data: Q0E=
    tls-server-name: api
    insecure-skip-tls-verify: false
    proxy-url: http://proxy:3128
    extensions: [{name: x, extension: {}}]
users:
- name: u1
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, command: /bin/steal}
    token: t0k
    tokenFile: /var/token
    client-certificate: /c.crt
    client-key: /c.key
    client-key-data: S0VZ
    as: admin
contexts:
- name: ctx
  context: {cluster: c1, user: u1, namespace: ns1, extensions: []}
)";
  // Parsed again and compared as values, so key order and YAML layout do not matter.
  const Json out = yaml::parse(restrict_kubeconfig(in));
  // insecure-skip-tls-verify is expected although it is false: only missing and null members are
  // left out. Fields absent from the input, such as password, must not appear as empty ones.
  const Json want = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"current-context", "ctx"},
      {"clusters",
       {{{"name", "c1"},
         {"cluster",
          {{"server", "https://10.0.0.1:6443"},
           {"certificate-authority-data", "Q0E="},
           {"tls-server-name", "api"},
           {"insecure-skip-tls-verify", false},
           {"proxy-url", "http://proxy:3128"}}}}}},
      {"users",
       {{{"name", "u1"},
         {"user", {{"token", "t0k"}, {"client-key-data", "S0VZ"}, {"as", "admin"}}}}}},
      {"contexts",
       {{{"name", "ctx"}, {"context", {{"cluster", "c1"}, {"user", "u1"}, {"namespace", "ns1"}}}}}},
  };
  EXPECT_EQ(out, want);

  auto error_of = [](std::string_view text) -> std::string {
    try {
      restrict_kubeconfig(text);
      return "";
    } catch (const base::Error& e) {
      return e.what();
    }
  };
  // An empty cluster list and no list at all give the same message, while text that is not valid
  // YAML is reported as a parse error.
  EXPECT_EQ(error_of("clusters: []\n"), "Expected to find at least one cluster in kubeconfig");
  EXPECT_EQ(error_of("users: []\n"), "Expected to find at least one cluster in kubeconfig");
  EXPECT_THAT(error_of("clusters: [\n"), HasSubstr("Parsing kubeconfig: yaml: line"));
}

// Gives each test a fresh store with one service account and one Secret, both in namespace "apps".
// The clientset is built on a client of that store, so objects added after it are still visible
// through it.
class ClusterAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = kube::memstore::new_seeded_store();
    core_ = std::make_unique<kube::CoreClientset>(kube::memstore::new_client(store_));
    store_->add({{"apiVersion", "v1"},
                 {"kind", "ServiceAccount"},
                 {"metadata", {{"name", "deployer"}, {"namespace", "apps"}}}});
    // Carries an exec entry next to the token, so a test can tell whether the document from the
    // Secret was restricted.
    const std::string kc =
        "clusters:\n- name: far\n  cluster: {server: https://far:6443}\n"
        "users:\n- name: u\n  user: {token: far-token, exec: {command: x}}\n";
    // The same document is stored under two keys: "value" is the one used when the reference names
    // none, and "other" makes the list of keys in the error longer than one.
    store_->add(
        {{"apiVersion", "v1"},
         {"kind", "Secret"},
         {"metadata", {{"name", "far-kc"}, {"namespace", "apps"}}},
         {"data", {{"value", base::base64_encode(kc)}, {"other", base::base64_encode(kc)}}}});
  }
  std::shared_ptr<kube::memstore::Store> store_;
  std::unique_ptr<kube::CoreClientset> core_;
};

TEST_F(ClusterAccessTest, ServiceAccountGetsTokenKubeconfigWithoutNamespaceFlag) {
  // With the variable set, the certificate comes from here and the path mounted in a pod is never
  // read.
  kube::testing::ScopedEnv ca("PLONCTRL_KUBERNETES_CA_DATA", "-----BEGIN CERTIFICATE-----\nX\n");
  Kubeconfig kc(*core_);
  const AccessInfo a = kc.cluster_access("deployer", std::nullopt, "web", "apps");
  EXPECT_EQ(a.Name, "web");
  EXPECT_EQ(a.Namespace, "");
  const Json doc = yaml::parse(a.Kubeconfig);
  EXPECT_EQ(doc["current-context"], "dst-ctx");
  EXPECT_EQ(doc["clusters"][0]["name"], "dst-cluster");
  // The placeholder must survive building, restricting and emitting as literal text.
  EXPECT_EQ(doc["clusters"][0]["cluster"]["server"],
            "https://${PLON_KUBERNETES_SERVICE_HOST_PORT}");
  EXPECT_EQ(doc["clusters"][0]["cluster"]["certificate-authority-data"],
            base::base64_encode("-----BEGIN CERTIFICATE-----\nX\n"));
  const std::string token = doc["users"][0]["user"]["token"];
  // Asks the store itself, so the token has to be one it handed out and not just some non-empty
  // string.
  EXPECT_TRUE(store_->issued_token(token));
  EXPECT_EQ(doc["contexts"][0]["context"],
            Json({{"cluster", "dst-cluster"}, {"user", "dst-user"}, {"namespace", "apps"}}));
  // The token is cached: a second access reuses it.
  const AccessInfo again = kc.cluster_access("deployer", std::nullopt, "web", "apps");
  EXPECT_EQ(yaml::parse(again.Kubeconfig)["users"][0]["user"]["token"], token);
  // Carries the result on into a command line: the empty Namespace is what keeps the flag out.
  Plon p(a, {}, {}, {}, nullptr);
  EXPECT_THAT(p.deploy_args("m"), ::testing::Not(::testing::Contains("--namespace")));
}

TEST_F(ClusterAccessTest, ClusterSecretAndErrors) {
  kube::testing::ScopedEnv ca("PLONCTRL_KUBERNETES_CA_DATA", "ca");
  Kubeconfig kc(*core_);
  // The empty key in the reference selects "value".
  apis::AppCluster cluster{"remote", apis::AppClusterKubeconfigSecretRef{"far-kc", ""}};
  const AccessInfo a = kc.cluster_access("", cluster, "web", "apps");
  EXPECT_EQ(a.Namespace, "remote");
  // Searched in the raw text, so the word must not occur anywhere in the document, at whatever
  // depth.
  EXPECT_EQ(a.Kubeconfig.find("exec"), std::string::npos);
  EXPECT_EQ(yaml::parse(a.Kubeconfig)["users"][0]["user"], Json({{"token", "far-token"}}));

  auto error_of = [&](const std::string& sa, std::optional<apis::AppCluster> c) -> std::string {
    try {
      kc.cluster_access(sa, c, "web", "apps");
      return "";
    } catch (const base::Error& e) {
      return e.what();
    }
  };
  EXPECT_EQ(error_of("", std::nullopt), "Expected service account or cluster specified");
  EXPECT_EQ(error_of("", apis::AppCluster{"x", std::nullopt}),
            "Expected kubeconfig secret reference to be specified");
  // The keys come out sorted because nlohmann's default object is an ordered map, so the message
  // can be compared in full.
  EXPECT_EQ(
      error_of("", apis::AppCluster{"x", apis::AppClusterKubeconfigSecretRef{"far-kc", "kc"}}),
      "Expected to find key 'kc' in secret (keys: other, value)");
  // Only the prefix is checked, as the rest of the text comes from the client.
  EXPECT_THAT(error_of("", apis::AppCluster{"x", apis::AppClusterKubeconfigSecretRef{"none", ""}}),
              HasSubstr("Getting kubeconfig secret: "));
  EXPECT_THAT(error_of("nobody", std::nullopt), HasSubstr("Getting service account: "));
}

TEST(TokenManagerTest, RefreshRules) {
  using Clock = TokenManager::Clock;
  // The test's clock: the lambdas below read it by reference, so adding to `now` ages the tokens
  // without waiting. The manager's cleaner does not read it during the test, since it first wakes
  // after 24 hours.
  Clock::time_point now = Clock::now();
  int fetches = 0;
  bool fail = false;
  std::vector<std::string> logged;
  TokenManager tm(
      [&](const std::string&, const std::string&, std::int64_t seconds) {
        // Throws before counting, so `fetches` and the token names follow successful requests
        // only.
        if (fail) throw base::Error("api down");
        ++fetches;
        return TokenManager::Token{"tok" + std::to_string(fetches), seconds,
                                   now + std::chrono::seconds(seconds)};
      },
      [&] { return now; },
      [&](std::string_view msg, const std::string& key, const base::Error*) {
        logged.push_back(std::string(msg) + " " + key);
      });
  auto get = [&] { return tm.get_token("sa", "ns", "uid-1", 7200); };
  EXPECT_EQ(get(), "tok1");
  // Refresh is due at 60 minutes less up to 9 seconds of jitter, so 40 minutes is too early and 61
  // is past it for any random value.
  now += std::chrono::minutes(40);
  EXPECT_EQ(get(), "tok1");  // well before half of its lifetime
  now += std::chrono::minutes(21);
  EXPECT_EQ(get(), "tok2");  // past half of the lifetime (61 minutes in)
  // tok2 was issued at minute 61 and expires at minute 181. Minute 131 is 70 minutes into its
  // life, so a refresh is tried, but the token is still good.
  now += std::chrono::minutes(70);
  fail = true;
  EXPECT_EQ(get(), "tok2");  // refresh failed, token still valid: kept and logged
  EXPECT_THAT(logged, ElementsAre("Update token \"sa\"/\"ns\"/\"uid-1\""));
  // Minute 191 is past the expiry at 181. The old token is still in the cache but may no longer be
  // handed out, so the failed refresh becomes an error.
  now += std::chrono::minutes(60);
  try {
    get();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Token \"sa\"/\"ns\"/\"uid-1\" expired and refresh failed: api down");
  }
  try {
    // Nothing is cached under this key, so the failure is reported as a plain fetch error and not
    // as an expired token.
    tm.get_token("other", "ns", "u", 7200);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Fetch token: api down");
  }
}

}  // namespace
}  // namespace pkg::deploy
