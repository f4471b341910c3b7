// `package init` run as a user runs it, with the answers piped to standard input: the built
// jex-package in a scratch package directory, the stand-in tolvan first on PATH (it clones Git
// sources with Debian's git and copies Helm charts and directories), the files compared byte for
// byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "proc/process.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built program as a child process and checks exit status, both output streams and the
// files it leaves. A test makes a Workdir, may place sources or prepared files in it, calls init
// with one line per expected question, then compares results with texts put together by
// first_build, first_resources and resources_file. Several tests call init repeatedly on one
// Workdir; the later runs take their defaults from files the earlier ones wrote, so those steps
// cannot be reordered. The expected documents are literal YAML text, so indentation and key order
// are part of what is checked.
std::string tools_bin() { return std::string(JEX_BINARY_DIR) + "/tests/tools/bin"; }

// Parent folders are made first, so callers can name nested paths such as
// "web/1.0.0/templates/cm.yaml" directly. The stream is a temporary, so it is flushed and closed
// at the end of the statement, before a child process can read the file.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Reads raw characters, including whitespace, up to the end of the stream. A file that cannot be
// opened gives an empty string rather than an error, so a missing file shows up as a mismatch
// against the expected text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder holding the package directory "pkg" and whatever sources a test makes.
class Workdir {
 public:
  // The home folder sits beside the package directory, not inside it. It starts empty, so HOME
  // offers no personal Git settings to the programs a run starts.
  Workdir() {
    fs::create_directories(pkg());
    fs::create_directories(root_ / "home");
  }
  // Sources belong here, next to "pkg"; putting them under the package directory would mix them
  // with the files the run creates.
  const fs::path& root() const { return root_; }
  fs::path pkg() const { return root_ / "pkg"; }
  std::string read(const std::string& name) const { return read_file(pkg() / name); }
  void write(const std::string& name, const std::string& content) const {
    write_file(pkg() / name, content);
  }
  // True for directories as well as files, which the checks on "upstream" rely on.
  bool exists(const std::string& name) const { return fs::exists(pkg() / name); }

  // `jex-package init` in the package directory with `answers` on standard input.
  e2e::Result init(const std::string& answers, std::vector<std::string> args = {},
                   std::string cwd = "", std::string path = tools_bin() + ":/usr/bin:/bin") const {
    // The subcommand goes in front of the caller's arguments, so a test passes flags only:
    // {"--chdir", dir} becomes init --chdir dir.
    args.insert(args.begin(), "init");
    e2e::RunOptions options;
    options.env = {"PATH=" + path, "HOME=" + (root_ / "home").string()};
    // An empty cwd means the package directory, the usual place to start; only the --chdir test
    // needs to start elsewhere.
    options.cwd = cwd.empty() ? pkg().string() : cwd;
    // Each line answers one question in turn, and an empty line accepts the offered default. When
    // the text runs out, the next question meets end of input and the run fails, so a successful
    // run also proves that no extra question was asked.
    options.stdin_data = answers;
    return e2e::run(e2e::bin("jex-package"), args, options);
  }

 private:
  // Must stay above root_: members are initialised in declaration order, and root_ takes its value
  // from dir_.path(). The constructor body then relies on both.
  base::TempDir dir_{"init-e2e-"};
  fs::path root_ = dir_.path();
};

// Runs Debian's git in `dir`; throws on failure.
void git(const fs::path& dir, const std::vector<std::string>& args) {
  // Collects git's error output so that the exception can carry it. An exception leaving a test
  // body is reported by GoogleTest as a failure, so a broken setup stops the test before it makes
  // any comparisons.
  std::string err;
  proc::Command c{
      .name = "git", .args = args, .dir = dir.string(), .stderr_writer = proc::append_to(err)};
  if (!proc::run(c).success()) throw std::runtime_error("git failed: " + err);
}

// A Git repository with one commit on branch main holding `files` (path -> content).
fs::path make_git_repo(const fs::path& dir,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  // The folder is created up front because git is started inside it. The returned path is what
  // tests give as the Git URL, so no network is needed.
  fs::create_directories(dir);
  // The branch is named explicitly because the tests expect origin/main as the default reference;
  // git's own default branch name depends on its configuration.
  git(dir, {"init", "--quiet", "-b", "main"});
  // Files must be written before "add" to end up in the commit. The list must not be empty, since
  // git commit fails when there is nothing to record.
  for (const auto& [path, content] : files) write_file(dir / path, content);
  git(dir, {"add", "."});
  // The identity is given on the command line for this one commit, so it does not depend on a user
  // having configured a name and email.
  git(dir, {"-c", "user.name=Tester", "-c", "user.email=tester@corp.com", "commit", "--quiet", "-m",
            "manifests"});
  return dir;
}

