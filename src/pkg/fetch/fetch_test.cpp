/*
 * Tests the fetch step from the single configuration entry up to a complete run. The first tests
 * look at the configuration and the serialised document without starting a process. The run tests
 * use a recording runner or a small shell script to see what the tool receives. The inline and
 * scoped-path tests work on real temporary directories, including symbolic links that lead
 * outside. The fixture at the end builds local sources of different kinds and lets a `tolvan`
 * executable fetch them, which covers add_dir, config_bytes, run and clear_cache together.
 */
#include "pkg/fetch/fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/error.h"
#include "kube/errors.h"
#include "pkg/fetch/scoped_path.h"
#include "pkg/fetch/testing.h"
#include "proc/process.h"
#include "yaml/yaml.h"

namespace pkg::fetch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pkg::testing::Cluster;
using pkg::testing::record;
using pkg::testing::RecordingRunner;
using pkg::testing::TempDir;

// Returns the JSON of the whole directory at index `i`, with its own path as well as its contents.
// A missing index throws through at().
json contents_of(const Tolvan& t, std::size_t i) {
  json j;
  to_json(j, t.config().directories.at(i));
  return j;
}

// Comparing complete JSON forms also catches a field that should have been left out, such as an
// empty secretRef or a newRootPath for an entry without a subPath.
TEST(FetchAddDir, EachSourceBecomesOneDirectoryWithOneContent) {
  struct Case {
    std::string entry;
    std::string want;  // the directory's JSON form
  };
  // Each row pairs an App entry with the directory expected from it. A subPath inside the source
  // comes out as newRootPath beside the source: "cfg" in the image row moves up one level. The
  // chart appears with and without a repository, because the repository is optional and holds its
  // own Secret reference.
  const std::vector<Case> cases = {
      {R"({"inline":{"paths":{"a.yml":"x"},"pathsFrom":[{"secretRef":{"name":"s","directoryPath":"d"}},{"configMapRef":{"name":"c"}}]}})",
       R"({"path":"dir","contents":[{"path":".","inline":{"paths":{"a.yml":"x"},"pathsFrom":[{"secretRef":{"name":"s","directoryPath":"d"}},{"configMapRef":{"name":"c"}}]}}]})"},
      {R"({"image":{"url":"registry.io/app:1","secretRef":{"name":"pull"},"subPath":"cfg","tagSelection":{"semver":{"constraints":">=1"}}}})",
       R"({"path":"dir","contents":[{"path":".","newRootPath":"cfg","image":{"url":"registry.io/app:1","secretRef":{"name":"pull"},"tagSelection":{"semver":{"constraints":">=1"}}}}]})"},
      {R"({"http":{"url":"https://h/x.tgz","sha256":"ab","secretRef":{"name":"cred"},"subPath":"p"}})",
       R"({"path":"dir","contents":[{"path":".","newRootPath":"p","http":{"url":"https://h/x.tgz","sha256":"ab","secretRef":{"name":"cred"}}}]})"},
      {R"({"git":{"url":"https://g/r","ref":"origin/main","lfsSkipSmudge":true,"subPath":"s","refSelection":{"semver":{}}}})",
       R"({"path":"dir","contents":[{"path":".","newRootPath":"s","git":{"url":"https://g/r","ref":"origin/main","lfsSkipSmudge":true,"refSelection":{"semver":{}}}}]})"},
      {R"({"helmChart":{"name":"c","version":"1.0.0","repository":{"url":"https://charts","secretRef":{"name":"r"}}}})",
       R"({"path":"dir","contents":[{"path":".","helmChart":{"name":"c","version":"1.0.0","repository":{"url":"https://charts","secretRef":{"name":"r"}}}}]})"},
      {R"({"helmChart":{"name":"c"}})",
       R"({"path":"dir","contents":[{"path":".","helmChart":{"name":"c"}}]})"},
      {R"({"hurlexBundle":{"image":"r.io/b@sha256:00","secretRef":{"name":"pull"}}})",
       R"({"path":"dir","contents":[{"path":".","hurlexBundle":{"image":"r.io/b@sha256:00","secretRef":{"name":"pull"}}}]})"},
      // The first present source counts: inline before image.
      {R"({"inline":{},"image":{"url":"x"}})",
       R"({"path":"dir","contents":[{"path":".","inline":{}}]})"},
  };
  Cluster cluster;
  for (const auto& c : cases) {
    // Neither a runner nor a TLS callback is needed: add_dir starts no process, and a null
    // callback means that verification is not skipped.
    Tolvan t("apps", cluster.core, nullptr, nullptr, "/cache", nullptr);
    t.add_dir(record<apis::AppFetch>(c.entry), "dir");
    EXPECT_EQ(contents_of(t, 0), json::parse(c.want)) << c.entry;
  }
  Tolvan t("apps", cluster.core, nullptr, nullptr, "/cache", nullptr);
  try {
    // A path alone is not a source, so the entry falls through all the branches to the final
    // error.
    t.add_dir(record<apis::AppFetch>(R"({"path":"x"})"), "x");
    FAIL() << "an entry without a source was added";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Unsupported way to fetch templates");
  }
}

// The callback has to be given the registry host with its port, not the full image reference, and
// its answer has to end up in the entry that caused the question.
TEST(FetchAddDir, TlsSkipIsAskedForTheRegistryAuthority) {
  struct Case {
    std::string reference;
    std::string authority;
  };
  // The part before the first slash counts as a registry when it contains a dot or a colon or is
  // "localhost". "team" in "team/app:1.0" is none of these, so that reference belongs to Docker
  // Hub, as does the bare name "nginx".
  const std::vector<Case> cases = {
      {"registry.example.org/team/app:1.0", "registry.example.org"},
      {"localhost:5000/app", "localhost:5000"},
      {"127.0.0.1:5000/app@sha256:abc", "127.0.0.1:5000"},
      {"team/app:1.0", "index.docker.io"},
      {"nginx", "index.docker.io"},
  };
  Cluster cluster;
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // Records each question and says yes to all but Docker Hub, so both answers occur among the
    // cases.
    SkipTLSConfig skip = [&](std::string_view authority) {
      asked.emplace_back(authority);
      return authority != "index.docker.io";
    };
    Tolvan t("apps", cluster.core, nullptr, skip, "/cache", nullptr);
    t.add_dir(record<apis::AppFetch>(R"({"image":{"url":")" + c.reference + R"("}})"), "0");
    t.add_dir(record<apis::AppFetch>(R"({"hurlexBundle":{"image":")" + c.reference + R"("}})"),
              "1");
    // One question for the image and one for the bundle, in the order they were added; a further
    // or missing call would change the list.
    EXPECT_EQ(asked, (std::vector<std::string>{c.authority, c.authority})) << c.reference;
    bool want = c.authority != "index.docker.io";
    EXPECT_EQ(t.config().directories[0].contents[0].image->dangerous_skip_tls_verify, want);
    EXPECT_EQ(t.config().directories[1].contents[0].hurlex_bundle->dangerous_skip_tls_verify, want);
  }
}

// Naming and template input are tested together because they have to agree: a single unnamed entry
// is placed in "0", and the template steps then start in "/t/0". With a path, or with two entries,
// they start in "/t" itself.
TEST(FetchNaming, EntriesAreNamedByPathOrIndexAndASingleUnnamedOneIsTheTemplateInput) {
  apis::AppFetch unnamed = record<apis::AppFetch>(R"({"inline":{}})");
  apis::AppFetch named = record<apis::AppFetch>(R"({"inline":{},"path":"cfg"})");
  EXPECT_EQ(directory_name(unnamed, 0), "0");
  EXPECT_EQ(directory_name(unnamed, 12), "12");
  EXPECT_EQ(directory_name(named, 3), "cfg");
  EXPECT_EQ(template_input_dir({unnamed}, "/t"), "/t/0");
  EXPECT_EQ(template_input_dir({named}, "/t"), "/t");
  EXPECT_EQ(template_input_dir({unnamed, unnamed}, "/t"), "/t");
}

TEST(FetchConfigBytes, ReferencedObjectsComeFirstThenTheConfiguration) {
  Cluster cluster;
  cluster.secret("pull", {{"username", "u"}, {"password", "p"}});
  cluster.secret("files", {{"a.yml", "a"}});
  cluster.config_map("more", {{"b.yml", "b"}});

  {  // An inline entry without references: the configuration alone, in directory "0".
    // The text is compared literally to fix the key order and the quoting. The directory "0" is
    // quoted because a plain 0 would be read back as a number, and 'x: 1' because it would
    // otherwise look like a mapping.
    Tolvan t("apps", cluster.core, nullptr, nullptr, "/cache", nullptr);
    t.add_dir(record<apis::AppFetch>(R"({"inline":{"paths":{"x.yml":"x: 1"}}})"), "0");
    std::string doc = t.config_bytes();
    EXPECT_EQ(doc,
              "apiVersion: tolvan.r7mq.io/v1alpha1\n"
              "directories:\n"
              "- contents:\n"
              "  - inline:\n"
              "      paths:\n"
              "        x.yml: 'x: 1'\n"
              "    path: .\n"
              "  path: \"0\"\n"
              "kind: Config\n"
              "minimumRequiredVersion: \"\"\n");
  }
  {  // A bundle with a Secret: the Secret's YAML, the separator, the configuration.
    Tolvan t("apps", cluster.core, nullptr, nullptr, "/cache", nullptr);
    t.add_dir(record<apis::AppFetch>(
                  R"({"hurlexBundle":{"image":"r.io/b:1","secretRef":{"name":"pull"}}})"),
              "0");
    std::string doc = t.config_bytes();
    auto docs = yaml::parse_all(doc);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["kind"], "Secret");
    EXPECT_EQ(docs[0]["apiVersion"], "v1");
    EXPECT_EQ(docs[0]["metadata"]["name"], "pull");
    // The Secret travels with its data still encoded: config_bytes copies the object as it was
    // read, whereas the inline fetcher decodes it.
    EXPECT_EQ(docs[0]["data"]["password"], base::base64_encode("p"));
    EXPECT_EQ(docs[1]["kind"], "Config");
    // Adding 4, the length of "---\n", leaves the text after the separator. It has to equal the
    // configuration byte for byte, since no hook is set here.
    auto split = doc.find("---\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(doc.substr(split + 4), t.config().as_bytes());
  }
  {  // Inline Secrets and ConfigMaps, in order, then the hooked configuration.
    // The hook changes a field that is easy to recognise; at() throws if it is handed a
    // configuration without the expected directory.
    ConfigHook hook = [](tolvan::config::Config c) {
      c.directories.at(0).contents.at(0).path = "hooked";
      return c;
    };
    Tolvan t("apps", cluster.core, hook, nullptr, "/cache", nullptr);
    // The ConfigMap is listed before the Secret, so the document order asserted below can come
    // only from pathsFrom and not from a grouping by kind.
    t.add_dir(
        record<apis::AppFetch>(
            R"({"inline":{"pathsFrom":[{"configMapRef":{"name":"more"}},{"secretRef":{"name":"files"}}]}})"),
        "0");
    auto docs = yaml::parse_all(t.config_bytes());
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0]["kind"], "ConfigMap");
    EXPECT_EQ(docs[0]["data"]["b.yml"], "b");
    EXPECT_EQ(docs[1]["kind"], "Secret");
    EXPECT_EQ(docs[2]["directories"][0]["contents"][0]["path"], "hooked");
    // The hook worked on a copy: the stored configuration still has the path ".".
    EXPECT_EQ(t.config().directories[0].contents[0].path, ".");
  }
}

