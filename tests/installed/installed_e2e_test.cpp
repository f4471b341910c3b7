// `jex-package install` and `installed list | get | status | create | update | delete | pause |
// kick` run as a user runs them against a sandbox over HTTPS; the test plays the packaging
// controller through the API (Apps, statuses, finalizers).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apis/meta.h"
#include "base/files.h"
#include "base/text.h"
#include "kube/errors.h"
#include "kube/retrying_client.h"
#include "kube/typed.h"
#include "support/e2e.h"
#include "support/help_texts.h"

// Runs the command as a separate process and compares its exit status, its output and the objects
// left on the sandbox's API server. While a command blocks in a wait, an e2e::Reactor callback
// changes Apps and installations in the background, which is what lets that wait end. The tests of
// the fixture share one static sandbox, so objects left by one are still there for the next, and
// they keep apart by using different installation names. Tests that need a slow or failing server
// from the start make their own sandbox, and tests that send signals start the command through
// Background instead of run().
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kube::Json;
using testing::HasSubstr;
using testing::Not;

// Part of many expected names: an installation 'web' here gets 'web-apps-sa', 'web-apps-values'
// and so on, so changing the namespace means changing the literal strings in the tests too.
constexpr const char* kNs = "apps";

std::string now_rfc3339() { return apis::Time::now().rfc3339(); }

Json app_object(const Json& install) { return e2e::app_for_install(install); }

// Marks the App paused as the controller does: its generation observed, no conditions.
void mark_app_paused(kube::ResourceInterface& apps, const std::string& name) {
  // Read afresh, so the generation reported as observed is the one stored now. A copy kept from an
  // earlier step could carry an older number and would not count as a report on the pause.
  Json app = apps.get(name);
  // Assigning the whole status drops what was there before, so a success condition left from an
  // earlier pass does not survive the pause.
  app["status"] = {{"observedGeneration", app["metadata"]["generation"]},
                   {"conditions", Json::array()},
                   {"friendlyDescription", "Canceled/paused"}};
  apps.update_status(app);
}

// Plays the controller through a pause and a resume: once the installation is paused its App is
// marked paused, and once it is resumed after that, both report success.
e2e::Reactor::React play_pause_and_resume(kube::ResourcePtr apps, const std::string& name) {
  // The returned callback outlives this function and may be copied. Holding the flag through a
  // shared pointer keeps it alive and gives the copies one common state, and it makes the flag
  // writable from a lambda that is not mutable.
  auto saw_pause = std::make_shared<std::atomic<bool>>(false);
  return [apps, name, saw_pause](kube::ResourceInterface& res, const Json& pi) {
    if (pi["spec"].value("paused", false)) {
      // The callback can run again while the installation is still paused; the App is marked the
      // first time and then left alone.
      if (!*saw_pause) {
        mark_app_paused(*apps, name);
        *saw_pause = true;
      }
      // False means the controller's part is not over: the resume is still to come.
      return false;
    }
    // Not paused and no pause seen yet is the state before the command has done anything.
    // Reporting success here would end the controller's part too early, and nobody would be left
    // to answer the pause.
    if (!*saw_pause) return false;
    // The App succeeds before the installation does, so whoever sees the installation's success
    // finds an App that agrees with it. The App is fetched again because marking it paused changed
    // it.
    e2e::set_reconcile_succeeded(*apps, apps->get(name));
    e2e::set_reconcile_succeeded(res, pi);
    return true;
  };
}

// Lines of the output without the time stamps of status lines.
std::string untimed(const std::string& text) {
  // Taking the stamps off lets a test match several neighbouring status lines as one string, which
  // proves their order and that nothing was printed between them.
  std::string out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) {
    // In '3:04:05PM: Fetching' the text 'M: ' is found at index 8, so the line is kept from index
    // 11, 'Fetching'. With a two-digit hour the index is 9. The limit of 10 and the leading digit
    // keep command output that merely contains 'M: ' further on from being cut. A match also means
    // the line is not empty, so line[0] may be read.
    auto colon = line.find("M: ");
    if (colon != std::string::npos && colon <= 10 && std::isdigit(line[0])) {
      line = line.substr(colon + 3);
    }
    // The last line gets a newline even if the text had none, so expected strings can end in a
    // newline throughout.
    out += line + "\n";
  }
  return out;
}