// A small manifest used as file content in several sources. Tests compare it after a sync to show
// that the file arrived unchanged.
const char* const kConfigMap = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\n";

// The texts every run prints before the name question.
const std::string kWelcome =
    "\n"
    "Welcome! Before we start, do install the latest Ostrim suite of tools,\n"
    "specifically zub, hurlex, tolvan and brek.\n"
    "\n"
    "Basic Information\n"
    "A package reference name must be at least three '.' separated segments,e.g.\n"
    "samplepackage.corp.com\n";

// The numbers are the answers tests type: 4 picks the Git repository. An empty line takes the
// offered number, which is 1 on a first run and the earlier choice on a rerun.
const std::string kSourceQuestion =
    "Content\n"
    "Please provide the location from where your Kubernetes manifests or Helm chart\n"
    "can be fetched. This will be bundled as a part of the package.\n"
    "1: Local Directory\n"
    "2: Github Release\n"
    "3: Helm Chart from Helm Repository\n"
    "4: Git Repository\n"
    "5: Helm Chart from Git Repository\n";

// Closes a successful run. The first test compares the complete output, so this text also fixes
// what comes last.
const std::string kOutput =
    "Output\n"
    "Successfully updated package-build.yml\n"
    "Successfully updated package-resources.yml\n"
    "\n"
    "Next steps\n"
    "Created files can be consumed in following ways:\n"
    "1. `package release` command to release the package.\n"
    "2. `package release --repo-output repo` to release the package and add it to the\n"
    "package repository directory.\n";

// The PackageMetadata document every run for web.corp.com writes between the Package and the
// PackageInstall of package-resources.yml, with the separators around it.
const std::string kMetadataDocument =
    "\n"
    "---\n"
    "apiVersion: data.packaging.ostrim.dev/v1alpha1\n"
    "kind: PackageMetadata\n"
    "metadata:\n"
    "  creationTimestamp: null\n"
    "  name: web.corp.com\n"
    "spec:\n"
    "  displayName: web\n"
    "  longDescription: web.corp.com\n"
    "  shortDescription: web.corp.com\n"
    "\n"
    "---\n";

// The parts of package-resources.yml for web.corp.com that differ from run to run; the defaults are
// those of a first run.
struct Resources {
  // Items are indented by six spaces to fit under the "template:" key, and the text must end in a
  // newline because the next key is appended directly.
  std::string templates;  // the App spec's template steps (YAML list items)
  // Used twice, in the Package's name and in its spec: 1.2.0 gives the name web.corp.com.1.2.0 and
  // the version 1.2.0.
  std::string version = "0.0.0";
  std::string fetch = "      - git: {}\n";
  // Replaces the whole annotation list rather than adding to it. An install that already has
  // "team: web" is expected to keep just that line, without the local-fetch entry.
  std::string install_annotations = "    trisk.ostrim.dev/local-fetch-0: .\n";
  std::string install_name = "web";
  // A separate literal, not computed from install_name, so a test that changes the install name
  // must set this as well.
  std::string service_account = "web-sa";
};

// package-resources.yml holding the Package, the PackageMetadata and the PackageInstall.
std::string resources_file(const Resources& r) {
  // Everything not taken from r is the same in each expected file. That includes the version
  // constraint 0.0.0, which does not follow r.version: a Package at 1.2.0 still comes with an
  // install constrained to 0.0.0. Each inserted field has to bring its own indentation and final
  // newline.
  return "apiVersion: data.packaging.ostrim.dev/v1alpha1\n"
         "kind: Package\n"
         "metadata:\n"
         "  creationTimestamp: null\n"
         "  name: web.corp.com." +
         r.version +
         "\n"
         "spec:\n"
         "  refName: web.corp.com\n"
         "  releasedAt: null\n"
         "  template:\n"
         "    spec:\n"
         "      deploy:\n"
         "      - plon: {}\n"
         "      fetch:\n" +
         r.fetch + "      template:\n" + r.templates +
         "  valuesSchema:\n"
         "    openAPIv3: null\n"
         "  version: " +
         r.version + "\n" + kMetadataDocument +
         "apiVersion: packaging.ostrim.dev/v1alpha1\n"
         "kind: PackageInstall\n"
         "metadata:\n"
         "  annotations:\n" +
         r.install_annotations +
         "  creationTimestamp: null\n"
         "  name: " +
         r.install_name +
         "\n"
         "spec:\n"
         "  packageRef:\n"
         "    refName: web.corp.com\n"
         "    versionSelection:\n"
         "      constraints: 0.0.0\n"
         "  serviceAccountName: " +
         r.service_account + "\n";
}

// package-resources.yml of a first run for web.corp.com whose App spec has `templates`.
std::string first_resources(const std::string& templates) {
  // Only the templates are set; the remaining fields keep the first-run defaults from Resources.
  return resources_file({.templates = templates});
}

