// The local reconciler: the local-fetch map, the minimal core client's answers, and local
// reconciles of small packages on disk running the real fetch and template steps with the
// stand-in tools (an App, and a PackageInstall with its Package), run twice to show that nothing
// carries over.

#include "trisk/local/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kube/errors.h"
#include "kube/memstore/store.h"
#include "kube/test_support.h"
#include "pkg/fetch/testing.h"

namespace trisk::local {
namespace {

namespace fs = std::filesystem;
namespace cfg = tolvan::config;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Every directory is named after its index and holds two identical git contents. Because both
// start out equal, a test can see that the adjustment touches the first content and leaves the
// second alone. config_with(1) gives one directory "0" with two git contents that include "*.yml".
cfg::Config config_with(std::size_t directories) {
  cfg::Config c;
  for (std::size_t i = 0; i < directories; ++i) {
    cfg::Directory d;
    d.path = std::to_string(i);
    cfg::DirectoryContents content;
    content.path = ".";
    content.git = cfg::DirectoryContentsGit{};
    content.include_paths = {"*.yml"};
    d.contents.push_back(content);
    d.contents.push_back(content);
    c.directories.push_back(d);
  }
  return c;
}

TEST(LocalTolvanConf, AnnotationsMapFetchIndexesToLocalDirectories) {
  // The "." path comes back as "/work/pkg/", with a trailing slash and no dot, while "sub/dir" is
  // simply appended. The "other" key lacks the prefix and leaves no entry in the map.
  const LocalTolvanConf conf =
      LocalTolvanConf::from_annotations({{"trisk.ostrim.dev/local-fetch-0", "."},
                                         {"trisk.ostrim.dev/local-fetch-3", "sub/dir"},
                                         {"other", "x"}},
                                        "/work/pkg");
  EXPECT_EQ(conf.dirs(), (std::map<int, std::string>{{0, "/work/pkg/"}, {3, "/work/pkg/sub/dir"}}));

  // Index 0 becomes a directory source of the local path; its other settings go; index 3 is
  // beyond the one directory and changes nothing.
  const cfg::Config adjusted = conf.adjust(config_with(1));
  ASSERT_EQ(adjusted.directories.size(), 1u);
  const auto& contents = adjusted.directories[0].contents;
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0].path, ".");
  ASSERT_TRUE(contents[0].directory);
  EXPECT_EQ(contents[0].directory->path, "/work/pkg/");
  EXPECT_FALSE(contents[0].git);
  EXPECT_TRUE(contents[0].include_paths.empty());
  EXPECT_TRUE(contents[1].git);
  EXPECT_EQ(adjusted.api_version, config_with(1).api_version);
  // With 3 as the only index and a single directory, no content is replaced, so the whole
  // configuration compares equal to the input.
  EXPECT_EQ(LocalTolvanConf({{3, "/x"}}).adjust(config_with(1)), config_with(1));

  // The suffixes cover letters, an empty index and a minus sign. The last one matters because a
  // signed integer parser would accept "-1", yet it must be refused like the others.
  for (const char* key : {"trisk.ostrim.dev/local-fetch-abc", "trisk.ostrim.dev/local-fetch-",
                          "trisk.ostrim.dev/local-fetch--1"}) {
    try {
      LocalTolvanConf::from_annotations({{key, "."}}, "/w");
      // ADD_FAILURE records the failure without leaving the function, so the loop still tries the
      // remaining keys.
      ADD_FAILURE() << key;
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Calculating local tolvan changes: ")) << key;
    }
  }
}

