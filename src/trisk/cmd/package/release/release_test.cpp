// package release, package repository release and the bundle push, with the stand-in tools
// (tests/tools) first on PATH and a directory registry in a scratch folder.
#include "trisk/cmd/package/release/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "trisk/authoring/package_build.h"
#include "trisk/authoring/test_support.h"
#include "trisk/cmd/core/test_support.h"
#include "trisk/cmd/package/release/answers.h"
#include "trisk/cmd/package/release/app_spec_builder.h"
#include "trisk/cmd/package/release/bundle.h"
#include "trisk/cmd/package/release/repository_release.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::release {
namespace {

namespace fs = std::filesystem;
using authoring::testing::ScratchDir;
using ::testing::HasSubstr;

// ---- "Pushed" lines ----

TEST(PushedBundleLocation, LineForms) {
  // The rows fix the parsing rules: a line must start with "Pushed", in that case and without
  // indentation; the first such line wins; quotes, blanks and a trailing carriage return are
  // stripped. "Pushed ''" leaves nothing after stripping and counts as a missing line.
  struct Case {
    std::string output;
    std::string want;  // empty: the missing-line error
  } cases[] = {
      {"Pushed 'reg.io/team/pkg@sha256:abc'\nSucceeded\n", "reg.io/team/pkg@sha256:abc"},
      {"dir: config\nfile: a.yml\nPushed 'reg.io/p@sha256:1'\n", "reg.io/p@sha256:1"},
      {"Pushed   ' reg.io/p@sha256:1 '  \r\n", "reg.io/p@sha256:1"},
      {"Pushed reg.io/p@sha256:1", "reg.io/p@sha256:1"},
      {"Pushed 'first@sha256:1'\nPushed 'second@sha256:2'\n", "first@sha256:1"},
      {"  Pushed 'indented@sha256:1'\nPushed 'b@sha256:2'\n", "b@sha256:2"},
      {"Succeeded\n", ""},
      {"", ""},
      {"pushed 'lower@sha256:1'\n", ""},
      {"Pushed ''\n", ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      try {
        pushed_bundle_location(c.output);
        // Reached only when no exception came. It records a failure without leaving the loop, so
        // the remaining rows still run.
        ADD_FAILURE() << "no error for " << c.output;
      } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), "Could not get hurlex bundle location") << c.output;
      }
    } else {
      EXPECT_EQ(pushed_bundle_location(c.output), c.want) << c.output;
    }
  }
}

// ---- the release command runner ----

struct Recorded : pkg::exec::CmdRunner {
  // Commands in the order they arrive, as ReleaseCmdRunner passes them on, so its added arguments
  // and working folder show up here.
  std::vector<proc::Command> runs;
  std::optional<pkg::exec::ProcessError> run(const proc::Command& c) override {
    runs.push_back(c);
    // Imitates a tool that prints. run_with_cancel below prints nothing, so any "out-text" in a
    // test comes from run().
    if (c.stdout_writer) c.stdout_writer("out-text");
    return std::nullopt;
  }
  std::optional<pkg::exec::ProcessError> run_with_cancel(const proc::Command& c,
                                                         std::stop_token) override {
    runs.push_back(c);
    return std::nullopt;
  }
};

// Shares one UI, one recorder and one log between all runners made from it, so calls through
// differently configured runners land in a single ordered list. The log callback holds `this`: the
// fixture must outlive its runners and stay in place.
struct RunnerFixture {
  core::testing::CapturedUI captured;
  // Built from captured.ui, so `captured` has to be declared before it.
  std::shared_ptr<core::AuthoringUIImpl> ui =
      std::make_shared<core::AuthoringUIImpl>(captured.ui, false);
  std::shared_ptr<Recorded> inner = std::make_shared<Recorded>();
  std::string log;
  ReleaseCmdRunner runner(bool full_output, bool zub_validations) {
    return ReleaseCmdRunner([this](std::string_view t) { log += t; },
                            {.full_output = full_output,
                             .lock_path = ".hurlex/images.yml",
                             .zub_validations = zub_validations,
                             .work_dir = "pkg"},
                            ui, inner);
  }
};

// Six calls go through two runners that differ only in zub validations. The recorder's indexes
// follow the call order: 0 and 1 are zub, 2 is brek, 3 is helm, 4 and 5 are the cancellable zub
// and brek.
TEST(ReleaseCmdRunner, ArgumentsOfZubAndBrek) {
  RunnerFixture f;
  auto on = f.runner(false, true);
  auto off = f.runner(false, false);
  // The result is an optional error, so false means that the command succeeded.
  ASSERT_FALSE(on.run({.name = "zub", .args = {"-f", "config"}}));
  // A tool is recognised by the last part of its path: "/usr/bin/zub" gets the same extra argument
  // as "zub" and is printed by its short name.
  ASSERT_FALSE(off.run({.name = "/usr/bin/zub", .args = {"-f", "config"}}));
  ASSERT_FALSE(on.run({.name = "brek", .args = {"-f", "-"}}));
  ASSERT_FALSE(off.run({.name = "helm", .args = {"template"}}));
  // The pipeline's cancellable runs get the same arguments.
  ASSERT_FALSE(off.run_with_cancel({.name = "zub", .args = {"-f", "x"}}, {}));
  ASSERT_FALSE(on.run_with_cancel({.name = "brek", .args = {"-f", "-"}}, {}));
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(f.inner->runs.size(), 6u);
  EXPECT_EQ(f.inner->runs[4].args,
            (std::vector<std::string>{"-f", "x", "--dangerous-data-values-disable-validation"}));
  // The lock argument is appended whether brek runs with or without cancellation.
  EXPECT_EQ(f.inner->runs[5].args, f.inner->runs[2].args);
  EXPECT_EQ(f.inner->runs[0].args, (std::vector<std::string>{"-f", "config"}));
  EXPECT_EQ(
      f.inner->runs[1].args,
      (std::vector<std::string>{"-f", "config", "--dangerous-data-values-disable-validation"}));
  EXPECT_EQ(f.inner->runs[2].args,
            (std::vector<std::string>{"-f", "-", "--hurlex-lock-output=.hurlex/images.yml"}));
  // Tools other than the adjusted ones keep their arguments. helm is also absent from the printed
  // lines below: six runs give five lines.
  EXPECT_EQ(f.inner->runs[3].args, (std::vector<std::string>{"template"}));
  // Every tool starts in the package's folder.
  for (const auto& run : f.inner->runs) EXPECT_EQ(run.dir, "pkg") << run.name;
  EXPECT_EQ(f.captured.out.str(),
            "\t    | $ zub -f config\n"
            "\t    | $ zub -f config --dangerous-data-values-disable-validation\n"
            "\t    | $ brek -f - --hurlex-lock-output=.hurlex/images.yml\n"
            "\t    | $ zub -f x --dangerous-data-values-disable-validation\n"
            "\t    | $ brek -f - --hurlex-lock-output=.hurlex/images.yml\n");
  // Only the two cancellable runs are framed by Executing and Finished lines; the four plain runs
  // leave no trace in the log.
  EXPECT_EQ(f.log,  // without full output only the run lines
            "==> Executing zub [-f x --dangerous-data-values-disable-validation]\n==> Finished "
            "executing zub\n\n==> Executing brek [-f - --hurlex-lock-output=.hurlex/images.yml]\n"
            "==> Finished executing brek\n\n");
}

