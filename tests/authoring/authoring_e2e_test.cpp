// jex-package init -> release --repo-output -> repository release in a scratch folder, answers
// piped, the stand-in tools first on PATH pushing into a directory registry.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

std::string tools_bin() { return std::string(JEX_BINARY_DIR) + "/tests/tools/bin"; }

// One scratch tree per object: `pkg` is where commands run, `home` serves as HOME and `registry`
// receives pushes. Keeping the three side by side means that tool state and pushed bundles never
// land among the package files the tests inspect.
class Workdir {
 public:
  Workdir() {
    fs::create_directories(root_ / "pkg");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "registry");
  }
  fs::path root() const { return root_; }
  fs::path pkg() const { return root_ / "pkg"; }
  fs::path registry() const { return root_ / "registry"; }
  // Makes missing parent folders first, so callers can name nested paths directly, and replaces a
  // file that already exists. It is const because only the disk changes, not the object.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((pkg() / rel).parent_path());
    std::ofstream(pkg() / rel, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const { return base::read_file((pkg() / rel).string()); }

  // The answers go to standard input, one line for each prompt. The working directory is a
  // separate argument because `repository release` is run in `pkg()/repo`, not in `pkg()`.
  e2e::Result run(std::vector<std::string> args, const std::string& answers,
                  const fs::path& cwd) const {
    e2e::RunOptions options;
    options.env = {"PATH=" + tools_bin() + ":/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                   "STANDIN_REGISTRY_DIR=" + registry().string()};
    options.cwd = cwd.string();
    options.stdin_data = answers;
    return e2e::run(e2e::bin("jex-package"), args, options);
  }

 private:
  // Must stay declared before root_: members are initialised in declaration order, and root_ reads
  // dir_.path().
  base::TempDir dir_{"authoring-e2e-"};
  fs::path root_ = dir_.path();
};

// The parts that change from run to run (times, digests over files holding times) made fixed.
std::string fixed(std::string text) {
  // Only UTC times in whole seconds match: 2030-01-02T03:04:05Z becomes <time>, while a time with
  // fractions or an offset stays as it is and fails the comparison.
  text =
      std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"), "<time>");
  return std::regex_replace(text, std::regex("sha256:[0-9a-f]{64}"), "sha256:<digest>");
}

// Ends inside the `data` mapping with a newline, so a test can append another key indented by two
// spaces.
const char kConfigMap[] =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\ndata:\n  greeting: hello\n";

// The three runs share one Workdir and depend on their order: each builds on the files the one
// before left, and the last starts inside the `repo` folder that `release` filled.
TEST(AuthoringE2E, InitReleaseRepositoryRelease) {
  Workdir w;
  w.write("config/web.yml", kConfigMap);
  // The description and default given here are expected back under `valuesSchema` in the released
  // package.
  w.write("config/schema.yml",
          "#@data/values-schema\n---\n#@schema/desc \"Greeting text\"\ngreeting: hello\n");

  e2e::Result init = w.run({"init"}, "web.corp.com\n\nconfig\n", w.pkg());
  ASSERT_EQ(init.status, 0) << init.describe();

  e2e::Result release = w.run({"release", "--version", "1.0.0", "--repo-output", "repo"},
                              "registry.local/team/web\n", w.pkg());
  ASSERT_EQ(release.status, 0) << release.describe();
  EXPECT_THAT(release.out,
              testing::HasSubstr("Artifact created: repo/packages/web.corp.com/1.0.0.yml\n"));
  // Compared with the empty string, so even a warning on standard error fails the test.
  EXPECT_EQ(release.err, "");

  const std::string package_doc = fixed(w.read("repo/packages/web.corp.com/1.0.0.yml"));
  // The whole text is compared, so key order, indentation and quoting count too, and an added
  // field means updating this string.
  EXPECT_EQ(package_doc,
            "apiVersion: data.packaging.ostrim.dev/v1alpha1\n"
            "kind: Package\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "  name: web.corp.com.1.0.0\n"
            "spec:\n"
            "  refName: web.corp.com\n"
            "  releasedAt: \"<time>\"\n"
            "  template:\n"
            "    spec:\n"
            "      deploy:\n"
            "      - plon: {}\n"
            "      fetch:\n"
            "      - hurlexBundle:\n"
            "          image: registry.local/team/web@sha256:<digest>\n"
            "      template:\n"
            "      - zub:\n"
            "          paths:\n"
            "          - config\n"
            "      - brek:\n"
            "          paths:\n"
            "          - '-'\n"
            "          - .hurlex/images.yml\n"
            "  valuesSchema:\n"
            "    openAPIv3:\n"
            "      additionalProperties: false\n"
            "      properties:\n"
            "        greeting:\n"
            "          default: hello\n"
            "          description: Greeting text\n"
            "          type: string\n"
            "      type: object\n"
            "  version: 1.0.0\n");
  // Compared without fixed(): both copies must agree even in their time and digest.
  EXPECT_EQ(w.read("ostrim-artifacts/packages/web.corp.com/package.yml"),
            w.read("repo/packages/web.corp.com/1.0.0.yml"));
  const std::string metadata_doc = w.read("repo/packages/web.corp.com/metadata.yml");
  EXPECT_EQ(metadata_doc,
            "apiVersion: data.packaging.ostrim.dev/v1alpha1\n"
            "kind: PackageMetadata\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "  name: web.corp.com\n"
            "spec:\n"
            "  displayName: web\n"
            "  longDescription: web.corp.com\n"
            "  shortDescription: web.corp.com\n");

  // The version differs from the package's 1.0.0, so mixing up the two would show in the
  // annotation and in the registry path.
  e2e::Result repo = w.run({"repository", "release", "--version", "2.0.0"},
                           "repo.corp.com\nregistry.local/team/repo\n", w.pkg() / "repo");
  ASSERT_EQ(repo.status, 0) << repo.describe();
  EXPECT_THAT(repo.out, testing::HasSubstr("Successfully created package-repository.yml\n"));
  EXPECT_EQ(fixed(w.read("repo/package-repository.yml")),
            "apiVersion: packaging.ostrim.dev/v1alpha1\n"
            "kind: PackageRepository\n"
            "metadata:\n"
            "  annotations:\n"
            "    trisk.ostrim.dev/repository-version: 2.0.0\n"
            "  creationTimestamp: \"<time>\"\n"
            "  name: repo.corp.com\n"
            "spec:\n"
            "  fetch:\n"
            "    hurlexBundle:\n"
            "      image: registry.local/team/repo@sha256:<digest>\n"
            "status:\n"
            "  conditions: null\n"
            "  friendlyDescription: \"\"\n"
            "  observedGeneration: 0\n");
  // The repository bundle holds the released documents under packages/.
  const fs::path pushed = w.registry() / "registry.local/team/repo/2.0.0/packages/web.corp.com";
  EXPECT_EQ(base::read_file((pushed / "1.0.0.yml").string()),
            w.read("repo/packages/web.corp.com/1.0.0.yml"));
  EXPECT_EQ(base::read_file((pushed / "metadata.yml").string()), metadata_doc);
  // Checked in both folders where commands ran, as either run could leave one behind.
  EXPECT_FALSE(fs::exists(w.pkg() / ".hurlex"));
  EXPECT_FALSE(fs::exists(w.pkg() / "repo/.hurlex"));
}

// `release --build-zub-validations=false` hands zub the switch that turns off the data values'
// schema checks: a data value the schema does not declare fails the release with them on and is
// used by the templates with them off.
TEST(AuthoringE2E, ReleaseWithoutZubValidations) {
  // The flags are the only difference between the cases; the files and the other arguments are the
  // same.
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string output;  // a line the run prints (standard output and error together)
  } cases[] = {
      {{}, 1, "zub: Given data value is not declared in schema: extra\n"},
      {{"--build-zub-validations=false"},
       0,
       "Artifact created: repo/packages/web.corp.com/1.0.0.yml\n"},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so a document left by one cannot affect the existence check of
    // another.
    Workdir w;
    w.write("config/web.yml", std::string(kConfigMap) + "  extra: (@= data.values.extra @)\n");
    w.write("config/schema.yml", "#@data/values-schema\n---\ngreeting: hello\n");
    w.write("config/values.yml", "#@data/values\n---\nextra: more\n");
    ASSERT_EQ(w.run({"init"}, "web.corp.com\n\nconfig\n", w.pkg()).status, 0);
    std::vector<std::string> args = {"release", "--version", "1.0.0", "--repo-output", "repo"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    e2e::Result release = w.run(args, "registry.local/team/web\n", w.pkg());
    EXPECT_EQ(release.status, c.status) << release.describe();
    EXPECT_THAT(release.out + release.err, testing::HasSubstr(c.output)) << release.describe();
    // Ties the document to the exit status in both directions: success must create it and failure
    // must not.
    EXPECT_EQ(fs::exists(w.pkg() / "repo/packages/web.corp.com/1.0.0.yml"), c.status == 0)
        << release.describe();
  }
}

// Ctrl-C in the terminal while `hurlex` pushes (the signal goes to the command and the tool alike):
// the command ends at once with an error and leaves no staging or lock folder and no new document.
TEST(AuthoringE2E, InterruptDuringThePushLeavesNoFoldersBehind) {
  Workdir w;
  w.write("config/web.yml", kConfigMap);
  ASSERT_EQ(w.run({"init"}, "web.corp.com\n\nconfig\n", w.pkg()).status, 0);
  // Besides supplying metadata, this creates the `repo` folder, which the second case needs as its
  // working directory because no release has filled it here.
  w.write("repo/packages/web.corp.com/metadata.yml",
          "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: PackageMetadata\nmetadata:\n  "
          "name: web.corp.com\n");
  // A push that takes long enough to be interrupted.
  fs::create_directories(w.root() / "slow");
  // `exec` turns the shell into the sleep itself, so one process receives the signal. Thirty
  // seconds is far beyond the five allowed below, so a command that waited for the push to finish
  // would fail.
  std::ofstream(w.root() / "slow" / "hurlex") << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(w.root() / "slow" / "hurlex", fs::perms::owner_all);

  struct Case {
    std::vector<std::string> args;
    std::string answers;
    fs::path cwd;
    std::string document;
  } cases[] = {
      {{"release", "--version", "1.0.0", "--openapi-schema=false"},
       "registry.local/team/web\n",
       w.pkg(),
       "ostrim-artifacts/packages/web.corp.com/package.yml"},
      {{"repository", "release", "--version", "1.0.0"},
       "repo.corp.com\nregistry.local/team/repo\n",
       w.pkg() / "repo",
       "package-repository.yml"},
  };
  for (const auto& c : cases) {
    // Lists the working directory afresh on each call. Directory order is unspecified, which does
    // no harm because callers look only at the count or at emptiness.
    auto leftovers = [&] {
      std::vector<std::string> found;
      for (const auto& entry : fs::directory_iterator(c.cwd)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("bundle-") || name == ".hurlex") found.push_back(name);
      }
      return found;
    };
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const std::string out_path = (w.root() / "interrupted.out").string();
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // a process group of its own, as a terminal's foreground job
      // An ignored signal stays ignored across exec, so a test runner started with SIGINT ignored
      // would otherwise pass that on to the command.
      signal(SIGINT, SIG_DFL);
      // _exit skips the exit handlers and stream buffers copied from the test process.
      if (chdir(c.cwd.c_str()) != 0) _exit(126);
      dup2(in[0], 0);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      // If the child kept its own copy of the write end, its standard input would never reach end
      // of file.
      close(in[1]);
      std::vector<std::string> argv = {e2e::bin("jex-package")};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      std::vector<std::string> env = {
          "PATH=" + (w.root() / "slow").string() + ":" + tools_bin() + ":/usr/bin:/bin",
          "HOME=" + (w.root() / "home").string(), "STANDIN_REGISTRY_DIR=" + w.registry().string()};
      e2e::exec_with_environment(std::move(argv), std::move(env));
    }
    close(in[0]);
    ASSERT_EQ(write(in[1], c.answers.data(), c.answers.size()),
              static_cast<ssize_t>(c.answers.size()));
    // Ends the input, so a prompt beyond the prepared answers sees end of file instead of waiting
    // for ever.
    close(in[1]);
    // Interrupted once the push has begun (its staging folder is there).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for two entries, a `bundle-` folder and `.hurlex`. Running out of time also ends the
    // loop, and the next check then fails and shows the command's output.
    while (leftovers().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(leftovers().size(), 2u) << base::read_file(out_path);
    // The folders can appear before the tool has started, so this leaves time for it to be running
    // when the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A negative pid addresses the whole process group, which setpgid made separate from the
    // test's own.
    kill(-pid, SIGINT);
    int status = 0;
    auto sent = std::chrono::steady_clock::now();
    // WNOHANG returns 0 while the command still runs. After ten seconds the group is killed and
    // reaped, so a stuck command fails the checks below rather than hanging the test.
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(10)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
    ASSERT_TRUE(WIFEXITED(status)) << c.args[0] << ": ended by signal " << WTERMSIG(status);
    // 130 is the shell convention of 128 plus the signal number, SIGINT being 2. The command has
    // to exit with it itself, as the check above rejects death by signal.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_TRUE(base::read_file(out_path).ends_with("Error: Interrupted\n"))
        << base::read_file(out_path);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.args[0];
    EXPECT_FALSE(fs::exists(c.cwd / c.document)) << c.args[0];
  }
}

}  // namespace
