// The `__complete` answers of the built jex-package (and of jex, which hands the words below
// `package` on) against a sandbox over HTTPS: names from the cluster for each command that takes
// one, namespaces, contexts, fixed values and the file-name directive, the namespace and
// kubeconfig as the line and the environment name them, and nothing at all when the cluster
// cannot answer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "kube/typed.h"
#include "support/e2e.h"

namespace {

using kube::Json;

// The spec is taken by value and moved into place, so callers can pass a literal. Left out, the
// object carries an empty spec, which is enough for the installs and the repository, whose
// expected answers are names alone.
Json object(const char* api_version, const char* kind, const std::string& name,
            const std::string& ns, Json spec = Json::object()) {
  return {{"apiVersion", api_version},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", std::move(spec)}};
}

// One sandbox for the suite: installations, a repository and packages in "team" (the
// kubeconfig's namespace) and in "other".
class Completion : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test. The tests only query the cluster and write
  // kubeconfig files under different names, so they can share it in whatever order they run.
  static void SetUpTestSuite() {
    cluster_ = new e2e::Sandbox({.namespace_name = "team"});
    auto client = cluster_->client();
    // "other" has to exist before objects are put into it. "team" is not created here because it
    // comes with the sandbox through namespace_name.
    client->resource(kube::gvrs::kNamespaces)
        ->create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "other"}}}});
    const char* installs = "packaging.ostrim.dev/v1alpha1";
    // The first element names std::pair so that the type of the braced list can be deduced; the
    // bare braces after it convert to that same pair of const char*. Without it the loop would not
    // compile.
    for (const auto& [name, ns] : {std::pair{"web", "team"}, {"worker", "team"}, {"db", "other"}}) {
      client->resource(kube::gvrs::kPackageInstalls, ns)
          ->create(object(installs, "PackageInstall", name, ns));
    }
    client->resource(kube::gvrs::kPackageRepositories, "team")
        ->create(object(installs, "PackageRepository", "sample-repo", "team"));
    // web.example.com has two versions on purpose: a completion of package names must give it
    // once, while a completion of versions must give both.
    for (const auto& [ref, version, ns] : {std::tuple{"web.example.com", "1.2.0", "team"},
                                           {"web.example.com", "1.10.0", "team"},
                                           {"wiki.example.com", "0.1.0", "team"},
                                           {"db.example.com", "2.0.0", "other"}}) {
      // The object's name joins both parts, as in web.example.com.1.2.0, while the expected
      // completions show the refName, or refName/version. An answer built from metadata.name would
      // therefore fail the tests.
      client->resource(kube::gvrs::kPackages, ns)
          ->create(object("data.packaging.ostrim.dev/v1alpha1", "Package",
                          std::string(ref) + "." + version, ns,
                          {{"refName", ref}, {"version", version}}));
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // A kubeconfig beside the sandbox's: its text with `from` replaced by `to`.
  static std::string kubeconfig_with(const std::string& file, const std::string& from,
                                     const std::string& to) {
    // Starting from the sandbox's own text keeps everything but the replaced part valid, so a test
    // varies one thing at a time.
    std::string text = base::read_file(cluster_->kubeconfig());
    // Without a match the copy would equal the working kubeconfig and the caller would test the
    // wrong thing. EXPECT is used since the ASSERT macros need a function that returns void.
    EXPECT_NE(text.find(from), std::string::npos) << text;
    std::string path = cluster_->dir() + "/" + file;
    // The directory is shared by the suite, so each caller passes a file name of its own. Mode
    // 0600 keeps the copy to its owner, as the text contains the sandbox's token.
    base::write_file_atomic(path, base::replace_all(text, from, to), 0600);
    return path;
  }

  // Owned by the suite: set in SetUpTestSuite, null before that and again after TearDownTestSuite.
  static e2e::Sandbox* cluster_;
};

e2e::Sandbox* Completion::cluster_ = nullptr;