// References are resolved while the document is built, so an absent Secret stops the fetch before
// there is anything to run.
TEST(FetchConfigBytes, AMissingSecretFailsBeforeTheToolRuns) {
  Cluster cluster;
  auto runner = std::make_shared<RecordingRunner>();
  Factory factory(cluster.core, nullptr, nullptr, "/cache", runner);
  Tolvan t = factory.new_tolvan("apps");
  t.add_dir(record<apis::AppFetch>(R"({"git":{"url":"u","secretRef":{"name":"absent"}}})"), "0");
  try {
    t.config_bytes();
    FAIL() << "no error for a missing Secret";
  } catch (const base::Error& e) {
    // The error still has to be recognisable as "not found", which a newly worded base::Error
    // might lose.
    EXPECT_TRUE(kube::is_not_found(e)) << e.what();
    EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos) << e.what();
  }
  // The runner belongs to the same factory, so an empty list shows that building the document
  // starts no command.
  EXPECT_TRUE(runner->commands.empty());
}

TEST(FetchRun, TheToolGetsTheDocumentAndOnlyTheCacheVariable) {
  Cluster cluster;
  TempDir dst;
  auto runner = std::make_shared<RecordingRunner>();
  runner->stdout_text = "done\n";
  Factory factory(cluster.core, nullptr, nullptr, "/var/cache/apps", runner);
  // "DOC" is not valid configuration, and need not be: run passes the text on without parsing it.
  auto result = factory.new_tolvan("apps").run("DOC", dst.path(), "uid-1");
  ASSERT_EQ(runner->commands.size(), 1u);
  const auto& c = runner->commands[0];
  EXPECT_EQ(c.name, "tolvan");
  EXPECT_EQ(c.args, (std::vector<std::string>{"sync", "-f", "-", "--lock-file", "/dev/null"}));
  EXPECT_EQ(c.dir, dst.path());
  ASSERT_TRUE(c.env.has_value());
  // The complete list is compared, so any further variable in the environment would fail the test.
  // The value is the base folder joined with the identity "uid-1".
  EXPECT_EQ(*c.env, (std::vector<std::string>{"TOLVAN_CACHE_DIR=/var/cache/apps/uid-1"}));
  EXPECT_EQ(c.stdin_data, "DOC");
  EXPECT_EQ(result.Stdout, "done\n");
  EXPECT_TRUE(result.Finished);
  EXPECT_FALSE(result.Error);

  // A cache identity that is not one folder name is refused without running anything.
  for (std::string bad : {"", "..", "a/b", "."}) {
    // run reports these identities in its result instead of throwing. The exit code stays -1
    // because no process was started.
    auto r = factory.new_tolvan("apps").run("DOC", dst.path(), bad);
    ASSERT_TRUE(r.Error) << bad;
    EXPECT_EQ(r.ExitCode, -1);
  }
  // Still the one command from the valid run above.
  EXPECT_EQ(runner->commands.size(), 1u);
}