// package-resources.yml as the name question leaves it on a first run.
const std::string kResourcesAfterName =
    "apiVersion: data.packaging.ostrim.dev/v1alpha1\n"
    "kind: Package\n"
    "metadata:\n"
    "  creationTimestamp: null\n"
    "spec:\n"
    "  refName: web.corp.com\n"
    "  releasedAt: null\n"
    "  template:\n"
    "    spec: null\n"
    "  valuesSchema:\n"
    "    openAPIv3: null\n" +
    kMetadataDocument +
    "apiVersion: packaging.ostrim.dev/v1alpha1\n"
    "kind: PackageInstall\n"
    "metadata:\n"
    "  creationTimestamp: null\n"
    "spec: {}\n";

// package-build.yml as the name question leaves it on a first run.
const std::string kBuildAfterName =
    "apiVersion: trisk.ostrim.dev/v1alpha1\n"
    "kind: PackageBuild\n"
    "metadata:\n"
    "  creationTimestamp: null\n"
    "spec:\n"
    "  template:\n"
    "    spec: {}\n";

// package-build.yml of a first run with `templates` and `include_paths` (YAML list items).
std::string first_build(const std::string& templates, const std::string& include_paths) {
  // Template items are indented by ten spaces here but by six in package-resources.yml, so tests
  // write the same steps twice. The include paths are a separate argument because they can differ
  // from the zub paths: a Helm chart exports "upstream" while its zub step lists '-'.
  return "apiVersion: trisk.ostrim.dev/v1alpha1\n"
         "kind: PackageBuild\n"
         "metadata:\n"
         "  creationTimestamp: null\n"
         "  name: web.corp.com\n"
         "spec:\n"
         "  template:\n"
         "    spec:\n"
         "      app:\n"
         "        spec:\n"
         "          deploy:\n"
         "          - plon: {}\n"
         "          template:\n" +
         templates +
         "      export:\n"
         "      - includePaths:\n" +
         include_paths;
}

// Compares all of standard output instead of fragments, which pins the order of the texts, the
// questions and the line breaks between them.
TEST(InitE2E, LocalDirectoryFirstRun) {
  Workdir w;
  // A refused name first; the source question takes its default (Local Directory).
  e2e::Result r = w.init("web.corp\nweb.corp.com\n\nconfig, values.yml\n");
  ASSERT_EQ(r.status, 0) << r.describe();
  // "web.corp" has two segments and is refused; "web.corp.com" has three and passes. The refusal
  // goes to the error stream while the question is repeated on standard output. Nothing echoes the
  // typed text, so the two prompts stand on one line and the line break comes only after the
  // accepted answer.
  EXPECT_EQ(r.err,
            "Failed validation: Invalid name: web.corp should be a fully qualified name with at "
            "least three segments separated by dots\n");
  EXPECT_EQ(r.out, kWelcome +
                       "> Enter the package reference name (samplepackage.corp.com): "
                       "> Enter the package reference name (samplepackage.corp.com): \n" +
                       kSourceQuestion +
                       "> Enter source (1): \n"
                       "We need to include files/ directories which contain Kubernetes manifests.\n"
                       "Multiple values can be included using a comma separator.\n"
                       "> Enter the paths which contain Kubernetes manifests: \n" +
                       kOutput);
  // Local files are used where they are, so there is neither a tolvan configuration nor a synced
  // folder.
  EXPECT_FALSE(w.exists("tolvan.yml"));
  EXPECT_FALSE(w.exists("upstream"));
  // The answer "config, values.yml" is split at the comma and the space after it is dropped,
  // giving two entries. They appear both as zub paths and as exported include paths.
  EXPECT_EQ(w.read("package-build.yml"), first_build("          - zub:\n"
                                                     "              paths:\n"
                                                     "              - config\n"
                                                     "              - values.yml\n"
                                                     "          - brek: {}\n",
                                                     "        - config\n"
                                                     "        - values.yml\n"));
  EXPECT_EQ(w.read("package-resources.yml"), first_resources("      - zub:\n"
                                                             "          paths:\n"
                                                             "          - config\n"
                                                             "          - values.yml\n"
                                                             "      - brek: {}\n"));
}

TEST(InitE2E, RefusedNamesAreAskedAgain) {
  Workdir w;
  // The three refused names fail on an upper-case letter, a leading space and an empty segment.
  // The second shows that a name is not trimmed before it is checked. The third still has three
  // parts when split at the dots, so counting segments alone would let it through.
  e2e::Result r = w.init("Web.corp.com\n web.corp.com\nweb..com\nweb.corp.com\n\nconfig\n");
  ASSERT_EQ(r.status, 0) << r.describe();
  // The doubled backslashes are C++ escapes; the program prints one backslash before each dot.
  const std::string subdomain =
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
      "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex "
      "used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  EXPECT_EQ(r.err, "Failed validation: " + subdomain + "\nFailed validation: " + subdomain +
                       "\nFailed validation: " + subdomain + "\n");
  EXPECT_THAT(w.read("package-resources.yml"), HasSubstr("  refName: web.corp.com\n"));
}

