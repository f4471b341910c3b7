// A probe command registered in the real package tree, using the shared toolkit (namespace flag,
// shared-namespace guard, wait flags, client factories, column-checked tables, status lines), run
// against a sandbox over HTTPS as a package command would be.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/duration.h"
#include "cli/command.h"
#include "kube/http_client.h"
#include "kube/test_support.h"
#include "plugin/ui/writer_ui.h"
#include "sandbox/server.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/tree.h"

namespace {

namespace fs = std::filesystem;
using namespace trisk::cmd;
using core::PackageCommandTreeOpts;
using core::TriskOptions;

using kube::testing::ScopedEnv;

// `package repository probe`: lists namespaces and the namespace's PackageRepositories.
struct Probe {
  core::NamespaceFlags ns;
  core::SecureNamespaceFlags secure;
  core::WaitFlags wait;

  // The run lambda keeps `this` and a pointer to `options`, so both must stay alive until the
  // command has executed; ClusterE2E::run holds its Probe as a local across execute for this
  // reason.
  void add(cli::Command& group, const PackageCommandTreeOpts& opts, TriskOptions& options,
           core::FlagsFactory& factory) {
    auto cmd = cli::make_command("probe");
    cmd->annotations[kGroupAnnotation] = kPackageManagementGroup;
    ns.set_with_package_command_tree_opts(*cmd, factory, opts);
    secure.set(*cmd);
    // Waiting is on by default with a five-minute timeout, so a run without wait flags shows 5m0s
    // in the Wait column.
    wait.set(*cmd, factory, {true, std::chrono::seconds(1), std::chrono::minutes(5)});
    TriskOptions* o = &options;
    cmd->run = [this, o](cli::Command&, const cli::Args&) {
      // The guard comes before any client is asked for. A refused namespace therefore ends the
      // command before the cluster is contacted, and the refusal test checks this by the missing
      // target notice.
      secure.check_for_disallowed_shared_namespaces(ns.name);
      // Both clients come from the same deps factory, and the first test requires that the two
      // requests together print a single target notice.
      auto core = o->deps_factory->core_client();
      auto repos =
          o->deps_factory->plonctrl_client().packaging_v1alpha1().package_repositories(ns.name);
      core::StatusLoggingUI(o->ui).print_message("Listing in " + ns.name);
      plugin::ui::Table table;
      table.header = {{"name", "Name", false},
                      {"repositories", "Repositories", false},
                      {"wait", "Wait", false}};
      auto namespaces = core.core_v1().namespaces()->list();
      // One row per namespace in the cluster. The Repositories cell counts the repositories of the
      // namespace chosen by the flags, not of the row's own namespace, and it is listed again for
      // each row.
      for (const auto& item : namespaces["items"]) {
        table.rows.push_back(
            {plugin::ui::new_value_string(item["metadata"]["name"]),
             plugin::ui::new_value_string(std::to_string(repos->list()["items"].size())),
             plugin::ui::new_value_string(wait.enabled ? base::go_duration(wait.timeout) : "off")});
      }
      // The table always carries all three columns; the --column choice is applied here, and an
      // unknown name turns into the command's error.
      core::print_table(*o->ui, o->ui_flags.columns, table);
    };
    group.add_command(cmd);
  }
};

// The sandbox server and its directory are shared by the whole suite, while the environment
// overrides below are members and so are set afresh for each test. The tests drive the command
// tree in process through run() and judge it by exit status and captured text.
class ClusterE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running side by side out of each other's directories.
    // The home_ member builds the same path again, so the two expressions must stay in step.
    dir_ = new fs::path(fs::temp_directory_path() / ("core-e2e-" + std::to_string(getpid())));
    fs::create_directories(*dir_ / "home");
    sandbox::Options options;
    options.kubeconfig_path = (*dir_ / "kubeconfig").string();
    // This becomes the namespace of the kubeconfig's context, which is why runs without a
    // namespace flag or variable list in team.
    options.namespace_name = "team";
    server_ = new sandbox::Server(options);
    server_->start();
  }
  static void TearDownTestSuite() {
    // Client connections kept open by the runs lead to this server, so they are dropped before it
    // is stopped.
    kube::close_idle_connections();
    server_->stop();
    delete server_;
    // The path is still read here, so the directory goes before the pointer is deleted.
    fs::remove_all(*dir_);
    delete dir_;
  }

  struct Run {
    int status;
    std::string out, err;
  };
  // Builds a new command tree, Probe and UI for each call, so flag values parsed in one run cannot
  // carry over into the next. The input stream is empty, so a prompt would meet end of input at
  // once.
  Run run(const cli::Args& args) {
    std::ostringstream out, err;
    std::istringstream in;
    auto ui =
        std::make_shared<plugin::ui::ConfUI>(std::make_shared<plugin::ui::WriterUI>(out, err, in));
    auto root = cli::make_command("package");
    root->annotations[std::string(cli::kCommandDisplayNameAnnotation)] = "package";
    Probe probe;
    PackageCommandRegistry registry;
    // The package tree calls this back with its repository group, and that is how the probe
    // becomes reachable as `repository probe`.
    registry.repository = [&](cli::Command& g, const PackageCommandTreeOpts& o, TriskOptions& t,
                              core::FlagsFactory& f) { probe.add(g, o, t, f); };
    attach_trisk_package_command_tree(*root, ui, {"jex", true, false, false, false}, registry);
    // The UI writes to the same two streams, so the captured text holds the command's own output
    // together with what execute reports, such as the "Error: " lines.
    int status = root->execute(args, out, err);
    return {status, out.str(), err.str()};
  }
  static std::string kubeconfig() { return (*dir_ / "kubeconfig").string(); }

  static fs::path* dir_;
  static sandbox::Server* server_;
  // Points HOME into the test directory so that a kubeconfig in the real home directory is not
  // picked up; the case with no configuration at all depends on this.
  ScopedEnv home_{
      "HOME",
      (fs::temp_directory_path() / ("core-e2e-" + std::to_string(getpid())) / "home").string()};
  // A nullopt leaves the variable unset for the test, so settings from the developer's shell or
  // from a surrounding pod cannot decide which cluster is used.
  ScopedEnv kubeconfig_env_{"KUBECONFIG", std::nullopt};
  ScopedEnv jex_kubeconfig_{"JEX_KUBECONFIG", std::nullopt};
  ScopedEnv jex_yaml_{"JEX_KUBECONFIG_YAML", std::nullopt};
  ScopedEnv jex_ns_{"JEX_NAMESPACE", std::nullopt};
  ScopedEnv service_host_{"KUBERNETES_SERVICE_HOST", std::nullopt};
};
fs::path* ClusterE2E::dir_ = nullptr;
sandbox::Server* ClusterE2E::server_ = nullptr;