// Runs a real process, to see the environment and input as the tool itself sees them and not as
// the recorded command describes them.
TEST(FetchRun, TheToolSeesABareEnvironmentAndFailuresAreWordedForTheStatus) {
  Cluster cluster;
  TempDir bin;
  TempDir dst;
  TempDir cache;
  // The script saves its environment and its standard input to relative file names, so finding
  // them in dst also shows that dst was the working directory. It names /usr/bin/env in full
  // because PATH is not passed on to it. The exit code 1 provides the failure that is checked
  // below.
  bin.write("tolvan",
            "#!/bin/sh\n/usr/bin/env > env.txt\ncat > doc.txt\necho 'bad source' >&2\nexit 1\n");
  // Without the execute bit the script could not be started as a program.
  fs::permissions(bin.file("tolvan"), fs::perms::owner_all);
  pkg::testing::ScopedPath path({bin.path()});
  Factory factory(cluster.core, nullptr, nullptr, cache.path(), exec::new_plain_cmd_runner());
  auto r = factory.new_tolvan("apps").run("the: document\n", dst.path(), "u");
  EXPECT_EQ(r.ExitCode, 1);
  // The status error is a general text that points elsewhere for the details; what the tool
  // printed is kept unchanged in Stderr.
  EXPECT_EQ(r.error_str(),
            "Fetching resources: Error (see .status.usefulErrorMessage for details)");
  EXPECT_EQ(r.Stderr, "bad source\n");
  EXPECT_EQ(pkg::testing::read(dst.file("doc.txt")), "the: document\n");
  // Only the cache variable, besides what the shell itself sets (PWD).
  std::vector<std::string> vars;
  std::istringstream env(pkg::testing::read(dst.file("env.txt")));
  for (std::string line; std::getline(env, line);) {
    if (!line.starts_with("PWD=")) vars.push_back(line);
  }
  EXPECT_EQ(vars, (std::vector<std::string>{"TOLVAN_CACHE_DIR=" + cache.path() + "/u"}));
}