// The steps for plain manifests that were synced into "upstream", indented for first_build. The
// Git test and the multiple-sources test share them.
const std::string kGitTemplates =
    "          - zub:\n"
    "              paths:\n"
    "              - upstream\n"
    "          - brek: {}\n";

TEST(InitE2E, GitRepositoryRunRerunAndRefusedTransition) {
  Workdir w;
  const fs::path repo =
      make_git_repo(w.root() / "repo", {{"config/app.yml", kConfigMap}, {"README.md", "# web\n"}});
  // The answers are the name, source 4, the repository path as URL, an empty line for the default
  // reference origin/main, and the include pattern.
  e2e::Result r = w.init("web.corp.com\n4\n" + repo.string() + "\n\nconfig/*\n");
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  // The expected keys are in alphabetical order, with "contents" before "path" and "directories"
  // before "kind". This is the order the program writes, whatever order the questions came in.
  const std::string tolvan =
      "apiVersion: tolvan.r7mq.io/v1alpha1\n"
      "directories:\n"
      "- contents:\n"
      "  - git:\n"
      "      ref: origin/main\n"
      "      url: " +
      repo.string() +
      "\n"
      "    includePaths:\n"
      "    - config/*\n"
      "    path: .\n"
      "  path: upstream\n"
      "kind: Config\n"
      "minimumRequiredVersion: \"\"\n";
  EXPECT_EQ(w.read("tolvan.yml"), tolvan);
  // The file is shown before the sync, and the sync is announced.
  EXPECT_THAT(r.out, HasSubstr("Printing tolvan.yml \n\t    | apiVersion: tolvan.r7mq.io/v1alpha1\n"
                               "\t    | directories:\n"));
  EXPECT_THAT(r.out, HasSubstr("\t    | minimumRequiredVersion: \"\"\n\nNext step is to run"));
  EXPECT_THAT(r.out, HasSubstr("Running tolvan sync\n\t    | $ tolvan sync -f tolvan.yml\n"));
  // tolvan cloned the repository and kept the included files only.
  EXPECT_EQ(read_file(w.pkg() / "upstream/config/app.yml"), kConfigMap);
  EXPECT_FALSE(w.exists("upstream/README.md"));
  const std::string build = first_build(kGitTemplates, "        - upstream\n");
  const std::string resources = first_resources(
      "      - zub:\n"
      "          paths:\n"
      "          - upstream\n"
      "      - brek: {}\n");
  EXPECT_EQ(w.read("package-build.yml"), build);
  EXPECT_EQ(w.read("package-resources.yml"), resources);

  // A second run offers every earlier answer; taking them all changes nothing.
  e2e::Result again = w.init("\n\n\n\n\n");
  ASSERT_EQ(again.status, 0) << again.describe();
  EXPECT_THAT(again.out, HasSubstr("> Enter the package reference name (web.corp.com): "));
  EXPECT_THAT(again.out, HasSubstr("> Enter source (4): "));
  EXPECT_THAT(again.out, HasSubstr("> Enter Git URL (" + repo.string() + "): "));
  EXPECT_THAT(again.out, HasSubstr("> Enter Git Reference (origin/main): "));
  EXPECT_THAT(again.out,
              HasSubstr("> Enter the paths which contain Kubernetes manifests (config/*): "));
  EXPECT_THAT(again.out, Not(HasSubstr("Found different AppSpec")));
  EXPECT_EQ(w.read("tolvan.yml"), tolvan);
  EXPECT_EQ(w.read("package-build.yml"), build);
  EXPECT_EQ(w.read("package-resources.yml"), resources);

  // Switching the source to a GitHub release is refused; nothing changes.
  e2e::Result refused = w.init("\n2\n");
  // Two answers are enough: the name is kept, then 2 conflicts with the Git source recorded in
  // tolvan.yml. The refusal comes before any release question is asked and before a file is
  // touched.
  EXPECT_EQ(refused.status, 1) << refused.describe();
  EXPECT_EQ(refused.err,
            "Error: Transitioning from one fetch option to another is not allowed. Earlier option "
            "selected: Git Repository, Current Option selected: Github Release\n");
  EXPECT_EQ(w.read("tolvan.yml"), tolvan);
  EXPECT_EQ(w.read("package-build.yml"), build);
  EXPECT_EQ(w.read("package-resources.yml"), resources);
}