TEST(ReleaseCmdRunner, FullOutputCopiesAndPlonNeverRuns) {
  RunnerFixture f;
  auto runner = f.runner(true, true);
  std::string seen;
  // With full output the text goes to two places, the writer of the caller and the log. Losing the
  // first would break a pipeline that feeds one tool's output to the next.
  ASSERT_FALSE(runner.run({.name = "helm", .stdout_writer = proc::append_to(seen)}));
  EXPECT_EQ(seen, "out-text");  // the pipeline still gets its output
  EXPECT_EQ(f.log, "out-text");
  // plon is reported as successful without reaching the inner runner, so the local reconcile
  // deploys nothing. The path form of the name is recognised here too.
  ASSERT_FALSE(runner.run_with_cancel({.name = "/usr/bin/plon", .args = {"deploy"}}, {}));
  ASSERT_FALSE(runner.run_with_cancel({.name = "sops", .args = {"--decrypt", "f"}}, {}));
  ASSERT_EQ(f.inner->runs.size(), 2u);  // plon not among them
  EXPECT_EQ(f.inner->runs[1].name, "sops");
  // sops is logged with its arguments, while the skipped plon leaves no line.
  EXPECT_EQ(f.log, "out-text==> Executing sops [--decrypt f]\n==> Finished executing sops\n\n");
}

// tolvan's arguments pass through unchanged; what the runner adds is the explanation printed for
// the user.
TEST(ReleaseCmdRunner, TolvanAnnouncesImageResolution) {
  RunnerFixture f;
  auto runner = f.runner(false, true);
  ASSERT_FALSE(runner.run({.name = "tolvan", .args = {"sync"}}));
  EXPECT_EQ(f.inner->runs.at(0).args, (std::vector<std::string>{"sync"}));
  EXPECT_THAT(f.captured.out.str(),
              HasSubstr("brek builds images when necessary and ensures that all image references"));
  EXPECT_THAT(f.captured.out.str(), HasSubstr("Building images and resolving references\n"));
}

// ---- the build App ----

TEST(BuildApp, ValuesFileGoesToTheFirstZubOrHelmStepOnly) {
  apis::AppTemplate zub{.zub = apis::AppTemplateZub{.paths = {"config"}}};
  apis::AppTemplate brek{.brek = apis::AppTemplateBrek{}};
  apis::AppTemplate helm{.helm_template = apis::AppTemplateHelmTemplate{.path = "upstream"}};
  std::vector<apis::AppDeploy> deploy{apis::AppDeploy{.plon = apis::AppDeployPlon{}}};

  // The usual order: zub comes first, so it receives the values file.
  std::vector<apis::AppTemplate> steps{zub, brek};
  apis::App app = build_app(steps, deploy, "values.yml");
  EXPECT_EQ(app.metadata.name, "trisk-builder");
  EXPECT_EQ(app.metadata.namespace_, "in-memory");
  EXPECT_EQ(app.metadata.annotations,
            (std::map<std::string, std::string>{{"trisk.ostrim.dev/local-fetch-0", "."}}));
  EXPECT_EQ(app.spec.service_account_name, "fake-sa");
  ASSERT_EQ(app.spec.fetch.size(), 1u);
  EXPECT_EQ(app.spec.fetch[0], apis::AppFetch{.git = apis::AppFetchGit{}});
  EXPECT_EQ(app.spec.deploy, deploy);
  // Size is asserted before element 0 is read.
  ASSERT_EQ(app.spec.template_[0].zub->values_from.size(), 1u);
  EXPECT_EQ(app.spec.template_[0].zub->values_from[0].path, "values.yml");
  EXPECT_TRUE(steps[0].zub->values_from.empty());  // the caller's steps are not touched

  steps = {helm, zub};
  // helm stands first and takes the file, so the zub step behind it gets none.
  app = build_app(steps, deploy, "values.yml");
  EXPECT_EQ(app.spec.template_[0].helm_template->values_from.size(), 1u);
  EXPECT_TRUE(app.spec.template_[1].zub->values_from.empty());

  steps = {brek, zub};
  // The position decides, not the kind alone: with brek in front, the zub step at index 1 is not
  // given the file and the steps come back unchanged.
  EXPECT_EQ(build_app(steps, deploy, "values.yml").spec.template_, steps);
  steps = {zub};
  // An empty path means no values file, so not even an empty entry is added.
  EXPECT_EQ(build_app(steps, deploy, "").spec.template_, steps);
}

// ---- with the stand-in tools ----

std::string standin_bin() { return std::string(JEX_BINARY_DIR) + "/tests/tools/bin"; }

