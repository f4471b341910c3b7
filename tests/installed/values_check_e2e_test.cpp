// `install` and `installed update` holding a values file against the values schema of the Package
// the version selects, end to end: the sandbox with its packaging controller, a repository bundle
// in the directory registry that becomes the Packages (one version with a schema, one without),
// and the built jex-package run as a user runs it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/text.h"
#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/test_support.h"
#include "kube/typed.h"
#include "pkg/fetch/testing.h"
#include "sandbox/controller/controller.h"
#include "sandbox/server.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kube::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Makes the parent folders first, because an ofstream does not create them. An existing file is
// replaced, and the temporary stream closes at the end of the statement, so the text is on disk
// before the next command reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Version 1.0.0 says what its values are; 2.0.0 (the same content) has no schema.
std::string package_doc(const std::string& version, bool schema) {
  // The Package name is the refName, a dot and the version, as in web.example.org.2.0.0. The image
  // tag stays 1.0.0 whichever version is asked for.
  std::string doc =
      "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nmetadata:\n"
      "  name: web.example.org." +
      version + "\nspec:\n  refName: web.example.org\n  version: " + version +
      "\n  template:\n    spec:\n      fetch:\n"
      "      - hurlexBundle:\n          image: registry.local/web:1.0.0\n"
      "      template:\n      - zub:\n          paths:\n          - config\n"
      "      deploy:\n      - plon: {}\n";
  // Continues the indentation of spec. With additionalProperties false an unknown key becomes a
  // finding, and the integer and string types make `replicas: s3cr3t-two` and `greeting: 7`
  // findings too.
  if (schema) {
    doc +=
        "  valuesSchema:\n    openAPIv3:\n      type: object\n      additionalProperties: false\n"
        "      properties:\n        name: {type: string, default: web}\n"
        "        greeting: {type: string, default: hello}\n"
        "        replicas: {type: integer, default: 1}\n";
  }
  return doc;
}

using e2e::eventually;

// Takes the list by value, so the caller's stays as it was, and the comma fold appends the extra
// arguments in the order given.
template <typename... More>
std::vector<std::string> args_with(std::vector<std::string> args, const More&... more) {
  (args.emplace_back(more), ...);
  return args;
}

// The value the schema wants an integer for, written as a text that must never be printed.
constexpr const char* kWrongValues = "name: NAME\nreplicas: s3cr3t-two\nextra: s3cr3t-key\n";

// The tests match this as one piece of text, so the order counts: `extra` comes before `replicas`,
// although kWrongValues has them the other way round.
constexpr const char* kFindings =
    "values.yml: extra: not a key of the values schema\n"
    "values.yml: replicas: expected an integer, got a string\n";

