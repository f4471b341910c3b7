/*
 * Checks the package document from both sides: its exact YAML text on disk and the operations that
 * edit it in memory. Small builders make template steps, deploy steps and metadata, which the
 * tests put into a new document before calling an operation and comparing the whole result. File
 * tests work in a scratch directory and also count its entries, so a leftover temporary file fails
 * them. Error tests go through expect_error, which turns a thrown base::Error into its message for
 * comparison. Two tests change process-wide state (the umask, the file size limit and a signal
 * handler) and put it back themselves.
 */
#include "trisk/authoring/package_build.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "base/error.h"
#include "trisk/authoring/test_support.h"

namespace trisk::authoring {
namespace {

using testing::ScratchDir;

// The builders emplace the step's optional first, because assigning through an empty optional is
// undefined behaviour.
apis::AppTemplate zub(std::vector<std::string> paths) {
  apis::AppTemplate t;
  t.zub.emplace();
  t.zub->paths = std::move(paths);
  return t;
}
// A step with neither zub nor helmTemplate, so it adds nothing to the include paths.
apis::AppTemplate brek() {
  apis::AppTemplate t;
  t.brek.emplace();
  return t;
}
// `path` is the step's own setting; the export rule looks only at whether helmTemplate is present.
apis::AppTemplate helm(std::string path) {
  apis::AppTemplate t;
  t.helm_template.emplace();
  t.helm_template->path = std::move(path);
  return t;
}
apis::AppSpec app_spec(std::vector<apis::AppTemplate> steps) {
  apis::AppSpec spec;
  spec.template_ = std::move(steps);
  return spec;
}
apis::ObjectMeta named(std::string name) {
  apis::ObjectMeta meta;
  meta.name = std::move(name);
  return meta;
}
// With no argument this equals the step that initialize_or_keep_deploy_section adds.
apis::AppDeploy plon(std::string into_ns = "") {
  apis::AppDeploy d;
  d.plon.emplace();
  d.plon->into_ns = std::move(into_ns);
  return d;
}

// The App spec gets template steps only; its deploy list stays empty.
PackageBuild with_templates(std::vector<apis::AppTemplate> steps) {
  PackageBuild b = new_package_build();
  apis::AppSpec spec;
  spec.template_ = std::move(steps);
  b.set_app_spec(spec);
  return b;
}

// Catches base::Error only, so another exception type escapes and fails the test. When nothing is
// thrown, the failure is recorded and an empty string returned, which lets the caller's remaining
// checks run.
std::string expect_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.message();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(PackageBuildDocument, WrittenByInit) {
  ScratchDir dir;
  // A fixed umask makes the mode check below independent of the environment: 0777 with the bits of
  // 022 cleared is 0755.
  mode_t old_umask = ::umask(022);

  // First save of init: only the type header, empty metadata.
  PackageBuild b = new_package_build();
  b.save(dir.path().string());
  EXPECT_EQ(dir.read("package-build.yml"),
            "apiVersion: trisk.ostrim.dev/v1alpha1\n"
            "kind: PackageBuild\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "spec:\n"
            "  template:\n"
            "    spec: {}\n");

  // The end of a local-directory init with the zub paths config and values.yml.
  b.set_app_spec(app_spec({zub({"config", "values.yml"}), brek()}));
  // The App spec has no deploy list yet, so this adds the single "plon: {}" entry seen in the
  // expected text.
  b.initialize_or_keep_deploy_section();
  // There is no export yet, so one is created. The zub step gives config and values.yml, the brek
  // step gives nothing, and "upstream" goes unused without a helmTemplate step.
  configure_export_section(b, true, "upstream");
  b.set_object_meta(named("samplepackage.corp.com"));
  b.save(dir.path().string());
  const std::string want =
      "apiVersion: trisk.ostrim.dev/v1alpha1\n"
      "kind: PackageBuild\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: samplepackage.corp.com\n"
      "spec:\n"
      "  template:\n"
      "    spec:\n"
      "      app:\n"
      "        spec:\n"
      "          deploy:\n"
      "          - plon: {}\n"
      "          template:\n"
      "          - zub:\n"
      "              paths:\n"
      "              - config\n"
      "              - values.yml\n"
      "          - brek: {}\n"
      "      export:\n"
      "      - includePaths:\n"
      "        - config\n"
      "        - values.yml\n";
  // Keys come out sorted, not in the order they were set: deploy stands before template although
  // the steps were stored first.
  EXPECT_EQ(dir.read("package-build.yml"), want);

  struct stat st {};
  ASSERT_EQ(::stat(dir.file("package-build.yml").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "0777 before the umask";
  ::umask(old_umask);
  // The file was replaced in place; no temporary files are left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  PackageBuild back = new_package_build_from_file(dir.file("package-build.yml"));
  // Loading must lose nothing, and encoding the loaded document must give the same bytes, so a
  // load and save without edits leaves the text unchanged.
  EXPECT_EQ(back, b);
  EXPECT_EQ(encode_package_build(back), want);
}

TEST(PackageBuildDocument, DecodeKeepsReleasesAndDropsUnknownKeys) {
  PackageBuild b = decode_package_build(
      "apiVersion: trisk.ostrim.dev/v1alpha1\n"
      "kind: PackageBuild\n"
      "unknownTop: 1\n"
      "metadata:\n"
      "  name: pkg.example.com\n"
      "  creationTimestamp: null\n"
      "spec:\n"
      "  extra: {a: b}\n"
      "  release:\n"
      "  - resource: {}\n"
      "  template:\n"
      "    spec:\n"
      "      release:\n"
      "      - yaml: {}\n"
      "      export:\n"
      "      - hurlexBundle:\n"
      "          image: registry.example.com/team/pkg\n"
      "          useBrekImagesLock: true\n"
      "          tag: dropped\n"
      "        includePaths: [config]\n"
      "      - includePaths: [more]\n");
  // Release lists exist at two levels, spec.release and spec.template.spec.release. Each has its
  // own entry here, so a mix-up between them would show.
  ASSERT_EQ(b.spec.release.size(), 1u);
  // An empty mapping still counts as present: "resource: {}" fills the optional, while the yaml
  // key that is not there leaves its optional empty.
  EXPECT_TRUE(b.spec.release[0].resource);
  EXPECT_FALSE(b.spec.release[0].yaml);
  ASSERT_EQ(b.spec.template_.spec.release.size(), 1u);
  EXPECT_TRUE(b.spec.template_.spec.release[0].yaml);
  auto exports = b.get_export();
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[0].hurlex_bundle->image, "registry.example.com/team/pkg");
  EXPECT_TRUE(exports[0].hurlex_bundle->use_brek_images_lock);
  EXPECT_FALSE(b.get_app_spec());
  // unknownTop, extra and tag are gone because the structs have no field for them. Both release
  // lists survive, and the flow-style lists come back in block style.
  EXPECT_EQ(encode_package_build(b),
            "apiVersion: trisk.ostrim.dev/v1alpha1\n"
            "kind: PackageBuild\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "  name: pkg.example.com\n"
            "spec:\n"
            "  release:\n"
            "  - resource: {}\n"
            "  template:\n"
            "    spec:\n"
            "      export:\n"
            "      - hurlexBundle:\n"
            "          image: registry.example.com/team/pkg\n"
            "          useBrekImagesLock: true\n"
            "        includePaths:\n"
            "        - config\n"
            "      - includePaths:\n"
            "        - more\n"
            "      release:\n"
            "      - yaml: {}\n");
}

TEST(PackageBuildDocument, EmptyFileDecodesToEmptyBuild) {
  ScratchDir dir;
  // Each text holds no content, so all fields keep their defaults. Kind and apiVersion are not
  // filled in on loading; only new_package_build sets them.
  for (std::string text : {"", "# only a comment\n", "---\n"}) {
    PackageBuild b = new_package_build_from_file(dir.write("package-build.yml", text));
    EXPECT_EQ(b.kind, "") << text;
    EXPECT_EQ(b.api_version, "");
    EXPECT_FALSE(b.get_app_spec());
    EXPECT_TRUE(b.get_export().empty());
    EXPECT_FALSE(b.has_helm_template());
  }
}

TEST(PackageBuildDocument, CorruptOrHostileFilesGiveErrorsNamingTheFile) {
  ScratchDir dir;
  // Syntax errors are checked only up to "yaml: line ", leaving the position and wording to the
  // parser. Type errors are checked with their full key path, list indexes included, as in
  // export[0].includePaths[0]. A wrong type at the root has no path, so its message starts
  // directly with "expected".
  struct Case {
    std::string content;
    std::string want_prefix;  // after "Parsing PackageBuild '<path>': "
  } cases[] = {
      {"spec: [unclosed\n", "yaml: line "},
      {"\t- : : {\n", "yaml: line "},
      {"spec: 5\n", "spec: expected a mapping, got a number"},
      {"kind: [a]\n", "kind: expected a string, got a list"},
      {"spec:\n  template:\n    spec:\n      export: {}\n",
       "spec.template.spec.export: expected a list, got a mapping"},
      {"spec:\n  template:\n    spec:\n      export:\n      - includePaths: [1]\n",
       "spec.template.spec.export[0].includePaths[0]: expected a string, got a number"},
      {"spec:\n  template:\n    spec:\n      app: 7\n",
       "spec.template.spec.app: expected a mapping, got a number"},
      {"spec:\n  template:\n    spec:\n      app: {spec: {fetch: [{git: {url: [x]}}]}}\n",
       "spec.template.spec.app.spec.fetch[0].git.url: expected a string, got a list"},
      {"metadata: nope\n", "metadata: expected a mapping, got a string"},
      {"just a string\n", "expected a mapping, got a string"},
      {testing::yaml_bomb(), "yaml: line "},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("package-build.yml", c.content);
    auto t0 = std::chrono::steady_clock::now();
    std::string msg = expect_error([&] { new_package_build_from_file(path); });
    // The time covers reading, parsing and decoding, so input that keeps the parser busy for too
    // long fails here even if it ends in the right error.
    auto took = std::chrono::steady_clock::now() - t0;
    std::string prefix = "Parsing PackageBuild '" + path + "': " + c.want_prefix;
    // Cutting the message to the prefix length compares only its start; a shorter message is taken
    // whole and simply fails the comparison.
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.content.substr(0, 20);
  }

  // A missing file fails in the read, before parsing starts, so the message has no "Parsing
  // PackageBuild" prefix.
  std::string missing = dir.file("absent.yml");
  EXPECT_EQ(expect_error([&] { new_package_build_from_file(missing); }),
            "open " + missing + ": no such file or directory");
}

TEST(PackageBuildOperations, AppSpecLevels) {
  PackageBuild b = new_package_build();
  EXPECT_FALSE(b.get_app_spec());
  // The outer optional is now filled and the inner one is not, so a check of the app level alone
  // would be wrong.
  b.spec.template_.spec.app = apis::AppTemplateSpec{};  // app level without spec
  EXPECT_FALSE(b.get_app_spec());
  EXPECT_FALSE(b.has_helm_template());

  PackageBuild c = new_package_build();
  c.set_app_spec(app_spec({zub({"a"})}));
  ASSERT_TRUE(c.get_app_spec());
  EXPECT_EQ(c.get_app_spec()->template_.size(), 1u);
  EXPECT_FALSE(c.has_helm_template());
  // Replaces the whole App spec, so the list is now zub then helm. The helm step comes second,
  // which makes has_helm_template look past the first step.
  c.set_app_spec(app_spec({zub({"a"}), helm("upstream")}));
  EXPECT_TRUE(c.has_helm_template());

  apis::ObjectMeta meta = named("x.y.z");
  meta.labels["k"] = "v";
  c.set_object_meta(meta);
  EXPECT_EQ(c.get_object_meta(), meta);
  c.set_export({Export{.include_paths = {"p"}}});
  EXPECT_EQ(c.get_export(), (std::vector<Export>{Export{.include_paths = {"p"}}}));
}

TEST(PackageBuildOperations, initialize_or_keep_deploy_section) {
  PackageBuild fresh = new_package_build();
  fresh.initialize_or_keep_deploy_section();
  ASSERT_TRUE(fresh.get_app_spec());
  EXPECT_EQ(fresh.get_app_spec()->deploy, std::vector<apis::AppDeploy>{plon()});

  PackageBuild edited = with_templates({zub({"config"})});
  // A separate copy: the deploy list set on it takes effect only with the set_app_spec call below.
  apis::AppSpec spec = *edited.get_app_spec();
  spec.deploy = {plon("apps")};
  edited.set_app_spec(spec);
  edited.initialize_or_keep_deploy_section();
  // The "apps" step must survive without a default step added beside it, and the template steps
  // must be unchanged.
  EXPECT_EQ(edited.get_app_spec()->deploy, spec.deploy);
  EXPECT_EQ(edited.get_app_spec()->template_, spec.template_);
}

// One step with both kinds, a "-" among its paths and a path equal to the fetch directory. This
// shows the order within a step, the skipping and the lack of deduplication together.
apis::AppTemplate both_helm_and_zub() {
  apis::AppTemplate t = zub({"b", "-", "upstream"});
  t.helm_template.emplace();
  return t;
}

// Each case gives the steps, the exports before the call, the local flag and the full export list
// expected after it. In the case with both kinds, the first step gives upstream for helmTemplate,
// then b and upstream with "-" dropped; the second step adds b, making upstream, b, upstream, b.
TEST(PackageBuildOperations, configure_export_section) {
  const HurlexBundle bundle{.image = "registry.example.com/team/pkg", .use_brek_images_lock = true};
  struct Case {
    std::string name;
    std::vector<apis::AppTemplate> steps;
    std::vector<Export> exports;
    bool local;
    std::vector<Export> want;
  } cases[] = {
      {"local directory replaces the first export's paths, keeps the bundle and later exports",
       {zub({"config", "values.yml"}), brek()},
       {Export{.hurlex_bundle = bundle, .include_paths = {"old"}}, Export{.include_paths = {"x"}}},
       true,
       {Export{.hurlex_bundle = bundle, .include_paths = {"config", "values.yml"}},
        Export{.include_paths = {"x"}}}},
      {"fetched content keeps a hand-edited export",
       {zub({"upstream"})},
       {Export{.include_paths = {"hand", "edited"}}},
       false,
       {Export{.include_paths = {"hand", "edited"}}}},
      {"fetched content without export gets one",
       {zub({"upstream"}), brek()},
       {},
       false,
       {Export{.include_paths = {"upstream"}}}},
      {"helm chart: the fetch directory, zub stdin skipped",
       {helm("upstream"), zub({"-"}), brek()},
       {},
       false,
       {Export{.include_paths = {"upstream"}}}},
      {"a step with both contributes the fetch directory first; paths may repeat",
       {both_helm_and_zub(), zub({"b"})},
       {},
       true,
       {Export{.include_paths = {"upstream", "b", "upstream", "b"}}}},
      {"nothing collected gives an empty list",
       {brek()},
       {Export{.include_paths = {"old"}}},
       true,
       {Export{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBuild b = with_templates(c.steps);
    b.set_export(c.exports);
    // The fetch directory is "upstream" in every case, so that path can come from a helmTemplate
    // step or from a zub step that lists it.
    configure_export_section(b, c.local, "upstream");
    EXPECT_EQ(b.get_export(), c.want);
  }
  // No App spec at all.
  PackageBuild none = new_package_build();
  // With no steps to read, the rule still adds one export with no paths.
  configure_export_section(none, true, "upstream");
  EXPECT_EQ(none.get_export(), std::vector<Export>{Export{}});
}

TEST(PackageBuildOperations, SaveFailureNamesTheFileAndKeepsTheOldOne) {
  ScratchDir dir;
  PackageBuild b = new_package_build();
  // Saving does not create missing directories, so this must fail with a message that contains the
  // path.
  std::string missing_dir = dir.file("no/such/dir");
  std::string msg = expect_error([&] { b.save(missing_dir); });
  EXPECT_NE(msg.find(missing_dir), std::string::npos) << msg;

  // A write that breaks off half-way (the file size limit cuts it after a few bytes) leaves the
  // old document as it was and no temporary file beside it.
  const std::string old_text = "apiVersion: trisk.ostrim.dev/v1alpha1\nkind: PackageBuild\n";
  const std::string path = dir.write("package-build.yml", old_text);
  b.metadata.name = "new.example.com";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again later without privileges.
  // Eight bytes hold just "apiVersi", far less than the document.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  msg = expect_error([&] { b.save(dir.path().string()); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit is restored first, while the signal is still ignored, and both are back before the
  // checks, so test output written to a file is not cut short.
  std::signal(SIGXFSZ, old_handler);
  // The message names the document itself, not a temporary file.
  EXPECT_EQ(msg, "write " + path + ": file too large");
  EXPECT_EQ(dir.read("package-build.yml"), old_text);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace trisk::authoring
