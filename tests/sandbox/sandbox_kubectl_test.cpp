// The sandbox checked with kubectl as the independent client: each suite starts a sandbox
// in-process on a free port and runs kubectl against the kubeconfig it writes, with a private HOME
// and cache directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/temp_dir.h"
#include "proc/process.h"
#include "sandbox/protobuf.h"
#include "sandbox/server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The code stays -1 until a run has returned its exit status, so a Result that was never filled in
// cannot pass for success.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

constexpr std::string_view kTempPrefix = "sandbox-kubectl-";

// Texts kubectl prints when discovery goes wrong.
bool has_discovery_error(const std::string& err) {
  // Plain case-sensitive substring search over the whole of stderr. The last needle is broad on
  // purpose of matching: any message that contains the word "discovery" counts, whatever else it
  // says. The two adjacent literals join into one needle.
  for (const char* needle : {"couldn't get resource list", "memcache.go",
                             "unable to retrieve the "
                             "complete list of server APIs",
                             "failed to download openapi", "discovery"}) {
    if (err.find(needle) != std::string::npos) return true;
  }
  return false;
}

// One running sandbox with a directory of its own, which holds the kubeconfig, kubectl's HOME and
// its cache. The constructor returns only after start() has, so a test can call kubectl straight
// away, and an exception from start() leaves no Cluster behind. Several can live side by side, as
// the fault tests do.
class Cluster {
 public:
  explicit Cluster(sandbox::Options options = {}) {
    // Replaces any kubeconfig path the caller set. dir_ can be used here because the member
    // initializers run before the constructor's body.
    options.kubeconfig_path = (dir_ / "kubeconfig").string();
    server_ = std::make_unique<sandbox::Server>(options);
    server_->start();
  }
  sandbox::Server& server() { return *server_; }
  const fs::path& dir() const { return dir_; }
  std::string kubeconfig() const { return (dir_ / "kubeconfig").string(); }

  // Runs kubectl to its end and hands back whatever happened: a non-zero exit is not a failure
  // here, so tests of refusals call this and the others call ok(). on_out gets the whole of stdout
  // so far rather than the new chunk, so a caller can search for text that was split between two
  // chunks. A stop request on the token ends the run early.
  Result kubectl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                 std::stop_token stop = {}, std::function<void(const std::string&)> on_out = {},
                 bool expect_discovery = true) {
    proc::Command cmd;
    cmd.name = "kubectl";
    cmd.args = {"--kubeconfig", kubeconfig()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    // HOME and the cache directory point into the temporary directory, so nothing cached for
    // another cluster is read and nothing is left in the developer's home. KUBECONFIG is blanked
    // because the file to use is named by the flag above.
    cmd.env = proc::extend_env(
        proc::inherit_env(),
        {"HOME=" + dir_.string(), "KUBECACHEDIR=" + (dir_ / "cache").string(), "KUBECONFIG="});
    cmd.stdin_data = std::move(input);
    Result r;
    cmd.stdout_writer = [&](std::string_view chunk) {
      r.out.append(chunk);
      if (on_out) on_out(r.out);
    };
    cmd.stderr_writer = proc::append_to(r.err);
    r.code = proc::run(cmd, stop).exit_code;
    if (expect_discovery) {
      // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
      // function that returns a Result.
      EXPECT_FALSE(has_discovery_error(r.err)) << r.err;
    }
    return r;
  }

  // kubectl that must succeed.
  std::string ok(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    // args is copied, not moved, because the failure message below prints it. The check is not
    // fatal, so a failed command still returns its stdout, which may be empty.
    Result r = kubectl(args, std::move(input));
    EXPECT_EQ(r.code, 0) << "kubectl " << testing::PrintToString(args) << "\n" << r.err;
    return r.out;
  }
  // When the command fails and prints nothing, json::parse throws on the empty text. The test then
  // ends with that exception after the failure recorded by ok(), which carries kubectl's stderr.
  json ok_json(std::vector<std::string> args) {
    args.push_back("-o");
    args.push_back("json");
    return json::parse(ok(std::move(args)));
  }

 private:
  base::TempDir tmp_{kTempPrefix};  // declared first: removed after the server has gone
  // Has to stay below tmp_, since members are initialized in the order of their declaration and
  // this one reads the path from it.
  fs::path dir_ = tmp_.path();
  std::unique_ptr<sandbox::Server> server_;
};

// The Namespace comes first because kubectl creates the documents in order and most of the others
// live in it. The tests count on the details: db sits in default so that a listing across
// namespaces differs from one of a single namespace, only web has the tier label, and the two
// Packages differ in spec.refName for the field selector.
constexpr const char* kManifests = R"(apiVersion: v1
kind: Namespace
metadata:
  name: apps