// A scratch package folder (given to the commands as their working folder; the process stays
// where it is), the stand-ins first on PATH and the directory registry beside it; everything
// restored afterwards.
class Workspace {
 public:
  // The environment belongs to the whole process, so a workspace created later redirects PATH and
  // the registry for every tool run after it. Two workspaces in one scope work because the later
  // one is destroyed first.
  Workspace() {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", (standin_bin() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("STANDIN_REGISTRY_DIR", registry().c_str(), 1);
    // The package folder and the registry are siblings, so pushed files do not show up in
    // entries() and an include path of "." does not pick them up.
    fs::create_directories(pkg());
    fs::create_directories(registry());
  }
  ~Workspace() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("STANDIN_REGISTRY_DIR");
  }
  std::string pkg() const { return (dir_.path() / "pkg").string(); }
  std::string registry() const { return (dir_.path() / "registry").string(); }
  // Creates missing parent folders, so a test can name a nested file directly. Binary mode keeps
  // the bytes as given, which the exact comparisons with read() and pushed() need.
  void write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(pkg()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    return base::read_file((fs::path(pkg()) / rel).string());
  }
  bool exists(const std::string& rel) const { return fs::exists(fs::path(pkg()) / rel); }
  // Names left in the package folder.
  std::vector<std::string> entries() const {
    // Top level only, and sorted because directory iteration has no defined order. Tests compare
    // the whole list, so a leftover staging folder makes them fail.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pkg())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The tags pushed to registry.local/<repo>.
  std::vector<std::string> tags(const std::string& repo) const {
    std::vector<std::string> names;
    fs::path d = fs::path(registry()) / "registry.local" / repo;
    // A repository that was never pushed to has no folder. The empty list lets tests check that
    // nothing was pushed.
    if (!fs::exists(d)) return names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The directory registry keeps each tag as a plain folder, so a bundled file is read at
  // <repo>/<tag>/<rel>.
  std::string pushed(const std::string& repo, const std::string& tag, const std::string& rel) {
    return base::read_file((fs::path(registry()) / "registry.local" / repo / tag / rel).string());
  }

 private:
  ScratchDir dir_;
  std::string old_path_;
};

// The steps a command line runs.
template <typename Options>
void run_steps(Options& o) {
  // complete() comes first because it may fill in the version that validate() then checks. No
  // flags are parsed here, so fields a test leaves alone have the defaults of the options type.
  // Works for both release commands.
  o.complete({});
  o.validate();
  o.run();
}

// Names no image, so brek has no reference to resolve and the pushed file can be compared byte for
// byte.
const char kConfigMap[] =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\ndata:\n  greeting: hello\n";

std::vector<apis::AppTemplate> zub_brek_steps() {
  return {apis::AppTemplate{.zub = apis::AppTemplateZub{.paths = {"config"}}},
          apis::AppTemplate{.brek = apis::AppTemplateBrek{}}};
}

// Runs the builder directly, without prompts or package files. It keeps the template steps as a
// member because the builder changes them through a pointer, and tests look at both the returned
// spec and `steps`.
struct BuilderFixture {
  explicit BuilderFixture(const Workspace& ws) : work_dir(ws.pkg()) {}
  std::string work_dir;
  core::testing::CapturedUI captured;
  std::shared_ptr<core::AuthoringUIImpl> ui =
      std::make_shared<core::AuthoringUIImpl>(captured.ui, false);
  std::vector<apis::AppTemplate> steps = zub_brek_steps();

  // Passing "" as the tag exercises the builder's own default instead of "1.0.0".
  apis::AppSpec build(std::vector<authoring::Export> exports, std::string tag = "1.0.0") {
    // The deps factory and the log writer are null: a build that deploys nothing gets by without
    // either.
    AppSpecBuilder b(
        nullptr, pkg::app::Logger{}, ui,
        AppSpecBuilderOpts{.build_template = &steps,
                           .build_deploy = {apis::AppDeploy{.plon = apis::AppDeployPlon{}}},
                           .build_export = std::move(exports),
                           .bundle_tag = std::move(tag),
                           .work_dir = work_dir},
        nullptr);
    return b.build();
  }
};

TEST(AppSpecBuilder, PushesTheBundleWithTheLockAndReturnsItsSpec) {
  Workspace ws;
  ws.write("config/web.yml", kConfigMap);
  BuilderFixture f(ws);
  apis::AppSpec spec = f.build({authoring::Export{
      .hurlex_bundle =
          authoring::HurlexBundle{.image = "registry.local/team/web", .use_brek_images_lock = true},
      .include_paths = {"config"}}});

  ASSERT_EQ(spec.fetch.size(), 1u);
  ASSERT_TRUE(spec.fetch[0].hurlex_bundle);
  // The spec refers to the bundle by digest, not by the tag it was pushed under, so moving the tag
  // later does not change what the package fetches.
  EXPECT_THAT(spec.fetch[0].hurlex_bundle->image,
              ::testing::MatchesRegex("registry\\.local/team/web@sha256:[0-9a-f]{64}"));
  EXPECT_EQ(spec.template_[0], zub_brek_steps()[0]);
  // "-" is the output of the step before; the second path is the lock file at the place it has
  // inside the bundle. Dropping either would lose the manifests or the resolved images.
  EXPECT_EQ(spec.template_[1].brek->paths, (std::vector<std::string>{"-", ".hurlex/images.yml"}));
  EXPECT_EQ(f.steps[1].brek->paths, spec.template_[1].brek->paths);  // the caller's steps too
  EXPECT_EQ(spec.deploy.size(), 1u);
  EXPECT_EQ(ws.tags("team/web"), (std::vector<std::string>{"1.0.0"}));
  EXPECT_EQ(ws.pushed("team/web", "1.0.0", "config/web.yml"), kConfigMap);
  // The include paths list only config, so the lock file in the bundle was put there by the
  // builder.
  EXPECT_THAT(ws.pushed("team/web", "1.0.0", ".hurlex/images.yml"), HasSubstr("ImagesLock"));
  // The hurlex line names a staging folder made from the reference.
  EXPECT_THAT(
      f.captured.out.str(),
      ::testing::ContainsRegex("\\| \\$ hurlex push -b registry\\.local/team/web:1\\.0\\.0 "
                               "-f bundle-registry\\.local-team-web:1\\.0\\.0-[A-Za-z0-9]{6} "
                               "--tty=true\n"));
  EXPECT_THAT(f.captured.out.str(), ::testing::ContainsRegex("\\| \\$ zub -f [^ ]+/config\n"));
  // Nothing is left behind: no staging folder, no .hurlex.
  EXPECT_EQ(ws.entries(), (std::vector<std::string>{"config"}));
}

// The staging folder is made in the working folder; an include path of "." holds it, and the copy
// leaves it out instead of recursing into its own output.
TEST(AppSpecBuilder, IncludePathOfTheWorkingFolderItself) {
  Workspace ws;
  ws.write("config/web.yml", kConfigMap);
  ws.write("README.md", "web\n");
  BuilderFixture f(ws);
  // The bundle does not ask for a brek lock, and the tag is the fixture's default.
  f.build(
      {authoring::Export{.hurlex_bundle = authoring::HurlexBundle{.image = "registry.local/t/w"},
                         .include_paths = {"."}}});
  EXPECT_EQ(ws.pushed("t/w", "1.0.0", "config/web.yml"), kConfigMap);
  EXPECT_EQ(ws.pushed("t/w", "1.0.0", "README.md"), "web\n");
  std::vector<std::string> top;
  for (const auto& e :
       fs::directory_iterator(fs::path(ws.registry()) / "registry.local/t/w/1.0.0")) {
    // Only the first level is collected, which is enough to show a staging folder copied into
    // itself.
    top.push_back(e.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  // The folder as it is during the push (brek's lock folder included), without the staging folder.
  EXPECT_EQ(top, (std::vector<std::string>{".hurlex", "README.md", "config"}));
  EXPECT_EQ(ws.entries(), (std::vector<std::string>{"README.md", "config"}));
}

TEST(AppSpecBuilder, WithoutLockNoHurlexFolderAndBrekPathsKept) {
  Workspace ws;
  ws.write("config/web.yml", kConfigMap);
  fs::create_directory(fs::path(ws.pkg()) / ".hurlex");  // one that was there stays
  BuilderFixture f(ws);
  // Two exports, and only the second has a bundle. The first must be passed over without an error,
  // and the empty tag must be replaced by a generated one.
  apis::AppSpec spec = f.build(
      {authoring::Export{.include_paths = {"config"}},  // no bundle: not pushed
       authoring::Export{.hurlex_bundle = authoring::HurlexBundle{.image = "registry.local/t/w"},
                         .include_paths = {"config"}}},
      "");
  // Without the lock there is no lock file to name, so brek's paths stay empty in the result and
  // in the caller's steps.
  EXPECT_TRUE(spec.template_[1].brek->paths.empty());
  EXPECT_TRUE(f.steps[1].brek->paths.empty());
  auto tags = ws.tags("t/w");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_THAT(tags[0], ::testing::MatchesRegex("build-[0-9]+"));
  // The existing .hurlex folder is not part of the include paths, so it stays out of the bundle
  // although it sits in the working folder.
  EXPECT_FALSE(fs::exists(fs::path(ws.registry()) / "registry.local/t/w" / tags[0] / ".hurlex"));
  EXPECT_EQ(ws.entries(), (std::vector<std::string>{".hurlex", "config"}));
}

TEST(AppSpecBuilder, NoExportWithBundleGivesEmptyImage) {
  Workspace ws;
  ws.write("config/web.yml", kConfigMap);
  BuilderFixture f(ws);
  apis::AppSpec spec = f.build({});
  // With nothing to push there is still one fetch entry, with an empty image. `package release`
  // does not end up here, since ask_registry makes sure that an export with a bundle exists.
  ASSERT_EQ(spec.fetch.size(), 1u);
  EXPECT_EQ(spec.fetch[0].hurlex_bundle->image, "");
}

TEST(AppSpecBuilder, FailuresNameTheToolAndLeaveNothingBehind) {
  // The rows fail at different stages: templating, the push itself, the check of an include path,
  // and the copy into the staging folder. `want` is a prefix where the tool's or system's own text
  // follows.
  struct Case {
    std::string name;
    std::string manifest;
    authoring::Export exp;
    std::string want;
  } cases[] = {
      {"template failure", "a: [unclosed\n",
       authoring::Export{.hurlex_bundle = authoring::HurlexBundle{.image = "registry.local/t/w"},
                         .include_paths = {"config"}},
       "Reconciling: zub: "},
      {"hurlex refuses a digest", kConfigMap,
       authoring::Export{
           .hurlex_bundle = authoring::HurlexBundle{.image = "registry.local/t/w@sha256:00"},
           .include_paths = {"config"}},
       "Running hurlex: hurlex: "},
      {"include path outside", kConfigMap,
       authoring::Export{.hurlex_bundle = authoring::HurlexBundle{.image = "registry.local/t/w"},
                         .include_paths = {"../elsewhere"}},
       "Include path '../elsewhere' must be relative to the working directory and stay inside it"},
      {"missing include path", kConfigMap,
       authoring::Export{.hurlex_bundle = authoring::HurlexBundle{.image = "registry.local/t/w"},
                         .include_paths = {"nothere"}},
       "Copying 'nothere' into the bundle: "},
  };
  for (const auto& c : cases) {
    // A new workspace for each row, so leftovers of one failure cannot hide or cause another.
    Workspace ws;
    ws.write("config/web.yml", c.manifest);
    BuilderFixture f(ws);
    try {
      f.build({c.exp});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith(c.want)) << c.name;
    }
    // The staging folder and brek's lock folder have to disappear on the error path as well, not
    // just after a successful push.
    EXPECT_EQ(ws.entries(), (std::vector<std::string>{"config"})) << c.name;
    EXPECT_TRUE(ws.tags("t/w").empty()) << c.name;
  }
}

// ---- package release ----

const char kPackageBuild[] = R"(apiVersion: trisk.ostrim.dev/v1alpha1
kind: PackageBuild
metadata:
  creationTimestamp: null
  name: web.corp.com
spec:
  release:
  - resource: {}
  template:
    spec:
      app:
        spec:
          deploy:
          - plon: {}
          template:
          - zub:
              paths:
              - config
          - brek: {}
      export:
      - includePaths:
        - config
)";

// Holds the one Package and one PackageMetadata a release needs, plus the PackageInstall without
// which loading fails. The "kept" entry in the values schema is a marker: it survives only if no
// derived schema replaced it.
const char kPackageResources[] = R"(apiVersion: data.packaging.ostrim.dev/v1alpha1
kind: Package
metadata:
  creationTimestamp: null
  name: web.corp.com.0.0.0
spec:
  refName: web.corp.com
  releasedAt: null
  template:
    spec: null
  valuesSchema:
    openAPIv3:
      kept: true
  version: 0.0.0
---
apiVersion: data.packaging.ostrim.dev/v1alpha1
kind: PackageMetadata
metadata:
  creationTimestamp: null
  name: web.corp.com
spec:
  displayName: web
  longDescription: web.corp.com
  shortDescription: web.corp.com
---
apiVersion: packaging.ostrim.dev/v1alpha1
kind: PackageInstall
metadata:
  annotations:
    trisk.ostrim.dev/local-fetch-0: .
  creationTimestamp: null
  name: web
spec:
  packageRef:
    refName: web.corp.com
    versionSelection:
      constraints: 0.0.0
  serviceAccountName: web-sa
)";