TEST(MinCoreClient, AnswersOfTheMinimalCoreClient) {
  // The null first argument means there is no real client to fall back to, so every answer below
  // comes from these two documents or from the built-in defaults.
  MinCoreClient client(nullptr,
                       {{{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "vals"}, {"namespace", "apps"}}},
                         {"stringData", {{"values.yml", "a: 1\n"}}}}},
                       {{{"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", "cm"}, {"namespace", "apps"}}},
                         {"data", {{"k", "v"}}}}});
  const Json secret = client.resource(kube::gvrs::kSecrets, "apps")->get("vals");
  // The client folds stringData into data and encodes it in base64, the form in which a cluster
  // returns Secrets. The five bytes of "a: 1\n" become "YTogMQo=", and the plain stringData field
  // must be gone.
  EXPECT_EQ(secret["data"]["values.yml"], "YTogMQo=");
  EXPECT_FALSE(secret.contains("stringData"));
  EXPECT_EQ(client.resource(kube::gvrs::kConfigMaps, "apps")->get("cm")["data"]["k"], "v");

  // Not in the documents and no cluster: not found, also in another namespace.
  for (auto [gvr, ns, name] : {std::tuple{kube::gvrs::kSecrets, "apps", "missing"},
                               std::tuple{kube::gvrs::kSecrets, "other", "vals"},
                               std::tuple{kube::gvrs::kConfigMaps, "apps", "missing"}}) {
    try {
      client.resource(gvr, ns)->get(name);
      ADD_FAILURE() << name;
    } catch (const base::Error& e) {
      EXPECT_TRUE(kube::is_not_found(e)) << e.what();
    }
  }

  // Created Secrets stay in this client only, and are found afterwards.
  auto secrets = client.resource(kube::gvrs::kSecrets, "apps");
  // The value is already base64 ("e30=" is "{}") and must come back unchanged: only stringData is
  // encoded, never data.
  secrets->create({{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", "web-fetch-0"}, {"namespace", "apps"}}},
                   {"data", {{".dockerconfigjson", "e30="}}}});
  EXPECT_EQ(secrets->get("web-fetch-0")["data"][".dockerconfigjson"], "e30=");

  // Without a real client a ServiceAccount lookup gives an empty object instead of a not-found
  // error, and the token request below does the same.
  EXPECT_EQ(client.resource(kube::gvrs::kServiceAccounts, "apps")->get("sa"), Json::object());
  EXPECT_EQ(client.resource(kube::gvrs::kServiceAccounts, "apps")
                ->create_subresource("sa", "token", Json::object()),
            Json::object());
  const kube::ServerVersion v = client.server_version();
  EXPECT_EQ(v.major, "1");
  EXPECT_EQ(v.minor, "30.0-invalid");
  EXPECT_EQ(v.git_version, "1.30.0-invalid");
  EXPECT_EQ(client.server_groups()["groups"], Json::array());

  // Compares the whole message, so an error of another kind, such as not found, does not pass for
  // an unsupported operation.
  auto expect_not_implemented = [](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "Not implemented");
    }
  };
  // Secrets support get and create, as used above; listing, updating and removing are refused even
  // though "vals" exists. Other resource kinds are refused already on get.
  expect_not_implemented([&] { secrets->list(); });
  expect_not_implemented([&] { secrets->update(Json::object()); });
  expect_not_implemented([&] { secrets->remove("vals"); });
  expect_not_implemented([&] { client.resource(kube::gvrs::kNamespaces, "")->get("apps"); });
  expect_not_implemented([&] { client.resource(kube::gvrs::kApps, "apps")->get("web"); });
  expect_not_implemented([&] { client.server_resources("v1"); });
}