// Each case holds the words after `__complete`, the last being the one under the cursor. An empty
// last word means that nothing of it has been typed yet, so nothing is filtered out.
TEST_F(Completion, NamesAndValuesForEachCommand) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // "db" is missing because it lives in "other", and these commands look in the kubeconfig's
  // namespace, "team".
  const std::string installs = "web\nworker\n:4\n";
  const std::string packages = "web.example.com\nwiki.example.com\n:4\n";
  std::vector<Case> cases;
  for (const char* cmd : {"get", "status", "update", "delete", "pause", "kick"}) {
    cases.push_back({{"installed", cmd, ""}, installs});
  }
  for (const char* cmd : {"get", "update", "delete", "kick"}) {
    cases.push_back({{"repository", cmd, ""}, "sample-repo\n:4\n"});
  }
  // The same -p takes an installed name after `installed update`, where "w" matches web and
  // worker, but a package after `install` and `installed create`. A value typed as --flag=value
  // comes back with the flag in front, since the whole word is replaced. --version needs the
  // package from -p: without it there are no versions to offer, and the answer is the bare ":4".
  const std::vector<Case> more = {
      // Filtered by what is typed; one name only.
      {{"installed", "get", "wo"}, "worker\n:4\n"},
      {{"installed", "get", "web", ""}, ":4\n"},
      {{"installed", "update", "-p", "w"}, installs},
      // Packages, NAME/VERSION once "/" is typed.
      {{"available", "list", ""}, packages},
      {{"available", "list", "-A", ""}, "db.example.com\n" + packages},
      {{"available", "get", ""}, packages},
      {{"available", "get", "web.example.com/"},
       "web.example.com/1.10.0\nweb.example.com/1.2.0\n:4\n"},
      {{"available", "get", "web.example.com/1.2"}, "web.example.com/1.2.0\n:4\n"},
      {{"install", "app", "-p", ""}, packages},
      {{"install", "app", "--package=wi"}, "--package=wiki.example.com\n:4\n"},
      {{"installed", "create", "app", "-p", ""}, packages},
      {{"install", "app", "-p", "web.example.com", "--version", ""}, "1.10.0\n1.2.0\n:4\n"},
      {{"install", "app", "--version", ""}, ":4\n"},
      // -n on the line.
      {{"installed", "get", "-n", "other", ""}, "db\n:4\n"},
      {{"available", "get", "--namespace=other", "db.example.com/"}, "db.example.com/2.0.0\n:4\n"},
      // Namespaces and contexts.
      {{"installed", "get", "-n", ""}, "default\nkube-public\nkube-system\nother\nteam\n:4\n"},
      {{"repository", "list", "--namespace", "t"}, "team\n:4\n"},
      {{"installed", "list", "--kubeconfig-context", ""}, "sandbox\n:4\n"},
      // Fixed values.
      {{"install", "app", "--values-validation", ""}, "strict\nwarn\nignore\n:4\n"},
      {{"installed", "update", "app", "--values-validation=w"}, "--values-validation=warn\n:4\n"},
      {{"installed", "create", "app", "--values-validation", "i"}, "ignore\n:4\n"},
      // Files: the shell completes paths.
      {{"install", "app", "--values-file", ""}, ":0\n"},
      {{"installed", "update", "app", "--zub-overlay-file", ""}, ":0\n"},
      {{"available", "get", "web.example.com/1.2.0", "--default-values-file-output", ""}, ":0\n"},
      {{"installed", "get", "web", "--values-file-output", ""}, ":0\n"},
      {{"installed", "list", "--kubeconfig", ""}, ":0\n"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    e2e::Result r = cluster_->jex_package(args);
    // The checks are EXPECT, so one wrong answer does not hide the cases after it.
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.out) << base::join(c.words, " ");
    // Standard error has to stay empty as well, because anything printed there would land in the
    // middle of the user's command line.
    EXPECT_EQ(r.err, "") << base::join(c.words, " ");
  }
  // The launcher hands the words below `package` on, also without descriptions.
  e2e::Result r = cluster_->jex({"__complete", "package", "installed", "kick", ""});
  // These are the words of the `installed kick` case above, so the launcher must give the same
  // answer as jex-package did there.
  EXPECT_EQ(r.out, installs) << r.describe();
  r = cluster_->jex({"__completeNoDesc", "package", "available", "get", "wiki.example.com/"});
  EXPECT_EQ(r.out, "wiki.example.com/0.1.0\n:4\n") << r.describe();
}