// Lies in config, the path of the zub step, so the schema inspection finds it and reports "hello"
// as the default of greeting.
const char kZubSchema[] = R"(#@data/values-schema
---
#@schema/desc "Greeting text"
greeting: hello
)";

// A ReleaseOptions wired to captured streams, with the typed answers ready before the run. The
// plain UI doubles as the log output and the deps factory is null.
struct ReleaseRun {
  core::testing::CapturedUI captured;
  std::shared_ptr<ReleaseOptions> o;

  ReleaseRun(const Workspace& ws, const std::string& answers) {
    captured.in.str(answers);
    o = new_release_options(std::make_shared<core::AuthoringUIImpl>(captured.ui, false),
                            captured.ui, nullptr);
    // The package folder is given through chdir, so the test process does not change its own
    // directory.
    o->chdir = ws.pkg();
  }
};

// A file where the stand-in registry keeps the repository's folder: hurlex fails to store a push.
void block_repository(const Workspace& ws, const std::string& repo) {
  const fs::path blocked = fs::path(ws.registry()) / "registry.local" / repo;
  // Only the parent is created; the last component must stay free for the file that blocks it.
  fs::create_directories(blocked.parent_path());
  base::write_file_atomic(blocked.string(), "not a folder\n");
}

// `build` replaces the default package-build.yml, for tests that need another release list,
// template or name. The other files are the same for all callers.
void seed_package(const Workspace& ws, std::string build = kPackageBuild) {
  ws.write("package-build.yml", build);
  ws.write("package-resources.yml", kPackageResources);
  ws.write("config/web.yml", kConfigMap);
  ws.write("config/schema.yml", kZubSchema);
}

apis::Package read_package(const Workspace& ws, const std::string& rel) {
  return apis::decode<apis::Package>(yaml::parse(ws.read(rel)), "Package");
}

TEST(Release, WritesArtifactsAndRemembersTheRegistry) {
  Workspace ws;
  seed_package(ws);
  ReleaseRun r(ws, "registry.local/team/web\n");
  r.o->version = "1.2.0";
  r.o->repo_output = "repo";
  run_steps(*r.o);

  const std::string out = r.captured.out.str();
  EXPECT_THAT(out, HasSubstr("> Enter the registry URL: "));
  // One joined string, so the order is checked too: copy_to before repo_output, and metadata
  // before the Package in each. The paths are relative although chdir is an absolute path.
  EXPECT_THAT(out,
              HasSubstr("Artifact created: ostrim-artifacts/packages/web.corp.com/metadata.yml\n"
                        "Artifact created: ostrim-artifacts/packages/web.corp.com/package.yml\n"
                        "Artifact created: repo/packages/web.corp.com/metadata.yml\n"
                        "Artifact created: repo/packages/web.corp.com/1.2.0.yml\n"));
  apis::Package p = read_package(ws, "ostrim-artifacts/packages/web.corp.com/package.yml");
  EXPECT_EQ(p.metadata.name, "web.corp.com.1.2.0");
  EXPECT_EQ(p.spec.version, "1.2.0");
  EXPECT_EQ(p.spec.ref_name, "web.corp.com");
  EXPECT_FALSE(p.spec.released_at.is_zero());
  ASSERT_TRUE(p.spec.template_.spec);
  EXPECT_THAT(p.spec.template_.spec->fetch.at(0).hurlex_bundle->image,
              ::testing::StartsWith("registry.local/team/web@sha256:"));
  // The value comes from config/schema.yml, which shows that the derived schema took the place of
  // the one in package-resources.yml.
  EXPECT_EQ(p.spec.values_schema.open_apiv3["properties"]["greeting"]["default"], "hello");
  // Equal to the byte, release time included, because one Package value is built per resource
  // entry and then written to both places.
  EXPECT_EQ(ws.read("repo/packages/web.corp.com/1.2.0.yml"),
            ws.read("ostrim-artifacts/packages/web.corp.com/package.yml"));
  EXPECT_EQ(ws.read("repo/packages/web.corp.com/metadata.yml"),
            ws.read("ostrim-artifacts/packages/web.corp.com/metadata.yml"));
  EXPECT_THAT(ws.read("repo/packages/web.corp.com/metadata.yml"), HasSubstr("displayName: web\n"));
  EXPECT_EQ(ws.tags("team/web").size(), 1u);

  // The registry answer is remembered and offered next time.
  authoring::PackageBuild saved =
      authoring::new_package_build_from_file(ws.pkg() + "/package-build.yml");
  // The seeded export had include paths and no bundle, so the lock setting comes from the bundle
  // that ask_registry created.
  EXPECT_EQ(
      saved.get_export().at(0).hurlex_bundle,
      (authoring::HurlexBundle{.image = "registry.local/team/web", .use_brek_images_lock = true}));
  // An empty line accepts the offered default, which is now the saved registry.
  ReleaseRun again(ws, "\n");
  again.o->version = "1.3.0";
  // The default tag is made from a timestamp, so two quick runs could share one; a fixed second
  // tag makes the count of two below certain.
  again.o->tag = "second";
  run_steps(*again.o);
  EXPECT_THAT(again.captured.out.str(),
              HasSubstr("> Enter the registry URL (registry.local/team/web): "));
  EXPECT_EQ(read_package(ws, "ostrim-artifacts/packages/web.corp.com/package.yml").spec.version,
            "1.3.0");
  EXPECT_EQ(ws.tags("team/web").size(), 2u);
  EXPECT_FALSE(ws.exists(".hurlex"));
}

