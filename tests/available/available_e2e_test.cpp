// `jex-package available list | get` run as a user runs it, against a sandbox over HTTPS that
// holds Packages and PackageMetadatas created by the test through the API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "kube/client.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/typed.h"
#include "proc/process.h"
#include "sandbox/server.h"
#include "support/help_texts.h"

namespace {

namespace fs = std::filesystem;
using kube::Json;
using testing::HasSubstr;

// Runs the built command as a child process against one sandbox server and compares its exit
// status, standard output and standard error with literal expected text. The server and its
// objects are created once, before the first test, and are shared by all tests, so adding or
// changing a seeded object can alter the expected tables of several of them. A test passes
// arguments to the fixture's runner, which builds a controlled environment, waits for the child
// and hands back what it printed. The tests only read the seeded objects, but they also share a
// temporary directory and the server's fault counters. Whoever sets those counters has to clear
// them again.
const std::string kPlugin = std::string(JEX_BINARY_DIR) + "/bin/jex-package";

// Builds a PackageMetadata in the shape the API takes. A null `spec` leaves the key out altogether
// instead of sending `"spec": null`, which is how the object without a spec is made for namespace
// `bare`.
Json package_metadata(const std::string& ns, const std::string& name, Json spec) {
  Json pm = {{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
             {"kind", "PackageMetadata"},
             {"metadata", {{"name", name}, {"namespace", ns}}}};
  if (!spec.is_null()) pm["spec"] = std::move(spec);
  return pm;
}

// Builds a Package whose object name is the reference name, a dot and the version:
// `web.example.com` with `1.10.0` becomes `web.example.com.1.10.0`. The command looks a version up
// by that same joined name, as the not-found error for `9.9.9` shows.
Json package(const std::string& ns, const std::string& ref, const std::string& version,
             Json extra = Json::object()) {
  Json spec = {{"refName", ref}, {"version", version}};
  // Keys in `extra` replace those set just above, at the top level only. A caller can so give a
  // spec that disagrees with the object name: `odd.example.com` is named with version `x` while
  // its spec carries the number 7.
  spec.update(extra);
  return {{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
          {"kind", "Package"},
          {"metadata", {{"name", ref + "." + version}, {"namespace", ns}}},
          {"spec", spec}};
}

// `a` has a default and `b.c` has only a description. The schema table therefore shows a row for
// each of them, while the default values file made from this schema holds `# a: x` alone, because
// nothing under `b` has a default and `b` is not required.
const Json kWebSchema = Json::parse(R"({
  "type": "object",
  "properties": {
    "a": {"type": "string", "default": "x"},
    "b": {"type": "object", "properties": {"c": {"type": "integer", "description": "n"}}}
  }})");

// Covers what goes into a default values file. `b.c` and `s` have defaults and are written, and
// `b.d` has none and is left out. `e` has no default anywhere below it but is listed as required,
// and it still gets an empty `# e:` line.
const Json kDefaultsSchema = Json::parse(R"({
  "type": "object",
  "properties": {
    "b": {"type": "object", "properties": {"c": {"type": "integer", "default": 3},
                                           "d": {"type": "string"}}},
    "e": {"type": "object", "properties": {"f": {"type": "string"}}},
    "s": {"type": "string", "default": "fast"}
  },
  "required": ["e"]})");

// The help of the group and its two commands, byte for byte.
const std::string kAvailableHelp =
    "Manage available packages (get, list)\n"
    "\n"
    "Usage:\n"
    "  package available [flags]\n"
    "  package available [command]\n"
    "\n"
    "Aliases:\n"
    "  available, a\n"
    "\n"
    "Package Management Commands:\n"
    "  get         Get details for an available package or the openAPI schema of a package "
    "with a specific version\n"
    "  list        List available packages in a namespace\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for available\n"
    "\n"
    "Global Flags:\n" +
    help_texts::kGlobalFlags +
    "\n"
    "Use \"package available [command] --help\" for more information about a command.\n";

// The space before the line break in each example heading belongs to the expected output. The text
// ends with the global flags, without the closing hint that the group's help has, since this
// command has no subcommands to point to.
const std::string kListHelp =
    "List available packages in a namespace\n"
    "\n"
    "Usage:\n"
    "  package available list or list PACKAGE_NAME [flags]\n"
    "\n"
    "Aliases:\n"
    "  list, l, ls\n"
    "\n"
    "Examples:\n"
    "# List packages available on the cluster \n"
    "jex package available list\n"
    "\n"
    "# List packages available on the cluster with their short descriptions \n"
    "jex package available list --wide\n"
    "\n"
    "# List all available package versions with release dates \n"
    "jex package available list --summary=false\n"
    "\n"
    "# List packages available in all namespaces \n"
    "jex package available list -A\n"
    "\n"
    "# List all available versions of a package \n"
    "jex package available list web.example.com\n"
    "\n"
    "Flags:\n"
    "  -A, --all-namespaces     List available packages in all namespaces\n"
    "  -h, --help               help for list\n"
    "  -n, --namespace string   Specified namespace ($JEX_NAMESPACE or default from "
    "kubeconfig)\n"
    "  -o, --output string      Output format (yaml|json|table), optional\n"
    "      --summary            Show summarized list of packages (default true)\n"
    "      --tty                Force TTY-like output\n"
    "      --wide               Show additional info\n"
    "\n"
    "Global Flags:\n" +
    help_texts::kGlobalFlags;

// The descriptions line up behind the longest flag, `--default-values-file-output string`. Adding
// a longer flag or renaming this one shifts every line of the block, so the whole block then has
// to be updated.
const std::string kGetHelp =
    "Get details for an available package or the openAPI schema of a package with a specific "
    "version\n"
    "\n"
    "Usage:\n"
    "  package available get PACKAGE_NAME or PACKAGE_NAME/VERSION [flags]\n"
    "\n"
    "Aliases:\n"
    "  get, g\n"
    "\n"
    "Examples:\n"
    "# Get details about an available package \n"
    "jex package available get web.example.com\n"
    "\n"
    "# Get the values schema for a particular version of the package \n"
    "jex package available get web.example.com/1.0.0 --values-schema\n"
    "\n"
    "Flags:\n"
    "      --default-values-file-output string   File path to save default values (optional)\n"
    "  -h, --help                                help for get\n"
    "  -n, --namespace string                    Specified namespace ($JEX_NAMESPACE or "
    "default from kubeconfig)\n"
    "  -o, --output string                       Output format (yaml|json|table), optional\n"
    "      --tty                                 Force TTY-like output\n"
    "      --values-schema                       Values schema of the package (optional)\n"
    "\n"
    "Global Flags:\n" +
    help_texts::kGlobalFlags;

// Fixture whose state is static: GoogleTest makes a new fixture object for each test, while the
// server, its objects and the temporary directory have to last from the first test to the last.
class AvailableE2E : public ::testing::Test {
 protected:
  // Runs once before the first test and throws on nothing it can check itself, so the order
  // matters: directory, server, client, namespaces, then the objects inside them. The kubeconfig
  // can be loaded only after the server is up, because the server is given its path and nothing
  // else here writes it.
  static void SetUpTestSuite() {
    // The process id in the name keeps two runs of this binary at the same time out of each
    // other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("available-e2e-" + std::to_string(getpid())));
    fs::create_directories(*dir_ / "home");
    sandbox::Options options;
    options.kubeconfig_path = (*dir_ / "kubeconfig").string();
    // Commands run without `-n` answer from this namespace, which is why the expected messages
    // name 'team' and why objects in the other namespaces must not show up in a plain list.
    options.namespace_name = "team";
    server_ = new sandbox::Server(options);
    server_->start();

    kube::RestConfig config = kube::direct_rest_config(
        kube::load_kubeconfig_file(options.kubeconfig_path), kube::ConfigOverrides{});
    auto client = kube::new_http_client(config);
    // `team` is not in this list because the server options already name it. The namespace `empty`
    // that some tests ask for is deliberately absent here: listing it gives a bare table header or
    // `[]`, with exit status 0.
    for (const char* ns : {"other", "bare", "broken"})
      client->resource(kube::gvrs::kNamespaces)->create(Json{{"metadata", {{"name", ns}}}});
    // The namespace of the request is read from the object itself, so the two cannot disagree. An
    // object passed here must therefore have `metadata.namespace`, which both builder functions
    // set.
    auto create_pm = [&](const Json& o) {
      client->resource(kube::gvrs::kPackageMetadatas, o["metadata"]["namespace"].get<std::string>())
          ->create(o);
    };
    auto create_pkg = [&](const Json& o) {
      client->resource(kube::gvrs::kPackages, o["metadata"]["namespace"].get<std::string>())
          ->create(o);
    };
    // The one object with every field that `get` prints. The long description has to be long
    // enough to wrap: its first printed line ends after 76 characters, at "values and", since
    // adding " scales" would bring it to 83.
    create_pm(package_metadata(
        "team", "web.example.com",
        {{"displayName", "Web Server"},
         {"shortDescription", "Serves static pages"},
         {"longDescription",
          "A small web server for static pages. It is configured through its values and scales "
          "with the number of replicas it is given."},
         {"providerName", "Example Org"},
         {"maintainers", {{{"name", "Ann"}}, {{"name", "Bo"}}}},
         {"categories", {"http", "demo"}},
         {"supportDescription", "Ask on the forum"}}));
    // Has a display name only, so `--wide` must leave its description cell empty. It also has no
    // Package, so it appears in the summary list but not in the list of versions.
    create_pm(package_metadata("team", "cache.example.com", {{"displayName", "Cache"}}));
    // Created before 1.10.0 on purpose for the order test: the API lists 1.10.0 first, so output
    // in creation order would be noticed. This version has no release time, shown as `-`, and no
    // values schema, which leads to the "no user configurable values" messages.
    create_pkg(package("team", "web.example.com", "1.9.0"));
    // Carries each optional field that `get` with a version adds to the details. A braced list
    // made up only of pairs that start with a string becomes a JSON object and any other list an
    // array, so `licenses` is an array here and `valuesSchema` an object.
    create_pkg(package("team", "web.example.com", "1.10.0",
                       {{"releasedAt", "2026-03-04T05:06:07Z"},
                        {"licenses", {"MIT", "BSD-3-Clause"}},
                        {"releaseNotes", "Faster start"},
                        {"capacityRequirementsDescription", "1 CPU"},
                        {"valuesSchema", {{"openAPIv3", kWebSchema}}}}));
    // A Package without any PackageMetadata. It is missing from the summary list, which is made
    // from metadata, but appears with `--summary=false`, and `get` shows its name and versions
    // only.
    create_pkg(
        package("team", "orphan.example.com", "2.0.0", {{"releasedAt", "2026-01-02T03:04:05Z"}}));
    create_pkg(package("team", "defaults.example.com", "1.0.0",
                       {{"valuesSchema", {{"openAPIv3", kDefaultsSchema}}}}));
    // Lives outside `team`, so it may appear only with `-A`.
    create_pm(package_metadata("other", "db.example.com", {{"displayName", "Database"}}));
    create_pkg(package("other", "db.example.com", "3.0.0"));
    // Malformed objects: no spec at all; a field of the wrong type; schemas that are not objects
    // or whose properties are not an object.
    create_pm(package_metadata("bare", "bare.example.com", nullptr));
    create_pkg(package("bare", "bare.example.com", "0.1.0"));
    // The extra fields override the version `x` with a number and give a time that does not parse.
    // Both cells must come out empty, unlike a release time that is simply absent, which is shown
    // as `-`.
    create_pkg(
        package("bare", "odd.example.com", "x", {{"version", 7}, {"releasedAt", "yesterday"}}));
    // The same wrong type is treated in two ways: the list shows an empty display name and goes
    // on, while `get` fails with a decoding error that names the object.
    create_pm(package_metadata("broken", "typo.example.com", {{"displayName", 42}}));
    create_pkg(package("broken", "str.example.com", "1.0.0",
                       {{"valuesSchema", {{"openAPIv3", "not a schema"}}}}));
    // `{1, 2}` is not made of pairs, so it becomes the array `[1, 2]`. The schema itself is then
    // an object and passes the check that stops the string above, and the failure comes later, at
    // `properties`.
    create_pkg(package("broken", "list.example.com", "1.0.0",
                       {{"valuesSchema", {{"openAPIv3", {{"properties", {1, 2}}}}}}}));
    kube::close_idle_connections();
  }
  static void TearDownTestSuite() {
    // The server is stopped before the directory goes, since its kubeconfig path lies inside it.
    server_->stop();
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // The two streams are kept apart because several tests check which of them a message goes to:
  // with JSON or YAML output, standard output has to hold the document alone.
  struct Result {
    int status = -1;
    std::string out, err;
  };
  // Runs the command to its end and returns what it printed. Its environment is the inherited one
  // without the variables that could steer it, then the fixed settings, then `env` on top.
  static Result jex(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    Result r;
    proc::Command c;
    c.name = kPlugin;
    c.args = std::move(args);
    std::vector<std::string> base;
    for (const auto& e : proc::inherit_env()) {
      std::string key = e.substr(0, e.find('='));
      // Without this filter the developer's own shell could change the results.
      // `JEX_NAMESPACE=dev`, for example, gives the key `JEX_NAMESPACE` and is dropped; if kept,
      // it would move the plain lists away from `team`.
      if (key.starts_with("JEX_") || key == "KUBECONFIG" || key == "NO_COLOR") continue;
      base.push_back(e);
    }
    // The private home directory keeps the user's own files out of the run, and the fixed time
    // zone keeps the expected `+0000 UTC` times independent of the machine.
    c.env = proc::extend_env(base, {"HOME=" + (*dir_ / "home").string(),
                                    "JEX_KUBECONFIG=" + (*dir_ / "kubeconfig").string(), "TZ=UTC"});
    c.env = proc::extend_env(*c.env, env);
    // The writers append to strings inside `r`, which is declared before `c` and so outlives them.
    c.stdout_writer = proc::append_to(r.out);
    c.stderr_writer = proc::append_to(r.err);
    r.status = proc::run(c).exit_code;
    return r;
  }
  static fs::path dir() { return *dir_; }

  // Pointers, so that both are built in the suite's set-up and destroyed in its tear-down, not
  // when the program starts and exits.
  static fs::path* dir_;
  static sandbox::Server* server_;
};
fs::path* AvailableE2E::dir_ = nullptr;
sandbox::Server* AvailableE2E::server_ = nullptr;

// Compares whole tables, padding and trailing spaces included, so one longer cell changes every
// row. Rows keep their order when the sorting column is hidden: with `--column namespace,version`
// the `team` rows read 1.0.0, 2.0.0, 1.10.0, 1.9.0, which follows the unseen names defaults,
// orphan and web.
TEST_F(AvailableE2E, ListForms) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"available", "list"},
       "\n"
       "  NAME               DISPLAY-NAME  \n"
       "  cache.example.com  Cache         \n"
       "  web.example.com    Web Server    \n"},
      {{"a", "ls", "--wide"},
       "\n"
       "  NAME               DISPLAY-NAME  SHORT-DESCRIPTION    \n"
       "  cache.example.com  Cache                              \n"
       "  web.example.com    Web Server    Serves static pages  \n"},
      {{"available", "list", "-A"},
       "\n"
       "  NAMESPACE  NAME               DISPLAY-NAME  \n"
       "  bare       bare.example.com                 \n"
       "  broken     typo.example.com                 \n"
       "  other      db.example.com     Database      \n"
       "  team       cache.example.com  Cache         \n"
       "  team       web.example.com    Web Server    \n"},
      {{"available", "list", "--summary=false"},
       "\n"
       "  NAME                  VERSION  RELEASED-AT                    \n"
       "  defaults.example.com  1.0.0    -                              \n"
       "  orphan.example.com    2.0.0    2026-01-02 03:04:05 +0000 UTC  \n"
       "  web.example.com       1.10.0   2026-03-04 05:06:07 +0000 UTC  \n"
       "  web.example.com       1.9.0    -                              \n"},
      // A name lists its versions even with --summary left on.
      {{"available", "l", "web.example.com"},
       "\n"
       "  NAME             VERSION  RELEASED-AT                    \n"
       "  web.example.com  1.10.0   2026-03-04 05:06:07 +0000 UTC  \n"
       "  web.example.com  1.9.0    -                              \n"},
      {{"available", "list", "-A", "--summary=false", "--column", "namespace,version"},
       "\n"
       "  NAMESPACE  VERSION  \n"
       "  bare       0.1.0    \n"
       "  bare                \n"
       "  broken     1.0.0    \n"
       "  broken     1.0.0    \n"
       "  other      3.0.0    \n"
       "  team       1.0.0    \n"
       "  team       2.0.0    \n"
       "  team       1.10.0   \n"
       "  team       1.9.0    \n"},
      // A hidden column named by --column is shown.
      {{"available", "list", "--column", "name,short_description"},
       "\n"
       "  NAME               SHORT-DESCRIPTION    \n"
       "  cache.example.com                       \n"
       "  web.example.com    Serves static pages  \n"},
      {{"available", "list", "-n", "empty"}, "\n  NAME  DISPLAY-NAME  \n"},
      // Fields of the wrong type or a malformed time show as empty cells.
      {{"available", "list", "-n", "bare", "--summary=false"},
       "\n"
       "  NAME              VERSION  RELEASED-AT  \n"
       "  bare.example.com  0.1.0    -            \n"
       "  odd.example.com                         \n"},
  };
  for (const auto& c : cases) {
    auto r = jex(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    // Standard error must stay empty even for the malformed objects: their bad fields are blanked
    // without a warning.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(AvailableE2E, VersionsInTheOrderTheApiListsThem) {
  // The API lists by name, so 1.10.0 comes before 1.9.0: no version sort is applied, in the list
  // and in the version table of get alike.
  kube::RestConfig config = kube::direct_rest_config(
      kube::load_kubeconfig_file((dir() / "kubeconfig").string()), kube::ConfigOverrides{});
  // The field selector makes the server do the filtering, so the reference order comes from the
  // API and not from the command under test.
  kube::ListOptions by_ref;
  by_ref.field_selector = "spec.refName=web.example.com";
  Json listed =
      kube::new_http_client(config)->resource(kube::gvrs::kPackages, "team")->list(by_ref);
  kube::close_idle_connections();
  std::vector<std::string> api_order;
  for (const auto& item : listed["items"]) api_order.push_back(item["spec"]["version"]);
  // Pins the premise of the test. As text, `1.10.0` sorts before `1.9.0` because `1` is less than
  // `9` at the third character. If the API gave version order instead, the comparisons below could
  // not tell whether the command sorts.
  ASSERT_EQ(api_order, (std::vector<std::string>{"1.10.0", "1.9.0"}));

  auto list = jex({"available", "list", "web.example.com", "-o", "json"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto get = jex({"available", "get", "web.example.com", "-o", "json"});
  ASSERT_EQ(get.status, 0) << get.err;
  std::vector<std::string> from_list, from_get;
  // The two documents differ in shape: `list` prints an array of rows, while `get` prints an
  // object with the versions under `releases`. The blank lines in front are whitespace to the
  // parser.
  Json list_doc = Json::parse(list.out), get_doc = Json::parse(get.out);
  for (const auto& row : list_doc) from_list.push_back(row["version"]);
  for (const auto& row : get_doc["releases"]) from_get.push_back(row["version"]);
  EXPECT_EQ(from_list, api_order);
  EXPECT_EQ(from_get, api_order);
}

TEST_F(AvailableE2E, GetPackageAndVersion) {
  auto r = jex({"available", "get", "web.example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  // List tables put a value's further lines at the start of the line.
  EXPECT_EQ(r.out,
            "\n"
            "  NAME:                   web.example.com\n"
            "  DISPLAY-NAME:           Web Server\n"
            "  CATEGORIES:             - http\n"
            "- demo\n"
            "  SHORT-DESCRIPTION:      Serves static pages\n"
            "  LONG-DESCRIPTION:       A small web server for static pages. It is configured "
            "through its values and\n"
            "scales with the number of replicas it is given.\n"
            "  PROVIDER:               Example Org\n"
            "  MAINTAINERS:            - name: Ann\n"
            "- name: Bo\n"
            "  SUPPORT-DESCRIPTION:    Ask on the forum\n"
            "\n"
            "  VERSION  RELEASED-AT                    \n"
            "  1.10.0   2026-03-04 05:06:07 +0000 UTC  \n"
            "  1.9.0    -                              \n");

  r = jex({"available", "g", "web.example.com/1.10.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::EndsWith("  SUPPORT-DESCRIPTION:          Ask on the forum\n"
                                       "  VERSION:                      1.10.0\n"
                                       "  RELEASED-AT:                  2026-03-04 05:06:07 +0000 "
                                       "UTC\n"
                                       "  MIN-CAPACITY-REQUIREMENTS:    1 CPU\n"
                                       "  RELEASE-NOTES:                Faster start\n"
                                       "  LICENSES:                     MIT\n"
                                       "BSD-3-Clause\n"));
  EXPECT_THAT(r.out, testing::StartsWith("\n  NAME:                         web.example.com\n"));
  // The two spaces make this match the header of the version table only, since in the details the
  // same label is followed by a colon.
  EXPECT_EQ(r.out.find("RELEASED-AT  "), std::string::npos) << "no version table with a version";

  // Packages without metadata: Name and the versions only.
  r = jex({"available", "get", "orphan.example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "  NAME:        orphan.example.com\n"
            "\n"
            "  VERSION  RELEASED-AT                    \n"
            "  2.0.0    2026-01-02 03:04:05 +0000 UTC  \n");
}

// Server errors and throttling in front of each command's requests are waited out: the output is
// the one of an answering server.
TEST_F(AvailableE2E, RideThroughServerErrors) {
  const std::vector<std::string> commands[] = {
      {"available", "list"},
      {"available", "list", "--summary=false"},
      {"available", "get", "web.example.com"},
      {"available", "get", "web.example.com/1.10.0"},
      {"available", "get", "web.example.com/1.10.0", "--values-schema"}};
  for (const auto& args : commands) {
    // The reference output is taken from the same command before any fault is set, so the test
    // compares the two runs and does not depend on the exact text.
    auto want = jex(args);
    ASSERT_EQ(want.status, 0) << want.err;
    // The next requests to reach the server meet two errors and one throttled answer. The counters
    // live in this process with the server and are used up by the requests of the child.
    server_->fault_rules().fail_next = 2;
    server_->fault_rules().throttle_next = 1;
    auto got = jex(args);
    // Zero shows that the command really met both failures. Without this check the test would also
    // pass if the faults had never been applied.
    EXPECT_EQ(server_->fault_rules().fail_next.load(), 0);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out) << args.back();
  }
  // The server is shared, so a count left over here would hit the first requests of whichever test
  // runs next.
  server_->fault_rules().fail_next = 0;
  server_->fault_rules().throttle_next = 0;
}

TEST_F(AvailableE2E, GetDocumentsForScripts) {
  auto r = jex({"available", "get", "web.example.com", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One blank line for each table printed (collected), then the document.
  EXPECT_EQ(r.out,
            "\n\n"
            "{\n"
            "  \"categories\": \"- http\\n- demo\",\n"
            "  \"display-name\": \"Web Server\",\n"
            "  \"long-description\": \"A small web server for static pages. It is configured "
            "through its values and\\nscales with the number of replicas it is given.\",\n"
            "  \"maintainers\": \"- name: Ann\\n- name: Bo\",\n"
            "  \"name\": \"web.example.com\",\n"
            "  \"provider\": \"Example Org\",\n"
            "  \"releases\": [\n"
            "    {\n"
            "      \"released-at\": \"2026-03-04 05:06:07 +0000 UTC\",\n"
            "      \"version\": \"1.10.0\"\n"
            "    },\n"
            "    {\n"
            "      \"released-at\": \"-\",\n"
            "      \"version\": \"1.9.0\"\n"
            "    }\n"
            "  ],\n"
            "  \"short-description\": \"Serves static pages\",\n"
            "  \"support-description\": \"Ask on the forum\"\n"
            "}\n");

  // YAML prints each table as a list of its own, where JSON nests the versions under `releases`.
  // Read as one document, this output is a single list of two maps.
  r = jex({"available", "get", "orphan.example.com", "-o", "yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "- name: orphan.example.com\n"
            "\n"
            "- released-at: 2026-01-02 03:04:05 +0000 UTC\n"
            "  version: 2.0.0\n");

  r = jex({"available", "list", "-A", "-o", "json", "--column", "name"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The rows are still ordered by the hidden namespace, so `db` from `other` comes before `cache`
  // from `team`. Comparing JSON arrays checks that order too.
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"([{"name": "bare.example.com"},
      {"name": "typo.example.com"}, {"name": "db.example.com"}, {"name": "cache.example.com"},
      {"name": "web.example.com"}])"));
  r = jex({"available", "list", "-n", "empty", "-o", "json"});
  EXPECT_EQ(r.out, "\n[]\n");
}

TEST_F(AvailableE2E, ValuesSchema) {
  // Only the leaves of the schema get a row: `b` has none of its own and appears just as the
  // prefix of `b.c`.
  auto r = jex({"available", "get", "web.example.com/1.10.0", "--values-schema"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "  KEY  DEFAULT  TYPE     DESCRIPTION  \n"
            "  a    x        string                \n"
            "  b.c           integer  n            \n");

  r = jex({"available", "get", "web.example.com/1.10.0", "--values-schema", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"([
      {"key": "a", "default": "x", "type": "string", "description": ""},
      {"key": "b.c", "default": "", "type": "integer", "description": "n"}])"));

  // A version without a schema is not an error: the exit status is 0, and in table mode the
  // message goes to standard output.
  r = jex({"available", "get", "web.example.com/1.9.0", "--values-schema"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nPackage 'web.example.com/1.9.0' does not have any user configurable values in the "
            "'team' namespace\n");

  // For a script (-o json): the message goes to standard error, standard output is the document.
  r = jex({"available", "get", "web.example.com/1.9.0", "--values-schema", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::array()) << r.out;
  EXPECT_EQ(r.err,
            "Package 'web.example.com/1.9.0' does not have any user configurable values in the "
            "'team' namespace\n");

  // With --values-schema the default-values file is not written.
  fs::path file = dir() / "schema-only.yml";
  r = jex({"available", "get", "web.example.com/1.10.0", "--values-schema",
           "--default-values-file-output", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AvailableE2E, DefaultValuesFile) {
  fs::path file = dir() / "values.yml";
  auto r = jex({"available", "get", "defaults.example.com/1.0.0", "--default-values-file-output",
                file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::StartsWith("\nCreated default values file at " + file.string() +
                                         "\n\n  NAME:  "));
  // Every line is commented out, so the file changes no value until the user edits it.
  EXPECT_EQ(base::read_file(file.string()), "# b:\n#   c: 3\n# e:\n# s: fast\n");
  // Masking with `perms::all` compares the nine permission bits alone: the new file must be
  // readable and writable by its owner and closed to everyone else.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // With JSON or YAML output the confirmation goes to standard error, so that standard output is
  // the document alone.
  for (const std::string format : {"json", "yaml"}) {
    // Each format gets a file of its own, so that a file left by the previous round cannot satisfy
    // the content check.
    fs::path scripted = dir() / ("scripted-" + format + ".yml");
    r = jex({"available", "get", "defaults.example.com/1.0.0", "--default-values-file-output",
             scripted.string(), "-o", format});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Created default values file at " + scripted.string() + "\n");
    if (format == "json") {
      // Parsing the whole of standard output also shows that no confirmation was mixed in, since
      // extra text would make the parse fail. With a version given, the document is an array
      // holding one object.
      EXPECT_EQ(Json::parse(r.out).at(0).at("name"), "defaults.example.com") << r.out;
    } else {
      EXPECT_THAT(r.out, HasSubstr("\n  name: defaults.example.com\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("Created")));
    }
    EXPECT_EQ(base::read_file(scripted.string()), "# b:\n#   c: 3\n# e:\n# s: fast\n");
  }

  // An existing file is replaced as a whole.
  base::write_file_atomic(file.string(), std::string(4096, 'z') + "\n", 0644);
  r = jex({"available", "get", "web.example.com/1.10.0", "--default-values-file-output",
           file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::read_file(file.string()), "# a: x\n");

  // A symbolic link the user names is written through: the link stays, its target gets the file.
  fs::path link = dir() / "link.yml";
  // The relative target resolves against the link's own directory, so it is `file`. That file
  // holds `# a: x` from the step before, and finding the other defaults in it afterwards proves
  // that the write went through the link.
  fs::create_symlink("values.yml", link);
  r = jex({"available", "get", "defaults.example.com/1.0.0", "--default-values-file-output",
           link.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(base::read_file(file.string()), "# b:\n#   c: 3\n# e:\n# s: fast\n");

  // Failures are reported on an error line and the details are still printed.
  struct Case {
    std::string name, path, err;
  } cases[] = {
      {"web.example.com/1.9.0", (dir() / "none.yml").string(),
       "Default values file output: Package 'web.example.com/1.9.0' does not have any user "
       "configurable values in the 'team' namespace\n"},
      {"web.example.com/1.10.0", (dir() / "no-such-dir" / "v.yml").string(),
       "Default values file output: Writing default values: open " +
           (dir() / "no-such-dir").string()},
  };
  // Both failures leave the exit status at 0, because the details were still delivered. Only the
  // start of the message is compared, as the second one goes on with the rest of the path and the
  // system's reason.
  for (const auto& c : cases) {
    r = jex({"available", "get", c.name, "--default-values-file-output", c.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, testing::StartsWith(c.err));
    EXPECT_THAT(r.out, HasSubstr("  VERSION:  "));
    EXPECT_FALSE(fs::exists(c.path));
  }
}

// Each case must exit with status 1. Messages are matched by their beginning, since the decoding
// error continues with details that are not fixed here.
TEST_F(AvailableE2E, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"available", "get", ""}, "Error: Expected package name to be non-empty\n"},
      {{"available", "get", "a/b/c"},
       "Error: Package name should be of the format 'name' or 'name/version'\n"},
      {{"available", "get", "web.example.com", "--values-schema"},
       "Error: Package version is required when --values-schema flag is declared (hint: to "
       "specify a particular version use the format: '<package-name>/<version>')\n"},
      {{"available", "get", "web.example.com", "--default-values-file-output", "x.yml"},
       "Error: Package version is required when --default-values-file-output flag is declared "
       "(hint: to specify a particular version use the format: '<package-name>/<version>')\n"},
      {{"available", "get", "missing.example.com"},
       "Error: Package 'missing.example.com' not found in namespace 'team'\n"},
      {{"available", "get", "web.example.com/9.9.9"},
       "Error: packages.data.packaging.ostrim.dev \"web.example.com.9.9.9\" not found\n"},
      {{"available", "get", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"available", "list", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"available", "list", "--column", "nope"}, "Error: invalid column names: nope\n"},
      // Malformed objects are named.
      {{"available", "get", "typo.example.com", "-n", "broken"},
       "Error: Decoding PackageMetadata 'typo.example.com' in namespace 'broken': "},
      {{"available", "get", "str.example.com/1.0.0", "--values-schema", "-n", "broken"},
       "Error: Package 'str.example.com.1.0.0' in namespace 'broken': Loading values schema: "
       "expected an object, got a string\n"},
      {{"available", "get", "list.example.com/1.0.0", "--values-schema", "-n", "broken"},
       "Error: unable to parse the value schema, the value of key named 'properties' has "
       "unsupported type [1 2]. Expected types are: [map[string]interface{}, json.RawMessage] "
       "(hint: the valuesSchema might not have any properties)\n"},
  };
  for (const auto& c : cases) {
    auto r = jex(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_THAT(r.err, testing::StartsWith(c.err)) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << "usage is silenced";
  }
  // A PackageMetadata without spec shows empty cells.
  auto r = jex({"available", "get", "bare.example.com", "-n", "bare"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  NAME:                   bare.example.com\n"
                               "  DISPLAY-NAME:           \n"
                               "  CATEGORIES:             \n"));
}

// Checks that the long flag, the short flag and `help` give the same text, also through the
// aliases.
TEST_F(AvailableE2E, Help) {
  struct Case {
    std::vector<std::string> args;
    // A reference to the constants at the top of the namespace, which outlive this array, so the
    // long texts are not copied for each case.
    const std::string& out;
  } cases[] = {
      {{"available", "--help"}, kAvailableHelp},    {{"help", "a"}, kAvailableHelp},
      {{"available", "list", "--help"}, kListHelp}, {{"a", "ls", "-h"}, kListHelp},
      {{"available", "get", "--help"}, kGetHelp},   {{"help", "available", "g"}, kGetHelp},
  };
  for (const auto& c : cases) {
    auto r = jex(c.args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
  }
  // Naming the group without a subcommand is an error with status 1, while asking for its help
  // succeeds.
  auto r = jex({"available"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Error: Use one of available subcommands: get, list\n"));
}

}  // namespace