TEST_F(ClusterE2E, ContextNamespaceClientsAndOneTargetNotice) {
  auto r = run({"repository", "probe", "--kubeconfig", kubeconfig()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string notice = "Target cluster '" + server_->url() + "' (nodes: sandbox)\n";
  // Position 0 means that the notice is the very first output, ahead of the listing line.
  ASSERT_EQ(r.out.find(notice), 0u) << r.out;
  // The search starts at 1 to step over the notice already found at 0, so a hit could only be a
  // second one.
  EXPECT_EQ(r.out.find("Target cluster", 1), std::string::npos) << "one notice only:\n" << r.out;
  EXPECT_NE(r.out.find(": Listing in team\n"), std::string::npos) << r.out;
  for (const char* ns : {"default", "kube-public", "kube-system", "team"}) {
    EXPECT_NE(r.out.find(ns), std::string::npos) << ns << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("5m0s"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(ClusterE2E, VariablesInlineYamlAndFlags) {
  // The rows show which source wins. The context's namespace applies when nothing else is given,
  // JEX_NAMESPACE replaces it, and -n beats the variable. Inline YAML wins over --kubeconfig: the
  // third row passes a path that does not exist and still succeeds.
  struct Case {
    std::optional<std::string> jex_kubeconfig, jex_yaml, jex_ns;
    cli::Args args;
    std::string listing;
  } cases[] = {
      {kubeconfig(), std::nullopt, std::nullopt, {}, "Listing in team"},
      {kubeconfig(), std::nullopt, "from-env", {}, "Listing in from-env"},
      {std::nullopt,
       server_->kubeconfig(),
       std::nullopt,
       {"--kubeconfig", "/nonexistent"},
       "Listing in team"},
      {kubeconfig(),
       std::nullopt,
       "from-env",
       {"-n", "flag-ns", "--wait=false"},
       "Listing in flag-ns"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop body so that each row's variables are undone before the next row
    // sets its own.
    ScopedEnv k("JEX_KUBECONFIG", c.jex_kubeconfig), y("JEX_KUBECONFIG_YAML", c.jex_yaml),
        n("JEX_NAMESPACE", c.jex_ns);
    cli::Args args = {"repository", "probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.listing), std::string::npos) << r.out;
  }
  ScopedEnv k("JEX_KUBECONFIG", kubeconfig());
  // With --wait=false the Wait cell reads off instead of a duration, and a column left out of
  // --column must lose its header too.
  auto r = run({"repository", "probe", "-n", "x", "--wait=false", "--column", "name,wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("off"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("REPOSITORIES"), std::string::npos) << r.out;

  r = run({"repository", "probe", "-n", "x", "--column", "name,nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: invalid column names: nope\n"), std::string::npos) << r.err;
}

TEST_F(ClusterE2E, RefusalsAndConnectionErrors) {
  ScopedEnv k("JEX_KUBECONFIG", kubeconfig());
  auto r = run({"repository", "probe", "-n", "default"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("Error: Creating sensitive resources in a shared namespace (default)(hint: "),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Target cluster"), std::string::npos) << "no client before the guard";
  // The same namespace passes once the flag is given, so the refusal above came from the guard and
  // not from the cluster.
  EXPECT_EQ(
      run({"repository", "probe", "-n", "default", "--dangerous-allow-use-of-shared-namespace"})
          .status,
      0);

  // No kubeconfig anywhere: the namespace stays empty and the client build fails with the hint.
  {
    // Hides the outer JEX_KUBECONFIG for this block only; it is back in force for the run that
    // follows.
    ScopedEnv none("JEX_KUBECONFIG", std::nullopt);
    r = run({"repository", "probe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("Error: Building Kubernetes config: invalid configuration: no configuration "
                   "has been provided"),
        std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find(" (hint: Ensure cluster name is specified correctly in context configuration)"),
        std::string::npos)
        << r.err;
  }

  // A server that does not answer: a clear error, no notice.
  std::string text = server_->kubeconfig();
  std::string url = server_->url();
  // Only the address changes; the rest of the kubeconfig stays valid, so the run gets as far as
  // connecting. Nothing is expected to listen on port 1 of the loopback address.
  text.replace(text.find(url), url.size(), "https://127.0.0.1:1");
  ScopedEnv y("JEX_KUBECONFIG_YAML", text);
  r = run({"repository", "probe", "-n", "team"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("127.0.0.1:1"), std::string::npos) << r.err;
}

TEST_F(ClusterE2E, DebugOutputCarriesNoCredentials) {
  auto r = run({"repository", "probe", "--debug", "--kubeconfig", kubeconfig(), "-n", "team"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Shows that debug output was really on; without it the search for the token below would prove
  // nothing.
  EXPECT_NE(r.out.find("debug: CommandRun: start"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find(server_->token()), std::string::npos);

  // A failing request with the same credentials: the error text names no credential either.
  std::string text = server_->kubeconfig();
  std::string token = server_->token();
  // Appending a character makes the token wrong but keeps the real one as its prefix. With a token
  // abc the request sends abcx, and a search for abc finds either form in the output.
  text.replace(text.find(token), token.size(), token + "x");
  ScopedEnv y("JEX_KUBECONFIG_YAML", text);
  r = run({"repository", "probe", "--debug", "-n", "team"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ((r.out + r.err).find(token), std::string::npos) << r.err;
}

}  // namespace