TEST(Release, WithoutVersionTwoResourcesAndSchemaOff) {
  Workspace ws;
  std::string build = kPackageBuild;
  // Puts a yaml entry between two resource entries, so the loop has to skip one in the middle and
  // go on.
  build.replace(build.find("  - resource: {}\n"), 17,
                "  - resource: {}\n  - yaml: {}\n  - resource: {}\n");
  seed_package(ws, build);
  ReleaseRun r(ws, "registry.local/team/web\n");
  r.o->repo_output = "repo";
  r.o->generate_openapi_schema = false;
  run_steps(*r.o);

  const std::string out = r.captured.out.str();
  std::regex created("Artifact created: ostrim-artifacts/packages/web.corp.com/package.yml\n");
  // Counts the matches: two resource entries give two lines and the yaml entry none.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), created), std::sregex_iterator()),
      2);  // written twice
  // Both passes use the same version, so the second overwrites the first and the folder holds one
  // Package file beside the metadata.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(ws.pkg()) / "repo/packages/web.corp.com")) {
    files.push_back(e.path().filename());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  // Digits sort before letters, so the version file comes first. Its name shows the default that
  // complete() filled in.
  EXPECT_THAT(files[0], ::testing::MatchesRegex("0\\.0\\.0\\+build\\.[0-9]+\\.yml"));
  EXPECT_EQ(files[1], "metadata.yml");
  apis::Package p = read_package(ws, "repo/packages/web.corp.com/" + files[0]);
  // Cuts the four characters of ".yml" to get the version back: "0.0.0+build.17.yml" would give
  // "0.0.0+build.17".
  EXPECT_EQ(p.metadata.name, "web.corp.com." + files[0].substr(0, files[0].size() - 4));
  // With schema generation off, the marker from package-resources.yml is still there.
  EXPECT_EQ(p.spec.values_schema.open_apiv3, nlohmann::json({{"kept", true}}));
}

TEST(Release, YamlOnlyPushesButWritesNoArtifacts) {
  Workspace ws;
  std::string build = kPackageBuild;
  // A list with only a yaml entry is not empty, so no resource entry is added for it.
  build.replace(build.find("  - resource: {}\n"), 17, "  - yaml: {}\n");
  seed_package(ws, build);
  ReleaseRun r(ws, "registry.local/team/web\n");
  r.o->version = "1.0.0";
  run_steps(*r.o);
  EXPECT_FALSE(ws.exists("ostrim-artifacts"));
  // The push happens before the release entries are looked at, so it takes place even though no
  // manifest is written.
  EXPECT_EQ(ws.tags("team/web").size(), 1u);
}

TEST(Release, EmptyReleaseListGetsOneResourceEntry) {
  Workspace ws;
  std::string build = kPackageBuild;
  build.replace(build.find("  release:\n  - resource: {}\n"), 29, "");
  seed_package(ws, build);
  ReleaseRun r(ws, "registry.local/team/web\n");
  r.o->version = "1.0.0";
  run_steps(*r.o);
  // Read back from disk: the added entry must be saved, not just used for this run.
  EXPECT_EQ(authoring::new_package_build_from_file(ws.pkg() + "/package-build.yml").spec.release,
            (std::vector<authoring::Release>{{.resource = authoring::ReleaseResource{}}}));
  EXPECT_TRUE(ws.exists("ostrim-artifacts/packages/web.corp.com/package.yml"));
}

TEST(Release, Errors) {
  // Each row breaks the seeded folder in one way. The flag records on which side of the registry
  // prompt the failure falls, so a row changes if the order of steps in release() does.
  struct Case {
    std::string name;
    std::function<void(const Workspace&)> prepare;
    std::string want;
    bool registry_saved;  // package-build.yml holds the answer afterwards
  } cases[] = {
      {"two Packages",
       [](const Workspace& ws) {
         // Repeats the first document, the Package, in front of the whole file. That gives two
         // Packages and still one PackageMetadata.
         std::string res = kPackageResources;
         ws.write("package-resources.yml", res.substr(0, res.find("---")) + "---\n" + res);
       },
       "Reading package-resource.yml: file malformed. (hint: delete the file and run `package "
       "init` again)",
       false},
      {"no PackageInstall",
       [](const Workspace& ws) {
         // Cuts at the last separator, which removes the PackageInstall and keeps the other two
         // documents.
         std::string res = kPackageResources;
         ws.write("package-resources.yml", res.substr(0, res.rfind("---")));
       },
       "Expected to find at least one App or PackageInstall, but found none", false},
      {"no package-build.yml",
       [](const Workspace& ws) { fs::remove(fs::path(ws.pkg()) / "package-build.yml"); },
       "open package-build.yml: no such file or directory", false},
      {"no App spec",
       [](const Workspace& ws) {
         // A valid document without a template: it loads, the registry is asked for and saved, and
         // only then is the missing app spec noticed.
         ws.write("package-build.yml",
                  "apiVersion: trisk.ostrim.dev/v1alpha1\nkind: PackageBuild\nmetadata:\n  name: "
                  "web.corp.com\n");
       },
       "Releasing package: 'package init' was not run successfully. (hint: re-run the 'init' "
       "command)",
       true},
      {"hurlex fails", [](const Workspace& ws) { block_repository(ws, "team/web"); },
       "Running hurlex: hurlex: ", true},
      {"zub fails", [](const Workspace& ws) { ws.write("config/web.yml", "a: [unclosed\n"); },
       "Reconciling: zub: ", true},
      {"values.yaml not YAML",
       [](const Workspace& ws) {
         // The helm step goes in front of zub because the schema is taken from the first step
         // only.
         std::string build = kPackageBuild;
         build.replace(build.find("          - zub:\n"), 17,
                       "          - helmTemplate:\n              path: chart\n          - zub:\n");
         ws.write("package-build.yml", build);
         ws.write("chart/Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.0.0\n");
         // An unclosed list cannot be parsed. The error must carry the path relative to the
         // package folder, not the scratch folder's full path.
         ws.write("chart/values.yaml", "a: [unclosed\n");
       },
       "Generating values schema from 'chart/values.yaml': ", true},
      {"values.yaml alias bomb",
       [](const Workspace& ws) {
         std::string build = kPackageBuild;
         build.replace(build.find("          - zub:\n"), 17,
                       "          - helmTemplate:\n              path: chart\n          - zub:\n");
         ws.write("package-build.yml", build);
         ws.write("chart/Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.0.0\n");
         // Parsing has to end in an error that names the file, as for any other unreadable
         // values.yaml, instead of expanding the aliases without limit.
         ws.write("chart/values.yaml", authoring::testing::yaml_bomb());
       },
       "Generating values schema from 'chart/values.yaml': ", true},
  };
  for (const auto& c : cases) {
    Workspace ws;
    seed_package(ws);
    // Stands for the result of a previous release. Every failing row must leave it untouched,
    // which holds as long as artifacts are written last.
    ws.write("ostrim-artifacts/packages/web.corp.com/package.yml", "earlier\n");
    // Runs after the seeding, so it can overwrite or remove seeded files.
    c.prepare(ws);
    ReleaseRun r(ws, "registry.local/team/web\n");
    r.o->version = "1.0.0";
    try {
      run_steps(*r.o);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith(c.want)) << c.name;
    }
    EXPECT_EQ(ws.read("ostrim-artifacts/packages/web.corp.com/package.yml"), "earlier\n") << c.name;
    EXPECT_FALSE(ws.exists(".hurlex")) << c.name;
    if (c.registry_saved) {
      EXPECT_THAT(ws.read("package-build.yml"), HasSubstr("image: registry.local/team/web"))
          << c.name;
    }
  }
}