TEST(InitE2E, GithubReleaseLatestAndAFailingSync) {
  Workdir w;
  // The stand-in tolvan does not serve GitHub releases, so the sync fails after tolvan.yml is
  // written.
  e2e::Result r = w.init("web.corp.com\n2\nostrim/web\n\n\n");
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err,
            "Error: Running tolvan sync: tolvan: this source kind is not served by the "
            "stand-in\n");
  EXPECT_THAT(r.out, HasSubstr("Repository details\nSlug format is org/repo e.g. "
                               "ostrim/sample-package\n> Enter slug for repository: "));
  EXPECT_THAT(r.out, HasSubstr("> Enter the release tag to be used (latest): "));
  // "latest" is stored as a flag with an empty tag, not as a tag of that name. Accepting the
  // default paths leaves includePaths out altogether.
  const std::string tolvan =
      "apiVersion: tolvan.r7mq.io/v1alpha1\n"
      "directories:\n"
      "- contents:\n"
      "  - githubRelease:\n"
      "      disableAutoChecksumValidation: true\n"
      "      latest: true\n"
      "      slug: ostrim/web\n"
      "      tag: \"\"\n"
      "    path: .\n"
      "  path: upstream\n"
      "kind: Config\n"
      "minimumRequiredVersion: \"\"\n";
  EXPECT_EQ(w.read("tolvan.yml"), tolvan);
  // The documents stay as the name question left them.
  EXPECT_EQ(w.read("package-resources.yml"), kResourcesAfterName);
  // The build steps are added only after a successful sync, so this failure leaves the spec empty
  // even though every question was answered.
  EXPECT_EQ(w.read("package-build.yml"), kBuildAfterName);

  // The next run offers "latest" again; a tag replaces it.
  e2e::Result again = w.init("\n\n\nv1.2.0\nmanifests/*, crds/*\n");
  EXPECT_EQ(again.status, 1) << again.describe();
  EXPECT_THAT(again.out, HasSubstr("> Enter source (2): "));
  EXPECT_THAT(again.out, HasSubstr("> Enter slug for repository (ostrim/web): "));
  EXPECT_THAT(again.out, HasSubstr("> Enter the release tag to be used (latest): "));
  // The earlier file had no includePaths, and the question presents that as "*".
  EXPECT_THAT(again.out, HasSubstr("> Enter the paths which contain Kubernetes manifests (*): "));
  // Naming a tag removes the "latest" flag instead of setting it to false, so the two ways of
  // choosing a release do not appear together.
  EXPECT_EQ(w.read("tolvan.yml"),
            "apiVersion: tolvan.r7mq.io/v1alpha1\n"
            "directories:\n"
            "- contents:\n"
            "  - githubRelease:\n"
            "      disableAutoChecksumValidation: true\n"
            "      slug: ostrim/web\n"
            "      tag: v1.2.0\n"
            "    includePaths:\n"
            "    - manifests/*\n"
            "    - crds/*\n"
            "    path: .\n"
            "  path: upstream\n"
            "kind: Config\n"
            "minimumRequiredVersion: \"\"\n");
}

TEST(InitE2E, MissingTolvanIsNamed) {
  Workdir w;
  // The search path lacks the tools folder, so starting tolvan fails and the URL is never
  // contacted. This needs a machine with no tolvan in /usr/bin or /bin.
  e2e::Result r =
      w.init("web.corp.com\n4\nhttps://git.corp.com/web.git\n\n\n", {}, "", "/usr/bin:/bin");
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err,
            "Error: Running tolvan sync: exec: \"tolvan\": executable file not found in $PATH\n");
  // The answers survive the failed start, so a later run can offer them again.
  EXPECT_THAT(w.read("tolvan.yml"), HasSubstr("      url: https://git.corp.com/web.git\n"));
  EXPECT_EQ(w.read("package-build.yml"), kBuildAfterName);
  EXPECT_EQ(w.read("package-resources.yml"), kResourcesAfterName);
}

// A chart repository folder as the stand-in tolvan serves it: <name>/<version>/.
fs::path make_chart_repo(const fs::path& dir) {
  // The folder names must equal the chart name and version a test types, here "web" and "1.0.0",
  // since the chart is looked up by that path.
  write_file(dir / "web/1.0.0/Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.0.0\n");
  write_file(dir / "web/1.0.0/values.yaml", "replicas: 1\n");
  write_file(dir / "web/1.0.0/templates/cm.yaml", kConfigMap);
  return dir;
}

