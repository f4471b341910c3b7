// The deploy step running the plon stand-in (which applies through kubectl) against a sandbox over
// HTTPS, with both kinds of cluster access; and the hurlex stand-in pushing into the directory
// registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "kube/http_client.h"
#include "kube/test_support.h"
#include "pkg/deploy/deploy.h"
#include "proc/process.h"
#include "sandbox/server.h"

namespace {

namespace fs = std::filesystem;
using kube::testing::ScopedEnv;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const std::string kToolsBin = std::string(JEX_BINARY_DIR) + "/tests/tools/bin";

// One sandbox and its store serve the whole suite, so what one test leaves in the store is still
// there for the next. The tests deploy through the tools over HTTPS and then look into the store
// directly to see what arrived.
class DeployE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("deploy-e2e-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    sandbox::Options options;
    options.kubeconfig_path = (*dir_ / "kubeconfig").string();
    server_ = new sandbox::Server(options);
    server_->start();
    // Seeds one object for each kind of access: the deployer service account, and a Secret whose
    // value is a kubeconfig for this same sandbox. Secret data is base64 in the Kubernetes API,
    // hence the encoding.
    auto store = server_->store();
    store->add({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
    store->add({{"apiVersion", "v1"},
                {"kind", "ServiceAccount"},
                {"metadata", {{"name", "deployer"}, {"namespace", "apps"}}}});
    store->add({{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", "cluster-kc"}, {"namespace", "apps"}}},
                {"data", {{"value", base::base64_encode(server_->kubeconfig())}}}});
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Reads from the store without going through HTTPS. A base::Error becomes a null Json, so the
  // tests write is_null() for "does not exist". Cluster-scoped resources such as namespaces are
  // asked for with an empty ns.
  Json get(const std::string& resource, const std::string& ns, const std::string& name) {
    try {
      return server_->store()->get({"", "v1", resource}, ns, name);
    } catch (const base::Error&) {
      return nullptr;
    }
  }

  static fs::path* dir_;
  static sandbox::Server* server_;
  ScopedEnv path_{"PATH", kToolsBin + ":/usr/local/bin:/usr/bin:/bin"};
  // Kubernetes sets this host and port pair inside a pod. Here they lead to the sandbox, so that
  // service account access works as it would in a cluster.
  ScopedEnv host_{"KUBERNETES_SERVICE_HOST", "127.0.0.1"};
  ScopedEnv port_{"KUBERNETES_SERVICE_PORT", std::to_string(server_->port())};
  ScopedEnv ca_{"PLONCTRL_KUBERNETES_CA_DATA", server_->ca_pem()};
  // Names a file that does not exist, so a kubeconfig from the developer's shell cannot steer a
  // deploy to another cluster.
  ScopedEnv kubeconfig_{"KUBECONFIG", "/nonexistent"};
};
fs::path* DeployE2E::dir_;
sandbox::Server* DeployE2E::server_;

// The first document names no namespace and follows the application or its into option; the second
// names `other` and so needs a mapping to land elsewhere. The redeploy cuts the text at the first
// `---` to keep only web-config.
const std::string kConfigMaps = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: web-config
data:
  greeting: hello
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: web-extra
  namespace: other
data:
  x: "1"
)";

TEST_F(DeployE2E, ServiceAccountDeployInspectRedeployDelete) {
  // This client works on the server's store in memory, while plon reaches the same store through
  // HTTPS. Both see the same objects, which is what lets the factory find the service account
  // seeded there.
  auto core = kube::CoreClientset(kube::memstore::new_client(server_->store()));
  pkg::deploy::Factory factory(core, std::make_shared<pkg::deploy::Kubeconfig>(core),
                               pkg::deploy::global_deploy_raw_options({}),
                               pkg::exec::new_plain_cmd_runner());
  // web-extra goes to this namespace, which is not among the ones seeded for the suite.
  server_->store()->add(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "other"}}}});
  pkg::deploy::Plon plon = factory.new_plon("deployer", std::nullopt, {}, "web", "apps", {});
  std::vector<std::string> intermediate;
  const pkg::exec::CmdRunResult r =
      plon.deploy(kConfigMaps, {}, [&](const auto& c) { intermediate.push_back(c.Stdout); });
  ASSERT_FALSE(r.Error) << r.error_str() << "\n" << r.Stderr;
  // Two changes, one for each ConfigMap in the input; the application's own record is not counted.
  EXPECT_THAT(r.Stdout, HasSubstr(" ---- applying 2 changes [0/2 done] ----"));
  EXPECT_THAT(r.Stdout, HasSubstr("Succeeded"));

  const Json cm = get("configmaps", "apps", "web-config");
  ASSERT_FALSE(cm.is_null());
  EXPECT_EQ(cm["data"]["greeting"], "hello");
  const pkg::deploy::Meta meta = plon.internal_app_meta();
  EXPECT_EQ(meta.labelKey, "plon.r7mq.io/app");
  // The label on the deployed object must carry the value from the application's metadata, which
  // is what ties a resource to its application.
  EXPECT_EQ(cm["metadata"]["labels"]["plon.r7mq.io/app"], meta.labelValue);
  EXPECT_EQ(meta.lastChange.namespaces, (std::vector<std::string>{"apps", "other"}));
  // Both resources are ConfigMaps, so two objects give a single entry. The empty group is the core
  // API group.
  EXPECT_EQ(meta.usedGKs, (std::vector<pkg::deploy::MetaGroupKind>{{"", "ConfigMap"}}));
  // The application's record lives beside it under the managed name.
  EXPECT_FALSE(get("configmaps", "apps", "web.app").is_null());

  const pkg::exec::CmdRunResult inspected = plon.inspect();
  ASSERT_FALSE(inspected.Error) << inspected.Stderr;
  EXPECT_THAT(inspected.Stdout, HasSubstr("apps  web-config  ConfigMap"));
  EXPECT_THAT(inspected.Stdout, HasSubstr("2 resources"));

  // A second deploy without web-extra removes it.
  const std::string only_first = kConfigMaps.substr(0, kConfigMaps.find("---"));
  const pkg::exec::CmdRunResult again = plon.deploy(only_first, {}, {});
  ASSERT_FALSE(again.Error) << again.Stderr;
  EXPECT_TRUE(get("configmaps", "other", "web-extra").is_null());
  // The label value has to survive a redeploy, as it marks the resources already in the cluster as
  // belonging to this application.
  EXPECT_EQ(plon.internal_app_meta().labelValue, meta.labelValue);

  // Deleting takes the application's record away as well as its resources, so both are looked up
  // afterwards.
  const pkg::exec::CmdRunResult deleted = plon.delete_({}, {});
  ASSERT_FALSE(deleted.Error) << deleted.Stderr;
  EXPECT_TRUE(get("configmaps", "apps", "web-config").is_null());
  EXPECT_TRUE(get("configmaps", "apps", "web.app").is_null());
}