// Covers both ways into the inline fetcher, paths and pathsFrom, in one call.
TEST(FetchInline, FilesAreWrittenInsideTheDirectoryWithPrivatePermissions) {
  Cluster cluster;
  cluster.secret("s", {{"token.yml", "t: 1"}});
  cluster.config_map("c", {{"c.yml", "c: 1"}});
  TempDir dir;
  Factory factory(cluster.core, nullptr, nullptr, "/cache", nullptr);
  apis::AppFetchInline source;
  // "a/b/x.yml" needs two new directories, and "/abs/y.yml" checks that a leading slash counts
  // from the target directory.
  source.paths = {{"a/b/x.yml", "x"}, {"/abs/y.yml", "y"}};
  // The Secret has the directory "secret", so its key lands in "secret/token.yml". The ConfigMap
  // has none, so "c.yml" lies directly in the target.
  source.paths_from = {{.secret_ref = apis::AppFetchInlineSourceRef{"s", "secret"}},
                       {.config_map_ref = apis::AppFetchInlineSourceRef{"c", ""}}};
  factory.new_inline(source, "apps").retrieve(dir.path());
  EXPECT_EQ(pkg::testing::read(dir.file("a/b/x.yml")), "x");
  // An absolute path names a file inside the directory.
  EXPECT_EQ(pkg::testing::read(dir.file("abs/y.yml")), "y");
  EXPECT_EQ(pkg::testing::read(dir.file("secret/token.yml")), "t: 1");
  EXPECT_EQ(pkg::testing::read(dir.file("c.yml")), "c: 1");
  EXPECT_EQ(pkg::testing::mode_of(dir.file("a/b/x.yml")), 0600u);
  // Both levels are checked, since a call that creates a whole chain at once could give the
  // intermediate directory other permissions.
  EXPECT_EQ(pkg::testing::mode_of(dir.file("a")), 0700u);
  EXPECT_EQ(pkg::testing::mode_of(dir.file("a/b")), 0700u);
  EXPECT_EQ(pkg::testing::mode_of(dir.file("secret/token.yml")), 0600u);
}