TEST(InitE2E, HelmChartFromHelmRepository) {
  Workdir w;
  const fs::path charts = make_chart_repo(w.root() / "charts");
  // The answers are name, source 3, the chart folder as repository URL, chart name and version. A
  // chart is taken whole, so no include paths are asked for.
  e2e::Result r = w.init("web.corp.com\n3\n" + charts.string() + "\nweb\n1.0.0\n");
  ASSERT_EQ(r.status, 0) << r.describe();
  // The three chart questions run together on one line because input is not echoed; a single line
  // break follows the last answer.
  EXPECT_THAT(r.out, HasSubstr("> Enter source (1): \n> Enter helm chart repository URL: "
                               "> Enter helm chart name: > Enter helm chart version: \n"));
  EXPECT_EQ(w.read("tolvan.yml"),
            "apiVersion: tolvan.r7mq.io/v1alpha1\n"
            "directories:\n"
            "- contents:\n"
            "  - helmChart:\n"
            "      name: web\n"
            "      repository:\n"
            "        url: " +
                charts.string() +
                "\n"
                "      version: 1.0.0\n"
                "    path: .\n"
                "  path: upstream\n"
                "kind: Config\n"
                "minimumRequiredVersion: \"\"\n");
  // The chart's files land directly in "upstream", not in a subfolder named after the chart, which
  // is why the helm step's path is plain "upstream".
  EXPECT_TRUE(w.exists("upstream/Chart.yaml"));
  EXPECT_EQ(w.read("package-build.yml"), first_build("          - helmTemplate:\n"
                                                     "              path: upstream\n"
                                                     "          - zub:\n"
                                                     "              paths:\n"
                                                     "              - '-'\n"
                                                     "          - brek: {}\n",
                                                     "        - upstream\n"));
}

TEST(InitE2E, HelmChartFromGitRepositoryPathFromTheIncludePath) {
  struct Case {
    std::string include;
    std::string helm_path;
  } cases[] = {
      {"chart/**/*", "upstream/chart"},
      {"chart/*", "upstream/chart"},
      {"chart/", "upstream/chart"},
      {"*", "upstream"},
  };
  for (const auto& c : cases) {
    // A new directory for each case; in a shared one the second case would be a rerun, with the
    // first case's answers as defaults.
    Workdir w;
    const fs::path repo = make_git_repo(
        w.root() / "repo", {{"chart/Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.0.0\n"},
                            {"chart/templates/cm.yaml", kConfigMap}});
    e2e::Result r = w.init("web.corp.com\n5\n" + repo.string() + "\n\n" + c.include + "\n");
    // A fatal check ends the whole test, not just this case, so the include path is printed to
    // tell which case stopped it.
    ASSERT_EQ(r.status, 0) << c.include << ": " << r.describe();
    EXPECT_EQ(w.read("package-build.yml"), first_build("          - helmTemplate:\n"
                                                       "              path: " +
                                                           c.helm_path +
                                                           "\n"
                                                           "          - zub:\n"
                                                           "              paths:\n"
                                                           "              - '-'\n"
                                                           "          - brek: {}\n",
                                                       "        - upstream\n"))
        << c.include;
    // The earlier option is recognised by the helm template step.
    e2e::Result again = w.init("\n\n\n\n\n");
    ASSERT_EQ(again.status, 0) << c.include << ": " << again.describe();
    // Sources 4 and 5 both store a git entry in tolvan.yml, so that file alone cannot tell them
    // apart. Without the build's helm step the default here would not be 5.
    EXPECT_THAT(again.out, HasSubstr("> Enter source (5): ")) << c.include;
  }
}

TEST(InitE2E, MultipleSourcesAreSyncedAsTheyAre) {
  Workdir w;
  // Both folders lie beside the package directory, which is why the configuration below reaches
  // them as ../a and ../b.
  write_file(w.root() / "a/one.yml", kConfigMap);
  write_file(w.root() / "b/two.yml", kConfigMap);
  // The keys are deliberately not in the alphabetical order the program writes. Rewriting the file
  // would reorder them, so the byte comparison after the run also detects a rewrite with the same
  // meaning.
  const std::string tolvan =
      "apiVersion: tolvan.r7mq.io/v1alpha1\n"
      "kind: Config\n"
      "minimumRequiredVersion: \"\"\n"
      "directories:\n"
      "- path: upstream\n"
      "  contents:\n"
      "  - path: a\n"
      "    directory:\n"
      "      path: ../a\n"
      "  - path: b\n"
      "    directory:\n"
      "      path: ../b\n";
  w.write("tolvan.yml", tolvan);
  // Only the name is answered. With more than one source there is nothing to choose, so the run
  // goes straight to the sync; any further question would fail at end of input.
  e2e::Result r = w.init("web.corp.com\n");
  ASSERT_EQ(r.status, 0) << r.describe();
  // The texts are printed as they are, wrapped at 80 columns, without line breaks of their own.
  EXPECT_THAT(r.out, HasSubstr("part of the package.tolvan.yml has multiple sources defined. "
                               "Running tolvan sync without overwriting\ntolvan.ymlWe will use "
                               "tolvan"));
  EXPECT_THAT(r.out, Not(HasSubstr("Enter source")));
  EXPECT_THAT(r.out, HasSubstr("Running tolvan sync"));
  EXPECT_EQ(w.read("tolvan.yml"), tolvan);
  // Each entry's own path is placed under the directory's path, so "a" inside "upstream" becomes
  // upstream/a.
  EXPECT_EQ(w.read("upstream/a/one.yml"), kConfigMap);
  EXPECT_EQ(w.read("upstream/b/two.yml"), kConfigMap);
  EXPECT_EQ(w.read("package-build.yml"), first_build(kGitTemplates, "        - upstream\n"));
}