// The registry answer is checked before it is saved or pushed to: an empty one (the first run's
// default) is asked again, and fails without a terminal.
TEST(Release, RegistryAnswerIsChecked) {
  {
    Workspace ws;
    seed_package(ws);
    // The first line is empty and there is no saved registry to fall back on, so it is refused;
    // the second is accepted with its blanks and stored without them.
    ReleaseRun r(ws, "\n registry.local/team/web \n");
    r.o->version = "1.0.0";
    run_steps(*r.o);
    EXPECT_EQ(r.captured.err.str(), "Failed validation: Registry URL cannot be empty\n");
    EXPECT_THAT(ws.read("package-build.yml"), HasSubstr("image: registry.local/team/web\n"));
    EXPECT_EQ(ws.tags("team/web").size(), 1u);
  }
  // The same empty registry fails in two ways. With a prompt the answer is refused and the next
  // read meets the end of input; without one the empty default itself fails validation.
  for (bool non_interactive : {false, true}) {
    Workspace ws;
    seed_package(ws);
    ReleaseRun r(ws, "\n");
    if (non_interactive) r.captured.ui->enable_non_interactive();
    r.o->version = "1.0.0";
    try {
      run_steps(*r.o);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), non_interactive ? "Validation error: Registry URL cannot be empty"
                                             : "Asking for text: EOF");
    }
    // Compared with the whole seeded text: the bundle added in memory must not reach the file
    // unless an answer was accepted.
    EXPECT_EQ(ws.read("package-build.yml"), kPackageBuild);
    EXPECT_FALSE(ws.exists("ostrim-artifacts"));
  }
}

// A version or package name that cannot name a file of the output, or a working folder that is not
// there, is refused before the registry is asked for: package-build.yml stays as it was.
TEST(Release, RefusedBeforeAnythingIsAskedOrWritten) {
  std::string slashed_name = kPackageBuild;
  // The new name has a slash, so it would become two nested folders of the output.
  slashed_name.replace(slashed_name.find("name: web.corp.com"), 18, "name: web/corp");
  struct Case {
    std::string name;
    std::string build;
    // Adjusts the options after they are set up; the workspace is passed along for the row that
    // needs a path.
    std::function<void(ReleaseOptions&, const Workspace&)> change;
    std::string want;
  } cases[] = {
      {"version with a slash", kPackageBuild,
       [](ReleaseOptions& o, const Workspace&) { o.version = "1.0.0/x"; },
       "Releasing package: version '1.0.0/x' cannot be used as a file name"},
      {"version ..", kPackageBuild, [](ReleaseOptions& o, const Workspace&) { o.version = ".."; },
       "Releasing package: version '..' cannot be used as a file name"},
      {"package name with a slash", slashed_name,
       [](ReleaseOptions& o, const Workspace&) { o.version = "1.0.0"; },
       "Releasing package: package name 'web/corp' cannot be used as a file name"},
      {"no such working folder", kPackageBuild,
       [](ReleaseOptions& o, const Workspace& ws) { o.chdir = ws.pkg() + "/missing"; }, "chdir "},
  };
  for (const auto& c : cases) {
    Workspace ws;
    seed_package(ws, c.build);
    // A usable answer is waiting, so the run could go on if the check did not stop it. The package
    // name is checked while loading, the other rows fail in validate().
    ReleaseRun r(ws, "registry.local/team/web\n");
    c.change(*r.o, ws);
    try {
      run_steps(*r.o);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith(c.want)) << c.name;
    }
    EXPECT_EQ(ws.read("package-build.yml"), c.build) << c.name;
    EXPECT_THAT(r.captured.out.str(), ::testing::Not(HasSubstr("Enter the registry URL")))
        << c.name;
    // The complete list of entries shows that no output folder was created either.
    EXPECT_EQ(ws.entries(),
              (std::vector<std::string>{"config", "package-build.yml", "package-resources.yml"}))
        << c.name;
  }
}

// ---- package repository release ----

struct RepoReleaseRun {
  // The same wiring for the repository release, whose options need just the authoring UI and the
  // folder in these tests.
  core::testing::CapturedUI captured;
  std::shared_ptr<RepositoryReleaseOptions> o = std::make_shared<RepositoryReleaseOptions>();
  RepoReleaseRun(const Workspace& ws, const std::string& answers) {
    captured.in.str(answers);
    o->ui = std::make_shared<core::AuthoringUIImpl>(captured.ui, false);
    o->chdir = ws.pkg();
  }
};

const char kRepoPackage[] = R"(apiVersion: data.packaging.ostrim.dev/v1alpha1
kind: Package
metadata:
  name: web.corp.com.1.0.0
spec:
  refName: web.corp.com
  version: 1.0.0
)";