---
apiVersion: packaging.ostrim.dev/v1alpha1
kind: PackageInstall
metadata:
  name: web
  namespace: apps
  labels:
    tier: front
spec:
  serviceAccountName: web-apps-sa
  packageRef:
    refName: web.example.com
    versionSelection:
      constraints: 1.2.0
---
apiVersion: packaging.ostrim.dev/v1alpha1
kind: PackageInstall
metadata:
  name: db
  namespace: default
spec:
  packageRef:
    refName: db.example.com
---
apiVersion: packaging.ostrim.dev/v1alpha1
kind: PackageRepository
metadata:
  name: repo
  namespace: apps
spec:
  fetch:
    hurlexBundle:
      image: registry.example.com/repo:1.0.0
---
apiVersion: data.packaging.ostrim.dev/v1alpha1
kind: Package
metadata:
  name: web.example.com.1.2.0
  namespace: apps
spec:
  refName: web.example.com
  version: 1.2.0
---
apiVersion: data.packaging.ostrim.dev/v1alpha1
kind: Package
metadata:
  name: db.example.com.1.0.0
  namespace: apps
spec:
  refName: db.example.com
  version: 1.0.0
---
apiVersion: plonctrl.r7mq.io/v1alpha1
kind: App
metadata:
  name: web
  namespace: apps
spec:
  serviceAccountName: web-apps-sa
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
  namespace: apps
data:
  mode: fast
)";