TEST(InitE2E, ChangedTemplatesAskBeforeOverwritingThePackage) {
  Workdir w;
  // Sets the starting point for the three runs below: build and Package agree on the single path
  // "config".
  ASSERT_EQ(w.init("web.corp.com\n\nconfig\n").status, 0);
  const std::string one_path = first_resources(
      "      - zub:\n"
      "          paths:\n"
      "          - config\n"
      "      - brek: {}\n");
  ASSERT_EQ(w.read("package-resources.yml"), one_path);

  // New zub paths in the build: the question comes, and its default keeps the Package.
  e2e::Result kept = w.init("\n\nconfig,values.yml\n\n");
  ASSERT_EQ(kept.status, 0) << kept.describe();
  EXPECT_THAT(kept.out,
              HasSubstr("> Enter the paths which contain Kubernetes manifests (config): "));
  EXPECT_THAT(
      kept.out,
      HasSubstr("Found different AppSpec section in\nPackage (inside package-resources.yml) "
                "and\nPackageBuild (inside package-build.yml)\n1: Yes\n2: No\n> Overwrite "
                "the Package AppSpec from PackageBuild (2): "));
  // The build already lists both paths while the Package still has one. This leftover difference
  // is what makes the next run ask again without any new paths being typed.
  EXPECT_EQ(w.read("package-resources.yml"), one_path);
  EXPECT_THAT(
      w.read("package-build.yml"),
      HasSubstr("      export:\n      - includePaths:\n        - config\n        - values.yml\n"));

  // Answering Yes copies the build's steps into the Package.
  e2e::Result replaced = w.init("\n\n\n1\n");
  ASSERT_EQ(replaced.status, 0) << replaced.describe();
  EXPECT_EQ(w.read("package-resources.yml"), first_resources("      - zub:\n"
                                                             "          paths:\n"
                                                             "          - config\n"
                                                             "          - values.yml\n"
                                                             "      - brek: {}\n"));
  // Now they agree and nothing is asked.
  e2e::Result quiet = w.init("\n\n\n");
  ASSERT_EQ(quiet.status, 0) << quiet.describe();
  EXPECT_THAT(quiet.out, Not(HasSubstr("Found different AppSpec")));
}

TEST(InitE2E, ExistingResourcesKeepTheirValuesOtherKindsAreDropped) {
  Workdir w;
  // The App, Secret and ConfigMap documents should vanish. The Package and PackageInstall carry
  // values unlike the first-run defaults, so a value replaced by its default would be noticed.
  w.write("package-resources.yml",
          "apiVersion: plonctrl.r7mq.io/v1alpha1\n"
          "kind: App\n"
          "metadata:\n"
          "  name: web\n"
          "---\n"
          "apiVersion: v1\n"
          "kind: Secret\n"
          "metadata:\n"
          "  name: web-values\n"
          "stringData:\n"
          "  values.yml: 'a: 1'\n"
          "---\n"
          "apiVersion: v1\n"
          "kind: ConfigMap\n"
          "metadata:\n"
          "  name: web-config\n"
          "---\n"
          "apiVersion: data.packaging.ostrim.dev/v1alpha1\n"
          "kind: Package\n"
          "metadata:\n"
          "  name: old\n"
          "spec:\n"
          "  refName: web.corp.com\n"
          "  version: 1.2.0\n"
          "  template:\n"
          "    spec:\n"
          "      fetch:\n"
          "      - http:\n"
          "          url: https://corp.com/web.tgz\n"
          "      template:\n"
          "      - zub:\n"
          "          paths: [old]\n"
          "---\n"
          "apiVersion: packaging.ostrim.dev/v1alpha1\n"
          "kind: PackageInstall\n"
          "metadata:\n"
          "  name: web-install\n"
          "  annotations:\n"
          "    team: web\n"
          "spec:\n"
          "  serviceAccountName: deployer\n"
          "  packageRef:\n"
          "    refName: web.corp.com\n"
          "    versionSelection:\n"
          "      constraints: '>=1.0.0'\n");
  // The Package's App spec differs from the new build: answer Yes.
  e2e::Result r = w.init("web.corp.com\n\nconfig\n1\n");
  ASSERT_EQ(r.status, 0) << r.describe();
  // Version, fetch step, annotations, install name and service account survive from the prepared
  // file. The Package's name "old" is replaced by one built from reference name and version,
  // web.corp.com.1.2.0; the [old] zub step gives way to the build's steps, the constraint
  // '>=1.0.0' becomes 0.0.0, and a PackageMetadata document is added.
  EXPECT_EQ(w.read("package-resources.yml"),
            resources_file({.templates = "      - zub:\n"
                                         "          paths:\n"
                                         "          - config\n"
                                         "      - brek: {}\n",
                            .version = "1.2.0",
                            .fetch = "      - http:\n"
                                     "          url: https://corp.com/web.tgz\n",
                            .install_annotations = "    team: web\n",
                            .install_name = "web-install",
                            .service_account = "deployer"}));
}

