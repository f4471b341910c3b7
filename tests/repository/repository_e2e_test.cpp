// `jex-package repository add | update | list | get | delete | kick` run as a user runs them,
// against a sandbox over HTTPS; the test plays the packaging controller through the API (statuses,
// conditions, observedGeneration, deploy output, deletion held by a finalizer).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/typed.h"
#include "support/e2e.h"
#include "support/help_texts.h"

namespace {

using namespace std::chrono_literals;
using kube::Json;
using testing::HasSubstr;
using testing::Not;

// Runs the built plugin as a child process against a sandbox API server and checks its output, its
// exit status and the objects it leaves stored. The fixture's tests share one sandbox and keep
// apart by fresh names or separate namespaces; the fault test at the end has its own. Where a
// command waits, two sides run at once: a background controller writes the status while the
// command in the foreground looks for it, so the controller is built before the command starts.
// Interrupt tests fork the plugin themselves to have a process id to signal. Server-wide fault
// settings changed by a test are put back before it ends.
const char* kURL = "registry.example.com/packages/repo:1.0.0";

// Without annotations the key is left out instead of being stored as null. No status is set
// either, so a repository created from this looks like one no controller has seen.
Json repository(const std::string& ns, const std::string& name, Json spec,
                Json annotations = nullptr) {
  Json meta = {{"name", name}, {"namespace", ns}};
  if (!annotations.is_null()) meta["annotations"] = annotations;
  return {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
          {"kind", "PackageRepository"},
          {"metadata", meta},
          {"spec", spec}};
}
// Keys in extra are added beside image, or replace it if they have the same name. The default is
// an empty object because update refuses a null. The result serves both to seed repositories and
// to compare a stored spec whole, so a field too many fails as well.
Json bundle_spec(const std::string& image, Json extra = Json::object()) {
  Json bundle = {{"image", image}};
  bundle.update(extra);
  return {{"fetch", {{"hurlexBundle", bundle}}}};
}

// A reconciled status with step results, as the controller writes it.
Json reconciled_steps(const std::string& deploy_stdout) {
  // Only deploy's text varies. Tests pass a different one for each pass, so the output shows which
  // pass the command ended on.
  return {{"fetch", {{"exitCode", 0}, {"stdout", "fetched bundle"}}},
          {"template", {{"exitCode", 0}}},
          {"deploy", {{"exitCode", 0}, {"finished", true}, {"stdout", deploy_stdout}}}};
}

// Starting a server is slow, so one is kept for the whole suite. Objects of earlier tests remain
// in namespace "team", which is why a test that counts or lists rows uses a namespace of its own.
class RepositoryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new e2e::Sandbox({.namespace_name = "team"}); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static kube::ResourcePtr repos(const std::string& ns = "team") {
    return cluster_->client()->resource(kube::gvrs::kPackageRepositories, ns);
  }
  static e2e::Result run(std::vector<std::string> args, e2e::RunOptions options = {}) {
    args.insert(args.begin(), "repository");
    // Replaces any timeout in the caller's options. The command's default wait is 5m0s, so this
    // shorter limit is what bounds a run whose controller never answers.
    options.timeout = 60s;
    return cluster_->jex_package(args, options);
  }
  // A fresh repository name per test.
  std::string fresh(const std::string& base) { return base + "-" + std::to_string(++counter_); }
  static e2e::Sandbox* cluster_;
  // Static because gtest builds a new fixture object for each test; a plain member would start
  // from 0 every time and two tests with the same base would get the same name.
  static int counter_;
};
e2e::Sandbox* RepositoryE2E::cluster_ = nullptr;
int RepositoryE2E::counter_ = 0;

// The clock of status lines.
std::string clock_re() { return "[0-9]{1,2}:[0-9]{2}:[0-9]{2}[AP]M"; }
// Searches anywhere in the text, so a pattern needn't cover whole lines. Names go into patterns
// unescaped, which works as long as they hold only letters, digits and hyphens.
bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