// The App's namespace options reach plon two ways: `intoNs`/`mapNs` as separate arguments, and
// `--into-ns=`/`--map-ns=` among its raw options; the deploy step lets both through for deploy,
// and the resources land where they say.
TEST_F(DeployE2E, NamespaceOptionsApartAndAsRawOptions) {
  auto core = kube::CoreClientset(kube::memstore::new_client(server_->store()));
  pkg::deploy::Factory factory(core, std::make_shared<pkg::deploy::Kubeconfig>(core),
                               pkg::deploy::global_deploy_raw_options({}),
                               pkg::exec::new_plain_cmd_runner());
  for (const char* ns : {"other", "into-apart", "into-raw", "mapped-apart", "mapped-raw"}) {
    // The store is shared and an earlier test may have added `other` already, so only missing
    // namespaces are created. The test then works alone or after the others.
    if (get("namespaces", "", ns).is_null()) {
      server_->store()->add(
          {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
  }
  apis::AppDeployPlon apart;
  // With these options web-config, which names no namespace, lands in into-apart although the
  // application itself lives in apps, and web-extra moves from other to mapped-apart. The raw form
  // below asks for the same with its own pair of namespaces.
  apart.into_ns = "into-apart";
  apart.map_ns = {"other=mapped-apart"};
  apis::AppDeployPlon raw;
  raw.raw_options = {"--into-ns=into-raw", "--map-ns=other=mapped-raw"};
  struct Case {
    std::string app;
    apis::AppDeployPlon opts;
    std::string into, mapped;
  } cases[] = {{"apart", apart, "into-apart", "mapped-apart"},
               {"raw", raw, "into-raw", "mapped-raw"}};
  for (const Case& c : cases) {
    pkg::deploy::Plon plon = factory.new_plon("deployer", std::nullopt, {}, c.app, "apps", c.opts);
    const pkg::exec::CmdRunResult r = plon.deploy(kConfigMaps, {}, {});
    ASSERT_FALSE(r.Error) << c.app << ": " << r.error_str() << "\n" << r.Stderr;
    EXPECT_FALSE(get("configmaps", c.into, "web-config").is_null()) << c.app;
    EXPECT_FALSE(get("configmaps", c.mapped, "web-extra").is_null()) << c.app;
    // The mapping must move the resource, not copy it, so nothing may turn up in the namespace
    // that the document names.
    EXPECT_TRUE(get("configmaps", "other", "web-extra").is_null()) << c.app;
    // The record lists the namespaces where resources landed, so apps is absent even though the
    // application belongs to it.
    EXPECT_EQ(plon.internal_app_meta().lastChange.namespaces,
              (std::vector<std::string>{c.into, c.mapped}))
        << c.app;
    const pkg::exec::CmdRunResult deleted = plon.delete_({}, {});
    ASSERT_FALSE(deleted.Error) << c.app << ": " << deleted.Stderr;
    EXPECT_TRUE(get("configmaps", c.into, "web-config").is_null()) << c.app;
  }
}

TEST_F(DeployE2E, ClusterSecretAccessAndToolErrors) {
  auto core = kube::CoreClientset(kube::memstore::new_client(server_->store()));
  pkg::deploy::Factory factory(core, std::make_shared<pkg::deploy::Kubeconfig>(core), std::nullopt,
                               pkg::exec::new_plain_cmd_runner());
  // Access comes from the seeded cluster-kc Secret in apps this time, so new_plon gets no service
  // account name.
  apis::AppCluster cluster{"apps", apis::AppClusterKubeconfigSecretRef{"cluster-kc", ""}};
  pkg::deploy::Plon plon = factory.new_plon("", cluster, {}, "remote", "apps", {});
  const pkg::exec::CmdRunResult r =
      plon.deploy("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: remote-cm}\n", {}, {});
  ASSERT_FALSE(r.Error) << r.error_str() << "\n" << r.Stderr;
  EXPECT_FALSE(get("configmaps", "apps", "remote-cm").is_null());

  // Input the stand-in does not understand: stderr text and the hint for exit status 1.
  const pkg::exec::CmdRunResult bad = plon.deploy("just text\n", {}, {});
  // The error string only points to the status field; what the tool actually said is in Stderr, so
  // the two are checked apart.
  EXPECT_EQ(bad.error_str(), "Deploying: Error (see .status.usefulErrorMessage for details)");
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_THAT(bad.Stderr, HasSubstr("plon: every document must be a resource"));

  // Deleting an application that was never deployed succeeds.
  pkg::deploy::Plon ghost = factory.new_plon("", cluster, {}, "ghost", "apps", {});
  // The tool reports the missing application on stdout and the result carries no error, so a
  // delete can be repeated or come before any deploy. The reported name has the same .app ending
  // as the web.app record.
  const pkg::exec::CmdRunResult gone = ghost.delete_({}, {});
  EXPECT_FALSE(gone.Error) << gone.Stderr;
  EXPECT_THAT(gone.Stdout, HasSubstr("App 'ghost.app' (namespace: apps) does not exist"));
}

struct ToolRun {
  int code;
  std::string out, err;
};
ToolRun run_tool(const std::string& name, std::vector<std::string> args) {
  ToolRun r;
  proc::Command cmd;
  cmd.name = kToolsBin + "/" + name;
  cmd.args = std::move(args);
  cmd.stdout_writer = proc::append_to(r.out);
  cmd.stderr_writer = proc::append_to(r.err);
  r.code = proc::run(cmd).exit_code;
  return r;
}

TEST(HurlexStandIn, PushesIntoTheDirectoryRegistry) {
  const fs::path dir = fs::temp_directory_path() / ("hurlex-e2e-" + std::to_string(getpid()));
  fs::create_directories(dir / "bundle" / "config");
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the tool reads it.
  std::ofstream(dir / "bundle" / "config" / "a.yml") << "a: 1\n";
  ScopedEnv registry("STANDIN_REGISTRY_DIR", (dir / "registry").string());
  const ToolRun r = run_tool("hurlex", {"push", "-b", "registry.test:5000/org/app:1.0.0", "-f",
                                        (dir / "bundle").string(), "--tty=true"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The reference splits into host with port, repository and tag: registry.test:5000/org/app:1.0.0
  // is stored under registry.test:5000, then org/app, then 1.0.0. The first colon belongs to the
  // port and only the last one starts the tag.
  const std::string stored =
      (dir / "registry" / "registry.test:5000" / "org/app" / "1.0.0").string();
  EXPECT_TRUE(fs::exists(fs::path(stored) / "config" / "a.yml"));
  std::string pushed;
  std::istringstream lines(r.out);
  // Other output is skipped, and the last line starting with Pushed is the one kept.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Pushed")) pushed = line;
  EXPECT_THAT(pushed,
              ::testing::MatchesRegex("Pushed 'registry.test:5000/org/app@sha256:[0-9a-f]{64}'"));
  // The same content pushed again gives the same digest.
  const ToolRun again = run_tool("hurlex", {"push", "-b", "registry.test:5000/org/app:1.0.1", "-f",
                                            (dir / "bundle").string(), "--tty=true"});
  // Comparing from the @ onwards leaves the repository out and checks the digest alone. The tag
  // differs between the two pushes, so it must not enter the digest.
  EXPECT_THAT(again.out, HasSubstr(pushed.substr(pushed.find('@'))));

  // In turn: a command other than push, a push without a target, a bundle directory that does not
  // exist, and an unknown flag. The element type is spelled out because a loop over a braced list
  // needs every entry to have the same type.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"pull", "-b", "r.test/a:1"},
        std::vector<std::string>{"push", "-f", (dir / "bundle").string()},
        std::vector<std::string>{"push", "-b", "r.test/a:1", "-f", (dir / "missing").string()},
        std::vector<std::string>{"push", "-b", "r.test/a:1", "-f", (dir / "bundle").string(),
                                 "--force"}}) {
    const ToolRun b = run_tool("hurlex", bad);
    EXPECT_NE(b.code, 0) << bad[0];
    EXPECT_THAT(b.err, HasSubstr("hurlex: "));
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Starts no sandbox, since every row has to be refused on its arguments and environment alone.
// --into-ns is refused here for inspect, although deploy takes it in the raw options test above.
TEST(PlonStandIn, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "plon: expected a command: deploy, inspect or delete"},
      {{"apply", "--app", "a", "--yes"}, "plon: unknown command apply"},
      {{"deploy", "-f", "-", "--app", "a", "--yes", "--force"}, "plon: unknown flag --force"},
      {{"inspect", "--app", "a", "--yes", "--into-ns=x"}, "plon: unknown flag --into-ns=x"},
      {{"delete", "--app", "a"}, "plon: expected --yes (no terminal to confirm on)"},
      {{"deploy", "-f", "file.yml", "--app", "a", "--yes"},
       "plon: deploy reads its resources from -f -"},
      {{"deploy", "-f", "-", "--app", "a", "--yes", "--kubeconfig=/dev/null"},
       "plon: --kubeconfig=/dev/null given but PLON_KUBECONFIG_YAML is empty"},
  };
  // The last row expects this variable to be empty, so a value from the surrounding shell must not
  // reach the tool.
  ScopedEnv no_kubeconfig("PLON_KUBECONFIG_YAML", std::nullopt);
  for (const Case& c : cases) {
    const ToolRun r = run_tool("plon", c.args);
    EXPECT_EQ(r.code, 1) << c.want;
    // An exact match, so the message must be the only thing on stderr, with one line break at its
    // end.
    EXPECT_EQ(r.err, c.want + "\n");
  }
}

}  // namespace