// All tests of this suite share one server, so objects left by one are seen by the next. Tests
// that create objects therefore delete them before they end: KubeconfigAndCoreKinds, for one,
// expects exactly the three seeded namespaces, whatever order the tests run in.
class SandboxKubectl : public testing::Test {
 protected:
  // Made on the heap so that the server starts just before the suite's first test and goes right
  // after its last, not with the program's static objects.
  static void SetUpTestSuite() { cluster_ = new Cluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static Cluster* cluster_;
};
Cluster* SandboxKubectl::cluster_ = nullptr;

TEST_F(SandboxKubectl, KubeconfigAndCoreKinds) {
  struct stat st {};
  // Fatal, since the mode read below means nothing if stat failed.
  ASSERT_EQ(stat(cluster_->kubeconfig().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The file carries the credentials
  // kubectl logs in with, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Cluster& c = *cluster_;
  EXPECT_EQ(c.ok({"config", "view", "--minify", "-o", "jsonpath={.contexts[0].context.namespace}"}),
            "default");
  std::string version = c.ok({"version"});
  EXPECT_NE(version.find("Server Version: v1.32.0-sandbox"), std::string::npos) << version;

  json ns = c.ok_json({"get", "namespaces"});
  std::vector<std::string> names;
  for (const auto& i : ns["items"]) names.push_back(i["metadata"]["name"]);
  // Compares the order as well as the names, so the server has to list them sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"default", "kube-public", "kube-system"}));
  EXPECT_EQ(c.ok({"get", "nodes", "-o", "name"}), "node/sandbox\n");
  std::string yaml = c.ok({"get", "ns", "kube-system", "-o", "yaml"});
  EXPECT_NE(yaml.find("kind: Namespace"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("phase: Active"), std::string::npos) << yaml;

  // The strings below are fragments of rows (a plural, a short name, a group and version), looked
  // up one by one because the width of the columns depends on the longest entry.
  std::string resources = c.ok({"api-resources", "--no-headers"});
  for (const char* line :
       {"packageinstalls", "pkgi", "packaging.ostrim.dev/v1alpha1", "packagerepositories",
        "packagemetadatas", "apps", "clusterroles", "serviceaccounts"}) {
    EXPECT_NE(resources.find(line), std::string::npos) << line;
  }
}

TEST_F(SandboxKubectl, CreateGetPatchDeleteAcrossNamespaces) {
  Cluster& c = *cluster_;
  std::string created = c.ok({"create", "-f", "-"}, kManifests);
  EXPECT_NE(created.find("packageinstall.packaging.ostrim.dev/web created"), std::string::npos)
      << created;
  EXPECT_NE(created.find("app.plonctrl.r7mq.io/web created"), std::string::npos) << created;

  // Listing across namespaces and in one, with selectors.
  std::string all = c.ok({"get", "pkgi", "-A", "--no-headers", "-o",
                          "custom-columns=NS:.metadata.namespace,NAME:.metadata.name"});
  // kubectl pads a column to its widest value plus three spaces: "default" takes 7 + 3 = 10
  // characters, so "apps" is followed by six spaces. The rows come sorted by namespace, which puts
  // web before db.
  EXPECT_EQ(all, "apps      web\ndefault   db\n");
  // With neither -n nor -A the context's namespace applies, which is default, so web in apps must
  // not show up.
  EXPECT_EQ(c.ok({"get", "packageinstalls", "-o", "name"}),
            "packageinstall.packaging.ostrim.dev/db\n");
  EXPECT_EQ(c.ok({"get", "pkgi", "-A", "-l", "tier=front", "-o", "name"}),
            "packageinstall.packaging.ostrim.dev/web\n");
  EXPECT_EQ(c.ok({"get", "packages", "-A", "--field-selector", "spec.refName=db.example.com", "-o",
                  "name"}),
            "package.data.packaging.ostrim.dev/db.example.com.1.0.0\n");

  json web = c.ok_json({"get", "pkgi", "web", "-n", "apps"});
  EXPECT_EQ(web["metadata"]["generation"], 1);
  // A UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(web["metadata"]["uid"].get<std::string>().size(), 36u);
  EXPECT_EQ(web["spec"]["packageRef"]["versionSelection"]["constraints"], "1.2.0");
  std::string yaml = c.ok({"get", "pkgr", "repo", "-n", "apps", "-o", "yaml"});
  EXPECT_NE(yaml.find("image: registry.example.com/repo:1.0.0"), std::string::npos) << yaml;
  // The opening quote matters: it shows that the server filled in a string, where an unset time
  // would be printed as null.
  EXPECT_NE(yaml.find("creationTimestamp: \""), std::string::npos) << yaml;

  // Merge patch of the spec bumps the generation; a JSON patch of labels does not.
  c.ok({"patch", "pkgi", "web", "-n", "apps", "--type=merge", "-p", R"({"spec":{"paused":true}})"});
  // A JSON patch can add a key only under a parent that exists. This works because the manifest
  // already gives web a labels map.
  c.ok({"patch", "pkgi", "web", "-n", "apps", "--type=json", "-p",
        R"([{"op":"add","path":"/metadata/labels/extra","value":"yes"}])"});
  json patched = c.ok_json({"get", "pkgi", "web", "-n", "apps"});
  EXPECT_EQ(patched["spec"]["paused"], true);
  EXPECT_EQ(patched["metadata"]["labels"]["extra"], "yes");
  // 1 from the create plus 1 for the spec patch; the label patch must leave it alone, or this
  // would be 3.
  EXPECT_EQ(patched["metadata"]["generation"], 2);
  c.ok(
      {"patch", "cm", "settings", "-n", "apps", "-p", R"({"data":{"mode":"slow"}})"});  // strategic
  EXPECT_EQ(c.ok({"get", "cm", "settings", "-n", "apps", "-o", "jsonpath={.data.mode}"}), "slow");

  // Status only through the sub-resource.
  c.ok({"patch", "pkgi", "web", "-n", "apps", "--type=merge", "-p",
        R"({"status":{"friendlyDescription":"ignored"}})"});
  // The patch above succeeded, yet its status was dropped. jsonpath prints nothing for a field
  // that is absent.
  EXPECT_EQ(c.ok({"get", "pkgi", "web", "-n", "apps", "-o", "jsonpath={.status}"}), "");
  c.ok({"patch", "pkgi", "web", "-n", "apps", "--subresource=status", "--type=merge", "-p",
        R"({"status":{"friendlyDescription":"Reconcile succeeded","observedGeneration":2}})"});
  EXPECT_EQ(
      c.ok({"get", "pkgi", "web", "-n", "apps", "-o", "jsonpath={.status.friendlyDescription}"}),
      "Reconcile succeeded");

  // The server's error texts, as kubectl prints them.
  struct Case {
    std::vector<std::string> args;
    // The whole of stderr to expect. When empty, the loop below only looks for the server's text
    // about an invalid request.
    std::string err;
  };
  // The last case leans on the merge patch further up: spec.paused is true by now, so a test
  // operation that wants false fails and the server refuses the whole patch.
  std::vector<Case> cases = {
      {{"get", "pkgi", "nope", "-n", "apps"},
       "Error from server (NotFound): packageinstalls.packaging.ostrim.dev \"nope\" not found\n"},
      // kubectl looks the namespace up after a not-found answer.
      {{"get", "pkgi", "web", "-n", "missing"},
       "Error from server (NotFound): namespaces \"missing\" not found\n"},
      {{"patch", "pkgi", "web", "-n", "apps", "--type=json", "-p",
        R"([{"op":"test","path":"/spec/paused","value":false}])"},
       ""},
  };
  for (const auto& k : cases) {
    Result r = c.kubectl(k.args);
    EXPECT_EQ(r.code, 1) << testing::PrintToString(k.args);
    if (!k.err.empty()) {
      EXPECT_EQ(r.err, k.err);
    } else {
      EXPECT_NE(r.err.find("The request is invalid: "), std::string::npos) << r.err;
    }
  }
  // Every object of the manifests still exists at this point, so the second create adds nothing.
  // kubectl reports each refused document, and the check picks out the one for the PackageInstall
  // web.
  Result dup = c.kubectl({"create", "-f", "-"}, kManifests);
  EXPECT_EQ(dup.code, 1);
  EXPECT_NE(dup.err.find("Error from server (AlreadyExists): error when creating \"STDIN\": "
                         "packageinstalls.packaging.ostrim.dev \"web\" already exists"),
            std::string::npos)
      << dup.err;

  // Finalizers hold a deleted object until the last one goes.
  c.ok({"patch", "app", "web", "-n", "apps", "--type=merge", "-p",
        R"({"metadata":{"finalizers":["finalizers.plon-ctrl.r7mq.io/delete"]}})"});
  // Without --wait=false kubectl would block until the object is gone, which the finalizer just
  // added prevents.
  c.ok({"delete", "app", "web", "-n", "apps", "--wait=false"});
  // The object can still be read and now has a deletion time: it is marked for deletion, not
  // removed.
  EXPECT_FALSE(
      c.ok({"get", "app", "web", "-n", "apps", "-o", "jsonpath={.metadata.deletionTimestamp}"})
          .empty());
  // Taking away the last finalizer completes the pending delete, so the get that follows fails
  // although no second delete was sent.
  c.ok({"patch", "app", "web", "-n", "apps", "--type=json", "-p",
        R"([{"op":"remove","path":"/metadata/finalizers"}])"});
  EXPECT_EQ(c.kubectl({"get", "app", "web", "-n", "apps"}).code, 1);

  std::string deleted = c.ok({"delete", "pkgi", "db"});
  EXPECT_EQ(deleted, "packageinstall.packaging.ostrim.dev \"db\" deleted\n");
  EXPECT_EQ(c.ok({"get", "pkgi", "-A", "-o", "name"}), "packageinstall.packaging.ostrim.dev/web\n");
  // Removes everything inside the namespace too. kubectl waits for a namespace to disappear by
  // default, so the list below can expect to be empty at once.
  c.ok({"delete", "ns", "apps"});
  EXPECT_EQ(c.ok({"get", "pkgi", "-A", "-o", "name"}), "");
}

TEST_F(SandboxKubectl, WatchSeesEventsOfCoreAndPackagingKinds) {
  Cluster& c = *cluster_;
  // One built-in kind and one packaging kind, so that both sorts of resource are shown to deliver
  // the same sequence of events.
  for (const char* kind : {"configmaps", "packageinstalls"}) {
    std::stop_source stop;
    // Set from the watcher's thread and polled by this one, hence atomic. The plain Result below
    // is written by the watcher as well and may be read only after the join.
    std::atomic<bool> started = false;
    Result watched;
    std::jthread watcher([&] {
      // A watch does not end by itself. The callback stops kubectl when the delete event shows up
      // in the output, and the request timeout bounds the run if that event never comes. The exit
      // code is not checked, because being stopped is the normal end here.
      watched = c.kubectl({"get", kind, "-A", "--watch", "--output-watch-events", "-o", "json",
                           "--request-timeout=20s"},
                          std::nullopt, stop.get_token(), [&](const std::string& out) {
                            started = true;
                            if (out.find("\"DELETED\"") != std::string::npos) stop.request_stop();
                          });
    });
    // Something to list first so that the watch has begun once output appears.
    std::string name = std::string("w-") + kind;
    if (std::string(kind) == "configmaps") {
      c.ok({"create", "-f", "-"},
           "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: seed\n  namespace: kube-public\n");
    } else {
      c.ok({"create", "-f", "-"},
           "apiVersion: packaging.ostrim.dev/v1alpha1\nkind: PackageInstall\nmetadata:\n  name: "
           "seed\n  namespace: kube-public\nspec: {}\n");
    }
    // Waits at most 200 * 20 ms = 4 s for the first output, then goes on regardless. If the object
    // below were created and deleted before the watch had begun, its events would be lost and the
    // comparison at the end would fail.
    for (int i = 0; i < 200 && !started; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string doc = std::string(kind) == "configmaps"
                          ? "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n"
                          : "apiVersion: packaging.ostrim.dev/v1alpha1\nkind: PackageInstall\n"
                            "metadata:\n  name: " +
                                name + "\nspec: {}\n";
    c.ok({"create", "-f", "-"}, doc);
    // A label change is the simplest update, and yields the one MODIFIED event expected between
    // create and delete.
    c.ok({"label", kind, name, "seen=yes"});
    c.ok({"delete", kind, name});
    // Must come before watched is read: the join makes the other thread's writes visible here.
    watcher.join();
    std::vector<std::string> types;
    std::stringstream in(watched.out);
    // kubectl prints one pretty JSON document per event.
    while (true) {
      while (std::isspace(in.peek())) in.get();
      // Looked at after the white space between documents has been skipped. Without this check the
      // parser would be asked for one more document at the end of the text and would throw.
      if (in.peek() == EOF) break;
      json ev;
      in >> ev;
      // Leaves out the seed and whatever else the watch reports, so only this object's own events
      // are compared, in the order they came.
      if (ev["object"]["metadata"]["name"] == name) types.push_back(ev["type"]);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"})) << kind;
    // Removed so that the other tests on the shared server do not find it.
    c.ok({"delete", kind, "seed", "-n", "kube-public"});
  }
}

// kubectl's generators send protobuf bodies; what the server stores must be what kubectl built.
TEST_F(SandboxKubectl, ImperativeCreatesMatchTheClientsOwnObjects) {
  Cluster& c = *cluster_;
  // The order counts: the namespace must exist before the objects created in it. The word "create"
  // is left out here and put in front by the loop.
  std::vector<std::vector<std::string>> commands = {
      {"namespace", "imperative"},
      {"configmap", "conf", "-n", "imperative", "--from-literal=a=b", "--from-literal=x=y z"},
      {"secret", "generic", "pw", "-n", "imperative", "--from-literal=password=hunter2",
       "--type=Opaque"},
      {"serviceaccount", "robot", "-n", "imperative"},
      {"clusterrole", "reader", "--verb=get,list,watch", "--resource=configmaps,secrets"},
      {"clusterrolebinding", "reader-robot", "--clusterrole=reader",
       "--serviceaccount=imperative:robot"},
  };
  // Takes off both sides what may rightly differ between an object kubectl only built and one the
  // server stored, such as the uid. Namespace and labels are therefore not compared here. Erasing
  // a key that is absent does nothing, so the same function serves all kinds, and the object is a
  // copy, so the caller's stays whole.
  auto strip = [](json obj) {
    for (const char* k : {"creationTimestamp", "uid", "resourceVersion", "namespace", "labels"}) {
      obj["metadata"].erase(k);
    }
    obj.erase("status");
    // The server gives a new namespace the "kubernetes" finalizer (checked below).
    if (obj["kind"] == "Namespace") obj["spec"].erase("finalizers");
    return obj;
  };
  // A copy of each command, because the loop adds to it.
  for (auto args : commands) {
    args.insert(args.begin(), "create");
    std::vector<std::string> dry = args;
    for (const char* a : {"--dry-run=client", "-o", "json"}) dry.push_back(a);
    // With a client-side dry run kubectl prints the object it built and does not store it. The
    // same command is then run for real, so any field that was lost or changed between the request
    // body and the stored object shows up as a difference.
    json want = strip(json::parse(c.ok(dry)));
    args.push_back("-o");
    args.push_back("json");
    json got = strip(json::parse(c.ok(args)));
    EXPECT_EQ(got, want) << testing::PrintToString(args);
  }
  EXPECT_EQ(c.ok({"get", "ns", "imperative", "-o", "jsonpath={.spec.finalizers}"}),
            "[\"kubernetes\"]");
  EXPECT_EQ(c.ok({"get", "secret", "pw", "-n", "imperative", "-o", "jsonpath={.data.password}"}),
            "aHVudGVyMg==");
  std::string token = c.ok({"create", "token", "robot", "-n", "imperative", "--duration=1h"});
  // Fatal, because the request below would prove nothing with an empty token.
  ASSERT_FALSE(token.empty());
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  // An issued token is accepted by the server.
  EXPECT_EQ(c.ok({"--token", token, "get", "ns", "imperative", "-o", "name"}),
            "namespace/imperative\n");
  c.ok({"delete", "ns", "imperative"});
  // The binding and the role belong to no namespace, so deleting the namespace leaves them behind.
  c.ok({"delete", "clusterrolebinding", "reader-robot"});
  c.ok({"delete", "clusterrole", "reader"});
}

// A namespace's phases as kubectl sees them: Terminating while an object with a finalizer holds
// it (new content refused, the rest gone), then gone with that object's last finalizer.
TEST_F(SandboxKubectl, NamespaceTerminatesUntilItsContentIsGone) {
  Cluster& c = *cluster_;
  // Two ConfigMaps that differ only in the finalizer: plain can go as soon as the namespace is
  // deleted, while held keeps the namespace in place.
  c.ok({"create", "-f", "-"},
       "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ending\n---\n"
       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: plain\n  namespace: ending\n---\n"
       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: held\n  namespace: ending\n"
       "  finalizers: [example.com/hold]\n");
  EXPECT_EQ(c.ok({"get", "ns", "ending", "-o", "jsonpath={.status.phase} {.spec.finalizers}"}),
            "Active [\"kubernetes\"]");

  // Not waited for, since the delete cannot finish while held still has its finalizer.
  EXPECT_EQ(c.ok({"delete", "ns", "ending", "--wait=false"}), "namespace \"ending\" deleted\n");
  json ns = c.ok_json({"get", "ns", "ending"});
  EXPECT_EQ(ns["status"]["phase"], "Terminating");
  EXPECT_TRUE(ns["metadata"]["deletionTimestamp"].is_string());
  // The namespace keeps its own finalizer for as long as content remains; this is what holds it in
  // Terminating.
  EXPECT_EQ(ns["spec"]["finalizers"], json::array({"kubernetes"}));
  EXPECT_EQ(c.ok({"get", "ns", "ending", "-o",
                  "jsonpath={.status.conditions[?(@.type==\"NamespaceFinalizersRemaining\")]."
                  "message}"}),
            "Some content in the namespace has finalizers remaining: example.com/hold in 1 "
            "resource instances");
  // Asked once, without polling: plain has to be gone by the time this listing is answered.
  EXPECT_EQ(c.ok({"get", "cm", "-n", "ending", "-o", "name"}), "configmap/held\n");
  // held has been deleted as well, but only as far as its finalizer allows.
  EXPECT_FALSE(
      c.ok({"get", "cm", "held", "-n", "ending", "-o", "jsonpath={.metadata.deletionTimestamp}"})
          .empty());

  // Uses kubectl() and not ok(), because the create has to fail.
  Result refused = c.kubectl(
      {"create", "-f", "-"},
      std::string(
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: new\n  namespace: ending\n"));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "Error from server (Forbidden): error when creating \"STDIN\": configmaps \"new\" is "
            "forbidden: unable to create new content in namespace ending because it is being "
            "terminated\n");

  // Sets off a chain: held loses its last finalizer and goes, which leaves the namespace empty and
  // lets it go too. Neither is deleted a second time.
  c.ok({"patch", "cm", "held", "-n", "ending", "--type=json", "-p",
        R"([{"op":"remove","path":"/metadata/finalizers"}])"});
  Result gone = c.kubectl({"get", "ns", "ending"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "Error from server (NotFound): namespaces \"ending\" not found\n");
  // kubectl's own wait for a namespace delete ends once the namespace has gone.
  c.ok({"create", "ns", "ending"});
  // This time kubectl waits, and the timeout turns a namespace that never disappears into a failed
  // command instead of a hanging test.
  EXPECT_EQ(c.ok({"delete", "ns", "ending", "--timeout=20s"}), "namespace \"ending\" deleted\n");
}

// Calls the decoder directly, with no server or kubectl, because kubectl would not send such
// bodies.
TEST(SandboxProtobuf, MalformedAndUnknownBodiesAreRefused) {
  struct Case {
    std::string body;
    // The HTTP status the error must carry: 400 for a body that cannot be read, 415 for one that
    // can but names a kind the server does not know.
    int code;
  };
  // The lengths 10 and 17 are given because the bodies contain a zero byte after "k8s". Built from
  // the bare literal, the string would end there and the rest would never reach the decoder.
  std::vector<Case> cases = {
      {std::string("k8s\0\x0a\x05\x0a\x02v1", 10), 400},               // truncated type header
      {std::string("k8s\0\x0a\x0b\x0a\x02v1\x12\x05Thing", 17), 415},  // unknown kind
      {"{}", 400},
  };
  for (const auto& c : cases) {
    try {
      sandbox::decode_protobuf_object(c.body);
      // Reached only when decoding did not throw. An exception of another type is not caught here
      // and fails the test too.
      ADD_FAILURE() << "accepted " << testing::PrintToString(c.body);
    } catch (const base::Error& e) {
      // Fatal, since the next line dereferences the pointer.
      ASSERT_NE(base::find_status(e), nullptr);
      EXPECT_EQ(base::find_status(e)->code, c.code) << e.what();
    }
  }
}

TEST_F(SandboxKubectl, WrongTokenIsUnauthorized) {
  // Discovery itself is refused here, so kubectl's discovery complaints are expected.
  Result r = cluster_->kubectl({"--token", "wrong", "get", "ns"}, std::nullopt, {}, {}, false);
  EXPECT_EQ(r.code, 1);
  // kubectl words the same 401 answer in one of two ways, and either will do.
  EXPECT_TRUE(r.err.find("error: You must be logged in to the server (Unauthorized)") !=
                  std::string::npos ||
              r.err.find("error: You must be logged in to the server (the server has asked for "
                         "the client to provide credentials)") != std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

// Each part needs a server with other options, so this test starts its own instead of using the
// shared one. They all run until the test ends, each with its own directory.
TEST(SandboxServer, RawWatchGoneAndFaults) {
  sandbox::Options options;
  options.watch_history = 2;
  Cluster c(options);
  // Five creates against a history of two events: by the end the server no longer holds the events
  // that follow version 1, so a watch from there cannot be served without a gap.
  for (int i = 0; i < 5; ++i) {
    c.ok({"create", "-f", "-"},
         "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c" + std::to_string(i) + "\n");
  }
  // The refusal comes as an event within the stream and not as a failed request, so kubectl still
  // exits with 0. json::parse accepts a single document only, which also shows that nothing
  // follows the error.
  std::string gone =
      c.ok({"get", "--raw", "/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=1"});
  json ev = json::parse(gone);
  EXPECT_EQ(ev["type"], "ERROR");
  EXPECT_EQ(ev["object"]["code"], 410);
  EXPECT_EQ(ev["object"]["reason"], "Expired");
  EXPECT_NE(ev["object"]["message"].get<std::string>().find("too old resource version: 1"),
            std::string::npos);

  // Every request refused when the error rate is 1.
  sandbox::Options faulty;
  faulty.faults.error_rate = 1.0;
  Cluster f(faulty);
  // A raw request does no discovery, so the check for discovery errors in kubectl() holds even
  // though this server refuses everything. The timeout bounds any retries.
  Result r = f.kubectl({"get", "--raw", "/api/v1/namespaces", "--request-timeout=5s"});
  EXPECT_EQ(r.code, 1);
  // The injected fault may be a server error or throttling, so any of their texts is accepted.
  EXPECT_TRUE(r.err.find("injected server error") != std::string::npos ||
              r.err.find("injected throttling") != std::string::npos ||
              r.err.find("Too Many Requests") != std::string::npos ||
              r.err.find("InternalError") != std::string::npos)
      << r.err;

  // Added latency delays every answer.
  sandbox::Options slow;
  slow.faults.latency = std::chrono::milliseconds(300);
  Cluster s(slow);
  // Taken after the Cluster has started, so its start-up time does not count towards the 300 ms.
  auto before = std::chrono::steady_clock::now();
  s.ok({"get", "--raw", "/version"});
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));

  // A stream cut after one event ends early instead of waiting for its timeout.
  sandbox::Options cut;
  cut.faults.watch_max_events = 1;
  Cluster w(cut);
  auto start = std::chrono::steady_clock::now();
  Result cr = w.kubectl({"get", "--raw", "/api/v1/namespaces?watch=1&timeoutSeconds=20"});
  // The limit lies well below the 20 s the watch asked for, so staying under it shows that the
  // server cut the stream and did not just let it run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(cr.out.find("\"ADDED\""), std::string::npos) << cr.out << cr.err;
  // Each event is one line in the raw stream, so the newlines count the events.
  EXPECT_EQ(std::count(cr.out.begin(), cr.out.end(), '\n'), 1) << cr.out;

  // And one cut after a time.
  sandbox::Options timed;
  timed.faults.watch_max_duration = std::chrono::milliseconds(500);
  Cluster t(timed);
  start = std::chrono::steady_clock::now();
  Result tr = t.kubectl({"get", "--raw", "/api/v1/namespaces?watch=1&timeoutSeconds=20"});
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the stream stayed open after the first events until the cut; the
  // upper one, that it did not last for the 20 s requested.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(std::count(tr.out.begin(), tr.out.end(), '\n'), 3) << tr.out;  // the seeded namespaces
}

TEST(SandboxServer, StateSurvivesRestart) {
  // Separate from the directory a Cluster makes for itself, which is removed with it. The state
  // file has to outlive the first server.
  const base::TempDir tmp(kTempPrefix);
  const fs::path dir = tmp.path();
  std::string state = (dir / "state.json").string();
  {
    sandbox::Options o;
    o.state_path = state;
    o.namespace_name = "team";
    Cluster c(o);
    EXPECT_EQ(
        c.ok({"config", "view", "--minify", "-o", "jsonpath={.contexts[0].context.namespace}"}),
        "team");
    c.ok({"create", "-f", "-"},
         "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: kept\n  namespace: default\n");
    // Stopped explicitly, so that the state is on disk before the checks below look at the file.
    c.server().stop();
  }
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The new Cluster has a new directory and kubeconfig, so the state file is the only thing the
    // two servers share. The namespace is left at its default this time, which is why the
    // ConfigMap was put in default by name.
    sandbox::Options o;
    o.state_path = state;
    Cluster c(o);
    EXPECT_EQ(c.ok({"get", "cm", "kept", "-n", "default", "-o", "name"}), "configmap/kept\n");
  }
  // A broken state file is an error and is left as it was.
  {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // start() reads it.
    std::ofstream(state) << "{not json";
    sandbox::Options o;
    o.state_path = state;
    o.kubeconfig_path = (dir / "kc").string();
    // Built without Cluster, whose constructor would already call start(), so that the exception
    // can be pinned to that call.
    sandbox::Server s(o);
    EXPECT_THROW(s.start(), base::Error);
  }
  // Read after the server has been destroyed, so a save made while it shuts down would be noticed
  // as well.
  std::ifstream in(state);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{not json");
}

}  // namespace

namespace {

// The program itself: prints its address, writes the kubeconfig, stops cleanly on SIGTERM and
// saves its state; bad flags are clear errors.
TEST(SandboxProgram, ServesUntilSigtermAndSavesState) {
  const base::TempDir tmp(kTempPrefix);
  const fs::path dir = tmp.path();
  std::string bin = JEX_BINARY_DIR "/bin/sandbox";
  std::string kc = (dir / "kc").string();
  std::string state = (dir / "state.json").string();

  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Between fork and exec the child makes only plain system calls. The strings were built before
  // the fork, because the test process may have other threads and allocating memory in the child
  // could deadlock.
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    // Port 0 lets the system choose a free one. The list of arguments has to end in a null of
    // pointer type, hence the cast.
    execl(bin.c_str(), bin.c_str(), "--kubeconfig", kc.c_str(), "--port", "0", "--state",
          state.c_str(), "--namespace", "team", static_cast<char*>(nullptr));
    // Reached only if the exec failed. _exit leaves without running the test program's own exit
    // handlers in the child.
    _exit(127);
  }
  // While the parent holds a write end, the read below never sees the end of the pipe, and it
  // would hang if the child died before printing a line.
  close(out_pipe[1]);
  // Reading blocks until the program has printed its address, which also serves as the sign that
  // kubectl can connect.
  std::string line;
  char ch;
  while (read(out_pipe[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out_pipe[0]);
  EXPECT_TRUE(line.rfind("https://127.0.0.1:", 0) == 0) << line;

  Result r;
  proc::Command cmd;
  cmd.name = "kubectl";
  cmd.args = {"--kubeconfig", kc, "create", "-f", "-"};
  cmd.env = proc::extend_env(proc::inherit_env(),
                             {"HOME=" + dir.string(), "KUBECACHEDIR=" + (dir / "c").string()});
  // Without a namespace of its own the ConfigMap lands in the context's namespace, which the
  // sandbox created.
  cmd.stdin_data = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: saved\n";
  cmd.stdout_writer = proc::append_to(r.out);
  cmd.stderr_writer = proc::append_to(r.err);
  EXPECT_TRUE(proc::run(cmd).success()) << r.err;
  EXPECT_EQ(r.out, "configmap/saved created\n");

  kill(pid, SIGTERM);
  int status = 0;
  // Waits for the exit as well as reaping the child, so the state file is complete when it is
  // opened below.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS means something only after a normal exit; a process killed by the signal itself
  // fails the first test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(state);
  json saved = json::parse(in);
  bool found = false;
  // If the key is missing, operator[] gives a null value. The loop then runs zero times and the
  // check below fails with the whole state printed.
  for (const auto& cm : saved["resources"]["/v1/configmaps"]) {
    found |= cm["metadata"]["name"] == "saved" && cm["metadata"]["namespace"] == "team";
  }
  EXPECT_TRUE(found) << saved.dump();

  struct Case {
    std::vector<std::string> args;
    // Only the start of stderr, because the rest of some messages depends on the system or on the
    // validation text.
    std::string err;
  };
  // Each of these must make the program exit before it serves. There is no time limit, so a bad
  // flag that was accepted would leave the run below waiting.
  for (const auto& c : std::vector<Case>{
           {{}, "Error: --kubeconfig is required"},
           {{"--kubeconfig", kc, "--port", "x"}, "Error: invalid value \"x\" for --port"},
           {{"--kubeconfig", kc, "--fault-error-rate", "2"},
            "Error: invalid value \"2\" for --fault-error-rate"},
           {{"--kubeconfig", kc, "--bogus", "1"}, "Error: unknown flag: --bogus"},
           {{"--kubeconfig", kc, "--namespace", "Not_Valid"},
            "Error: creating the context namespace: Namespace \"Not_Valid\" is invalid: "},
           {{"--kubeconfig", (dir / "missing" / "kc").string()}, "Error: writing the kubeconfig: "},
       }) {
    Result e;
    proc::Command bad;
    bad.name = bin;
    bad.args = c.args;
    bad.stdout_writer = proc::append_to(e.out);
    bad.stderr_writer = proc::append_to(e.err);
    EXPECT_EQ(proc::run(bad).exit_code, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(e.err.rfind(c.err, 0), 0u) << e.err;
  }
}

}  // namespace