TEST_F(Completion, TheClusterAndNamespaceAsCommandsFindThem) {
  // The second context is inserted ahead of the sandbox's own and reuses its cluster and user,
  // differing in namespace. The rest of the text is untouched, so "elsewhere" applies only where a
  // case names it.
  const std::string elsewhere = kubeconfig_with(
      "two-contexts.kubeconfig", "contexts:\n",
      "contexts:\n- context:\n    cluster: sandbox\n    namespace: other\n    user: sandbox-admin\n"
      "  name: elsewhere\n");
  struct Case {
    const char* label;
    std::vector<std::string> words;
    e2e::RunOptions options;
    std::string out;
  };
  // The installs tell which namespace was used: "db" exists only in "other", web and worker only
  // in "team". The first and fourth cases unset JEX_KUBECONFIG so that the file can come only from
  // the flag or from KUBECONFIG. The second leaves the environment alone and still expects
  // "elsewhere", a context the sandbox's own kubeconfig lacks, so --kubeconfig has to win.
  const std::vector<Case> cases = {
      {"the context on the line",
       {"installed", "get", "--kubeconfig", elsewhere, "--kubeconfig-context", "elsewhere", ""},
       {.unset = {"JEX_KUBECONFIG"}},
       "db\n:4\n"},
      {"the contexts of the kubeconfig on the line",
       {"installed", "get", "--kubeconfig", elsewhere, "--kubeconfig-context", ""},
       {},
       "elsewhere\nsandbox\n:4\n"},
      {"the context from the variable",
       {"installed", "get", ""},
       {.env = {"JEX_KUBECONFIG=" + elsewhere, "JEX_KUBECONFIG_CONTEXT=elsewhere"}},
       "db\n:4\n"},
      {"KUBECONFIG",
       {"installed", "get", ""},
       {.env = {"KUBECONFIG=" + cluster_->kubeconfig()}, .unset = {"JEX_KUBECONFIG"}},
       "web\nworker\n:4\n"},
      {"JEX_NAMESPACE", {"installed", "get", ""}, {.env = {"JEX_NAMESPACE=other"}}, "db\n:4\n"},
      {"-n wins over JEX_NAMESPACE",
       {"installed", "get", "-n", "team", ""},
       {.env = {"JEX_NAMESPACE=other"}},
       "web\nworker\n:4\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    e2e::Result r = cluster_->jex_package(args, c.options);
    EXPECT_EQ(r.out, c.out) << c.label << "\n" << r.describe();
    EXPECT_EQ(r.err, "") << c.label;
  }
}

TEST_F(Completion, NothingAndNoTextWhenTheClusterCannotAnswer) {
  const std::string token = cluster_->token();
  const std::string url = cluster_->url();
  const std::string bad_file = cluster_->dir() + "/malformed.kubeconfig";
  // The flow sequence is never closed, so the file exists and can be read but fails as YAML.
  base::write_file_atomic(bad_file, "clusters: [unclosed\n", 0600);
  struct Case {
    const char* label;
    std::vector<std::string> env;
    std::vector<std::string> unset;
  };
  // Each case breaks a different step: the credentials, the connection (port 1 on loopback, where
  // nothing is expected to listen), the parsing, the opening of the file, the search for one, and
  // the choice of context.
  const std::vector<Case> cases = {
      {"no rights", {"JEX_KUBECONFIG=" + kubeconfig_with("refused.kubeconfig", token, "wrong")}},
      {"no server",
       {"JEX_KUBECONFIG=" + kubeconfig_with("gone.kubeconfig", url, "https://127.0.0.1:1")}},
      {"a malformed kubeconfig", {"JEX_KUBECONFIG=" + bad_file}},
      {"a missing kubeconfig", {"JEX_KUBECONFIG=" + cluster_->dir() + "/none"}},
      {"no kubeconfig at all", {}, {"JEX_KUBECONFIG"}},
      {"a context it does not have", {"JEX_KUBECONFIG_CONTEXT=nowhere"}},
  };
  for (const auto& c : cases) {
    // The four lines need different look-ups: installs, namespaces, versions of a package and
    // package names. With six cases that makes 24 runs.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"installed", "get", ""},
                                                  {"installed", "get", "-n", ""},
                                                  {"available", "get", "web.example.com/"},
                                                  {"install", "app", "-p", ""}}) {
      std::vector<std::string> args{"__complete"};
      args.insert(args.end(), words.begin(), words.end());
      e2e::Result r = cluster_->jex_package(args, {.env = c.env, .unset = c.unset});
      EXPECT_EQ(r.status, 0) << c.label << "\n" << r.describe();
      // This is also the answer for a healthy cluster without a match, so the shell sees no
      // difference between the two.
      EXPECT_EQ(r.out, ":4\n") << c.label << ": " << base::join(words, " ");
      EXPECT_EQ(r.err, "") << c.label;
    }
  }
}

TEST_F(Completion, AServerThatNeverAnswersGivesNothing) {
  // A listening socket nobody accepts on: the connection is made and then nothing comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the address leaves the port at 0, which makes bind pick a free one, so the test cannot
  // clash with a port in use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and then overwrites it, so it must be set
  // beforehand.
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough for the kernel to complete TCP handshakes up to the backlog. The client
  // thus connects and then waits for a TLS reply, unlike the "no server" case, where the
  // connection itself fails.
  ASSERT_EQ(::listen(fd, 8), 0);
  // This replaces port 0 in the address with the one bind chose, still in network byte order,
  // hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent =
      kubeconfig_with("silent.kubeconfig", cluster_->url(),
                      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  // The look-up's own deadline is checked by the unit test of the sources; here the guard is only
  // against a completion that never returns.
  e2e::Result r = cluster_->jex_package(
      {"__complete", "installed", "get", ""},
      {.env = {"JEX_KUBECONFIG=" + silent}, .timeout = std::chrono::seconds(60)});
  ::close(fd);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, ":4\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