// The help of the group and of its leaves (their own part, before the global flags), byte for byte.
TEST_F(RepositoryE2E, Help) {
  auto r = run({"--help"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, testing::StartsWith(help_texts::kRepositoryHelpHead));
  EXPECT_TRUE(r.out.ends_with(
      "\nUse \"package repository [command] --help\" for more information about a command.\n"));

  // If the marker is missing, find gives npos and the whole help is kept, so a help without global
  // flags is compared in full.
  auto local = [](const std::string& help) { return help.substr(0, help.find("Global Flags:")); };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"ls", "--help"},
       "List package repositories in a namespace\n\n"
       "Usage:\n  package repository list [flags]\n\n"
       "Aliases:\n  list, l, ls\n\n"
       "Examples:\n# List package repositories \njex package repository list\n\n"
       "# List package repositories in all namespaces \njex package repository list -A\n\n"
       "Flags:\n"
       "  -A, --all-namespaces     List repositories in all namespaces\n"
       "  -h, --help               help for list\n"
       "  -n, --namespace string   Specified namespace ($JEX_NAMESPACE or default from "
       "kubeconfig)\n"
       "  -o, --output string      Output format (yaml|json|table), optional\n"
       "      --tty                Force TTY-like output\n\n"},
      {{"g", "--help"},
       "Get details for a package repository\n\n"
       "Usage:\n  package repository get REPOSITORY_NAME [flags]\n\n"
       "Aliases:\n  get, g\n\n"
       "Examples:\n# Get details for a package repository \njex package repository get "
       "sample-repo\n\n"
       "Flags:\n"
       "  -h, --help               help for get\n"
       "  -n, --namespace string   Specified namespace ($JEX_NAMESPACE or default from "
       "kubeconfig)\n"
       "  -o, --output string      Output format (yaml|json|table), optional\n"
       "      --tty                Force TTY-like output\n\n"},
      {{"kick", "--help"},
       "Trigger reconciliation for repository\n\n"
       "Usage:\n  package repository kick REPOSITORY_NAME [flags]\n\n"
       "Examples:\n# Trigger reconciliation for repository \njex package repository kick "
       "sample-repo\n\n"
       "Flags:\n"
       "  -h, --help                           help for kick\n"
       "  -n, --namespace string               Specified namespace ($TRISK_NAMESPACE or default "
       "from "
       "kubeconfig)\n"
       "      --tty                            Force TTY-like output (default true)\n"
       "      --wait                           Wait for reconciliation to complete (default true)\n"
       "      --wait-check-interval duration   Amount of time to sleep between checks while "
       "waiting "
       "(default 1s)\n"
       "      --wait-timeout duration          Maximum amount of time to wait in wait phase "
       "(default "
       "5m0s)\n\n"},
      {{"add", "--help"},
       "Add a package repository\n\n"
       "Usage:\n  package repository add REPOSITORY_NAME --url REPOSITORY_URL [flags]\n\n"
       "Examples:\n# Add a package repository \njex package repository add sample-repo --url "
       "registry.example.com/packages/sample-repo:1.0.0\n\n"
       "Flags:\n"
       "      --create-namespace                          Create the package repository namespace "
       "if not present (default false)\n"
       "      --dangerous-allow-use-of-shared-namespace   Allow use of shared namespaces\n"
       "      --dry-run                                   Print YAML for resources being applied "
       "to "
       "the cluster without applying them, optional\n"
       "  -h, --help                                      help for add\n"
       "  -n, --namespace string                          Specified namespace ($JEX_NAMESPACE or "
       "default from kubeconfig)\n"
       "      --secret-ref string                         SecretRef name for hurlexbundle, "
       "optional\n"
       "      --semver-tag-constraints string             tag/semver constraint when tag is not "
       "present in URL (If both tags and semver are present, then tag gets precedence)\n"
       "      --tty                                       Force TTY-like output (default true)\n"
       "      --url string                                OCI registry url for package repository "
       "bundle (required)\n"
       "      --wait                                      Wait for reconciliation to complete "
       "(default true)\n"
       "      --wait-check-interval duration              Amount of time to sleep between checks "
       "while waiting (default 1s)\n"
       "      --wait-timeout duration                     Maximum amount of time to wait in wait "
       "phase (default 5m0s)\n\n"},
  };
  // The first two cases come in by the aliases ls and g, so they also show that an alias prints
  // the help of the full command.
  for (const auto& c : cases) {
    auto h = run(c.args);
    EXPECT_EQ(h.status, 0) << h.describe();
    EXPECT_EQ(local(h.out), c.want) << c.args[0];
  }
  // Names are positional: exactly one.
  r = run({"get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Error: accepts 1 arg(s), received 0\n"));
}

TEST_F(RepositoryE2E, AddCreatesWaitsAndEndsWithTheControllersResult) {
  std::string name = fresh("repo");
  // The callback gets the current object and returns true once it has played its part, or false to
  // be called again with a later state. The tests then check done(), so that a command which ended
  // without the controller's result doesn't pass unnoticed.
  e2e::Reactor controller(repos(), name, [](kube::ResourceInterface& r, const Json& object) {
    e2e::set_reconcile_succeeded(r, object, reconciled_steps("2 packages\n3 versions"));
    return true;
  });
  auto r = run({"add", name, "--url", kURL});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(controller.done()) << controller.error();
  EXPECT_TRUE(matches(r.out, clock_re() + ": Creating package repository resource '" + name +
                                 "' in namespace 'team'\n"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nWaiting for package repository to be added\n"));
  EXPECT_THAT(r.out,
              HasSubstr(": Waiting for package repository reconciliation for '" + name + "'\n"));
  EXPECT_THAT(r.out, HasSubstr(": Fetching \n\t    | fetched bundle\n"));
  // Each line of a step's output gets the prefix on its own: the two lines given to the controller
  // come out as two prefixed lines.
  EXPECT_THAT(r.out, HasSubstr("\t    | 2 packages\n\t    | 3 versions\n"));
  EXPECT_THAT(r.out, HasSubstr(": Deploy succeeded \n"));
  EXPECT_EQ(r.err, "");
  Json stored = repos()->get(name);
  EXPECT_EQ(stored["spec"], bundle_spec(kURL)) << stored.dump();

  // Added again with the same URL: nothing written, the present state shown, done at once.
  std::string version = stored["metadata"]["resourceVersion"];
  // No controller is acting any more. If this add waited for a new result instead of taking the
  // present one, it would end in a time-out.
  r = run({"add", name, "--url", kURL});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr("Creating")));
  EXPECT_THAT(r.out, Not(HasSubstr("Updating")));
  EXPECT_THAT(r.out, HasSubstr("\t    | 2 packages\n"));
  EXPECT_THAT(r.out, HasSubstr(": Deploy succeeded \n"));
  EXPECT_EQ(repos()->get(name)["metadata"]["resourceVersion"], version);
}