// Covers two ways out of the target: ".." in the text of a path, and a symbolic link that already
// lies in the directory.
TEST(FetchInline, NoPathLeadsOutOfTheDirectory) {
  Cluster cluster;
  TempDir outside;
  TempDir dir;
  fs::create_symlink(outside.path(), dir.file("link"));
  Factory factory(cluster.core, nullptr, nullptr, "/cache", nullptr);
  // "a/../../escaped.yml" goes down one level and up two, ending beside the target.
  // "link/escaped.yml" looks harmless as text and leaves the target only once the link is
  // followed.
  for (std::string bad : {"../escaped.yml", "a/../../escaped.yml", "link/escaped.yml"}) {
    apis::AppFetchInline source;
    source.paths = {{bad, "x"}};
    try {
      factory.new_inline(source, "apps").retrieve(dir.path());
      FAIL() << bad << " was written";
    } catch (const base::Error& e) {
      // The message quotes the path as it was given, not the form it has after normalising.
      EXPECT_EQ(std::string(e.what()), "Invalid path: " + bad);
    }
  }
  // A Secret key or directoryPath cannot lead out either.
  cluster.secret("s", {{"k.yml", "x"}});
  apis::AppFetchInline from;
  // The directory and the key are joined to "../up/k.yml" before the check, so the directory alone
  // is enough to have the path refused.
  from.paths_from = {{.secret_ref = apis::AppFetchInlineSourceRef{"s", "../up"}}};
  EXPECT_THROW(factory.new_inline(from, "apps").retrieve(dir.path()), base::Error);
  // An exception alone would not prove that nothing was written first, so both possible
  // destinations are examined.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "escaped.yml"));

  apis::AppFetchInline neither;
  // An entry with neither reference set is an error, not an empty source that is passed over.
  neither.paths_from = {apis::AppFetchInlineSource{}};
  try {
    factory.new_inline(neither, "apps").retrieve(dir.path());
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Expected either secretRef or configMapRef as a source");
  }
  apis::AppFetchInline missing;
  missing.paths_from = {{.config_map_ref = apis::AppFetchInlineSourceRef{"nope", ""}}};
  try {
    factory.new_inline(missing, "apps").retrieve(dir.path());
    FAIL();
  } catch (const base::Error& e) {
    // The read error comes through retrieve without being wrapped, so callers can still tell a
    // missing object from other failures.
    EXPECT_TRUE(kube::is_not_found(e)) << e.what();
  }
}