TEST(RepositoryRelease, FirstRunAndDefaultsOfTheNext) {
  Workspace ws;
  ws.write("packages/web.corp.com/1.0.0.yml", kRepoPackage);
  // The answers are read in the order of the prompts: the name first, then the registry.
  RepoReleaseRun r(ws, "repo.corp.com\nregistry.local/team/repo\n");
  run_steps(*r.o);
  // On a first run the name prompt offers a sample as its default, while the registry prompt has
  // none to offer.
  EXPECT_THAT(r.captured.out.str(),
              HasSubstr("> Enter the package repository name (sample-repo.corp.example.com): "));
  EXPECT_THAT(r.captured.out.str(), HasSubstr("> Enter the registry url: "));

  PackageRepoBuild doc = decode_package_repo_build(ws.read("pkgrepo-build.yml"));
  EXPECT_EQ(doc.metadata.name, "repo.corp.com");
  EXPECT_FALSE(doc.metadata.creation_timestamp.is_zero());
  // Kept for two uses: the exact text of the document below and the comparison after the second
  // run.
  const std::string created = doc.metadata.creation_timestamp.rfc3339();
  EXPECT_EQ(ws.read("pkgrepo-build.yml"),
            "apiVersion: trisk.ostrim.dev/v1alpha1\nkind: PackageRepositoryBuild\nmetadata:\n"
            "  creationTimestamp: \"" +
                created +
                "\"\n  name: repo.corp.com\nspec:\n  export:\n"
                "    hurlexBundle:\n      image: registry.local/team/repo\n");

  auto tags = ws.tags("team/repo");
  ASSERT_EQ(tags.size(), 1u);
  // The generated default serves as the tag. It has '-' before "build", as an OCI tag may not
  // contain '+'.
  EXPECT_THAT(tags[0], ::testing::MatchesRegex("0\\.0\\.0-build\\.[0-9]+"));
  EXPECT_EQ(ws.pushed("team/repo", tags[0], "packages/web.corp.com/1.0.0.yml"), kRepoPackage);
  EXPECT_THAT(ws.pushed("team/repo", tags[0], ".hurlex/images.yml"), HasSubstr("ImagesLock"));

  nlohmann::json repo = yaml::parse(ws.read("package-repository.yml"));
  // With neither version nor tag given, the annotation and the pushed tag are the same generated
  // value.
  EXPECT_EQ(repo["metadata"]["annotations"]["trisk.ostrim.dev/repository-version"], tags[0]);
  EXPECT_THAT(repo["spec"]["fetch"]["hurlexBundle"]["image"].get<std::string>(),
              ::testing::MatchesRegex("registry\\.local/team/repo@sha256:[0-9a-f]{64}"));
  EXPECT_EQ(repo["status"],
            nlohmann::json::parse(
                R"({"conditions":null,"friendlyDescription":"","observedGeneration":0})"));
  // The lock folder was part of the bundle but must be gone from the working folder afterwards.
  EXPECT_EQ(ws.entries(),
            (std::vector<std::string>{"package-repository.yml", "packages", "pkgrepo-build.yml"}));

  ::sleep(1);
  // Two empty lines accept both remembered answers.
  RepoReleaseRun next(ws, "\n\n");
  next.o->version = "2.0.0";
  // Version and tag are set apart on purpose: the bundle is pushed under the tag, while the
  // annotation checked at the end carries the version.
  next.o->tag = "latest-build";
  run_steps(*next.o);
  EXPECT_THAT(next.captured.out.str(),
              HasSubstr("> Enter the package repository name (repo.corp.com): "));
  EXPECT_THAT(next.captured.out.str(),
              HasSubstr("> Enter the registry url (registry.local/team/repo): "));
  // The clock has moved on by at least a second since the first run, so an equal timestamp means
  // the old one was kept and not written anew.
  EXPECT_EQ(
      decode_package_repo_build(ws.read("pkgrepo-build.yml")).metadata.creation_timestamp.rfc3339(),
      created);
  EXPECT_EQ(ws.tags("team/repo").size(), 2u);
  EXPECT_TRUE(fs::exists(fs::path(ws.registry()) / "registry.local/team/repo/latest-build"));
  repo = yaml::parse(ws.read("package-repository.yml"));
  EXPECT_EQ(repo["metadata"]["annotations"]["trisk.ostrim.dev/repository-version"], "2.0.0");
}

// Files a release derives inside the working folder replace a symbolic link planted there (a cloned
// package may hold one) instead of writing through it: nothing outside the folder changes.
TEST(Release, LinksPlantedInTheWorkingFolderAreReplaced) {
  Workspace ws;
  seed_package(ws);
  // A sibling of the package folder, so a write through a link would be visible there.
  const fs::path outside = fs::path(ws.pkg()).parent_path() / "outside";
  fs::create_directories(outside);
  const std::vector<std::string> derived = {
      "package-build.yml", "ostrim-artifacts/packages/web.corp.com/package.yml",
      "repo/packages/web.corp.com/metadata.yml", "repo/packages/web.corp.com/1.0.0.yml"};
  // The first link has to lead to a valid build document, because the release reads
  // package-build.yml before it replaces it.
  const std::string build = ws.read("package-build.yml");
  for (std::size_t i = 0; i < derived.size(); ++i) {
    const fs::path target = outside / ("victim" + std::to_string(i));
    base::write_file_atomic(target.string(), i == 0 ? build : "victim\n");
    const fs::path link = fs::path(ws.pkg()) / derived[i];
    // Only package-build.yml exists at this point; for the other paths remove() finds nothing and
    // that is not an error.
    fs::remove(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
  }
  ReleaseRun r(ws, "registry.local/team/web\n");
  r.o->version = "1.0.0";
  r.o->repo_output = "repo";
  run_steps(*r.o);
  for (std::size_t i = 0; i < derived.size(); ++i) {
    SCOPED_TRACE(derived[i]);
    // The entry in the folder must now be a file of its own, and the linked file must still have
    // its old content. Either check alone would miss a case.
    EXPECT_FALSE(fs::is_symlink(fs::path(ws.pkg()) / derived[i]));
    EXPECT_EQ(base::read_file((outside / ("victim" + std::to_string(i))).string()),
              i == 0 ? build : "victim\n");
  }
  // The answer was saved in the new file although the old content was read through the link.
  EXPECT_THAT(ws.read("package-build.yml"), HasSubstr("image: registry.local/team/web\n"));
  EXPECT_EQ(read_package(ws, "repo/packages/web.corp.com/1.0.0.yml").spec.version, "1.0.0");

  // The repository release's own files likewise.
  Workspace repo;
  // From here on the tools push to the registry of this second workspace.
  repo.write("packages/p.yml", kRepoPackage);
  const fs::path elsewhere = fs::path(repo.pkg()).parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Read through the link (a build document), never written through it.
  const std::string repo_build =
      "apiVersion: trisk.ostrim.dev/v1alpha1\nkind: PackageRepositoryBuild\nmetadata:\n  name: "
      "repo.corp.com\n";
  for (const char* name : {"pkgrepo-build.yml", "package-repository.yml"}) {
    base::write_file_atomic((elsewhere / name).string(),
                            name == std::string("pkgrepo-build.yml") ? repo_build : "victim\n");
    fs::create_symlink(elsewhere / name, fs::path(repo.pkg()) / name);
  }
  RepoReleaseRun rr(repo, "repo.corp.com\nregistry.local/team/repo\n");
  run_steps(*rr.o);
  for (const char* name : {"pkgrepo-build.yml", "package-repository.yml"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::is_symlink(fs::path(repo.pkg()) / name));
    EXPECT_EQ(base::read_file((elsewhere / name).string()),
              name == std::string("pkgrepo-build.yml") ? repo_build : "victim\n");
  }
}

TEST(ReleaseAnswers, NamesAndReferencesAreCheckedAsTheClusterWill) {
  const std::string subdomain =
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
      "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
      "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  struct Case {
    // The text as typed. Surrounding blanks are dropped before the check, so a blank answer is
    // treated as empty and the padded names and registries are accepted.
    std::string answer;
    std::string reason;  // empty: accepted
  } names[] = {
      {"repo.corp.com", ""},
      {" audrepo.corp.com ", ""},
      {"r", ""},
      {"", "Package repository name cannot be empty"},
      {"   ", "Package repository name cannot be empty"},
      {"Repo.corp.com", "Invalid package repository name 'Repo.corp.com': " + subdomain},
      {"repo..com", "Invalid package repository name 'repo..com': " + subdomain},
      {"-repo.com", "Invalid package repository name '-repo.com': " + subdomain},
      {"repo_x", "Invalid package repository name 'repo_x': " + subdomain},
      {"audrepo corp", "Invalid package repository name 'audrepo corp': " + subdomain},
      {std::string(254, 'a'), "Invalid package repository name '" + std::string(254, 'a') +
                                  "': must be no more than 253 characters"},
  };
  for (const auto& c : names) {
    plugin::ui::Validation v = validate_repository_name(c.answer);
    EXPECT_EQ(v.valid, c.reason.empty()) << c.answer;
    EXPECT_EQ(v.reason, c.reason) << c.answer;
  }
  const std::string adds_tag = "': must not have a tag or digest (the release adds the tag)";
  Case registries[] = {
      {"registry.local/team/repo", ""},
      {" 127.0.0.1:5000/packages/web\t", ""},
      {"", "Registry URL cannot be empty"},
      {" ", "Registry URL cannot be empty"},
      {"registry.local/team/repo:1.0",
       "Invalid registry URL 'registry.local/team/repo:1.0" + adds_tag},
      {"registry.local/team/repo@sha256:" + std::string(64, 'a'),
       "Invalid registry URL 'registry.local/team/repo@sha256:" + std::string(64, 'a') + adds_tag},
  };
  for (const auto& c : registries) {
    plugin::ui::Validation v = validate_bundle_repository(c.answer);
    EXPECT_EQ(v.valid, c.reason.empty()) << c.answer;
    EXPECT_EQ(v.reason, c.reason) << c.answer;
  }
  // These do not parse as references at all: upper case letters, a digest that is too short, and
  // an empty path component. They are reported as malformed, not as carrying a tag, and just the
  // start of the text is compared.
  for (const char* bad : {"Registry.local/Team", "registry.local/team/repo@sha256:00", "a//b"}) {
    plugin::ui::Validation v = validate_bundle_repository(bad);
    EXPECT_FALSE(v.valid) << bad;
    EXPECT_THAT(v.reason, ::testing::StartsWith("invalid reference")) << bad;
  }
}