// One sandbox, repository and client serve the whole suite, since starting them for each test
// would be slow. The tests therefore share the namespace apps and one values.yml: each uses
// installation names of its own and calls values() right before the run that reads the file.
class ValuesCheckE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new pkg::testing::TempDir("values-check-e2e-");
    const std::string registry = dir_->path() + "/registry";
    // The package's content: a ConfigMap named after a data value.
    write(registry + "/registry.local/web/1.0.0/config/cm.yml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: (@= data.values.name @)\n"
          "data:\n  greeting: (@= data.values.greeting @)\n");
    // Declares the data values and their defaults. cm.yml reads only name and greeting, so
    // whatever a values file gives for replicas does not show in the ConfigMap.
    write(registry + "/registry.local/web/1.0.0/config/values.yml",
          "#@data/values\n---\nname: web\ngreeting: hello\nreplicas: 1\n");
    // Folders stand for image references: registry.local/repo:1.0.0, which the PackageRepository
    // below fetches, is registry.local/repo/1.0.0 here.
    const std::string root = registry + "/registry.local/repo/1.0.0/packages/web.example.org";
    write(root + "/metadata.yml",
          "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: PackageMetadata\nmetadata:\n"
          "  name: web.example.org\nspec:\n  displayName: web\n");
    write(root + "/1.0.0.yml", package_doc("1.0.0", true));
    write(root + "/2.0.0.yml", package_doc("2.0.0", false));

    // The controller runs in this process and starts the stand-in tools from PATH.
    path_ = new ScopedEnv("PATH", pkg::testing::standin_bin() + ":/usr/local/bin:/usr/bin:/bin");
    // Like PATH, this has to be set before the server starts, because the tools inherit the
    // environment of this process.
    registry_env_ = new ScopedEnv("STANDIN_REGISTRY_DIR", registry);
    sandbox::Options options;
    options.kubeconfig_path = dir_->file("kubeconfig");
    // The cache lies in the temporary folder, so nothing is carried over from an earlier run.
    // Setting CONTROLLER_LOG to any value, even an empty one, turns the controller's log on.
    options.extensions.push_back(std::make_shared<sandbox::controller::Controller>(
        sandbox::controller::Options{.cache_folder = dir_->path() + "/cache",
                                     .log = std::getenv("CONTROLLER_LOG") != nullptr}));
    server_ = new sandbox::Server(options);
    server_->start();
    // Comes after start(), as the address and credentials are taken from the running server's
    // kubeconfig.
    client_ = new std::shared_ptr<kube::Client>(kube::new_http_client(
        kube::direct_rest_config(kube::parse_kubeconfig(server_->kubeconfig()), {})));
    // A Namespace is cluster-scoped, hence the empty namespace argument. It must exist before the
    // PackageRepository is created in it.
    res(kube::gvrs::kNamespaces, "")->create({{"metadata", {{"name", "apps"}}}});
    res(kube::gvrs::kPackageRepositories)
        ->create(
            {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
             {"kind", "PackageRepository"},
             {"metadata", {{"name", "repo"}, {"namespace", "apps"}}},
             {"spec", {{"fetch", {{"hurlexBundle", {{"image", "registry.local/repo:1.0.0"}}}}}}}});
    // The controller makes the Packages in the background. Without this wait for both versions, an
    // install could run too early and get the "no available package" note in place of findings.
    ASSERT_TRUE(eventually([] { return res(kube::gvrs::kPackages)->list()["items"].size() == 2; }))
        << "the repository's Packages did not appear";
  }
  // The server stops while PATH, the registry variable and the cache folder still exist, because
  // its controller uses them until then. The folder goes last.
  static void TearDownTestSuite() {
    kube::close_idle_connections();
    server_->stop();
    delete client_;
    delete server_;
    delete registry_env_;
    delete path_;
    delete dir_;
  }

  static kube::ResourcePtr res(const kube::GroupVersionResource& gvr,
                               const std::string& ns = "apps") {
    return (*client_)->resource(gvr, ns);
  }
  // Only a not-found answer counts as absent. Other errors are thrown on, so a failed request
  // cannot make an EXPECT_FALSE(exists(...)) pass.
  static bool exists(const kube::GroupVersionResource& gvr, const std::string& name,
                     const std::string& ns = "apps") {
    try {
      res(gvr, ns)->get(name);
      return true;
    } catch (const base::Error& e) {
      if (kube::is_not_found(e)) return false;
      throw;
    }
  }

  // jex-package in the test's folder, where the values files are.
  e2e::Result run(std::vector<std::string> args) {
    e2e::RunOptions o;
    o.env = {"JEX_KUBECONFIG=" + dir_->file("kubeconfig"), "HOME=" + dir_->path()};
    // Lets the tests pass the bare name values.yml, which is also how the expected messages spell
    // the file.
    o.cwd = dir_->path();
    args.insert(args.end(), {"-n", "apps", "--wait-check-interval", "100ms"});
    return e2e::run(e2e::bin("jex-package"), args, o);
  }
  // Writes values.yml with `text` (NAME replaced by `name`).
  void values(const std::string& name, std::string text) {
    // The search starts again from the beginning after each replacement, so `name` must not
    // contain NAME itself or the loop would not end. Text without NAME is written unchanged.
    for (auto at = text.find("NAME"); at != std::string::npos; at = text.find("NAME")) {
      text.replace(at, 4, name);
    }
    write(dir_->file("values.yml"), text);
  }
  std::vector<std::string> install(const std::string& name, const std::string& version = "1.0.0") {
    return {"install",       name,        "-p", "web.example.org", "--version", version,
            "--values-file", "values.yml"};
  }
  // The ConfigMap is named by the `name` data value, not by the installation, so the tests give
  // both the same name. A missing ConfigMap throws and fails the test.
  static std::string configmap_greeting(const std::string& name) {
    return res(kube::gvrs::kConfigMaps)->get(name)["data"]["greeting"].get<std::string>();
  }

  // Plain pointers, so that TearDownTestSuite decides when each object goes and in what order,
  // rather than static destruction at exit.
  static pkg::testing::TempDir* dir_;
  static ScopedEnv* path_;
  static ScopedEnv* registry_env_;
  static sandbox::Server* server_;
  static std::shared_ptr<kube::Client>* client_;
};
pkg::testing::TempDir* ValuesCheckE2E::dir_ = nullptr;
ScopedEnv* ValuesCheckE2E::path_ = nullptr;
ScopedEnv* ValuesCheckE2E::registry_env_ = nullptr;
sandbox::Server* ValuesCheckE2E::server_ = nullptr;
std::shared_ptr<kube::Client>* ValuesCheckE2E::client_ = nullptr;