// Plays the controller for a new installation: makes its App, reports fetch, template and
// deploy on it, then the installation's result (`failure` empty: success).
bool play_install(kube::Client& client, kube::ResourceInterface& installs, const Json& pi,
                  const std::string& failure = "") {
  // The App goes into the installation's own namespace and is looked up below under the
  // installation's own name.
  auto apps = client.resource(kube::gvrs::kApps, pi["metadata"]["namespace"].get<std::string>());
  Json app;
  try {
    app = apps->create(app_object(pi));
  } catch (const base::Error& e) {
    // An App of that name may be there already, for example when an earlier create was stored but
    // its reply was lost. It is then used as it stands; other errors are passed on.
    if (!kube::is_already_exists(e)) throw;
    app = apps->get(pi["metadata"]["name"].get<std::string>());
  }
  // The pauses between the steps give a polling command time to see the App in its intermediate
  // states. Written back to back, fetch, template and deploy could reach it as a single change.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const std::string t = now_rfc3339();
  // The returned object replaces the local copy, so the final report below builds on the App as it
  // is after the fetch was recorded.
  app = e2e::set_reconciling(
      *apps, app,
      {{"fetch",
        {{"startedAt", t}, {"updatedAt", t}, {"exitCode", 0}, {"stdout", "fetched bundle"}}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Json done = {{"template", {{"updatedAt", t}, {"exitCode", 0}}},
               {"deploy",
                {{"startedAt", t},
                 {"updatedAt", t},
                 {"exitCode", 0},
                 {"finished", true},
                 {"stdout", "deployed 3 resources"}}}};
  // A failure changes the final condition but not the step details: template and deploy are
  // recorded with exit code 0 in both cases, and the same failure text then goes on the App and on
  // the installation.
  if (failure.empty()) {
    e2e::set_reconcile_succeeded(*apps, app, done);
  } else {
    e2e::set_reconcile_failed(*apps, app, failure, done);
  }
  // The installation's result ends the command's wait, so it comes a little after the App's last
  // report. Without the gap the command could stop before it had printed the deploy lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (failure.empty()) {
    e2e::set_reconcile_succeeded(installs, pi, {{"version", "1.0.0"}});
  } else {
    e2e::set_reconcile_failed(installs, pi, failure);
  }
  // One pass plays the whole installation, so the controller is finished here; waiting states
  // elsewhere return false instead.
  return true;
}

// Fixture whose helpers talk to the API server directly, beside the command under test: they
// prepare objects the command should find and check what it stored. A test can therefore tell what
// the command reported from what it did.
class InstalledE2E : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each test. Faults that a test
  // switches on in the shared server must therefore be switched off again by that test.
  static void SetUpTestSuite() {
    cluster_ = new e2e::Sandbox({.namespace_name = kNs});
    // The sandbox makes the context's namespace itself.
    cluster_->client()
        ->resource(kube::gvrs::kNamespaces)
        ->create({{"metadata", {{"name", "other"}}}});
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // Blocks until the command has ended. Anything that must happen during the run has to be set up
  // before the call, as a Reactor or as text for stdin.
  e2e::Result run(std::vector<std::string> args, e2e::RunOptions o = {}) {
    return cluster_->jex_package(args, std::move(o));
  }
  // Cluster-scoped kinds such as ClusterRoles are asked for with an empty namespace; leaving the
  // argument out means kNs.
  kube::ResourcePtr res(const kube::GroupVersionResource& gvr, const std::string& ns = kNs) {
    return cluster_->client()->resource(gvr, ns);
  }
  kube::ResourcePtr installs() { return res(kube::gvrs::kPackageInstalls); }
  bool exists(const kube::GroupVersionResource& gvr, const std::string& name,
              const std::string& ns = kNs) {
    try {
      res(gvr, ns)->get(name);
      return true;
    } catch (const base::Error& e) {
      // Nothing but a not-found reply counts as absence. Other errors are thrown on, so a server
      // failure cannot make an EXPECT_FALSE(exists(...)) pass.
      if (kube::is_not_found(e)) return false;
      throw;
    }
  }
  // The name may contain directories, which are made as needed: 'nested/sub/y.yaml' creates both.
  // A file of the same name is overwritten. The returned path can be handed straight to a command
  // line flag.
  std::string write(const std::string& name, const std::string& text) {
    auto p = fs::path(cluster_->dir()) / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a command is given the path.
    std::ofstream(p) << text;
    return p.string();
  }
  // Stores an installation without going through the command, so it has none of the service
  // account, RBAC objects or annotations an install would add. Tests use it for installations the
  // command did not make itself.
  Json seed_install(const std::string& name, const std::string& constraint, Json extra = {}) {
    Json pi = {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
               {"kind", "PackageInstall"},
               {"metadata", {{"name", name}, {"namespace", kNs}}},
               {"spec",
                {{"serviceAccountName", "sa"},
                 {"packageRef",
                  {{"refName", "pkg.example.com"},
                   {"versionSelection", {{"constraints", constraint}}}}}}}};
    // A merge patch adds to nested objects: {"spec": {"paused": true}} puts 'paused' beside
    // packageRef. The null check is needed because the default argument is a null value, and
    // merging null would replace the whole object with null.
    if (!extra.is_null()) pi.merge_patch(extra);
    return installs()->create(pi);
  }
  // The API holds the values under 'data' as base64, so callers pass plain text here and
  // secret_value() turns it back.
  Json seed_secret(const std::string& name, const std::map<std::string, std::string>& data) {
    Json d = Json::object();
    for (const auto& [k, v] : data) d[k] = base::base64_encode(v);
    return res(kube::gvrs::kSecrets)
        ->create({{"metadata", {{"name", name}, {"namespace", kNs}}}, {"data", d}});
  }
  // Throws when the Secret or the key is missing, so a wrong key name fails the test and does not
  // look like an empty value.
  std::string secret_value(const std::string& name, const std::string& key) {
    return base::base64_decode(
        res(kube::gvrs::kSecrets)->get(name)["data"][key].get<std::string>());
  }

  // Null outside the span between SetUpTestSuite and TearDownTestSuite, so the helpers above can
  // be used from within a test but not while static objects are initialised.
  static e2e::Sandbox* cluster_;
};
e2e::Sandbox* InstalledE2E::cluster_ = nullptr;

// Polling ten times a second keeps a test from waiting long after the played controller has made
// its last change.
const std::vector<std::string> kFast = {"--wait-check-interval", "100ms"};

// Appends to a copy, so kFast and the flag lists of table cases can be reused from one command to
// the next.
std::vector<std::string> args(std::vector<std::string> a,
                              const std::vector<std::string>& more = {}) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST_F(InstalledE2E, InstallCreatesAnnotatedResourcesAndFollowsTheApp) {
  auto client = cluster_->client();
  // Started before the command, which blocks until the installation has a result. The lambda holds
  // 'client' by reference; that works because the client is declared first and so is destroyed
  // after the controller.
  e2e::Reactor controller(installs(), "web", [&](kube::ResourceInterface& r, const Json& pi) {
    return play_install(*client, r, pi);
  });
  auto r = run(args({"install", "web", "-p", "pkg.example.com", "-n", kNs}, kFast));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(controller.error(), "");
  const std::string out = untimed(r.out);
  // Expected in this sequence, though other lines may stand between. The two tab-indented lines
  // are the stdout that play_install() puts on the App, shown beneath the step they belong to.
  std::vector<std::string> order = {
      "Version constraint defaulted to '>= 0.0.0'. Use the '--version'\n\t\t flag to lock to a "
      "non-latest version.\n",
      "Creating service account 'web-apps-sa'\n",
      "Creating cluster admin role 'web-apps-cluster-role'\n",
      "Creating cluster role binding 'web-apps-cluster-rolebinding'\n",
      "Creating package install resource\n",
      "Waiting for PackageInstall reconciliation for 'web'\n",
      "Fetch started",
      "Fetching",
      "\t    | fetched bundle\n",
      "Fetch succeeded",
      "Template succeeded",
      "Deploy started",
      "Deploying",
      "\t    | deployed 3 resources\n",
      "Deploy succeeded"};
  // Each search starts where the previous match ended, so a line that is present but out of order
  // is reported as missing. It also keeps a short text such as 'Fetching' from matching something
  // printed earlier.
  size_t at = 0;
  for (const auto& line : order) {
    auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << out;
    at = found + line.size();
  }
  // Neither values nor overlays were given, so there is nothing to put in a Secret.
  EXPECT_THAT(out, Not(HasSubstr("Creating secret")));

  auto pi = installs()->get("web");
  // Compared as a whole, so an extra annotation fails too. The three resources created are
  // recorded under two prefixes, which makes six entries; a values Secret adds two more in later
  // tests.
  EXPECT_EQ(
      pi["metadata"]["annotations"],
      Json({{"mox.orvin.hexlar.com/orvin-package-ClusterRole", "web-apps-cluster-role"},
            {"mox.orvin.hexlar.com/orvin-package-ClusterRoleBinding",
             "web-apps-cluster-rolebinding"},
            {"mox.orvin.hexlar.com/orvin-package-ServiceAccount", "web-apps-sa"},
            {"packaging.ostrim.dev/package-ClusterRole", "web-apps-cluster-role"},
            {"packaging.ostrim.dev/package-ClusterRoleBinding", "web-apps-cluster-rolebinding"},
            {"packaging.ostrim.dev/package-ServiceAccount", "web-apps-sa"}}));
  EXPECT_EQ(pi["spec"]["serviceAccountName"], "web-apps-sa");
  EXPECT_EQ(pi["spec"]["packageRef"], Json::parse(R"({"refName":"pkg.example.com",
                            "versionSelection":{"constraints":">= 0.0.0","prereleases":{}}})"));
  // The key must be absent, not present with an empty list.
  EXPECT_FALSE(pi["spec"].contains("values"));
  // The resources point back at their installation with '<name>-<namespace>', here 'web-apps'.
  // This mark is how install and delete tell their own objects from foreign ones of the same name.
  for (const auto& [gvr, name, ns] :
       std::vector<std::tuple<kube::GroupVersionResource, std::string, std::string>>{
           {kube::gvrs::kServiceAccounts, "web-apps-sa", kNs},
           {kube::gvrs::kClusterRoles, "web-apps-cluster-role", ""},
           {kube::gvrs::kClusterRoleBindings, "web-apps-cluster-rolebinding", ""}}) {
    EXPECT_EQ(res(gvr, ns)->get(name)["metadata"]["annotations"]["packaging.ostrim.dev/package"],
              "web-apps")
        << name;
  }
}

// Every create's reply is lost after the server stored the object (a 500 in its place): the retried
// creates find their objects there, and the install goes on as if the replies had arrived.
TEST_F(InstalledE2E, InstallThroughLostCreateReplies) {
  auto client = cluster_->client();
  e2e::Reactor controller(installs(), "lost", [&](kube::ResourceInterface& r, const Json& pi) {
    return play_install(*client, r, pi);
  });
  const std::string values = write("lost-values.yml", "replicas: 2\n");
  // Service account, cluster role, binding, values Secret and the PackageInstall.
  cluster_->server().fault_rules().lose_create_replies = 5;
  auto r = run(args(
      {"install", "lost", "-p", "pkg.example.com", "-n", kNs, "--values-file", values}, kFast));
  // Reads what is left of the counter and switches the fault off in one step. It stands before the
  // ASSERT on the status, because a failed assertion leaves the test and the shared server would
  // go on losing replies in later tests.
  const int left = cluster_->server().fault_rules().lose_create_replies.exchange(0);
  ASSERT_EQ(r.status, 0) << r.describe();
  // Zero left shows that five creates really lost their reply. Without this check the test would
  // also pass if the fault had not been met.
  EXPECT_EQ(left, 0);
  EXPECT_EQ(controller.error(), "");
  EXPECT_THAT(untimed(r.out), HasSubstr("Creating package install resource\n"));
  EXPECT_EQ(installs()->get("lost")["status"]["friendlyDescription"], "Reconcile succeeded");
  // The stored text shows that the Secret found by the retried create is the one this install
  // meant to write.
  EXPECT_EQ(secret_value("lost-apps-values", "values.yaml"), "replicas: 2\n");
  EXPECT_TRUE(exists(kube::gvrs::kServiceAccounts, "lost-apps-sa"));
  EXPECT_TRUE(exists(kube::gvrs::kClusterRoleBindings, "lost-apps-cluster-rolebinding", ""));
}

TEST_F(InstalledE2E, InstallFailuresRefusalsAndFiles) {
  // A service account another installation owns: refused, nothing made.
  res(kube::gvrs::kServiceAccounts)
      ->create({{"metadata",
                 {{"name", "shared-sa"},
                  {"namespace", kNs},
                  {"annotations", {{"packaging.ostrim.dev/package", "db-apps"}}}}}});
  auto values = write("values.yml", "replicas: 2\n");
  auto r = run({"install", "sa-user", "-p", "pkg.example.com", "-n", kNs, "--service-account-name",
                "shared-sa", "--values-file", values});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Provided service account 'shared-sa' is already used by "
                               "another package in namespace 'apps': "));
  // A values file was passed, so an install that had got as far as creating things would have left
  // this Secret. Its absence shows that the ownership check comes first.
  EXPECT_FALSE(exists(kube::gvrs::kSecrets, "sa-user-apps-values"));
  EXPECT_FALSE(exists(kube::gvrs::kPackageInstalls, "sa-user"));

  // Files that are not YAML, or a nested overlay directory: refused before anything is written.
  write("nested/sub/y.yaml", "y: 1\n");
  // Extra flags for one refused install, and a part of the error it must print.
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {{"--values-file", write("bad.yml", "a: [1\n")},
       "Error: Reading data values file '" + cluster_->dir() + "/bad.yml': not valid YAML: yaml: "},
      {{"--zub-overlay-file", write("bad-overlay.yaml", "{\n")},
       "Error: Structuring overlays secret: Reading file: " + cluster_->dir() +
           "/bad-overlay.yaml: yaml: "},
      {{"--zub-overlay-file", cluster_->dir() + "/nested"},
       "Error: Structuring overlays secret: Nested directories are not supported by "
       "`--zub-overlay-file`\n"},
  };
  // The cases can share the name 'refused' because a refused install leaves nothing for the next
  // one to find.
  for (const auto& c : cases) {
    r = run(args({"install", "refused", "-p", "pkg.example.com", "-n", kNs}, c.extra));
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_THAT(r.err, HasSubstr(c.error));
    // The service account is the first object an install creates, so its absence shows that the
    // creating had not begun.
    EXPECT_FALSE(exists(kube::gvrs::kServiceAccounts, "refused-apps-sa"));
    EXPECT_FALSE(exists(kube::gvrs::kPackageInstalls, "refused"));
  }
}