TEST(InitE2E, RefusedBeforeAnythingIsWritten) {
  // Ends in a newline so that "---" can follow directly when two copies are joined into one file.
  const char* const package =
      "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nmetadata:\n  name: p\n";
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::string err;
  } cases[] = {
      {"two packages", "package-resources.yml", std::string(package) + "---\n" + package,
       "Error: More than 1 Package found\n"},
      {"a package that does not decode", "package-resources.yml",
       "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nspec:\n  refName: [a]\n",
       "Error: Parsing resource config 'package-resources.yml': Unmarshaling Package: "
       "spec.refName: expected a string, got a list\n"},
      {"a build that does not decode", "package-build.yml", "spec: [1]\n",
       "Error: Parsing PackageBuild 'package-build.yml': spec: expected a mapping, got a list\n"},
  };
  for (const auto& c : cases) {
    Workdir w;
    w.write(c.file, c.content);
    // The answers would carry a normal run to its end, so the failure cannot come from missing
    // input.
    e2e::Result r = w.init("web.corp.com\n\nconfig\n");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // Existing files are read and decoded before the first question; a bad file is reported
    // without the user having typed anything.
    EXPECT_THAT(r.out, Not(HasSubstr("Enter the package reference name"))) << c.name;
    EXPECT_EQ(w.read(c.file), c.content) << c.name;
    // The case's own file must be unchanged, and the other one must not have been created. The
    // comparison is by text, because c.file is a std::string.
    for (const char* other : {"package-build.yml", "package-resources.yml"}) {
      if (other != c.file) {
        EXPECT_FALSE(w.exists(other)) << c.name;
      }
    }
  }
}

TEST(InitE2E, EndOfInputStopsWithWhatWasSaved) {
  {
    Workdir w;
    // The name is accepted and saved, then the source question finds no more input. Numbered
    // questions report "Asking for choice", free-text ones "Asking for text", so the message shows
    // which kind was interrupted.
    e2e::Result r = w.init("web.corp.com\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Asking for choice: EOF\n");
    EXPECT_EQ(w.read("package-resources.yml"), kResourcesAfterName);
    EXPECT_EQ(w.read("package-build.yml"), kBuildAfterName);
    EXPECT_FALSE(w.exists("tolvan.yml"));
  }
  {
    Workdir w;
    // Input ends one question later than the URL. The expected tolvan.yml therefore has a url but
    // no ref, which shows that answers are saved one at a time and not at the end.
    e2e::Result r = w.init("web.corp.com\n4\nhttps://git.corp.com/web.git\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Asking for text: EOF\n");
    // The URL answer is saved; the reference question was not answered.
    EXPECT_EQ(w.read("tolvan.yml"),
              "apiVersion: tolvan.r7mq.io/v1alpha1\n"
              "directories:\n"
              "- contents:\n"
              "  - git:\n"
              "      url: https://git.corp.com/web.git\n"
              "    path: .\n"
              "  path: upstream\n"
              "kind: Config\n"
              "minimumRequiredVersion: \"\"\n");
    EXPECT_EQ(w.read("package-build.yml"), kBuildAfterName);
  }
}

TEST(InitE2E, Chdir) {
  Workdir w;
  // Started in the parent folder, so only --chdir can bring the files into "pkg". The check on the
  // parent afterwards shows that nothing was written where the process began.
  e2e::Result r =
      w.init("web.corp.com\n\nconfig\n", {"--chdir", w.pkg().string()}, w.root().string());
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(w.exists("package-build.yml"));
  EXPECT_TRUE(w.exists("package-resources.yml"));
  EXPECT_FALSE(fs::exists(w.root() / "package-build.yml"));

  // This folder is never created. The change of directory is attempted before anything is printed,
  // so standard output stays empty and the empty input does not matter.
  const std::string missing = (w.root() / "missing").string();
  e2e::Result bad = w.init("", {"--chdir", missing});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: chdir " + missing + ": no such file or directory\n");
  EXPECT_EQ(bad.out, "");
}

}  // namespace