TEST_F(ValuesCheckE2E, FindingsWarnByDefaultAndTheInstallGoesOn) {
  values("warned", kWrongValues);
  const e2e::Result r = run(install("warned"));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Warning: values.yml: extra: not a key of the values schema\n"
                               "Warning: values.yml: replicas: expected an integer, got a "
                               "string\n"));
  // Both the wrong value and the value of the unknown key begin with s3cr3t, so this one search
  // covers the two.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t"))) << "a value was printed";
  // Through the controller: the package was deployed with the values as given.
  EXPECT_THAT(r.out, HasSubstr("Deploy succeeded"));
  // kWrongValues has no greeting, so "hello" is the package's own default, while finding the
  // ConfigMap as "warned" shows that the file's name was used.
  EXPECT_EQ(configmap_greeting("warned"), "hello");
}

TEST_F(ValuesCheckE2E, StrictFailsBeforeAnythingIsWritten) {
  values("strict", kWrongValues);
  const e2e::Result r = run(args_with(install("strict"), "--values-validation=strict"));
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Error: Values do not meet the values schema of package "
                               "'web.example.org' version '1.0.0' (--values-validation=strict):\n" +
                               std::string(kFindings)));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t"))) << "a value was printed";
  EXPECT_FALSE(exists(kube::gvrs::kServiceAccounts, "strict-apps-sa"));
  // Cluster-scoped kinds are looked up with an empty namespace; "apps" is still part of their
  // names, which are built from installation and namespace.
  EXPECT_FALSE(exists(kube::gvrs::kClusterRoles, "strict-apps-cluster-role", ""));
  EXPECT_FALSE(exists(kube::gvrs::kClusterRoleBindings, "strict-apps-cluster-rolebinding", ""));
  EXPECT_FALSE(exists(kube::gvrs::kSecrets, "strict-apps-values"));
  EXPECT_FALSE(exists(kube::gvrs::kPackageInstalls, "strict"));
}