// Runs the stand-ins, keeping what zub printed; plon is never run (nothing is deployed).
class LocalRunner : public pkg::exec::CmdRunner {
 public:
  std::optional<pkg::exec::ProcessError> run(const proc::Command& c) override {
    // Passes an empty stop token, which can never request a stop, so both entry points share the
    // recording and capturing below.
    return run_with_cancel(c, {});
  }
  std::optional<pkg::exec::ProcessError> run_with_cancel(const proc::Command& c,
                                                         std::stop_token cancel) override {
    // Recorded before the early return for plon, so an attempt to run it still shows up in the
    // list even though no process is started. The tests that count plon calls depend on this
    // order.
    names.push_back(c.name);
    if (c.name == "plon") return std::nullopt;
    proc::Command copy = c;
    if (c.name == "zub") {
      // Copies each chunk of output into `templated` and then hands it to the original writer, so
      // the pipeline still receives it. The original writer may be unset, and calling an empty
      // std::function would throw, hence the check. The lambda holds `this`, so the runner must
      // outlive the command.
      copy.stdout_writer = [this, w = c.stdout_writer](std::string_view s) {
        templated.append(s);
        if (w) w(s);
      };
    }
    return real.run_with_cancel(copy, std::move(cancel));
  }
  pkg::exec::PlainCmdRunner real;
  std::vector<std::string> names;
  std::string templated;
};

const std::string kTemplate =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\ndata:\n"
    "  greeting: (@= data.values.greeting @)\n";

// Sets up a package folder in a temporary directory and makes that directory current, so that the
// relative annotation value "pkg" resolves to it. The working directory belongs to the whole
// process, so these tests cannot run in parallel threads. Tests normally go through load() and
// then reconcile().
class LocalReconcile : public ::testing::Test {
 protected:
  LocalReconcile() {
    dir.write("pkg/config/cm.yml", kTemplate);
    dir.write("pkg/config/values.yml", "#@data/values\n---\ngreeting: hello\n");
    fs::current_path(dir.path());
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary directory by the time `dir` goes away.
  ~LocalReconcile() override { fs::current_path(old_cwd); }

  trisk::authoring::Configs load(const std::string& text) {
    dir.write("package-resources.yml", text);
    auto r = trisk::authoring::new_config_from_files({dir.file("package-resources.yml")});
    // Turns a returned load error into an exception, so a broken document fails the test at once
    // instead of reconciling partial configs.
    if (r.error) throw *r.error;
    return r.configs;
  }

  // Reconciles and returns the App as the reconcile left it.
  apis::App reconcile(const trisk::authoring::Configs& configs, LocalReconcileOptions options = {},
                      std::shared_ptr<trisk::cmd::core::DepsFactory> deps = nullptr) {
    // Local fetching is forced on and the post-reconcile hook is overwritten, so a caller's own
    // values for these two are lost. Tests that need their own post hook call new_reconciler
    // directly.
    options.local_fetch = true;
    apis::App result;
    // The hook's `app` is the state from before the reconcile, so only its namespace and name are
    // used, to read the updated App through the client. The hook runs inside reconcile(), which is
    // why capturing the local `result` by reference is fine.
    options.post_reconcile_hook = [&](const std::shared_ptr<kube::Client>& apps,
                                      const apis::App& app) {
      result = apis::decode<apis::App>(
          apps->resource(kube::gvrs::kApps, app.metadata.namespace_)->get(app.metadata.name),
          "App");
    };
    // The runner is shared by all reconciles of a test and appends its output, so the text of an
    // earlier run has to be dropped first.
    runner->templated.clear();
    new_reconciler(std::move(deps), runner, {})->reconcile(configs, options);
    return result;
  }

  // Initialized before the constructor body changes the directory, so it holds the original one.
  fs::path old_cwd = fs::current_path();
  pkg::testing::TempDir dir{"local-reconcile-"};
  pkg::testing::ScopedPath path{{pkg::testing::standin_bin()}};
  std::shared_ptr<LocalRunner> runner = std::make_shared<LocalRunner>();
};

// The git source is empty, so the fetch depends on the annotation that redirects index 0 to "pkg".
// The Secret feeds the template through valuesFrom, and tests swap GREETING for a value they can
// recognize in the output.
const std::string kAppDocs = R"(apiVersion: plonctrl.r7mq.io/v1alpha1
kind: App
metadata:
  name: web
  namespace: apps
  annotations:
    trisk.ostrim.dev/local-fetch-0: pkg
spec:
  serviceAccountName: deployer
  fetch:
  - git: {}
  template:
  - zub:
      valuesFrom:
      - secretRef:
          name: web-values
  deploy:
  - plon: {}
---
apiVersion: v1
kind: Secret
metadata:
  name: web-values
  namespace: apps
stringData:
  values.yml: "greeting: GREETING"
)";