// The repository's name and registry are stored trimmed; a refused answer is asked again, and a
// run whose answers end (or that may not ask) fails before anything is written or pushed.
TEST(RepositoryRelease, AnswersAreTrimmedAndCheckedBeforeAnythingIsWritten) {
  {
    Workspace ws;
    ws.write("packages/p.yml", kRepoPackage);
    // Three lines for two prompts: the refused registry uses up the second, and the repeated
    // prompt reads the third.
    RepoReleaseRun r(ws, " audrepo.corp.com \nAud_Repo\n  registry.local/team/repo  \n");
    // The name is accepted; "Aud_Repo" is refused as a registry and the registry asked again.
    run_steps(*r.o);
    EXPECT_EQ(decode_package_repo_build(ws.read("pkgrepo-build.yml")).metadata.name,
              "audrepo.corp.com");
    nlohmann::json repo = yaml::parse(ws.read("package-repository.yml"));
    EXPECT_EQ(repo["metadata"]["name"], "audrepo.corp.com");
    // The image is built from the trimmed registry; a blank left in front would make this prefix
    // fail.
    EXPECT_THAT(repo["spec"]["fetch"]["hurlexBundle"]["image"].get<std::string>(),
                ::testing::StartsWith("registry.local/team/repo@sha256:"));
    EXPECT_THAT(r.captured.err.str(), HasSubstr("Failed validation: invalid reference"));
  }
  {
    Workspace ws;
    ws.write("packages/p.yml", kRepoPackage);
    RepoReleaseRun r(ws, "Aud_Repo\nrepo.corp.com\nregistry.local/team/repo\n");
    run_steps(*r.o);
    // The entire error output is compared, so the name was refused exactly once and the other two
    // answers raised no complaint.
    EXPECT_EQ(
        r.captured.err.str(),
        "Failed validation: Invalid package repository name 'Aud_Repo': a lowercase RFC "
        "1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
        "must start and end with an alphanumeric character (e.g. 'example.com', regex used "
        "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"
        "\n");
    EXPECT_EQ(decode_package_repo_build(ws.read("pkgrepo-build.yml")).metadata.name,
              "repo.corp.com");
  }
  struct Case {
    std::string name;
    std::string answers;
    bool non_interactive;
    std::string want;
  } cases[] = {
      {"empty registry, answers end", "repo.corp.com\n\n", false, "Asking for text: EOF"},
      {"only bad names", "Bad\n", false, "Asking for text: EOF"},
      {"no terminal: empty registry", "", true, "Validation error: Registry URL cannot be empty"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.write("packages/p.yml", kRepoPackage);
    RepoReleaseRun r(ws, c.answers);
    if (c.non_interactive) r.captured.ui->enable_non_interactive();
    try {
      run_steps(*r.o);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.want) << c.name;
    }
    // Holds for the first row too, where the name had already been accepted: nothing is saved
    // until both answers are good.
    EXPECT_FALSE(ws.exists("pkgrepo-build.yml")) << c.name;
    EXPECT_FALSE(ws.exists("package-repository.yml")) << c.name;
    EXPECT_TRUE(ws.tags("team/repo").empty()) << c.name;
  }
}

TEST(RepositoryRelease, Failures) {
  struct Case {
    std::string name;
    std::function<void(const Workspace&)> prepare;
    std::string image;
    std::string want;
  } cases[] = {
      {"no packages folder", [](const Workspace&) {}, "registry.local/team/repo",
       "Expected to find `packages` directory in the root"},
      {"brek fails",
       [](const Workspace& ws) {
         // Names an image that the scratch registry does not hold, so brek cannot resolve it to a
         // digest.
         ws.write("packages/p.yml", "kind: Deployment\nimage: registry.local/none/such:1\n");
       },
       "registry.local/team/repo", "Running brek: brek: "},
      {"hurlex fails",
       [](const Workspace& ws) {
         ws.write("packages/p.yml", kRepoPackage);
         block_repository(ws, "team/repo");
       },
       "registry.local/team/repo", "Running hurlex: hurlex: "},
      {"malformed build document",
       [](const Workspace& ws) {
         ws.write("packages/p.yml", kRepoPackage);
         // metadata is a list where a mapping is expected: the text is valid YAML, and decoding it
         // fails.
         ws.write("pkgrepo-build.yml", "metadata: [1, 2]\n");
       },
       "registry.local/team/repo", "Parsing 'pkgrepo-build.yml': "},
  };
  for (const auto& c : cases) {
    Workspace ws;
    c.prepare(ws);
    // Represents the output of an earlier run, which a failed release must leave as it was.
    ws.write("package-repository.yml", "earlier\n");
    RepoReleaseRun r(ws, "repo.corp.com\n" + c.image + "\n");
    try {
      run_steps(*r.o);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith(c.want)) << c.name;
    }
    EXPECT_EQ(ws.read("package-repository.yml"), "earlier\n") << c.name;
    EXPECT_FALSE(ws.exists(".hurlex")) << c.name;
    // In the malformed row the document cannot be read, so the run ends before the answers are
    // saved. In the others they are saved first and survive the failure.
    if (c.name != "malformed build document") {
      EXPECT_THAT(ws.read("pkgrepo-build.yml"), HasSubstr("name: repo.corp.com")) << c.name;
    }
  }
}

}  // namespace
}  // namespace trisk::cmd::package::release