TEST_F(InstalledE2E, OverlaysValuesFromStdinAndDryRuns) {
  auto a = write("ov/a.yaml", "a: 1\n");
  write("ov/dir/x.yml", "x: 1\n");
  write("ov/dir/.hidden.yaml", "h: 1\n");
  write("ov/dir/notes.txt", "text");
  // Both an overlay and the values are read from '-'. Stdin can be read just once, so the same
  // text has to reach both Secrets, as the two checks on 'from: stdin' below confirm.
  auto r = run({"install", "ovl", "-p", "pkg.example.com", "-n", kNs, "--wait=false",
                "--zub-overlay-file", a, "--zub-overlay-file", cluster_->dir() + "/ov/dir",
                "--zub-overlay-file", "-", "--values-file", "-"},
               {.stdin_data = "from: stdin\n"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(": Creating secret 'ovl-apps-values'\n"));
  EXPECT_THAT(r.out, HasSubstr(": Creating overlay secrets\n"));
  auto overlays = res(kube::gvrs::kSecrets)->get("ovl-apps-overlays");
  std::vector<std::string> keys;
  for (const auto& [k, v] : overlays["data"].items()) keys.push_back(k);
  // The number is the position among the accepted files and keeps the order of the command line
  // when keys are sorted by name: a.yaml gives 0000, the directory gives x.yml as 0001, stdin
  // gives 0002. The hidden file and notes.txt are passed over and use up no number.
  EXPECT_EQ(keys, (std::vector<std::string>{"0000-a.yaml", "0001-x.yml", "0002-stdin.yaml"}));
  EXPECT_EQ(secret_value("ovl-apps-overlays", "0002-stdin.yaml"), "from: stdin\n");
  EXPECT_EQ(secret_value("ovl-apps-values", "values.yaml"), "from: stdin\n");
  auto pi = installs()->get("ovl");
  EXPECT_EQ(pi["metadata"]["annotations"]
              ["ext.packaging.ostrim.dev/zub-paths-from-secret-name.trisk-zub-overlays"],
            "ovl-apps-overlays");
  // Six for the service account and RBAC, two for the values Secret and one naming the overlays
  // Secret.
  EXPECT_EQ(pi["metadata"]["annotations"].size(), 9u);
  EXPECT_EQ(pi["spec"]["values"], Json::parse(R"([{"secretRef":{"name":"ovl-apps-values"}}])"));

  // Dropping the overlays: the installation is paused while their Secret and the annotation naming
  // it go, so the controller never reconciles it with the Secret gone and the name still there.
  r = run({"installed", "update", "ovl", "-n", kNs, "--zub-overlays=false", "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Matched as one run of text, so the order is part of the check: paused first, then the Secret
  // dropped, then the installation updated, then resumed.
  EXPECT_THAT(untimed(r.out),
              HasSubstr("Pausing reconciliation for package installation 'ovl' in namespace "
                        "'apps'\nDropping overlay secrets\nUpdating package install for 'ovl' in "
                        "namespace 'apps'\nResuming reconciliation for package installation "
                        "'ovl' in namespace 'apps'\n"));
  EXPECT_FALSE(exists(kube::gvrs::kSecrets, "ovl-apps-overlays"));
  pi = installs()->get("ovl");
  EXPECT_FALSE(pi["metadata"]["annotations"].contains(
      "ext.packaging.ostrim.dev/zub-paths-from-secret-name.trisk-zub-overlays"));
  // Resuming removes the field from the spec and does not store false.
  EXPECT_FALSE(pi["spec"].contains("paused"));

  // Dry run with an existing service account: the PackageInstall alone, nothing sent.
  r = run({"install", "dry", "-p", "pkg.example.com", "-n", kNs, "--version", "1.2.0",
           "--service-account-name", "existing-sa", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Compared in full. With an existing service account there are no accounts, roles or bindings to
  // print, and no annotations, since nothing was created that would have to be recorded.
  EXPECT_EQ(r.out,
            "---\n"
            "apiVersion: packaging.ostrim.dev/v1alpha1\n"
            "kind: PackageInstall\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "  name: dry\n"
            "  namespace: apps\n"
            "spec:\n"
            "  packageRef:\n"
            "    refName: pkg.example.com\n"
            "    versionSelection:\n"
            "      constraints: 1.2.0\n"
            "      prereleases: {}\n"
            "  serviceAccountName: existing-sa\n");
  EXPECT_FALSE(exists(kube::gvrs::kPackageInstalls, "dry"));
  // Full dry run: five documents, the values as stringData.
  r = run({"install", "dry", "-p", "pkg.example.com", "-n", kNs, "--dry-run", "--values-file",
           write("dry.yml", "k: v\n")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The last entry is no kind: it checks that the values are printed as readable text and not as
  // base64.
  for (const char* kind :
       {"kind: ServiceAccount\n", "kind: ClusterRole\n", "kind: ClusterRoleBinding\n",
        "kind: Secret\n", "kind: PackageInstall\n", "stringData:\n  values.yaml: |\n    k: v\n"}) {
    EXPECT_THAT(r.out, HasSubstr(kind));
  }
  EXPECT_FALSE(exists(kube::gvrs::kServiceAccounts, "dry-apps-sa"));

  // Secret values never reach the debug output.
  r = run({"install", "dbg", "-p", "pkg.example.com", "-n", kNs, "--wait=false", "--debug",
           "--values-file", write("secret.yml", "token: s3cr3t-v4lue\n")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Proves that debug output was switched on. Without it the checks below could pass simply
  // because nothing had been logged.
  EXPECT_THAT(r.out, HasSubstr("CommandRun"));
  // Looked for in both forms, since a logged request body would carry the Secret's data as base64
  // and not as plain text.
  for (const auto& text :
       {std::string("s3cr3t-v4lue"), base::base64_encode("token: s3cr3t-v4lue\n")}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(text)));
  }
}

// The steps build on one another through the installation 'upd'. Its constraint goes from 1.0.0 to
// '>= 0.0.0' and then to 2.0.0, its package from pkg.example.com to 'other', and its values are
// added, rewritten and dropped, so the blocks cannot be reordered.
TEST_F(InstalledE2E, UpdatePaths) {
  seed_install("upd", "1.0.0");
  // install on an existing name: the default constraint differs, so the update path writes it.
  auto r = run({"install", "upd", "-p", "pkg.example.com", "-n", kNs, "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(untimed(r.out), HasSubstr("Version constraint defaulted to '>= 0.0.0'."));
  EXPECT_THAT(untimed(r.out),
              HasSubstr("Updating package install for 'upd' in namespace 'apps'\n"));
  EXPECT_EQ(installs()->get("upd")["spec"]["packageRef"]["versionSelection"]["constraints"],
            ">= 0.0.0");
  // Install took the update path here, which leaves the installation's service account as it is
  // and creates no resources.
  EXPECT_FALSE(exists(kube::gvrs::kServiceAccounts, "upd-apps-sa"));

  // No changes; package alone; package change refused.
  auto before = installs()->get("upd");
  // Asks for the constraint that is already stored. With no change there is no result to wait for,
  // so the command ends at once although nothing plays the controller and --wait=false is not
  // given.
  r = run({"installed", "update", "upd", "-n", kNs, "--version", ">= 0.0.0"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(untimed(r.out),
              HasSubstr("No changes to package install 'upd' in namespace 'apps'\n"));
  r = run({"installed", "update", "upd", "-n", kNs, "-p", "other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Expected either package version, values file or overlays "
                               "to update the package\n"));
  // A version is given this time, so the command gets as far as asking about the changed package,
  // and the 'n' on stdin declines.
  r = run({"installed", "update", "upd", "-n", kNs, "--version", "2.0.0", "-p", "other"},
          {.stdin_data = "n\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Changing Package reference for installation 'upd' from Package "
                               "'pkg.example.com' to Package 'other'\n"));
  EXPECT_THAT(r.err, HasSubstr("Error: Stopped"));
  // The server gives an object a new resourceVersion when it is written. The same one as before
  // shows that none of the three commands above stored anything, not even a change they undid.
  EXPECT_EQ(installs()->get("upd")["metadata"]["resourceVersion"],
            before["metadata"]["resourceVersion"]);

  // Version only, accepted with --yes.
  r = run({"installed", "update", "upd", "-n", kNs, "--version", "2.0.0", "-p", "other", "--yes",
           "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto pi = installs()->get("upd");
  EXPECT_EQ(pi["spec"]["packageRef"]["refName"], "other");
  EXPECT_EQ(pi["spec"]["packageRef"]["versionSelection"]["constraints"], "2.0.0");

  // Values only, first time: the plugin's Secret is made and referenced.
  auto v1 = write("upd1.yml", "one: 1\n");
  // The seeded installation has no values, so this run has to create the Secret, add the reference
  // to the spec and record the annotation. The next run finds the three in place and needs to
  // change the Secret's content alone.
  r = run({"installed", "update", "upd", "-n", kNs, "--values-file", v1, "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(secret_value("upd-apps-values", "values.yaml"), "one: 1\n");
  pi = installs()->get("upd");
  EXPECT_EQ(pi["spec"]["values"], Json::parse(R"([{"secretRef":{"name":"upd-apps-values"}}])"));
  EXPECT_EQ(pi["metadata"]["annotations"]["packaging.ostrim.dev/package-Secret"],
            "upd-apps-values");
  // Values again: paused, the Secret rewritten, the installation not rewritten, resumed.
  r = run({"installed", "update", "upd", "-n", kNs, "--values-file", write("upd2.yml", "two: 2\n"),
           "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  const std::string out = untimed(r.out);
  EXPECT_THAT(out, HasSubstr("Pausing reconciliation for package installation 'upd' in namespace "
                             "'apps'\nUpdating secret 'upd-apps-values'\nResuming reconciliation "
                             "for package installation 'upd' in namespace 'apps'\n"));
  // The reference already names this Secret, so the spec stays as it is. Pause and resume still
  // surround the rewrite of the Secret.
  EXPECT_THAT(out, Not(HasSubstr("Updating package install")));
  EXPECT_EQ(secret_value("upd-apps-values", "values.yaml"), "two: 2\n");
  EXPECT_FALSE(installs()->get("upd")["spec"].contains("paused"));

  // Hand-made values Secrets: one key keeps its name, two keys are refused.
  seed_secret("hand-one", {{"config.yml", "old: 1\n"}});
  seed_install("hand1", "1.0.0",
               {{"spec", {{"values", {{{"secretRef", {{"name", "hand-one"}}}}}}}}});
  r = run({"installed", "update", "hand1", "-n", kNs, "--values-file", v1, "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Still one key, and still 'config.yml': the new text replaced the old under the name chosen by
  // hand and was not added beside it as 'values.yaml'.
  EXPECT_EQ(res(kube::gvrs::kSecrets)->get("hand-one")["data"].size(), 1u);
  EXPECT_EQ(secret_value("hand-one", "config.yml"), "one: 1\n");
  seed_secret("hand-two", {{"a", "1"}, {"b", "2"}});
  seed_install("hand2", "1.0.0",
               {{"spec", {{"values", {{{"secretRef", {{"name", "hand-two"}}}}}}}}});
  r = run({"installed", "update", "hand2", "-n", kNs, "--values-file", v1, "--wait=false"});
  // With two keys, 'a' and 'b', nothing says which one holds the values, so the command refuses to
  // choose.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Failed to update manually referenced secret based on values "
                               "file: Could not safely update manually referenced secret "
                               "'hand-two' in namespace 'apps' as it has more than one data keys"));
  // The pause comes before the look at the Secret, so at this point the installation is paused.
  // The error has to say so and name the command that resumes it.
  EXPECT_THAT(r.err, HasSubstr("is still paused; run 'jex package installed kick hand2 -n apps' "
                               "to resume it."));

  // Dropping values whose Secret was deleted by hand: reported, the reference removed.
  res(kube::gvrs::kSecrets)->remove("upd-apps-values");
  r = run({"installed", "update", "upd", "-n", kNs, "--values=false", "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(untimed(r.out), HasSubstr("Values secret 'upd-apps-values' not found in namespace "
                                        "'apps'\nRemoving values secret reference from package "
                                        "install 'upd' in namespace 'apps'\n"));
  pi = installs()->get("upd");
  EXPECT_FALSE(pi["spec"].contains("values"));
  EXPECT_FALSE(pi["metadata"]["annotations"].contains("packaging.ostrim.dev/package-Secret"));
  // Dropping values a second time finds nothing to drop. That counts as success, and the command
  // does not wait for a reconciliation.
  r = run({"installed", "update", "upd", "-n", kNs, "--values=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(untimed(r.out), HasSubstr("No values have been supplied to installation 'upd' in "
                                        "namespace 'apps'\n"));
}

TEST_F(InstalledE2E, UpdateOfValuesWaitsThroughThePause) {
  auto r = run({"install", "swap", "-p", "pkg.example.com", "-n", kNs, "--wait=false",
                "--values-file", write("swap1.yml", "v: 1\n")});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto apps = res(kube::gvrs::kApps);
  // Created by hand because the install ran without a controller. The App has to exist before the
  // update, since the pause counts as done when the App reports it; without an App there would be
  // no pause to wait through.
  apps->create(app_object(installs()->get("swap")));
  e2e::Reactor controller(installs(), "swap", play_pause_and_resume(apps, "swap"));
  r = run({"installed", "update", "swap", "-n", kNs, "--values-file", write("swap2.yml", "v: 2\n"),
           "--wait-check-interval", "100ms"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(controller.error(), "");
  const std::string out = untimed(r.out);
  EXPECT_THAT(out, HasSubstr("Pausing reconciliation for package installation 'swap' in namespace "
                             "'apps'\n"));
  // One unbroken run of text: the Secret is written before the resume, and the wait for the result
  // starts after it. A wait started earlier could take the state from before the change for its
  // outcome.
  EXPECT_THAT(out, HasSubstr("Updating secret 'swap-apps-values'\nResuming reconciliation for "
                             "package installation 'swap' in namespace 'apps'\nWaiting for "
                             "PackageInstall reconciliation for 'swap'\n"));
  EXPECT_EQ(secret_value("swap-apps-values", "values.yaml"), "v: 2\n");
  EXPECT_FALSE(installs()->get("swap")["spec"].contains("paused"));
}

TEST_F(InstalledE2E, WaitEndsWithTheControllersFailure) {
  auto client = cluster_->client();
  e2e::Reactor controller(installs(), "failing", [&](kube::ResourceInterface& r, const Json& pi) {
    // The same text becomes the failure of the App and of the installation, so it shows up twice
    // in this test: in the live progress on stdout and in the final error on stderr.
    return play_install(*client, r, pi, "Expected to find at least one version, but did not");
  });
  auto r = run(args(
      {"install", "failing", "-p", "pkg.example.com", "-n", kNs, "--version", "9.9.9"}, kFast));
  EXPECT_EQ(r.status, 1) << r.describe();
  // The error joins two fields of the status: the useful error message first, then the friendly
  // description, which repeats it after 'Reconcile failed: '.
  EXPECT_THAT(r.err, HasSubstr("Error: packageinstall/failing (packaging.ostrim.dev/v1alpha1) "
                               "namespace: apps: Reconciling: Expected to find at least one "
                               "version, but did not. Reconcile failed: Expected to find at least "
                               "one version, but did not\n"));
  EXPECT_THAT(untimed(r.out), HasSubstr("ReconcileFailed: Expected to find at least one version"));

  // A failure recorded without a useful error message and with a description cut short: the
  // condition's whole message takes the missing part's place.
  const std::string whole =
      "Expected to find at least one version, but did not (details: all=0 -> "
      "after-prereleases-filter=0 -> after-constraints-filter=0)";
  e2e::Reactor cut(installs(), "cut", [&](kube::ResourceInterface& res, const Json& pi) {
    Json next = pi;
    // Has no 'usefulErrorMessage', and the description stops after 60 characters, at '(details:',
    // followed by '...'. The full text is found in the condition's message and nowhere else.
    next["status"] = {
        {"observedGeneration", pi["metadata"]["generation"]},
        {"conditions", {{{"type", "ReconcileFailed"}, {"status", "True"}, {"message", whole}}}},
        {"friendlyDescription", "Reconcile failed: " + whole.substr(0, 60) + "..."}};
    res.update_status(next);
    return true;
  });
  r = run(args({"install", "cut", "-p", "pkg.example.com", "-n", kNs}, kFast));
  EXPECT_EQ(r.status, 1) << r.describe();
  // The condition's message stands where the useful error message would be, while the description
  // is printed as stored, still cut short.
  EXPECT_THAT(r.err, HasSubstr("Error: packageinstall/cut (packaging.ostrim.dev/v1alpha1) "
                               "namespace: apps: Reconciling: " +
                               whole + ". Reconcile failed: " + whole.substr(0, 60) + "...\n"));
}

// A paused installation is not reconciled, and the controller keeps the conditions of its last
// pass: the wait after an update or a repeated install must not take them for the change's result.
TEST_F(InstalledE2E, WaitOnAPausedInstallationSaysItIsPaused) {
  seed_install("held", "1.0.0", {{"spec", {{"paused", true}}}});
  e2e::Reactor controller(installs(), "held", [](kube::ResourceInterface& res, const Json& pi) {
    const Json status = pi.value("status", Json::object());
    // Reports success for a new generation even though the installation is paused, which is
    // exactly the result the wait must not believe. A missing status counts as generation 0, so
    // the first report is made too. Comparing generations keeps the callback from writing the same
    // status again on later calls.
    if (status.value("observedGeneration", Json(0)) != pi["metadata"]["generation"]) {
      e2e::set_reconcile_succeeded(res, pi);
    }
    // Stays active for both commands below; the controller stops when it goes out of scope.
    return false;
  });
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"installed", "update", "held", "--version", "2.0.0"},
           {"install", "held", "-p", "pkg.example.com", "--version", "3.0.0"}}) {
    // The timeout is an upper limit, not the expected end: the error checked below speaks of the
    // pause and not of a timeout.
    auto r =
        run(args(command, {"-n", kNs, "--wait-check-interval", "100ms", "--wait-timeout", "10s"}));
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_THAT(r.err, HasSubstr("Error: packageinstall/held (packaging.ostrim.dev/v1alpha1) "
                                 "namespace: apps: Reconciling: package install 'held' in "
                                 "namespace 'apps' is paused, so the controller does not "
                                 "reconcile it; run 'jex package installed kick held -n apps' to "
                                 "resume it\n"));
  }
  // The changes are stored for when it is resumed.
  auto pi = installs()->get("held");
  // The value comes from the second command. Both commands wrote their version before they
  // reported the pause.
  EXPECT_EQ(pi["spec"]["packageRef"]["versionSelection"]["constraints"], "3.0.0");
  EXPECT_EQ(pi["spec"]["paused"], true);
}

TEST_F(InstalledE2E, ListGetAndStatus) {
  // Longer than the 50 characters a table cell shows, so cut output and whole output can be told
  // apart.
  const std::string long_message(80, 'm');
  seed_install("listed", "1.0.0");
  e2e::set_reconcile_failed(*installs(), installs()->get("listed"), long_message);
  seed_install("paused", "1.0.0", {{"spec", {{"paused", true}}}});
  auto r = run({"installed", "list", "-n", kNs, "--wide"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("  listed "));
  // The cell shows 50 characters, but the output prints the cell's value: the whole message.
  EXPECT_THAT(r.out, testing::ContainsRegex("Reconcile failed +" + long_message + "  \n"));
  EXPECT_THAT(r.out, testing::ContainsRegex("  paused +pkg.example.com +Paused"));
  // The column is left out when one namespace is listed; with -A further down it appears.
  EXPECT_THAT(r.out, Not(HasSubstr("NAMESPACE")));
  r = run({"installed", "list", "-n", kNs, "-o", "json", "--wide"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Parsing starts at the first '[', so text printed before the rows does not disturb it. Without
  // a '[' the position is npos and substr() throws, which fails the test.
  auto rows = Json::parse(r.out.substr(r.out.find('[')));
  // The namespace also holds installations from other tests, so the row is looked up by name and
  // neither the number nor the order of rows is checked.
  bool seen = false;
  for (const auto& row : rows) {
    if (row["name"] == "listed") {
      EXPECT_EQ(row["message"], long_message);
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << r.out;
  // The namespace 'other' was made in SetUpTestSuite. An installation with an empty spec is enough
  // here: what matters is that its row shows up when namespaces are listed together.
  res(kube::gvrs::kPackageInstalls, "other")
      ->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                {"kind", "PackageInstall"},
                {"metadata", {{"name", "elsewhere"}, {"namespace", "other"}}},
                {"spec", Json::object()}});
  r = run({"installed", "list", "-A"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("NAMESPACE"));
  EXPECT_THAT(r.out, HasSubstr("  other      elsewhere  "));
  r = run({"installed", "list", "-n", "empty-ns"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr("pkg.example.com")));

  // get: six rows; with overlays and an error message eight.
  r = run({"installed", "get", "paused", "-n", kNs});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The installation was seeded without a status, so version and conditions are blank, and
  // 'Paused' can come from nothing but spec.paused.
  EXPECT_EQ(r.out,
            "\n"
            "  NAMESPACE:          apps\n"
            "  NAME:               paused\n"
            "  PACKAGE-NAME:       pkg.example.com\n"
            "  PACKAGE-VERSION:    \n"
            "  STATUS:             Paused\n"
            "  CONDITIONS:         \n");
  // Sets the annotation alone; no Secret of that name is created here. The name that 'get' prints
  // below is the one the annotation holds.
  installs()->patch("listed", kube::PatchType::kMerge,
                    {{"metadata",
                      {{"annotations",
                        {{"ext.packaging.ostrim.dev/zub-paths-from-secret-name.trisk-zub-overlays",
                          "listed-apps-overlays"}}}}}});
  r = run({"installed", "get", "listed", "-n", kNs});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The value column moves with the longest label shown. 'USEFUL-ERROR-MESSAGE:' has 21 characters
  // plus four spaces, so values start 25 characters after the label does, against 20 in the
  // six-row output, where 'PACKAGE-VERSION:' is longest.
  EXPECT_THAT(r.out, HasSubstr("  OVERLAY-SECRETS:         - listed-apps-overlays\n"));
  EXPECT_THAT(r.out, HasSubstr("  USEFUL-ERROR-MESSAGE:    " + long_message + "\n"));
  EXPECT_THAT(r.out, HasSubstr("  CONDITIONS:              - message: " + long_message));

  // Values: one key printed or saved; several refused.
  seed_secret("got-values", {{"config.yml", "shown: yes\n"}});
  seed_install("got", "1.0.0",
               {{"spec", {{"values", {{{"secretRef", {{"name", "got-values"}}}}}}}}});
  r = run({"installed", "get", "got", "-n", kNs, "--values"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("shown: yes\n"));
  auto out_file = fs::path(cluster_->dir()) / "out.yml";
  r = run({"installed", "get", "got", "-n", kNs, "--values-file-output", out_file.string()});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Saving to a file replaces printing: the values must not appear on stdout as well.
  EXPECT_THAT(r.out, Not(HasSubstr("shown")));
  EXPECT_EQ(base::read_file(out_file.string()), "shown: yes\n");
  // Masked with perms::all so that just the read, write and execute bits are compared. The file
  // holds secret values, and the owner alone may read and write it.
  EXPECT_EQ(fs::status(out_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  r = run({"installed", "get", "paused", "-n", kNs, "--values"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: No values have been supplied to package installation "
                               "'paused' in namespace 'apps'\n"));

  // Namespace variables: list and get read JEX_NAMESPACE, status TRISK_NAMESPACE.
  r = run({"installed", "get", "paused"}, {.env = {"JEX_NAMESPACE=apps", "TRISK_NAMESPACE=nope"}});
  // The two variables name different namespaces, and 'nope' holds no such installation, so success
  // shows which one was read. The status command below gets them the other way round.
  EXPECT_EQ(r.status, 0) << r.describe();

  // status: an App that no PackageInstall owns; then a reconciled one.
  res(kube::gvrs::kApps)
      ->create({{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
                {"kind", "App"},
                {"metadata", {{"name", "stray"}, {"namespace", kNs}}},
                {"spec", Json::object()}});
  r = run({"installed", "status", "stray"},
          {.env = {"TRISK_NAMESPACE=apps", "JEX_NAMESPACE=nope"}});
  EXPECT_EQ(r.status, 1);
  // An App called 'stray' does exist, but it was created without an owner. Having the right name
  // is not enough to be taken for the installation's App.
  EXPECT_THAT(r.err, HasSubstr("Error: Could not find app associated with package install 'stray' "
                               "in namespace 'apps'\n"));
  auto pi = installs()->get("paused");
  // Made from the stored installation, unlike the stray one above, so the status command can
  // connect the two.
  auto app = res(kube::gvrs::kApps)->create(app_object(pi));
  const std::string t = now_rfc3339();
  e2e::set_reconcile_succeeded(*res(kube::gvrs::kApps), app,
                               {{"deploy",
                                 {{"startedAt", t},
                                  {"updatedAt", t},
                                  {"exitCode", 0},
                                  {"finished", true},
                                  {"stdout", "all deployed"}}},
                                {"consecutiveReconcileSuccesses", 2}});
  r = run({"installed", "status", "paused", "-n", kNs});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("  NAME:         paused\n"));
  EXPECT_THAT(r.out, HasSubstr("  STATUS:       Reconcile succeeded\n"));
  EXPECT_THAT(r.out, HasSubstr("  METRICS:      2 consecutive successes\n"));
  EXPECT_THAT(untimed(r.out), HasSubstr("\t    | all deployed\n"));
  EXPECT_THAT(untimed(r.out), HasSubstr("Deploy succeeded"));
}

TEST_F(InstalledE2E, DeleteCleansUpOnlyItsOwnResources) {
  // Missing installation: its own leftovers go, a foreign account of the same name stays.
  auto r = run({"install", "gone", "-p", "pkg.example.com", "-n", kNs, "--wait=false",
                "--zub-overlay-file", write("gone.yaml", "g: 1\n")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Has no finalizer, so it goes at once, while the resources the install created stay behind.
  // That is the state in which the delete command finds no installation.
  installs()->remove("gone");
  res(kube::gvrs::kServiceAccounts)->remove("gone-apps-sa");
  // Takes the place of the install's own account under the same name but lacks the annotation with
  // the owner, which makes it a foreign object that cleanup must leave alone.
  res(kube::gvrs::kServiceAccounts)
      ->create({{"metadata", {{"name", "gone-apps-sa"}, {"namespace", kNs}}}});
  r = run({"installed", "delete", "gone", "-n", kNs}, {.stdin_data = "y\n"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Delete package install 'gone' from namespace 'apps'\n"));
  EXPECT_THAT(r.out, HasSubstr("Could not find package install 'gone' in namespace 'apps'. "
                               "Cleaning up created resources.\n"));
  // With no installation left to read annotations from, the messages name the plural resource
  // type, 'clusterroles'. When the installation is present, further down, they name the kind, as
  // in 'ServiceAccount'.
  EXPECT_THAT(r.out, HasSubstr("Deleting 'clusterroles': gone-apps-cluster-role\n"));
  EXPECT_THAT(r.out, HasSubstr("Deleting 'secrets': gone-apps-overlays\n"));
  EXPECT_TRUE(exists(kube::gvrs::kServiceAccounts, "gone-apps-sa"));
  EXPECT_FALSE(exists(kube::gvrs::kClusterRoles, "gone-apps-cluster-role", ""));
  EXPECT_FALSE(exists(kube::gvrs::kClusterRoleBindings, "gone-apps-cluster-rolebinding", ""));
  EXPECT_FALSE(exists(kube::gvrs::kSecrets, "gone-apps-overlays"));

  // Present: the controller removes its finalizer; then the created resources go.
  r = run({"install", "del", "-p", "pkg.example.com", "-n", kNs, "--wait=false", "--values-file",
           write("del.yml", "d: 1\n")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Added before the delete so that the object stays, marked with a deletionTimestamp, until the
  // finalizer is gone. Without it the server would drop the installation immediately and the
  // command would have nothing to wait for.
  installs()->patch(
      "del", kube::PatchType::kMerge,
      {{"metadata", {{"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}}});
  e2e::Reactor controller(installs(), "del", [](kube::ResourceInterface& res, const Json& pi) {
    // Until the command has asked for the deletion there is nothing for the controller to do.
    if (!pi["metadata"].contains("deletionTimestamp")) return false;
    // Keeps the installation there for about three polls of 100 ms, so the command really passes
    // through its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // In a merge patch null removes the field. With the last finalizer gone, the server completes
    // the deletion that was already requested.
    res.patch("del", kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
    return true;
  });
  r = run({"installed", "delete", "del", "-n", kNs, "--yes", "--wait-check-interval", "100ms"});
  ASSERT_EQ(r.status, 0) << r.describe();
  const std::string out = untimed(r.out);
  EXPECT_THAT(out, HasSubstr("Deleting package install 'del' from namespace 'apps'\n"));
  EXPECT_THAT(out, HasSubstr("Waiting for deletion of package install 'del' from namespace "
                             "'apps'\n"));
  EXPECT_THAT(out, HasSubstr("packageinstall/del (packaging.ostrim.dev/v1alpha1) namespace: apps: "
                             "DeletionSucceeded\n"));
  EXPECT_THAT(out, HasSubstr("Deleting 'ServiceAccount': del-apps-sa\n"));
  EXPECT_THAT(out, HasSubstr("Deleting 'Secret': del-apps-values\n"));
  for (const auto& [gvr, name, ns] :
       std::vector<std::tuple<kube::GroupVersionResource, std::string, std::string>>{
           {kube::gvrs::kServiceAccounts, "del-apps-sa", kNs},
           {kube::gvrs::kClusterRoles, "del-apps-cluster-role", ""},
           {kube::gvrs::kClusterRoleBindings, "del-apps-cluster-rolebinding", ""},
           {kube::gvrs::kSecrets, "del-apps-values", kNs},
           {kube::gvrs::kPackageInstalls, "del", kNs}}) {
    EXPECT_FALSE(exists(gvr, name, ns)) << name;
  }

  // The controller refuses the deletion: reported once with the description, nothing removed.
  r = run({"install", "stuck", "-p", "pkg.example.com", "-n", kNs, "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  installs()->patch(
      "stuck", kube::PatchType::kMerge,
      {{"metadata", {{"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}}});
  // Reports a failure and leaves the finalizer in place, so the installation stays in its deleting
  // state after the command has given up.
  e2e::Reactor refuser(installs(), "stuck", [](kube::ResourceInterface& res, const Json& pi) {
    if (!pi["metadata"].contains("deletionTimestamp")) return false;
    Json status = {{"observedGeneration", pi["metadata"]["generation"]},
                   {"conditions", {{{"type", "DeleteFailed"}, {"status", "True"}}}},
                   {"friendlyDescription", "Delete failed: no rights"},
                   {"usefulErrorMessage", "no rights"}};
    Json next = pi;
    next["status"] = status;
    res.update_status(next);
    return true;
  });
  r = run({"installed", "delete", "stuck", "-n", kNs, "--yes", "--wait-check-interval", "100ms"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Error: packageinstall/stuck (packaging.ostrim.dev/v1alpha1) "
                               "namespace: apps: Deleting: no rights. Delete failed: no rights\n"));
  // The service account has to outlive a refused deletion: the installation still exists and may
  // need it for another attempt.
  EXPECT_TRUE(exists(kube::gvrs::kServiceAccounts, "stuck-apps-sa"));
  // Completes the deletion requested by the command, so that 'stuck' does not stay in the shared
  // sandbox.
  installs()->patch("stuck", kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
}

// Delete run again on an installation whose deletion the controller refused before: that report
// belongs to the earlier attempt, so the command waits for the controller's next one. When that
// succeeds, what the installation created goes; when it fails again, that is the error.
TEST_F(InstalledE2E, DeleteAgainWaitsForTheControllersNextAttempt) {
  auto apps = res(kube::gvrs::kApps);
  // Two separate installations, because the successful round ends with its installation gone and
  // the other with it still there.
  for (const bool next_succeeds : {true, false}) {
    const std::string name = next_succeeds ? "again" : "again-failing";
    auto r = run({"install", name, "-p", "pkg.example.com", "-n", kNs, "--wait=false"});
    ASSERT_EQ(r.status, 0) << r.describe();
    Json app = app_object(installs()->get(name));
    // With its own finalizer the App stays until the controller lets it go, so its conditions can
    // be read throughout the attempt.
    app["metadata"]["finalizers"] = {"finalizers.plon-ctrl.r7mq.io/delete"};
    app = apps->create(app);
    app["status"] = {{"conditions", {{{"type", "DeleteFailed"}, {"status", "True"}}}},
                     {"usefulErrorMessage", "no rights"}};
    apps->update_status(app);
    installs()->patch(
        name, kube::PatchType::kMerge,
        {{"metadata",
          {{"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}}});
    // Stands for the earlier delete. Because of the finalizer the object is only marked for
    // deletion and can still be read on the next line.
    installs()->remove(name);
    // Read after the remove, so the failure is recorded for the generation the object has now. The
    // old report therefore looks up to date, and comparing generations would not reveal that it
    // belongs to an earlier attempt.
    Json pi = installs()->get(name);
    pi["status"] = {{"observedGeneration", pi["metadata"]["generation"]},
                    {"conditions", {{{"type", "DeleteFailed"}, {"status", "True"}}}},
                    {"friendlyDescription", "Delete failed: no rights"},
                    {"usefulErrorMessage", "no rights"}};
    installs()->update_status(pi);

    const auto start = std::chrono::steady_clock::now();
    int step = 0;
    e2e::Reactor controller(installs(), name, [&](kube::ResourceInterface& res, const Json&) {
      // The first step waits until 800 ms after the start and the second until 1600 ms. At a poll
      // every 100 ms the command meets the old failure several times before anything changes, so
      // taking it for the result would end the run too early.
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(800 * (step + 1)))
        return false;
      Json a = apps->get(name);
      // Compares the old value and then counts up, so the first call that gets this far starts the
      // attempt and the next one settles it.
      if (step++ == 0) {  // the next attempt begins
        // Replaces the App's DeleteFailed condition, while the installation goes on showing the
        // old failure. The change on the App is thus the sign that a new attempt has begun.
        a["status"] = {{"conditions", {{{"type", "Deleting"}, {"status", "True"}}}}};
        apps->update_status(a);
        return false;
      }
      if (!next_succeeds) {  // and fails again; the installation's report stays as it was
        a["status"] = {{"conditions", {{{"type", "DeleteFailed"}, {"status", "True"}}}},
                       {"usefulErrorMessage", "no rights"}};
        apps->update_status(a);
        return true;
      }
      // The App is released before the installation, so the installation does not vanish while its
      // App is still held.
      apps->patch(name, kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
      res.patch(name, kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
      return true;
    });
    r = run({"installed", "delete", name, "-n", kNs, "--yes", "--wait-check-interval", "100ms"});
    EXPECT_EQ(controller.error(), "");
    // The callback returns true at the end of the second step, so a command that gave up on the
    // old report would find the controller not done.
    EXPECT_TRUE(controller.done()) << name << " ended before the next attempt: " << r.describe();
    const std::string out = untimed(r.out);
    EXPECT_THAT(out, HasSubstr("An earlier attempt to delete it failed (no rights); waiting for "
                               "the controller's next attempt\n"));
    const std::string d =
        "packageinstall/" + name + " (packaging.ostrim.dev/v1alpha1) namespace: apps";
    if (next_succeeds) {
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_THAT(out, HasSubstr(d + ": DeletionSucceeded\n"));
      EXPECT_FALSE(exists(kube::gvrs::kServiceAccounts, name + "-apps-sa"));
      EXPECT_FALSE(exists(kube::gvrs::kClusterRoles, name + "-apps-cluster-role", ""));
    } else {
      EXPECT_EQ(r.status, 1) << r.describe();
      EXPECT_THAT(r.err,
                  HasSubstr("Error: " + d + ": Deleting: no rights. Delete failed: no rights\n"));
      EXPECT_TRUE(exists(kube::gvrs::kServiceAccounts, name + "-apps-sa"));
      // After the failed attempt the finalizers are still set. Removing them by hand lets the
      // pending deletion go through and frees the shared sandbox of this installation.
      apps->patch(name, kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
      installs()->patch(name, kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
    }
  }
}

// An installation being deleted is no longer reconciled: changing or kicking it is refused at
// once, before anything is written, instead of waiting for a result until the timeout.
TEST_F(InstalledE2E, InstallationBeingDeletedIsRefused) {
  seed_install(
      "going", "1.0.0",
      {{"metadata", {{"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}}});
  // The finalizer seeded above turns this into a lasting 'being deleted' state, which nothing ends
  // until the last line of the test.
  installs()->remove("going");
  const Json before = installs()->get("going");
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"installed", "update", "going", "--version", "2.0.0"},
           {"install", "going", "-p", "pkg.example.com", "--version", "2.0.0"},
           {"installed", "kick", "going", "--yes"}}) {
    auto r =
        run(args(command, {"-n", kNs, "--wait-check-interval", "100ms", "--wait-timeout", "10s"}));
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_THAT(r.err, HasSubstr("Error: Package install 'going' in namespace 'apps' is being "
                                 "deleted\n"))
        << command[1];
  }
  // An unchanged resourceVersion covers the three commands together: neither a new version nor a
  // pause was stored before the refusal.
  EXPECT_EQ(installs()->get("going")["metadata"]["resourceVersion"],
            before["metadata"]["resourceVersion"]);
  installs()->patch("going", kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
}

TEST_F(InstalledE2E, PauseAndKick) {
  auto r = run({"installed", "pause", "missing", "-n", kNs, "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("not found"));
  // The installation is looked up before the command announces anything, so a wrong name gives the
  // error alone.
  EXPECT_THAT(r.out, Not(HasSubstr("Pausing")));

  seed_install("kicked", "1.0.0");
  for (int i = 0; i < 2; ++i) {  // pausing twice succeeds
    r = run({"installed", "pause", "kicked", "-n", kNs, "--yes"});
    ASSERT_EQ(r.status, 0) << r.describe();
  }
  EXPECT_EQ(installs()->get("kicked")["spec"]["paused"], true);

  // Kick: the controller reports the App paused, then reconciles once resumed.
  auto client = cluster_->client();
  auto apps = res(kube::gvrs::kApps);
  apps->create(app_object(installs()->get("kicked")));
  // Undoes the pause made above, so that the kick begins with a running installation. A JSON patch
  // can remove only a path that exists, which the check on spec.paused has just made certain.
  installs()->patch("kicked", kube::PatchType::kJson,
                    Json::parse(R"([{"op":"remove","path":"/spec/paused"}])"));
  // Ends its part after one pause and resume, so a second reactor can take over the same
  // installation for the kick further down.
  e2e::Reactor controller(installs(), "kicked", play_pause_and_resume(apps, "kicked"));
  r = run({"installed", "kick", "kicked", "-n", kNs, "--yes", "--wait-check-interval", "100ms"});
  ASSERT_EQ(r.status, 0) << r.describe();
  const std::string out = untimed(r.out);
  EXPECT_THAT(out, HasSubstr("Triggering reconciliation for package install 'kicked' in namespace "
                             "'apps'\n"));
  EXPECT_THAT(out, HasSubstr("Pausing reconciliation for package installation 'kicked' in "
                             "namespace 'apps'\n"));
  EXPECT_THAT(out, HasSubstr("Starting reconciliation for package install 'kicked' in namespace "
                             "'apps'\n"));
  EXPECT_THAT(out, HasSubstr("Waiting for PackageInstall reconciliation for 'kicked'\n"));
  EXPECT_FALSE(installs()->get("kicked")["spec"].contains("paused"));

  // Without waiting for the result: still resumed only once the App is paused (a resume sent
  // before would cancel the pause, and nothing would be reconciled again).
  std::atomic<bool> app_paused{false};
  e2e::Reactor pauser(installs(), "kicked", [&](kube::ResourceInterface&, const Json& pi) {
    // Not paused has two meanings here. Before the pause the flag is false and the callback goes
    // on watching; after the resume it is true and the controller's part is over.
    if (!pi["spec"].value("paused", false)) return app_paused.load();
    if (!app_paused) {
      mark_app_paused(*apps, "kicked");
      app_paused = true;
    }
    return false;
  });
  r = run({"installed", "kick", "kicked", "-n", kNs, "--yes", "--wait=false",
           "--wait-check-interval", "100ms"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Had the command resumed without waiting, the callback could have missed the paused state, and
  // the flag would still be false.
  EXPECT_TRUE(app_paused) << "resumed before the controller paused the App";
  EXPECT_THAT(untimed(r.out), Not(HasSubstr("Waiting for PackageInstall reconciliation")));
  EXPECT_FALSE(installs()->get("kicked")["spec"].contains("paused"));
}

// The PackageInstall is refused after the service account and the values Secret were made (the
// test takes its name first, on a slow server): the error says what is left and how to remove it,
// and delete does remove it.
TEST(InstalledHalfDoneE2E, RefusedInstallSaysWhatIsLeftAndDeleteRemovesIt) {
  // The delay opens a gap for the test. After the service account come three more creates, for the
  // role, the binding and the Secret, so at 250 ms each there are roughly 750 ms in which to take
  // the name before the PackageInstall is sent.
  e2e::Sandbox cluster(
      {.namespace_name = kNs, .faults = {.latency = std::chrono::milliseconds(250)}});
  auto client = cluster.client();
  auto values = fs::path(cluster.dir()) / "v.yml";
  std::ofstream(values) << "replicas: 3\n";
  auto sas = client->resource(kube::gvrs::kServiceAccounts, kNs);
  auto installs = client->resource(kube::gvrs::kPackageInstalls, kNs);
  // Watches the service account and not the installation, because its appearance shows that the
  // install has passed its first create and is committed to the rest.
  e2e::Reactor squatter(sas, "half-apps-sa", [&](kube::ResourceInterface&, const Json&) {
    installs->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                      {"kind", "PackageInstall"},
                      {"metadata", {{"name", "half"}, {"namespace", kNs}}},
                      {"spec", Json::object()}});
    return true;
  });
  auto r = cluster.jex_package(
      {"install", "half", "-p", "pkg.example.com", "-n", kNs, "--values-file", values.string()});
  ASSERT_EQ(r.status, 1) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Error: Creating PackageInstall resource: "));
  EXPECT_THAT(r.err, HasSubstr("already exists\nCreated before the failure and left in place: "
                               "service account 'half-apps-sa' in namespace 'apps', cluster role "
                               "'half-apps-cluster-role', cluster role binding "
                               "'half-apps-cluster-rolebinding', secret 'half-apps-values' in "
                               "namespace 'apps'.\nRun the install again to reuse them, or 'jex "
                               "package installed delete half -n apps' to remove them.\n"));
  // The names of the installation's objects of each kind the install created.
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& [gvr, ns] : std::vector<std::pair<kube::GroupVersionResource, std::string>>{
             {kube::gvrs::kServiceAccounts, kNs},
             {kube::gvrs::kSecrets, kNs},
             {kube::gvrs::kClusterRoles, ""},
             {kube::gvrs::kClusterRoleBindings, ""}}) {
      const Json list = client->resource(gvr, ns)->list();
      for (const auto& item : list.at("items")) {
        std::string name = item["metadata"]["name"];
        // Kept to this installation's prefix, so that other objects of these kinds on the server
        // do not count.
        if (name.starts_with("half")) names.push_back(name);
      }
    }
    return names;
  };
  EXPECT_THAT(left(), testing::UnorderedElementsAre("half-apps-sa", "half-apps-values",
                                                    "half-apps-cluster-role",
                                                    "half-apps-cluster-rolebinding"));
  // The one that took the name has to go first. The delete below then finds no installation and
  // takes the path that looks for leftovers by name.
  installs->remove("half");
  r = cluster.jex_package({"installed", "delete", "half", "-n", kNs, "--yes"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Could not find package install 'half' in namespace 'apps'. "
                               "Cleaning up created resources.\n"));
  EXPECT_THAT(left(), testing::IsEmpty());
}

TEST_F(InstalledE2E, GroupHelpListsTheCommands) {
  auto r = run({"installed", "--help"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Compared in full, so a new command, a changed description or a different order must be entered
  // here too.
  EXPECT_EQ(
      r.out,
      "Manage installed packages (create, delete, get, kick, list, pause, status, update)\n"
      "\n"
      "Usage:\n"
      "  package installed [flags]\n"
      "  package installed [command]\n"
      "\n"
      "Aliases:\n"
      "  installed, i\n"
      "\n"
      "Package Management Commands:\n"
      "  create      Install package\n"
      "  delete      Uninstall installed package\n"
      "  get         Get details for installed package\n"
      "  kick        Trigger reconciliation of package install\n"
      "  list        List installed packages in a namespace\n"
      "  pause       Pause reconciliation of package install\n"
      "  status      View status of app created by package install\n"
      "  update      Update package\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for installed\n"
      "\n"
      "Global Flags:\n" +
          help_texts::kGlobalFlags +
          "\n"
          "Use \"package installed [command] --help\" for more information about a command.\n");
}

// A command run in the background so that the test can interrupt it.
struct Background {
  // Stays -1 when the pipes cannot be made, since the constructor then returns before the fork.
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  std::string out, err;

  // Makes one pipe for each output stream, forks and starts the program in the child. The caller
  // then uses wait_for() to reach a known point, sends its signal to 'pid' and ends with finish(),
  // which collects the process and closes the pipes.
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The pipes take the place of the child's stdout and stderr. Stdin becomes /dev/null below,
      // so a prompt reads end of file at once and does not hang.
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      // The duplicates on 0, 1 and 2 stay open, so the program starts without the extra
      // descriptors, among them the read ends that belong to the parent.
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], null}) close(fd);
      e2e::exec_with_environment(argv, env);
    }
    // The parent reads and does not write. While it held a write end open, the pipes could not
    // reach end of file after the child had gone.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
    // Makes read() return at once when the pipe is empty. A blocking read would hold up the
    // polling loops below until the command printed something.
    fcntl(out_fd, F_SETFL, O_NONBLOCK);
    fcntl(err_fd, F_SETFL, O_NONBLOCK);
  }
  // Moves what has arrived so far into 'out' and 'err' and returns. Reading ends at -1 when a pipe
  // is empty and at 0 at end of file; neither is treated as an error.
  void drain() {
    char buf[4096];
    for (auto [fd, sink] : {std::pair{out_fd, &out}, std::pair{err_fd, &err}}) {
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) sink->append(buf, n);
    }
  }
  // Waits until stdout holds `text` (up to 20 s).
  bool wait_for(const std::string& text) {
    // Searches the output gathered so far, so a text that arrives in two pieces is found, as is
    // one printed before the call. The length is 400 rounds of 50 ms.
    for (int i = 0; i < 400; ++i) {
      drain();
      if (out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Exit status after the process ended, and how long that took.
  int finish(std::chrono::milliseconds& took) {
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    // With WNOHANG waitpid() gives 0 as long as the process runs. Output is drained in the
    // meantime, because a command facing a full pipe would block in its write and not get to its
    // end.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // A command that ignores its signal is killed after 20 s. The loop then goes round again
      // until waitpid() has collected it, so no process is left behind.
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
        kill(pid, SIGKILL);
      }
    }
    // Picks up what the command wrote between the last round and its exit, which is where the
    // final error message tends to be.
    drain();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    close(out_fd);
    close(err_fd);
    // As a shell reports it: a normal exit gives its own status, death by a signal gives 128 plus
    // its number, so SIGKILL (9) from the timeout above becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(InstalledE2E, CtrlCEndsAWaitPromptly) {
  // The whole environment of the command, not an addition to the test's own, so variables set on
  // the machine cannot change the result.
  std::vector<std::string> env = {"HOME=" + cluster_->home(),
                                  "JEX_KUBECONFIG=" + cluster_->kubeconfig(), "PATH=/usr/bin:/bin"};
  const std::string plugin = e2e::bin("jex-package");
  {
    // A slow server, so that the signal finds the live progress's requests in flight.
    cluster_->server().fault_rules().latency_ms = 300;
    Background b({plugin, "install", "waits", "-p", "pkg.example.com", "-n", kNs}, env);
    ASSERT_TRUE(b.wait_for("Waiting for PackageInstall reconciliation for 'waits'"))
        << b.out << b.err;
    // Nobody plays the controller, so the wait cannot end by itself. The half second lets it get
    // under way before the signal is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(b.pid, SIGINT);
    std::chrono::milliseconds took{};
    EXPECT_EQ(b.finish(took), 130) << b.out << b.err;
    // Well below what an ordinary wait would take, and with room for requests that the server
    // delays by 300 ms each.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_THAT(b.err, HasSubstr("Error: Interrupted while waiting for package install 'waits' in "
                                 "namespace 'apps' to reconcile"));
    // The live progress's request, cut by the same stop, is no error of its own.
    EXPECT_THAT(b.out + b.err, Not(HasSubstr("Error tailing"))) << b.out << b.err;
    // Set back because the server is shared: the checks below and the tests that follow would
    // otherwise run slowed down.
    cluster_->server().fault_rules().latency_ms = 0;
    // An interrupted wait does not undo the install. The second half of the test relies on this,
    // as it kicks the same installation.
    EXPECT_TRUE(exists(kube::gvrs::kPackageInstalls, "waits"));
  }
  {
    // The App never reports the pause: the kick waits until interrupted, and then resumes.
    res(kube::gvrs::kApps)->create(app_object(installs()->get("waits")));
    Background b({plugin, "installed", "kick", "waits", "-n", kNs, "--yes"}, env);
    ASSERT_TRUE(b.wait_for("Pausing reconciliation for package installation 'waits'"))
        << b.out << b.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(b.pid, SIGINT);
    std::chrono::milliseconds took{};
    EXPECT_EQ(b.finish(took), 130) << b.out << b.err;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_THAT(b.err,
                HasSubstr("Error: Interrupted\nReconciliation of package install 'waits' in "
                          "namespace 'apps' was resumed before its App was seen paused, so it may "
                          "not be reconciled again; run 'jex package installed kick waits -n "
                          "apps' again to trigger it.\n"));
    // The signal cuts the wait short but not the resume, so the installation is not left paused.
    EXPECT_FALSE(installs()->get("waits")["spec"].contains("paused"));
  }
}

// Kick of an installation that has no App (its version matches nothing), without a controller:
// there is nothing to pause, so it resumes at once, with or without waiting for the result, and
// leaves nothing paused for a later update to trip over.
TEST_F(InstalledE2E, KickWithoutAnAppResumes) {
  seed_install("no-app", "~~nonsense");
  // Extra flags, with the exit status and the complete stderr they must lead to.
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string error;
  } cases[] = {
      {{"--wait=false"}, 0, ""},
      {{"--wait-timeout", "1s"},
       1,
       "Error: packageinstall/no-app (packaging.ostrim.dev/v1alpha1) namespace: apps: Reconciling: "
       "timed out waiting for the condition\n"},
  };
  // Both cases run on the same installation, so the second also shows that the first left it in a
  // state that can be kicked again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    auto r = run(args(args({"installed", "kick", "no-app", "-n", kNs, "--yes"}, kFast), c.flags));
    EXPECT_EQ(r.status, c.status) << r.describe();
    // Compared for equality, so the case without waiting must print no error or warning at all.
    EXPECT_EQ(r.err, c.error);
    EXPECT_THAT(untimed(r.out), HasSubstr("Starting reconciliation for package install 'no-app' in "
                                          "namespace 'apps'\n"));
    EXPECT_FALSE(installs()->get("no-app")["spec"].contains("paused"));
  }
  auto r = run(args(
      {"installed", "update", "no-app", "-n", kNs, "--version", "2.0.0", "--wait-timeout", "1s"},
      kFast));
  // No controller answers, so the result of the wait is not checked here. What counts is that the
  // message does not blame a pause and that the new version was stored.
  EXPECT_THAT(r.err, Not(HasSubstr("paused"))) << r.describe();
  EXPECT_EQ(installs()->get("no-app")["spec"]["packageRef"]["versionSelection"]["constraints"],
            "2.0.0");
}

// An installation whose values reference was removed by hand while its values-Secret annotation
// stayed: an update with a values file rewrites that Secret and writes the reference back.
TEST_F(InstalledE2E, UpdateWritesBackAMissingValuesReference) {
  // The Secret exists and the annotation below names it, but the seeded spec has no 'values'. The
  // update must notice the missing reference and not take the annotation as proof that the values
  // are in use.
  seed_secret("unref-apps-values", {{"values.yaml", "replicas: 1\n"}});
  seed_install(
      "unref", "1.0.0",
      {{"metadata",
        {{"annotations", {{"packaging.ostrim.dev/package-Secret", "unref-apps-values"}}}}}});
  auto r = run({"installed", "update", "unref", "-n", kNs, "--values-file",
                write("unref.yml", "replicas: 2\n"), "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(installs()->get("unref")["spec"]["values"],
            Json::parse(R"([{"secretRef":{"name":"unref-apps-values"}}])"));
  EXPECT_EQ(secret_value("unref-apps-values", "values.yaml"), "replicas: 2\n");
  r = run({"installed", "get", "unref", "-n", kNs, "--values"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Reading the values back through the command goes by way of the restored reference.
  EXPECT_THAT(r.out, HasSubstr("replicas: 2\n"));
}

// A signal between the pause and the resume of kick and update: the installation is resumed (also
// when the server refuses the resume for a passing reason at first: the retries go on after the
// signal), the error says what state is left, and the exit status is that of the signal.
TEST_F(InstalledE2E, SignalBetweenPauseAndResumeResumes) {
  const std::vector<std::string> env = {
      "HOME=" + cluster_->home(), "JEX_KUBECONFIG=" + cluster_->kubeconfig(), "PATH=/usr/bin:/bin"};
  // The App never reports the pause, and the long interval keeps the wait from calling the server.
  const std::vector<std::string> hold = {"--yes", "--wait-check-interval", "1h", "--wait-timeout",
                                         "2h"};
  seed_secret("sig-update-apps-values", {{"values.yaml", "replicas: 1\n"}});
  seed_install("sig-update", "1.0.0",
               {{"spec", {{"values", {{{"secretRef", {{"name", "sig-update-apps-values"}}}}}}}}});
  seed_install("sig-kick", "1.0.0");
  const std::string values = write("sig.yml", "replicas: 2\n");
  // One command, the signal sent to it, and the text its stderr must end with. A kick and an
  // update leave different things to explain, so their messages differ.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int signal;
    std::string error;
  } cases[] = {
      {"sig-kick",
       {"installed", "kick", "sig-kick", "-n", kNs},
       SIGTERM,
       "Error: Interrupted\nReconciliation of package install 'sig-kick' in namespace 'apps' was "
       "resumed before its App was seen paused, so it may not be reconciled again; run 'jex "
       "package installed kick sig-kick -n apps' again to trigger it.\n"},
      {"sig-update",
       {"installed", "update", "sig-update", "-n", kNs, "--values-file", values},
       SIGINT,
       "Error: Interrupted while updating package install 'sig-update' in namespace 'apps'; "
       "reconciliation was resumed, what was written stays, and the same 'jex package installed "
       "update' run again finishes the change\n"},
  };
  auto& faults = cluster_->server().fault_rules();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the command a pause to wait for. As nothing reports this App paused, the command stays
    // between pause and resume until the signal comes.
    res(kube::gvrs::kApps)->create(app_object(installs()->get(c.name)));
    std::vector<std::string> argv = {e2e::bin("jex-package")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), hold.begin(), hold.end());
    Background b(argv, env);
    ASSERT_TRUE(b.wait_for("Pausing reconciliation for package installation '" + c.name + "'"))
        << b.out << b.err;
    bool paused = false;
    // Seeing the message does not prove that the pause has been stored, so the server is asked,
    // for up to 100 rounds of 20 ms. A signal sent earlier would test a different moment.
    for (int i = 0; i < 100 && !paused; ++i) {
      paused = installs()->get(c.name)["spec"].value("paused", false);
      if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(paused);
    // Set after the last read above and before the signal, so that the failures fall on the resume
    // and not on the pause or on the test's own requests.
    faults.fail_next = 2;  // the resume is refused twice before it goes through
    kill(b.pid, c.signal);
    std::chrono::milliseconds took{};
    // SIGTERM (15) must give 143 and SIGINT (2) must give 130.
    EXPECT_EQ(b.finish(took), 128 + c.signal) << b.out << b.err;
    // Cleared before the next request of the test, which would otherwise use up a failure the
    // command had left over.
    faults.fail_next = 0;
    // The explanation has to be the last thing on stderr, with nothing printed after it.
    EXPECT_TRUE(b.err.ends_with(c.error)) << b.err;
    EXPECT_FALSE(installs()->get(c.name)["spec"].contains("paused"));
  }
  // Nothing of the update was written after the signal.
  EXPECT_EQ(secret_value("sig-update-apps-values", "values.yaml"), "replicas: 1\n");
}

// A signal while install creates the service account, RBAC and values Secret (a slow server holds
// each create; the signal goes once the service account is there): the create in flight is
// finished, no PackageInstall is made, and the error names what was made and how to remove it.
TEST(InstalledInterruptE2E, SignalDuringTheCreatesSaysWhatIsLeft) {
  // Half a second per request stretches the creates far enough for the test to notice the first
  // one and send its signal before the PackageInstall is sent.
  e2e::Sandbox cluster(
      {.namespace_name = kNs, .faults = {.latency = std::chrono::milliseconds(500)}});
  auto client = cluster.client();
  auto values = fs::path(cluster.dir()) / "v.yml";
  std::ofstream(values) << "replicas: 3\n";
  Background b(
      {e2e::bin("jex-package"), "install", "cut", "-p", "pkg.example.com", "-n", kNs,
       "--values-file", values.string()},
      {"HOME=" + cluster.home(), "JEX_KUBECONFIG=" + cluster.kubeconfig(), "PATH=/usr/bin:/bin"});
  auto exists = [&](const kube::GroupVersionResource& gvr, const std::string& name) {
    try {
      client->resource(gvr, kNs)->get(name);
      return true;
    } catch (const base::Error& e) {
      // Only a not-found reply may mean 'not yet' in the loop below; another error ends the test.
      if (!kube::is_not_found(e)) throw;
      return false;
    }
  };
  bool made = false;
  // Has no sleep of its own: the server's 500 ms delay paces the requests, so 40 tries come to
  // about 20 s.
  for (int i = 0; i < 40 && !made; ++i) made = exists(kube::gvrs::kServiceAccounts, "cut-apps-sa");
  ASSERT_TRUE(made) << b.out << b.err;
  kill(b.pid, SIGINT);
  std::chrono::milliseconds took{};
  EXPECT_EQ(b.finish(took), 130) << b.out << b.err;
  EXPECT_TRUE(b.err.ends_with(
      "Error: Interrupted\nCreated before the failure and left in place: service account "
      "'cut-apps-sa' in namespace 'apps', cluster role 'cut-apps-cluster-role', cluster role "
      "binding 'cut-apps-cluster-rolebinding', secret 'cut-apps-values' in namespace 'apps'.\nRun "
      "the install again to reuse them, or 'jex package installed delete cut -n apps' to remove "
      "them.\n"))
      << b.err;
  // The announcement must be missing as well as the object, which shows that the command stopped
  // before that step and did not have the create refused.
  EXPECT_THAT(b.out, Not(HasSubstr("Creating package install resource")));
  EXPECT_FALSE(exists(kube::gvrs::kPackageInstalls, "cut"));
}

// Install and delete while the server fails about one request in ten (500 or 429), answers every
// request 100 ms late and cuts watch streams: both end with the controller's result and leave
// nothing behind.
TEST(InstalledFaultsE2E, InstallAndDeleteThroughFaults) {
  // Separate from the shared sandbox, since these faults hold for the server's whole life and
  // would reach other tests. Cut watch streams mean that neither the command nor the reactors can
  // count on one long stream.
  e2e::Sandbox cluster({.namespace_name = kNs,
                        .faults = {.error_rate = 0.1,
                                   .latency = std::chrono::milliseconds(100),
                                   .watch_max_events = 0,
                                   .watch_max_duration = std::chrono::milliseconds(1500)}});
  // The test's own requests retry through the same faults.
  auto client = kube::retrying_client(cluster.client());
  auto installs = client->resource(kube::gvrs::kPackageInstalls, kNs);
  auto values = fs::path(cluster.dir()) / "v.yml";
  std::ofstream(values) << "replicas: 3\n";
  {
    // The block ends this controller before the delete starts a second one on the same
    // installation.
    e2e::Reactor controller(installs, "faulty", [&](kube::ResourceInterface& r, const Json& pi) {
      return play_install(*client, r, pi);
    });
    auto r =
        cluster.jex_package({"install", "faulty", "-p", "pkg.example.com", "-n", kNs,
                             "--values-file", values.string(), "--wait-check-interval", "200ms"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(controller.error(), "");
    EXPECT_THAT(r.out, HasSubstr("Creating package install resource"));
    auto pi = installs->get("faulty");
    EXPECT_EQ(pi["status"]["friendlyDescription"], "Reconcile succeeded");
    // Six for the service account and RBAC and two for the values Secret. A retried request must
    // not lose or add entries.
    EXPECT_EQ(pi["metadata"]["annotations"].size(), 8u);
  }
  // The names of the installation's objects of a kind: all there before the delete, none after.
  auto named = [&](const kube::GroupVersionResource& gvr, const std::string& ns) {
    std::vector<std::string> names;
    const Json list = client->resource(gvr, ns)->list();
    for (const auto& item : list.at("items")) {
      std::string n = item["metadata"]["name"];
      if (n.starts_with("faulty")) names.push_back(n);
    }
    return names;
  };
  const std::vector<std::pair<kube::GroupVersionResource, std::string>> kinds = {
      {kube::gvrs::kPackageInstalls, kNs},
      {kube::gvrs::kServiceAccounts, kNs},
      {kube::gvrs::kSecrets, kNs},
      {kube::gvrs::kClusterRoles, ""},
      {kube::gvrs::kClusterRoleBindings, ""}};
  // Establishes that something of each kind is there to be deleted; otherwise the same check for
  // emptiness at the end would prove nothing.
  for (const auto& [gvr, ns] : kinds) {
    EXPECT_THAT(named(gvr, ns), Not(testing::IsEmpty())) << gvr.resource;
  }
  // Makes the delete depend on the controller below, as in normal operation, so the command has to
  // wait through the faults for the installation to go.
  installs->patch(
      "faulty", kube::PatchType::kMerge,
      {{"metadata", {{"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}}});
  {
    // Releases the finalizer as soon as the deletion is seen. The removal itself also goes through
    // the retrying client, so one refused patch does not leave the installation stuck.
    e2e::Reactor controller(installs, "faulty", [](kube::ResourceInterface& res, const Json& pi) {
      if (!pi["metadata"].contains("deletionTimestamp")) return false;
      res.patch("faulty", kube::PatchType::kMerge, {{"metadata", {{"finalizers", nullptr}}}});
      return true;
    });
    auto r = cluster.jex_package(
        {"installed", "delete", "faulty", "-n", kNs, "--yes", "--wait-check-interval", "200ms"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("DeletionSucceeded"));
  }
  // Checks the same five kinds as before the delete, so an object whose removal was answered with
  // an error and not tried again would show up here.
  for (const auto& [gvr, ns] : kinds) {
    EXPECT_THAT(named(gvr, ns), testing::IsEmpty()) << gvr.resource;
  }
}

}  // namespace