// Replaces the first occurrence only. If `from` is absent, find() returns npos and
// std::string::replace throws std::out_of_range, so a mistyped marker fails the test instead of
// leaving the text as it was.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST_F(LocalReconcile, AnAppFetchesTheLocalDirectoryAndTemplatesItFreshEachRun) {
  // The two greetings differ, so values left over from the first run would show up in the second
  // run's output.
  for (const std::string greeting : {"from-secret", "second-run"}) {
    SCOPED_TRACE(greeting);
    const apis::App app = reconcile(load(replace(kAppDocs, "GREETING", greeting)));
    // The expected keys are in alphabetical order (data before kind), unlike in the template file.
    EXPECT_EQ(runner->templated, "apiVersion: v1\ndata:\n  greeting: " + greeting +
                                     "\nkind: ConfigMap\nmetadata:\n  name: web\n");
    // An ASSERT, because the lines below dereference both optional parts of the status.
    ASSERT_TRUE(app.status.fetch && app.status.template_);
    EXPECT_EQ(app.status.fetch->exit_code, 0) << app.status.fetch->stderr_;
    EXPECT_EQ(app.status.template_->exit_code, 0) << app.status.template_->stderr_;
    // Nothing is deployed locally: without a cluster the deploy tool cannot be prepared.
    EXPECT_THAT(app.status.generic.useful_error_message, HasSubstr("Preparing plon"));
    // The deploy failure counts once in each run. A status carried over from the first run would
    // give 2 in the second.
    EXPECT_EQ(app.status.consecutive_reconcile_failures, 1);
    EXPECT_EQ(std::count(runner->names.begin(), runner->names.end(), "plon"), 0);
  }
}

TEST_F(LocalReconcile, TheControllerLogIsShownOnlyWithDebug) {
  const auto configs = load(replace(kAppDocs, "GREETING", "x"));
  for (bool debug : {false, true}) {
    LocalReconcileOptions options;
    options.debug = debug;
    ::testing::internal::CaptureStderr();
    reconcile(configs, options);
    // Ends the capture before the checks, so their own failure messages reach the real standard
    // error.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (debug) {
      EXPECT_THAT(err, HasSubstr("deploy.app: Started deploy"));
      EXPECT_THAT(err, HasSubstr("deploy.app: Updating status"));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(LocalReconcile, ErrorsOfTheSetupAndOfTheHooksEndTheReconcile) {
  // The index becomes "zero", which is not a number. The same configs serve all three cases of
  // this test.
  auto configs =
      load(replace(replace(kAppDocs, "GREETING", "x"), "local-fetch-0", "local-fetch-zero"));
  LocalReconcileOptions options;
  options.local_fetch = true;
  try {
    new_reconciler(nullptr, runner, {})->reconcile(configs, options);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Calculating local tolvan changes: "));
  }
  // Resetting the options also turns local_fetch off, so the malformed annotation is no longer
  // read and the reconcile gets as far as the hooks.
  options = {};
  bool post_called = false;
  options.pre_reconcile_hook = [](const auto&, const apis::App&) {
    throw base::Error("pre hook refused");
  };
  // The flag shows that an error from the pre hook ends the reconcile before the post hook is
  // reached.
  options.post_reconcile_hook = [&](const auto&, const apis::App&) { post_called = true; };
  EXPECT_THROW(new_reconciler(nullptr, runner, {})->reconcile(configs, options), base::Error);
  EXPECT_FALSE(post_called);
  options.pre_reconcile_hook = {};
  // Pipeline failures only go into the App's status, so the post hook is still reached and its own
  // error is the one that arrives at the caller.
  options.post_reconcile_hook = [](const auto&, const apis::App&) {
    throw base::Error("post hook refused");
  };
  try {
    new_reconciler(nullptr, runner, {})->reconcile(configs, options);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "post hook refused");
  }
}

// Version 1.0.0 of the Package satisfies the install's ">=1.0.0" constraint. The local-fetch
// annotation sits on the PackageInstall, while the fetch entry it redirects, index 0, comes from
// the Package's template.
const std::string kPackageDocs = R"(apiVersion: data.packaging.ostrim.dev/v1alpha1
kind: Package
metadata:
  name: web.example.org.1.0.0
  namespace: apps
spec:
  refName: web.example.org
  version: 1.0.0
  template:
    spec:
      fetch:
      - hurlexBundle:
          image: registry.local/web:1.0.0
      template:
      - zub: {}
      deploy:
      - plon: {}
---
apiVersion: packaging.ostrim.dev/v1alpha1
kind: PackageInstall
metadata:
  name: web
  namespace: apps
  annotations:
    trisk.ostrim.dev/local-fetch-0: pkg
spec:
  serviceAccountName: deployer
  packageRef:
    refName: web.example.org
    versionSelection:
      constraints: ">=1.0.0"
  values:
  - secretRef:
      name: web-values
---
apiVersion: v1
kind: Secret
metadata:
  name: web-values
  namespace: apps
stringData:
  values.yml: "greeting: GREETING"
)";