// Tests the path check on its own, first with accepted paths and then with refused ones.
TEST(ScopedPath, StaysInsideAsWrittenAndThroughLinks) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir.file("sub"));
  fs::create_symlink(outside.path(), dir.file("out"));
  // The link target is relative, so "in" leads to "sub" within the same directory, in contrast to
  // "out".
  fs::create_symlink("sub", dir.file("in"));
  EXPECT_EQ(scoped_path(dir.path(), "."), dir.path());
  // ".." is allowed as long as the result stays inside: "sub/../x" becomes "x".
  EXPECT_EQ(scoped_path(dir.path(), "sub/../x"), dir.file("x"));
  EXPECT_EQ(scoped_path(dir.path(), "/etc/passwd"), dir.file("etc/passwd"));
  // A link that stays inside is accepted, and the result keeps the name "in" instead of the
  // resolved "sub".
  EXPECT_EQ(scoped_path(dir.path(), "in/file"), dir.file("in/file"));
  // "sub/../../x" shows that it is the sum of the steps that counts. "out" is refused by itself,
  // even with nothing named below it.
  for (std::string bad : {"..", "../x", "sub/../../x", "out", "out/x"}) {
    try {
      scoped_path(dir.path(), bad);
      FAIL() << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid path: " + bad);
    }
  }
}

// --- with the stand-in tolvan ---