TEST_F(ValuesCheckE2E, IgnoreSkipsTheCheckAndValuesThatMeetTheSchemaGiveNoFinding) {
  values("ignored", kWrongValues);
  e2e::Result r = run(args_with(install("ignored"), "--values-validation=ignore"));
  ASSERT_EQ(r.status, 0) << r.describe();
  // Each finding starts with the file name, so its absence from stderr means that none was
  // printed.
  EXPECT_THAT(r.err, Not(HasSubstr("values.yml")));
  EXPECT_THAT(r.err, Not(HasSubstr("Note:")));
  EXPECT_EQ(configmap_greeting("ignored"), "hello");

  values("fine", "name: fine\ngreeting: hi\nreplicas: 3\n");
  r = run(args_with(install("fine"), "--values-validation=strict"));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.err, Not(HasSubstr("values.yml")));
  EXPECT_THAT(r.err, Not(HasSubstr("Note:")));
  EXPECT_EQ(configmap_greeting("fine"), "hi");

  // Update without --version checks against the installation's own version; strict keeps the
  // values Secret as it was.
  values("fine", "name: fine\ngreeting: 7\n");
  // Names neither package nor version. The file leaves out replicas, which is no finding; the
  // unquoted 7 is the only one.
  r = run(
      {"installed", "update", "fine", "--values-file", "values.yml", "--values-validation=strict"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Error: Values do not meet the values schema of package "
                               "'web.example.org' version '1.0.0' (--values-validation=strict):\n"
                               "values.yml: greeting: expected a string, got an integer\n"));
  // Secret data is base64. "greeting: hi" is from the install above, so the refused file did not
  // replace it.
  EXPECT_THAT(base::base64_decode(res(kube::gvrs::kSecrets)
                                      ->get("fine-apps-values")["data"]["values.yaml"]
                                      .get<std::string>()),
              HasSubstr("greeting: hi"));
}

TEST_F(ValuesCheckE2E, NoSchemaOrNoMatchingVersionIsANote) {
  values("plain", "name: plain\nanything: 1\n");
  // Even strict lets the install go on when there is no schema to check against, and the key
  // `anything` is not reported.
  e2e::Result r = run(args_with(install("plain", "2.0.0"), "--values-validation=strict"));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Note: values not checked: package 'web.example.org' version "
                               "'2.0.0' has no values schema\n"));

  values("missing", "name: missing\n");
  // No Package has version 9.0.0, so the installation could not reconcile; --wait=false lets the
  // command end once the objects are written.
  r = run(args_with(install("missing", "9.0.0"), "--values-validation=strict", "--wait=false"));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Note: values not checked: no available package 'web.example.org' "
                               "matches version '9.0.0' in namespace 'apps': Expected to find at "
                               "least one version"));
  EXPECT_TRUE(exists(kube::gvrs::kPackageInstalls, "missing"));
}

TEST_F(ValuesCheckE2E, TheFlagInHelpAndABadValue) {
  const std::string line =
      "      --values-validation string                  What to do when the values file does "
      "not meet the package's values schema: warn, strict (fail) or ignore, optional (default "
      "\"warn\")\n";
  // The vector type is spelled out because a nested braced list alone gives the loop no element
  // type to deduce.
  for (const std::vector<std::string>& help :
       {std::vector<std::string>{"install", "--help"},
        std::vector<std::string>{"installed", "create", "--help"},
        std::vector<std::string>{"installed", "update", "--help"}}) {
    // Calls the binary directly, as run() would add the namespace and wait flags.
    const e2e::Result r = e2e::run(e2e::bin("jex-package"), help);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr(line)) << help[0] << " " << help[1];
  }
  values("bad", "name: bad\n");
  const e2e::Result r = run(args_with(install("bad"), "--values-validation=lenient"));
  EXPECT_EQ(r.status, 1) << r.describe();
  // Compares the whole of stderr, so the flag error must be the only message; the values file
  // itself meets the schema.
  EXPECT_EQ(r.err,
            "Error: Expected --values-validation to be one of strict, warn or ignore, got "
            "'lenient'\n");
  EXPECT_FALSE(exists(kube::gvrs::kPackageInstalls, "bad"));
  // The plugin's own lint of its flags stays clean.
  const e2e::Result lint = e2e::run(e2e::bin("jex-package"), {"lint"});
  EXPECT_EQ(lint.status, 0) << lint.describe();
}

}  // namespace