TEST_F(LocalReconcile, APackageInstallBecomesAnAppFromItsPackage) {
  for (const std::string greeting : {"installed", "again"}) {
    SCOPED_TRACE(greeting);
    const apis::App app = reconcile(load(replace(kPackageDocs, "GREETING", greeting)));
    // The App was generated from the Package, with the install's values and a placeholder
    // pull-secret, and its bundle fetch was redirected to the local folder.
    EXPECT_EQ(app.metadata.annotation("packaging.ostrim.dev/package-version"), "1.0.0");
    ASSERT_EQ(app.spec.fetch.size(), 1u);
    // The App's spec still names the bundle: the redirect changes the fetch configuration, not the
    // App itself.
    ASSERT_TRUE(app.spec.fetch[0].hurlex_bundle);
    EXPECT_EQ(app.spec.fetch[0].hurlex_bundle->secret_ref->name, "web-fetch-0");
    EXPECT_EQ(runner->templated, "apiVersion: v1\ndata:\n  greeting: " + greeting +
                                     "\nkind: ConfigMap\nmetadata:\n  name: web\n");
    EXPECT_EQ(app.status.consecutive_reconcile_failures, 1);
  }
}

TEST_F(LocalReconcile, WithAnAppAndAPackageInstallOnlyTheInstallsNameAndAnnotationsCount) {
  // The App document has another name and points its fetch at a folder that does not exist.
  const std::string app_doc = R"(apiVersion: plonctrl.r7mq.io/v1alpha1
kind: App
metadata:
  name: other
  namespace: elsewhere
  annotations:
    trisk.ostrim.dev/local-fetch-0: does-not-exist
spec:
  fetch:
  - git: {}
---
)";
  // Had the App document's annotation been used, the fetch would have pointed at a missing folder,
  // so the successful fetch below also proves which annotations were applied.
  const apis::App app =
      reconcile(load(app_doc + replace(kPackageDocs, "GREETING", "install-wins")));
  EXPECT_EQ(app.metadata.name, "web");
  EXPECT_EQ(app.metadata.namespace_, "apps");
  // The first PackageInstall reconcile made the App the Package's before the App reconciled.
  EXPECT_EQ(app.metadata.annotation("packaging.ostrim.dev/package-ref-name"), "web.example.org");
  ASSERT_TRUE(app.status.fetch);
  EXPECT_EQ(app.status.fetch->exit_code, 0) << app.status.fetch->stderr_;
  EXPECT_THAT(runner->templated, HasSubstr("greeting: install-wins"));
}