class FetchWithStandin : public ::testing::Test {
 protected:
  // Builds the sources anew for each test below root_, so the tests need no network and cannot
  // affect one another.
  void SetUp() override {
    // A Git repository with two tagged versions.
    std::string repo = root_.file("repo");
    fs::create_directories(repo);
    // The branch name is given because the default depends on the Git configuration of the
    // machine.
    git(repo, {"init", "--quiet", "-b", "main"});
    // The same file is committed twice with different content, so its text tells which tag was
    // fetched: "one" for v1.0.0 and "two" for v1.1.0.
    root_.write("repo/config/app.yml", "version: one\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "--quiet", "-m", "one"});
    git(repo, {"tag", "v1.0.0"});
    root_.write("repo/config/app.yml", "version: two\n");
    git(repo, {"commit", "--quiet", "-am", "two"});
    git(repo, {"tag", "v1.1.0"});
    // A chart repository and a directory registry.
    root_.write("charts/web/1.0.0/Chart.yaml", "name: web\nversion: 1.0.0\n");
    root_.write("charts/web/2.0.0/Chart.yaml", "name: web\nversion: 2.0.0\n");
    // The version is a directory name here, and the content differs between 1.0.0 and 1.2.0, again
    // to show which one was selected.
    root_.write("registry/registry.local/team/bundle/1.0.0/config/b.yml", "bundle: 1\n");
    root_.write("registry/registry.local/team/bundle/1.2.0/config/b.yml", "bundle: 2\n");
    root_.write("files/plain.yml", "plain: true\n");
    // The registry location, where the stand-in finds it beside the apps' caches.
    root_.write("cache/standin-registry-dir", root_.file("registry"));
  }

  // A fatal assertion leaves only this helper, so SetUp carries on with its next step; GoogleTest
  // then skips the test body.
  void git(const std::string& dir, std::vector<std::string> args) {
    // These options have to stand before the subcommand. The identity is passed along because a
    // commit fails on a machine where none is configured.
    std::vector<std::string> all = {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@e"};
    all.insert(all.end(), args.begin(), args.end());
    std::string err;
    proc::Command c{.name = "git", .args = all, .stderr_writer = proc::append_to(err)};
    ASSERT_TRUE(proc::run(c).success()) << err;
  }

  TempDir root_;
  pkg::testing::ScopedPath path_{{pkg::testing::standin_bin()}};
};

TEST_F(FetchWithStandin, EverySourceKindFillsItsDirectory) {
  Cluster cluster;
  cluster.secret("files", {{"from-secret.yml", "s: 1"}});
  cluster.secret("pull", {{"username", "u"}, {"password", "p"}});
  Factory factory(cluster.core, nullptr, nullptr, root_.file("cache"),
                  exec::new_plain_cmd_runner());
  Tolvan t = factory.new_tolvan("apps");
  // The version constraints are chosen to have one possible answer. "<1.1.0" excludes the newer
  // tag and leaves v1.0.0, ">=1.0.0" allows both bundles so that the higher 1.2.0 should win, and
  // the image names 1.0.0 directly. The first entry has no path, to include naming by index.
  std::vector<apis::AppFetch> entries = {
      record<apis::AppFetch>(
          R"({"inline":{"paths":{"x/in.yml":"in: 1"},"pathsFrom":[{"secretRef":{"name":"files"}}]}})"),
      record<apis::AppFetch>(
          R"({"path":"git","git":{"url":")" + root_.file("repo") +
          R"(","refSelection":{"semver":{"constraints":"<1.1.0"}},"subPath":"config"}})"),
      record<apis::AppFetch>(R"({"path":"http","http":{"url":"file://)" +
                             root_.file("files/plain.yml") + R"("}})"),
      record<apis::AppFetch>(
          R"({"path":"chart","helmChart":{"name":"web","version":"2.0.0","repository":{"url":")" +
          root_.file("charts") + R"("}}})"),
      record<apis::AppFetch>(
          R"({"path":"bundle","hurlexBundle":{"image":"registry.local/team/bundle","secretRef":{"name":"pull"},"tagSelection":{"semver":{"constraints":">=1.0.0"}}}})"),
      record<apis::AppFetch>(
          R"({"path":"image","image":{"url":"registry.local/team/bundle:1.0.0","subPath":"config"}})"),
  };
  // Names come from directory_name: the first entry goes to "0", and the others to their own
  // paths.
  for (std::size_t i = 0; i < entries.size(); ++i)
    t.add_dir(entries[i], directory_name(entries[i], i));
  TempDir dst;
  auto result = t.run(t.config_bytes(), dst.path(), "uid-7");
  // Fatal, because reading files after a failed run would only hide the cause, which is in the
  // printed Stderr.
  ASSERT_FALSE(result.Error) << result.error_str() << "\n" << result.Stderr;
  EXPECT_EQ(pkg::testing::read(dst.file("0/x/in.yml")), "in: 1");
  EXPECT_EQ(pkg::testing::read(dst.file("0/from-secret.yml")), "s: 1");
  // With the subPath "config" the file lies at the top of "git"; the bundle below has no subPath
  // and keeps its "config" directory.
  EXPECT_EQ(pkg::testing::read(dst.file("git/app.yml")), "version: one\n");
  EXPECT_EQ(pkg::testing::read(dst.file("http/plain.yml")), "plain: true\n");
  EXPECT_TRUE(fs::exists(dst.file("chart/Chart.yaml")));
  EXPECT_NE(pkg::testing::read(dst.file("chart/Chart.yaml")).find("2.0.0"), std::string::npos);
  EXPECT_EQ(pkg::testing::read(dst.file("bundle/config/b.yml")), "bundle: 2\n");
  EXPECT_EQ(pkg::testing::read(dst.file("image/b.yml")), "bundle: 1\n");

  // The cache of this App was used and is removed by clear_cache.
  EXPECT_TRUE(fs::exists(root_.file("cache/uid-7/last-sync")));
  // Clearing affects the folder of this one App; the file beside it in the base folder has to
  // remain.
  t.clear_cache("uid-7");
  EXPECT_FALSE(fs::exists(root_.file("cache/uid-7")));
  EXPECT_TRUE(fs::exists(root_.file("cache/standin-registry-dir")));
}

// The reference is well formed but names nothing in the registry, so the configuration is built
// without trouble and the failure comes from the tool.
TEST_F(FetchWithStandin, ASourceTheToolCannotServeFailsTheRun) {
  Cluster cluster;
  Factory factory(cluster.core, nullptr, nullptr, root_.file("cache"),
                  exec::new_plain_cmd_runner());
  Tolvan t = factory.new_tolvan("apps");
  t.add_dir(record<apis::AppFetch>(R"({"image":{"url":"registry.local/team/absent:1.0.0"}})"), "0");
  TempDir dst;
  auto result = t.run(t.config_bytes(), dst.path(), "uid-8");
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.error_str(),
            "Fetching resources: Error (see .status.usefulErrorMessage for details)");
  // The specific reason is found in Stderr, since the status error above is the same general text
  // for any source.
  EXPECT_NE(result.Stderr.find("not found in registry"), std::string::npos) << result.Stderr;
}

}  // namespace
}  // namespace pkg::fetch