// The spec changed after the controller's last pass (its generation is not observed yet): the
// status it still carries is not the outcome of that spec, so add with the same URL waits for the
// controller's next result instead of ending on the old one.
TEST_F(RepositoryE2E, AddOfAnUnobservedGenerationWaitsForItsOutcome) {
  std::string name = fresh("unobserved");
  repos()->create(repository("team", name, bundle_spec(kURL)));
  e2e::set_reconcile_succeeded(*repos(), repos()->get(name), reconciled_steps("first pass"));
  Json changed = repos()->get(name);
  // A spec field other than the URL is changed, so the generation moves on while add still finds
  // the URL it was given. If the repository was created at generation 1 and observed there, it is
  // now at 2 with 1 observed.
  changed["spec"]["syncPeriod"] = "10m";
  std::int64_t generation = repos()->update(changed)["metadata"]["generation"];
  ASSERT_EQ(repos()->get(name)["status"]["observedGeneration"].get<std::int64_t>(), generation - 1);

  // The controller comes back a moment after the command has looked.
  auto started = std::chrono::steady_clock::now();
  e2e::Reactor controller(repos(), name, [started](kube::ResourceInterface& r, const Json& object) {
    // Holding back for a second makes sure the command first meets the outdated status. An
    // immediate answer could make the generation observed before the command looks, and the
    // waiting line would never be printed.
    if (std::chrono::steady_clock::now() - started < 1s) return false;
    // The new outcome is a failure on purpose: a command that ended on the old status would exit
    // with 0 and print "Deploy succeeded", so the two can't be mistaken for each other.
    e2e::set_reconcile_failed(r, object, "bundle gone");
    return true;
  });
  auto r = run({"add", name, "--url", kURL, "--wait-timeout", "20s"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(controller.done()) << controller.error();
  EXPECT_TRUE(matches(r.out, clock_re() + ": Waiting for generation " + std::to_string(generation) +
                                 " to be observed"))
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Deploy succeeded")));
  EXPECT_EQ(r.err, "Error: Reconciling repository: ReconcileFailed: bundle gone\n");
}

TEST_F(RepositoryE2E, AddFailureEndsWithTheUsefulErrorMessage) {
  std::string name = fresh("failing");
  e2e::Reactor controller(repos(), name, [](kube::ResourceInterface& r, const Json& object) {
    // The step carries both stderr and error, and the output is expected to show both under the
    // failed step, stderr first.
    Json steps = {
        {"fetch", {{"exitCode", 1}, {"stderr", "manifest unknown"}, {"error", "exit status 1"}}}};
    e2e::set_reconcile_failed(r, object, "fetching: manifest unknown", steps);
    return true;
  });
  auto r = run({"add", name, "--url", kURL});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_THAT(r.out,
              HasSubstr(": Fetch failed \n\t    | manifest unknown\n\t    | exit status 1\n"));
  // With a failed step recorded, the closing error names the step. The test above records no steps
  // and gets "ReconcileFailed: " with the message instead.
  EXPECT_EQ(r.err, "Error: Reconciling repository: Fetch failed\n");
  EXPECT_TRUE(repos()->get(name).is_object());  // written although it failed
}

TEST_F(RepositoryE2E, WaitWithoutAControllerEndsAtItsTimeOut) {
  std::string name = fresh("unwatched");
  auto begin = std::chrono::steady_clock::now();
  auto r = run({"add", name, "--url", kURL, "--wait-timeout", "1s"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "Error: Reconciling repository: timed out waiting for the condition\n");
  // A loose bound that leaves room for a slow machine, yet lies far below the default wait of five
  // minutes, so it shows that the flag was obeyed.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

TEST_F(RepositoryE2E, CreateNamespaceFirst) {
  // Nothing plays the controller here, so waiting is switched off; the namespace and the
  // repository are checked directly in the store.
  auto r = run({"add", "r", "-n", "fresh-ns", "--url", kURL, "--create-namespace", "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(matches(r.out, clock_re() + ": Created namespace 'fresh-ns'\n")) << r.out;
  EXPECT_EQ(
      cluster_->client()->resource(kube::gvrs::kNamespaces)->get("fresh-ns")["metadata"]["name"],
      "fresh-ns");
  EXPECT_TRUE(repos("fresh-ns")->get("r").is_object());
  // Already there: not an error, no message.
  r = run({"add", "r2", "-n", "fresh-ns", "--url", kURL, "--create-namespace", "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr("Created namespace")));
}

TEST_F(RepositoryE2E, TagConstraintAndDigestForms) {
  const std::string digest =
      "registry.example.com/"
      "r@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Without a tag the bundle gets a semver selection, empty if no constraint is given. A tag in
  // the URL wins over the constraint, and "latest" counts as a tag like any other. A digest needs
  // no selection. The bundle is compared whole, so a tagSelection left beside a tag fails the
  // case.
  struct Case {
    std::vector<std::string> flags;
    Json bundle;
  } cases[] = {
      {{"--url", "registry.example.com/r"},
       {{"image", "registry.example.com/r"}, {"tagSelection", {{"semver", Json::object()}}}}},
      {{"--url", "registry.example.com/r", "--semver-tag-constraints", ">=1.0.0 <2.0.0"},
       {{"image", "registry.example.com/r"},
        {"tagSelection", {{"semver", {{"constraints", ">=1.0.0 <2.0.0"}}}}}}},
      {{"--url", "registry.example.com/r:latest", "--semver-tag-constraints", ">=1.0.0"},
       {{"image", "registry.example.com/r:latest"}}},
      {{"--url", "registry.example.com/r:2.1.0", "--semver-tag-constraints", ">=1.0.0"},
       {{"image", "registry.example.com/r:2.1.0"}}},
      {{"--url", digest}, {{"image", digest}}},
      {{"--url", kURL, "--secret-ref", "pull-creds"},
       {{"image", kURL}, {"secretRef", {{"name", "pull-creds"}}}}},
  };
  for (const auto& c : cases) {
    std::string name = fresh("form");
    std::vector<std::string> args = {"add", name, "--wait=false"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.describe();
    // flags[1] is the URL, since every case starts with "--url"; it labels the failing case.
    EXPECT_EQ(repos()->get(name)["spec"]["fetch"]["hurlexBundle"], c.bundle) << c.flags[1];
    EXPECT_THAT(r.out, Not(HasSubstr("Waiting")));
  }
  // An image reference allows no capitals in its repository path, so this URL can't be parsed and
  // add stops with the reason.
  auto r = run({"add", fresh("bad"), "--url", "Registry.example.com/UPPER:x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Error: Parsing OCI registry URL: "));
}

TEST_F(RepositoryE2E, UpdateKeepsOrReplacesTheSecretAndRefusesAMissingRepository) {
  std::string name = fresh("upd");
  repos()->create(repository(
      "team", name,
      bundle_spec("registry.example.com/old:1.0.0", {{"secretRef", {{"name", "kept"}}}})));
  auto r = run({"update", name, "--url", kURL, "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(": Updating package repository resource '" + name +
                               "' in namespace 'team'\n"));
  // The comparison covers the whole bundle: the image is replaced and the secret, which the
  // command wasn't given, is carried over.
  EXPECT_EQ(repos()->get(name)["spec"]["fetch"]["hurlexBundle"],
            Json({{"image", kURL}, {"secretRef", {{"name", "kept"}}}}));
  r = run({"update", name, "--url", kURL, "--secret-ref", "new", "--wait=false"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(repos()->get(name)["spec"]["fetch"]["hurlexBundle"]["secretRef"]["name"], "new");

  // The same tag-less URL with other constraints is a change to write; the same constraints, or
  // none given, are not.
  std::string constrained = fresh("constrained");
  repos()->create(repository(
      "team", constrained,
      bundle_spec("registry.example.com/r",
                  {{"tagSelection", {{"semver", {{"constraints", ">=1.0.0 <1.1.0"}}}}}})));
  e2e::set_reconcile_succeeded(*repos(), repos()->get(constrained));
  // Three rounds on one object, each starting from what the round before left. The first replaces
  // ">=1.0.0 <1.1.0" by ">=1.1.0", the second gives the same constraint again and the third gives
  // none, so only the first may write. Their order matters: swapped, the expected values would no
  // longer hold.
  for (const auto& [flags, written, constraints] :
       std::vector<std::tuple<std::vector<std::string>, bool, std::string>>{
           {{"--semver-tag-constraints", ">=1.1.0"}, true, ">=1.1.0"},
           {{"--semver-tag-constraints", ">=1.1.0"}, false, ">=1.1.0"},
           {{}, false, ">=1.1.0"},
       }) {
    std::vector<std::string> args = {"update", constrained, "--url", "registry.example.com/r",
                                     "--wait=false"};
    args.insert(args.end(), flags.begin(), flags.end());
    // Read immediately before the command, after any status write, because a status write changes
    // the resourceVersion too and would look like a change made by the command.
    std::string version = repos()->get(constrained)["metadata"]["resourceVersion"];
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out.find("Updating package repository resource") != std::string::npos, written)
        << r.out;
    Json stored = repos()->get(constrained);
    EXPECT_EQ(stored["metadata"]["resourceVersion"] != version, written) << stored.dump();
    EXPECT_EQ(stored["spec"]["fetch"]["hurlexBundle"]["tagSelection"]["semver"]["constraints"],
              constraints);
    // The write made a generation that nothing has observed. Marking it reconciled gives the next
    // round a settled object again.
    if (written) e2e::set_reconcile_succeeded(*repos(), stored);
  }

  r = run({"update", "nowhere", "--url", kURL});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: packagerepositories.packaging.ostrim.dev \"nowhere\" not found\n");
  // Checks that the refused update didn't create the repository on its way to the error.
  EXPECT_THROW(repos()->get("nowhere"), base::Error);

  // Refusals before any cluster call.
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"add", name}, "Error: Expected package repository url to be non-empty\n"},
           {{"add", "", "--url", kURL},
            "Error: Expected package repository name to be non-empty\n"},
           {{"update", name, "--url", kURL, "-n", "default"},
            "Error: Creating sensitive resources in a shared namespace (default)(hint: Specify a "
            "namespace using the '-n' flag or use kubeconfig to change default namespace 'kubectl "
            "config set-context --current --namespace=private-namespace'.Or use "
            "'--dangerous-allow-use-of-shared-namespace' to allow use of shared namespace)\n"},
       }) {
    auto refused = run(args);
    EXPECT_EQ(refused.status, 1) << refused.describe();
    EXPECT_EQ(refused.err, error);
    EXPECT_THAT(refused.out, Not(HasSubstr("Target cluster")));
  }
}

TEST_F(RepositoryE2E, DryRunsPrintTheDocumentAndContactNoServer) {
  // A kubeconfig whose server does not answer: the dry run must not need it.
  std::string dead = cluster_->dir() + "/dead.kubeconfig";
  {
    // The stream lives in a block of its own so that its destructor flushes and closes the file
    // before the command reads it.
    std::ofstream out(dead);
    // Nothing is expected to listen on port 1, so a command that did call the server would fail at
    // once instead of hanging. The context's namespace, dry, comes back in the expected document,
    // which shows that this kubeconfig is the one in use.
    out << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: "
           "https://127.0.0.1:1\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
           "    namespace: dry\ncurrent-context: x\nusers:\n- name: u\n  user:\n    token: t\n";
  }
  e2e::RunOptions options;
  options.env = {"JEX_KUBECONFIG=" + dead};
  // Compared byte for byte, including the null timestamp and the zero status, which are printed
  // although nothing set them.
  const std::string want =
      "apiVersion: packaging.ostrim.dev/v1alpha1\n"
      "kind: PackageRepository\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: sample\n"
      "  namespace: dry\n"
      "spec:\n"
      "  fetch:\n"
      "    hurlexBundle:\n"
      "      image: registry.example.com/packages/repo:1.0.0\n"
      "status:\n"
      "  conditions: null\n"
      "  friendlyDescription: \"\"\n"
      "  observedGeneration: 0\n";
  // Both calls expect the same text: with --create-namespace the dry run adds no Namespace
  // document to the output.
  for (auto args : std::vector<std::vector<std::string>>{
           {"add", "sample", "--url", kURL, "--dry-run"},
           {"add", "sample", "--url", kURL, "--dry-run", "--create-namespace"}}) {
    auto r = run(args, options);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  auto r = run({"add", "sample", "--url", "registry.example.com/r", "--dry-run",
                "--semver-tag-constraints", "1.x", "--secret-ref", "s"},
               options);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("    hurlexBundle:\n"
                               "      image: registry.example.com/r\n"
                               "      secretRef:\n"
                               "        name: s\n"
                               "      tagSelection:\n"
                               "        semver:\n"
                               "          constraints: 1.x\n"));
  // The URL is checked in a dry run as well, but the error gains the prefix "Generating resource
  // YAML: ", which a real add doesn't print.
  r = run({"add", "sample", "--url", "bad url", "--dry-run"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              testing::StartsWith("Error: Generating resource YAML: Parsing OCI registry URL: "));
}

TEST_F(RepositoryE2E, ListAndGetInEveryOutputForm) {
  const std::string ns = "listing";
  cluster_->client()
      ->resource(kube::gvrs::kNamespaces)
      ->create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  auto in_ns = repos(ns);
  // Created in the order b, a, c, so the order a, b, c in the output can't be the order of
  // creation. The annotation supplies the version that the source column shows in brackets before
  // the image.
  in_ns->create(repository(ns, "b-versioned", bundle_spec("registry.example.com/b:1.2.0"),
                           {{"trisk.ostrim.dev/repository-version", "1.2.0"}}));
  in_ns->create(
      repository(ns, "a-constrained",
                 bundle_spec("registry.example.com/a",
                             {{"tagSelection", {{"semver", {{"constraints", ">=2.0.0"}}}}}})));
  // A repository fetched from git has no bundle to describe, so its source is expected as
  // "(unknown)" instead of an error that would spoil the whole list.
  in_ns->create(
      repository(ns, "c-git", {{"fetch", {{"git", {{"url", "https://example.com/r"}}}}}}));
  Json c = in_ns->get("a-constrained");
  e2e::set_reconcile_succeeded(*in_ns, c);
  // A status written by something else that is not an object: the row shows empty cells.
  Json b = in_ns->get("b-versioned");
  b["status"] = "garbage";
  in_ns->update_status(b);

  auto r = run({"list", "-n", ns});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Columns are padded to their longest cell plus two spaces, also at the end of a row:
  // "a-constrained" has 13 characters, so SOURCE starts 15 after NAME. The blanks at the line ends
  // therefore belong to the comparison.
  EXPECT_EQ(
      r.out,
      "\n"
      "  NAME           SOURCE                                         STATUS               \n"
      "  a-constrained  (hurlex) registry.example.com/a (>=2.0.0)      Reconcile succeeded  \n"
      "  b-versioned    (hurlex) (1.2.0) registry.example.com/b:1.2.0                       \n"
      "  c-git          (unknown)                                                           \n");

  r = run({"list", "-n", ns, "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.describe();
  Json listed = Json::parse(r.out);
  ASSERT_EQ(listed.size(), 3u);
  // Whole rows are compared, so a namespace key would fail here: it is expected only when listing
  // all namespaces.
  EXPECT_EQ(listed[0], Json({{"name", "a-constrained"},
                             {"source", "(hurlex) registry.example.com/a (>=2.0.0)"},
                             {"status", "Reconcile succeeded"}}));
  // Choosing a column narrows the structured output too, not only the table.
  r = run({"list", "-n", ns, "-o", "yaml", "--column", "name"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "\n- name: a-constrained\n- name: b-versioned\n- name: c-git\n");

  // Across namespaces: the Namespace column appears.
  r = run({"list", "-A", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.describe();
  listed = Json::parse(r.out);
  bool found = false;
  // Other tests leave repositories in the shared sandbox, so this looks for its own row and checks
  // each row for the namespace key instead of counting.
  for (const auto& row : listed) {
    ASSERT_TRUE(row.contains("namespace")) << row.dump();
    found = found || (row["namespace"] == ns && row["name"] == "c-git");
  }
  EXPECT_TRUE(found) << r.out;

  // No test creates this namespace. Listing it gives an empty array and success, so a script can
  // parse the answer without a special case.
  r = run({"list", "-n", "empty-ns", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "\n[]\n");

  r = run({"get", "a-constrained", "-n", ns});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The conditions are YAML text of two lines put into one cell, so the second line keeps its own
  // two spaces of indentation and doesn't line up under the first.
  EXPECT_EQ(r.out,
            "\n"
            "  NAMESPACE:               listing\n"
            "  NAME:                    a-constrained\n"
            "  SOURCE:                  (hurlex) registry.example.com/a (>=2.0.0)\n"
            "  STATUS:                  Reconcile succeeded\n"
            "  CONDITIONS:              - status: \"True\"\n"
            "  type: ReconcileSucceeded\n"
            "  USEFUL-ERROR-MESSAGE:    \n");
  r = run({"get", "a-constrained", "-n", ns, "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.describe();
  Json got = Json::parse(r.out);
  // Even a single repository comes as an array with one row, the same shape as a list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "Reconcile succeeded");
  EXPECT_EQ(got[0]["useful-error-message"], "");
  // The same text as in the table, here as one string: the lines are joined by a newline and there
  // is none at the end.
  EXPECT_EQ(got[0]["conditions"], "- status: \"True\"\n  type: ReconcileSucceeded");
  r = run({"get", "b-versioned", "-n", ns, "-o", "yaml"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("source: (hurlex) (1.2.0) registry.example.com/b:1.2.0\n"));

  r = run({"get", "nope", "-n", ns});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: packagerepositories.packaging.ostrim.dev \"nope\" not found\n");
  r = run({"list", "-n", ns, "--column", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid column names: nope\n");
}

TEST_F(RepositoryE2E, DeleteWaitsForTheFinalizerOrReportsDeleteFailed) {
  std::string name = fresh("del");
  Json repo = repository("team", name, bundle_spec(kURL));
  // With a finalizer the API server only sets deletionTimestamp on a delete and keeps the object
  // until the list is empty. That gives the command something to wait for.
  repo["metadata"]["finalizers"] = {"test.example.com/hold"};
  repos()->create(repo);
  // The controller deletes what it deployed, then lets the resource go.
  e2e::Reactor controller(repos(), name, [](kube::ResourceInterface& r, const Json& object) {
    // The callback also sees the object before the command has deleted it; it must not let go of
    // it then.
    if (!object["metadata"].contains("deletionTimestamp")) return false;
    // The update below starts from the object this call returns, because the status write has
    // moved the resourceVersion and the one passed to the callback is outdated. Emptying the
    // finalizers is what finally removes the object.
    Json held = e2e::set_reconciling(r, object);
    held["metadata"]["finalizers"] = Json::array();
    r.update(held);
    return true;
  });
  auto r = run({"delete", name, "-y", "--wait-check-interval", "100ms"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Deleting package repository '" + name + "' in namespace 'team'\n"));
  EXPECT_THAT(r.out,
              HasSubstr(": packagerepository/" + name +
                        " (packaging.ostrim.dev/v1alpha1) namespace: team: DeletionSucceeded\n"));
  EXPECT_THROW(repos()->get(name), base::Error);

  std::string stuck = fresh("stuck");
  repo = repository("team", stuck, bundle_spec(kURL));
  repo["metadata"]["finalizers"] = {"test.example.com/hold"};
  repos()->create(repo);
  e2e::Reactor failing(repos(), stuck, [](kube::ResourceInterface& resource, const Json& object) {
    if (!object["metadata"].contains("deletionTimestamp")) return false;
    Json updated = object;
    // The status names the object's present generation, so it counts as the outcome of what is
    // stored now. The finalizer stays in place: the wait has to end on the DeleteFailed condition,
    // because the object won't go away.
    updated["status"] = {{"observedGeneration", object["metadata"]["generation"]},
                         {"conditions", {{{"type", "DeleteFailed"}, {"status", "True"}}}},
                         {"friendlyDescription", "Delete failed: namespace is terminating"},
                         {"usefulErrorMessage", "namespace is terminating"}};
    resource.update_status(updated);
    return true;
  });
  r = run({"delete", stuck, "-y", "--wait-check-interval", "100ms", "--wait-timeout", "20s"});
  EXPECT_EQ(r.status, 1) << r.describe();
  // The error puts the useful message first, then a full stop and the friendly description, so
  // "namespace is terminating" appears twice.
  EXPECT_EQ(r.err, "Error: packagerepository/" + stuck +
                       " (packaging.ostrim.dev/v1alpha1) namespace: team: Deleting: namespace is "
                       "terminating. Delete failed: namespace is terminating\n");

  // Without a controller the wait ends at its time-out.
  std::string held = fresh("held");
  repo = repository("team", held, bundle_spec(kURL));
  repo["metadata"]["finalizers"] = {"test.example.com/hold"};
  repos()->create(repo);
  // Checks every 100 ms within 500 ms leave time for several looks at the object before the wait
  // gives up.
  r = run({"delete", held, "-y", "--wait-check-interval", "100ms", "--wait-timeout", "500ms"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "Error: packagerepository/" + held +
                       " (packaging.ostrim.dev/v1alpha1) namespace: team: Deleting: timed out "
                       "waiting for the condition\n");
}

TEST_F(RepositoryE2E, KickPausesAndResumesThenFollows) {
  auto r = run({"kick", "nope", "-y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Repository 'nope' does not exist in namespace 'team'\n");
  EXPECT_THAT(r.out, Not(HasSubstr("Triggering")));

  std::string name = fresh("kick");
  repos()->create(repository("team", name, bundle_spec(kURL)));
  // The repository starts out settled, so that the only work left for the controller is what kick
  // causes.
  e2e::set_reconcile_succeeded(*repos(), repos()->get(name));
  std::int64_t before = repos()->get(name)["metadata"]["generation"];
  // The controller reconciles the unpaused generation.
  e2e::Reactor controller(
      repos(), name, [before](kube::ResourceInterface& resource, const Json& object) {
        // Kick writes the spec twice, once to pause and once to resume. Starting from generation
        // 1, the paused spec is 2 and the resumed one 3, which is before + 2. Reacting at 2 would
        // report a result for the paused spec and leave the resumed one unobserved.
        if (object["metadata"]["generation"].get<std::int64_t>() < before + 2) return false;
        if (object["spec"].value("paused", false)) return false;
        e2e::set_reconcile_succeeded(resource, object, reconciled_steps("kicked"));
        return true;
      });
  r = run({"kick", name, "-y"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Triggering reconciliation for package repository '" + name +
                               "' in namespace 'team'\n"));
  EXPECT_TRUE(matches(r.out, clock_re() + ": Triggering reconciliation for package repository '" +
                                 name + "' in namespace 'team'\n"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("\t    | kicked\n"));
  EXPECT_THAT(r.out, HasSubstr(": Deploy succeeded \n"));
  Json after = repos()->get(name);
  // Resuming removes the field instead of setting it to false, so the spec ends as it was before
  // the kick.
  EXPECT_FALSE(after["spec"].contains("paused")) << after.dump();
  // Exactly two spec writes took place; a third one would show here.
  EXPECT_EQ(after["metadata"]["generation"].get<std::int64_t>(), before + 2);
}

// A controller inside the cluster can finish before the command has read back what it wrote (here
// every request of the command is 400 ms late, the controller's are not): add and kick still end
// with that reconcile instead of waiting for the next one.
TEST_F(RepositoryE2E, AControllerFasterThanTheCommandIsNotMissed) {
  kube::RestConfig rest = kube::direct_rest_config(
      kube::load_kubeconfig_file(cluster_->kubeconfig()), kube::ConfigOverrides{});
  // The sandbox's internal token tells the controller's requests from the command's. With the
  // credentials of the kubeconfig, the controller would be delayed as well and could no longer get
  // ahead.
  rest.bearer_token = cluster_->server().internal_token();
  auto inside = kube::new_http_client(rest)->resource(kube::gvrs::kPackageRepositories, "team");
  cluster_->server().fault_rules().latency_ms = 400;

  std::string name = fresh("quick");
  {
    // The block ends this controller before the next one is built for the same name, so the kick
    // below is answered by one controller only.
    e2e::Reactor controller(inside, name, [](kube::ResourceInterface& r, const Json& object) {
      e2e::set_reconcile_succeeded(r, object, reconciled_steps("added quickly"));
      return true;
    });
    auto r = run({"add", name, "--url", kURL, "--wait-timeout", "10s"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(controller.done()) << controller.error();
    EXPECT_THAT(r.out, HasSubstr("\t    | added quickly\n"));
    EXPECT_THAT(r.out, HasSubstr(": Deploy succeeded \n"));
  }
  {
    // Taken after the add has ended and through the undelayed client, so it is the generation the
    // kick starts from.
    std::int64_t before = inside->get(name)["metadata"]["generation"];
    e2e::Reactor controller(inside, name, [before](kube::ResourceInterface& r, const Json& object) {
      if (object["metadata"]["generation"].get<std::int64_t>() < before + 2) return false;
      if (object["spec"].value("paused", false)) return false;
      // A new pass: its step results carry new times.
      Json steps = reconciled_steps("kicked quickly");
      for (const char* step : {"fetch", "template", "deploy"}) {
        steps[step]["startedAt"] = "2026-12-21T01:02:03Z";
        steps[step]["updatedAt"] = "2026-12-21T01:02:04Z";
      }
      e2e::set_reconcile_succeeded(r, object, steps);
      return true;
    });
    auto r = run({"kick", name, "-y", "--wait-timeout", "10s"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(controller.done()) << controller.error();
    EXPECT_THAT(r.out, HasSubstr("\t    | kicked quickly\n"));
  }
  // The setting belongs to the shared server and would slow down every later test. The checks
  // above are EXPECTs, which don't leave the function, so a failed one still reaches this line.
  cluster_->server().fault_rules().latency_ms = 0;
}

// Runs the plugin in the background, sends SIGINT once `marker` is on its standard output and
// returns how the process ended and all it printed (standard output and error).
struct Interrupted {
  // The raw value from waitpid, to be read with the WIF macros. The initial 0 reads as an exit
  // with status 0, so a run that never started fails the checks for 130.
  int wait_status = 0;
  // From sending the signal to noticing the end. The end is polled every 10 ms, so the value can
  // be too long by about that much.
  std::chrono::milliseconds after_signal{0};
  std::string out;
};
// Forks the plugin with its output on a pipe and reads until ready says so, then signals it, reaps
// it within a limit and finally reads what is left in the pipe. The signal is sent even if ready
// never came true, so callers have to check that the output shows the state they meant to
// interrupt.
Interrupted interrupt_when(const std::vector<std::string>& args,
                           const std::function<bool(const std::string& out)>& ready,
                           const std::vector<std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_RDWR);
    // Standard input is empty, so a question from the command can't hold up the run.
    dup2(null, 0);
    // Standard error shares the pipe with standard output, which keeps the two in the order they
    // were written. The tests rely on it when they require the error message to be the very end of
    // the text.
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    std::vector<std::string> argv = {e2e::bin("jex-package")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child inherits no variables from the test: it gets those the caller passed and this
    // PATH. HOME and the kubeconfig therefore have to be in env.
    std::vector<std::string> envs = env;
    envs.push_back("PATH=/usr/bin:/bin");
    e2e::exec_with_environment(std::move(argv), std::move(envs));
  }
  // The parent must give up its copy of the write end. As long as it is open, the last read loop
  // would never see the end of the output, even with the child gone.
  close(out[1]);
  Interrupted result;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready(result.out) && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms, so that ready is asked again even while nothing is printed. A
    // condition that looks at the server instead of the output depends on this.
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      // The output has ended or can't be read, so there is nothing more to wait for. The code
      // below still signals and reaps the child.
      if (n <= 0) break;
      result.out.append(buf, static_cast<size_t>(n));
    }
  }
  std::this_thread::sleep_for(200ms);  // well inside the wait
  auto sent = std::chrono::steady_clock::now();
  // The child hasn't been reaped yet, so its process id can't have gone to another process even if
  // it has already ended.
  kill(pid, SIGINT);
  for (;;) {
    // Polled without blocking so that a limit can be kept. A child that ignores the signal for 10
    // seconds is killed, and its status then says "signalled", which fails the checks for an exit
    // with 130.
    pid_t done = waitpid(pid, &result.wait_status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - sent > 10s) {
      kill(pid, SIGKILL);
      waitpid(pid, &result.wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  result.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  // What it printed after the marker, up to its end.
  char buf[4096];
  // What the child wrote before it ended stays in the pipe and can still be read; 0 marks the end.
  // The closing error message normally arrives here, after the signal.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  return result;
}

Interrupted interrupt_when(const std::vector<std::string>& args, const std::string& marker,
                           const std::vector<std::string>& env) {
  // The search covers all the text gathered so far, so a marker split between two reads is still
  // found.
  return interrupt_when(
      args, [&](const std::string& out) { return out.find(marker) != std::string::npos; }, env);
}

TEST_F(RepositoryE2E, InterruptDuringAWaitEndsPromptlyWithFailure) {
  std::string name = fresh("intr");
  repos()->create(repository("team", name, bundle_spec(kURL)));
  Json before = repos()->get(name);
  // Kick prints this line once its wait begins, after both spec writes, so the signal meets a
  // repository that is already resumed.
  auto result =
      interrupt_when({"repository", "kick", name, "-y"},
                     "Waiting for package repository reconciliation for '" + name + "'",
                     {"HOME=" + cluster_->home(), "JEX_KUBECONFIG=" + cluster_->kubeconfig()});
  ASSERT_NE(result.out.find("Waiting for package repository reconciliation"), std::string::npos)
      << result.out;
  // Accepts any failing end. The check further down narrows it to a regular exit with 130, which
  // is 128 plus 2, the number of SIGINT.
  EXPECT_TRUE(WIFSIGNALED(result.wait_status) ||
              (WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) != 0));
  EXPECT_LT(result.after_signal, 2s);
  // Ended through the error path, saying what state the repository is in.
  EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 130)
      << result.wait_status << "\n"
      << result.out;
  EXPECT_TRUE(result.out.ends_with("Error: Interrupted while waiting for package repository '" +
                                   name +
                                   "' in namespace 'team' to reconcile; reconciliation was "
                                   "resumed and goes on\n"))
      << result.out;
  // Left as the last call left it: resumed (not paused).
  EXPECT_FALSE(repos()->get(name)["spec"].value("paused", false));
}

// Ctrl-C during the wait of add, update and delete ends the command with status 130 and a message
// that says what state the repository is left in; what was written stays.
TEST_F(RepositoryE2E, InterruptedWaitsSayWhatIsLeft) {
  const std::vector<std::string> env = {"HOME=" + cluster_->home(),
                                        "JEX_KUBECONFIG=" + cluster_->kubeconfig()};
  // Add and update share this message because they leave the same thing behind: a written
  // repository that the controller goes on with.
  auto reconciling = [](const std::string& name) {
    return "Error: Interrupted while waiting for package repository '" + name +
           "' in namespace 'team' to reconcile; the repository stays and the controller goes on "
           "with it ('jex package repository get " +
           name + " -n team' shows its state)\n";
  };
  std::string added = fresh("intr-add");
  std::string updated = fresh("intr-update");
  // Starts with another image, so the comparison with the new spec at the end proves that update
  // had written before it was interrupted.
  repos()->create(repository("team", updated, bundle_spec("registry.example.com/old:1.0.0")));
  std::string deleted = fresh("intr-delete");
  Json held = repository("team", deleted, bundle_spec(kURL));
  // Nothing here ever removes the finalizer, so the deletion stays pending and the object can
  // still be read after the interrupt.
  held["metadata"]["finalizers"] = {"test.example.com/hold"};
  repos()->create(held);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {added, {"repository", "add", added, "--url", kURL}, reconciling(added)},
      {updated, {"repository", "update", updated, "--url", kURL}, reconciling(updated)},
      {deleted,
       {"repository", "delete", deleted, "-y"},
       "Error: Interrupted while waiting for the deletion of package repository '" + deleted +
           "' in namespace 'team'; the deletion goes on ('jex package repository get " + deleted +
           " -n team' shows whether it is done)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // All three commands announce their wait with the same line, delete included, so one marker
    // serves every case.
    auto result = interrupt_when(
        c.args, "Waiting for package repository reconciliation for '" + c.name + "'", env);
    EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 130)
        << result.wait_status << "\n"
        << result.out;
    EXPECT_TRUE(result.out.ends_with(c.error)) << result.out;
    Json stored = repos()->get(c.name);
    // A deletion can't be taken back by the interrupt: the object has to carry its
    // deletionTimestamp. The other two cases must have the new spec stored.
    if (c.name == deleted) {
      EXPECT_TRUE(stored["metadata"].contains("deletionTimestamp")) << stored.dump();
    } else {
      EXPECT_EQ(stored["spec"], bundle_spec(kURL)) << stored.dump();
    }
  }
}

// A signal while add writes the repository (a slow server holds the create: the signal goes once
// the create, the command's second request after its read, has reached the server) ends the
// command once the write is done, saying so, with the signal's exit status; the repository stays.
TEST_F(RepositoryE2E, InterruptDuringTheWriteSaysWhatIsLeft) {
  std::string name = fresh("intr-write");
  cluster_->server().fault_rules().latency_ms = 1000;
  // Taken right before the command starts, so that the two requests counted from here are the
  // command's own.
  const auto before = cluster_->server().stats().requests;
  // Readiness is read from the server's counter and the output is ignored, because what matters is
  // the moment the create arrives. The signal follows 200 ms later, well within the 1000 ms for
  // which the server holds the request, so it falls into the write.
  auto result = interrupt_when(
      {"repository", "add", name, "--url", kURL},
      [&](const std::string&) { return cluster_->server().stats().requests >= before + 2; },
      {"HOME=" + cluster_->home(), "JEX_KUBECONFIG=" + cluster_->kubeconfig()});
  // Put back before the checks, so that the read below isn't delayed and a failing check can't
  // leave the shared server slow.
  cluster_->server().fault_rules().latency_ms = 0;
  EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 130)
      << result.wait_status << "\n"
      << result.out;
  EXPECT_TRUE(result.out.ends_with("Error: Interrupted while writing package repository '" + name +
                                   "' in namespace 'team'; what was written stays ('jex package "
                                   "repository get " +
                                   name + " -n team' shows its state)\n"))
      << result.out;
  EXPECT_EQ(repos()->get(name)["spec"], bundle_spec(kURL));
}

// A controller that keeps trying through injected faults: every failed call is simply retried at
// the next poll.
class PatientController {
 public:
  using React = std::function<bool(kube::ResourceInterface&, const Json&)>;
  // The resource, name and callback are copied into the thread, so the caller's arguments needn't
  // outlive the constructor. What the callback itself captures by reference has to live longer
  // than this object.
  PatientController(kube::ResourcePtr resource, std::string name, React react)
      : thread_([this, resource, name, react](std::stop_token stop) {
          while (!stop.stop_requested()) {
            try {
              // The read fails until the command has created the repository, and that is caught
              // below like an injected fault: both simply mean another try 50 ms later. Once react
              // returns true the thread ends and nothing more is written.
              if (react(*resource, resource->get(name))) {
                done_ = true;
                return;
              }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  bool done() const { return done_; }

 private:
  // Declared before the thread on purpose. Members are set up in this order and the thread starts
  // in the constructor, so it must find the flag ready; on destruction the thread is stopped and
  // joined first. Atomic because the test reads it while the thread may write it.
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

TEST(RepositoryFaultsE2E, AddAndKickEndWithTheControllersResultDespiteFaults) {
  // About one call in ten fails, each is 100 ms late and a watch lives at most 2 seconds, so a
  // wait has to survive both errors and cut connections.
  e2e::Sandbox cluster(
      {.namespace_name = "team",
       .faults = {
           .error_rate = 0.1, .latency = 100ms, .watch_max_events = 0, .watch_max_duration = 2s}});
  auto repos = cluster.client()->resource(kube::gvrs::kPackageRepositories, "team");
  e2e::RunOptions options;
  options.timeout = 120s;

  // The controller takes a few seconds, so the command's watch is cut and resumed meanwhile.
  auto started = std::chrono::steady_clock::now();
  PatientController adder(repos, "flaky", [&](kube::ResourceInterface& r, const Json& object) {
    // Five seconds are longer than two lifetimes of a watch, so the command has to take up its
    // watch again more than once before the result appears.
    if (std::chrono::steady_clock::now() - started < 5s) return false;
    e2e::set_reconcile_succeeded(r, object, reconciled_steps("added through faults"));
    return true;
  });
  auto r = cluster.jex_package({"repository", "add", "flaky", "--url", kURL}, options);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(adder.done());
  EXPECT_THAT(r.out, HasSubstr("\t    | added through faults\n"));
  EXPECT_THAT(r.out, HasSubstr(": Deploy succeeded \n"));

  // 0 stands for "not read yet", since the generation of a stored object starts at 1. The test's
  // own reads meet the injected faults too, hence the repeated tries.
  std::int64_t generation = 0;
  for (int i = 0; i < 50 && generation == 0; ++i) {
    try {
      generation = repos->get("flaky")["metadata"]["generation"];
    } catch (const base::Error&) {
    }
  }
  // The callback reads this by reference, so it is reset before the second controller is built.
  // The first one has given its answer by then and no longer looks at the time.
  started = std::chrono::steady_clock::now();
  PatientController kicker(
      repos, "flaky", [&](kube::ResourceInterface& resource, const Json& object) {
        // As with any kick, the result has to wait for the second of the two spec writes, the one
        // that resumes.
        if (object["metadata"]["generation"].get<std::int64_t>() < generation + 2) return false;
        if (std::chrono::steady_clock::now() - started < 4s) return false;
        // The add ended in success, so a failure here can only be the outcome of the kick; ending
        // on the earlier status would give exit status 0.
        e2e::set_reconcile_failed(resource, object, "bundle vanished");
        return true;
      });
  r = cluster.jex_package({"repository", "kick", "flaky", "-y"}, options);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(kicker.done());
  EXPECT_EQ(r.err, "Error: Reconciling repository: ReconcileFailed: bundle vanished\n");
}

}  // namespace