// Hands out clients of one in-memory cluster.
class StoreDeps : public trisk::cmd::core::DepsFactory {
 public:
  // Every call below makes a new client over this one store, so objects a test adds later are
  // visible to clients of all kinds.
  explicit StoreDeps(std::shared_ptr<kube::memstore::Store> store) : store_(std::move(store)) {}
  kube::CoreClientset core_client() override {
    return kube::CoreClientset(kube::memstore::new_client(store_));
  }
  kube::DynamicClient dynamic_client() override {
    return kube::DynamicClient(kube::memstore::new_client(store_));
  }
  kube::PlonCtrlClientset plonctrl_client() override {
    return kube::PlonCtrlClientset(kube::memstore::new_client(store_));
  }
  kube::PackageClientset package_client() override {
    return kube::PackageClientset(kube::memstore::new_client(store_));
  }
  std::string rest_host() override { return host; }
  std::string host = "https://10.1.2.3:6443";

 private:
  std::shared_ptr<kube::memstore::Store> store_;
};

TEST_F(LocalReconcile, UseClusterPreparesInClusterAccessAndUsesTheRealCoreClient) {
  // The reconcile sets these variables in the process environment, so they are cleared first;
  // otherwise inherited values could satisfy the checks below.
  kube::testing::ScopedEnv h("KUBERNETES_SERVICE_HOST", std::nullopt);
  kube::testing::ScopedEnv p("KUBERNETES_SERVICE_PORT", std::nullopt);
  kube::testing::ScopedEnv c("PLONCTRL_KUBERNETES_CA_DATA", std::nullopt);
  auto store = kube::memstore::new_seeded_store();
  auto deps = std::make_shared<StoreDeps>(store);
  auto configs = load(replace(kAppDocs, "GREETING", "x"));
  LocalReconcileOptions options;
  options.use_cluster = true;
  // The store has no kube-root-ca.crt yet. This belongs to the setup, so the error is thrown and
  // not recorded in the App's status.
  try {
    new_reconciler(deps, runner, {})->reconcile(configs, options);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Fetching kube-root-ca.crt: "));
  }
  // Host and port are already set when the certificate lookup fails, so they can be checked
  // although the reconcile threw.
  EXPECT_STREQ(std::getenv("KUBERNETES_SERVICE_HOST"), "10.1.2.3");
  EXPECT_STREQ(std::getenv("KUBERNETES_SERVICE_PORT"), "6443");

  store->add({{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "kube-root-ca.crt"}, {"namespace", "kube-public"}}},
              {"data", {{"ca.crt", "CA PEM"}}}});
  store->add({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  // The service account comes from the cluster: a missing one fails the deploy preparation.
  deps->host = "https://api.example.org";
  const apis::App app = reconcile(configs, options, deps);
  // The new host URL has no port, so the https default of 443 replaces the earlier 6443.
  EXPECT_STREQ(std::getenv("KUBERNETES_SERVICE_PORT"), "443");
  EXPECT_STREQ(std::getenv("PLONCTRL_KUBERNETES_CA_DATA"), "CA PEM");
  // With the cluster's core client in use, a missing service account is an error, whereas the
  // minimal client alone would answer with an empty object. As a pipeline failure it lands in the
  // status and nothing is thrown.
  EXPECT_THAT(app.status.generic.useful_error_message,
              HasSubstr("Preparing plon: Getting service account: "));

  // The certificate is in the store by now, so the only thing left to fail is the host, and that
  // error is thrown like other setup failures.
  deps->host = "not a url";
  try {
    new_reconciler(deps, runner, {})->reconcile(configs, options);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Parsing host: "));
  }
}

}  // namespace
}  // namespace trisk::local
