/*
 * Exercises the template steps by building a real `Factory` over a fake cluster and a runner that
 * records commands, then checking the command lines, standard input, environment, temporary files
 * and error texts that come out. The first group of tests runs no outside tool: the recorder
 * answers by itself, so argument order can be compared word for word. The `WithStandins` group
 * passes a plain runner behind the recorder, so tools found on PATH really run and the rendered
 * output is checked as well. Options are written as JSON and turned into API records, and a step
 * is run either directly or through `run_chain`. The last test puts its own hanging script on PATH
 * to check cancellation.
 */
#include "pkg/template/template.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "kube/errors.h"
#include "pkg/fetch/testing.h"
#include "proc/process.h"
#include "yaml/yaml.h"

namespace pkg::template_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pkg::testing::Cluster;
using pkg::testing::record;
using pkg::testing::RecordingRunner;
using pkg::testing::TempDir;
using Args = std::vector<std::string>;

// The expected texts below depend on these values: `web` and `apps` return as helm's default
// release name and namespace, and the labels and uid as downward-API documents.
AppContext app_context() {
  AppContext app{.name = "web", .namespace_ = "apps"};
  app.metadata.name = "web";
  app.metadata.namespace_ = "apps";
  app.metadata.uid = "uid-1";
  app.metadata.labels = {{"team", "blue"}, {"tier", "front"}};
  app.metadata.annotations = {{"note", "hello"}};
  return app;
}

// Fixed answers, so that "1.30.0" and "v1,apps/v1" can be asserted literally. Tests that need a
// provider to fail or to be absent pass their own set instead.
ValueProviders providers() {
  return {.kubernetes_version = [] { return std::string("1.30.0"); },
          .plon_controller_version = [] { return std::string("0.50.1"); },
          .kubernetes_apis =
              [] {
                return std::vector<std::string>{"v1", "apps/v1"};
              }};
}

// Bundles what a test needs to build steps. Members are initialised in declaration order and
// `factory` is built from `cluster.core` and `runner`, so it has to stay last. With `next` left
// null the recorder answers alone with its `stdout_text`; with a plain runner as `next` the tool
// is really started and the command is still recorded.
struct Steps {
  Cluster cluster;
  std::shared_ptr<RecordingRunner> runner;
  Factory factory;
  explicit Steps(std::shared_ptr<exec::CmdRunner> next = nullptr, bool allow_build = false,
                 ValueProviders p = providers())
      : runner(std::make_shared<RecordingRunner>(std::move(next))),
        factory(cluster.core, fetch::Factory(cluster.core, nullptr, nullptr, "/cache", nullptr),
                runner, allow_build, std::move(p)) {}
};

// The value after `flag` in an argument list.
std::string after(const Args& args, const std::string& flag) {
  // Gives an empty string both when the flag is absent and when it is the last argument, so the
  // iterator is never dereferenced past the end.
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

// Checks the whole zub command line in one run. The 21 arguments split at index 11: one flag,
// three `-f` pairs and two `--file-mark` pairs make 1 + 6 + 4 = 11, and the five values files add
// 10 more.
TEST(Zub, ArgumentsValuesAndInlineFiles) {
  Steps s;
  // `b.yml` is listed before `a.yml`, yet the values are expected as a, b: the order comes from
  // the keys, not from this list.
  s.cluster.secret("vals", {{"b.yml", "b: 2"}, {"a.yml", "a: 1"}});
  s.cluster.config_map("cm", {{"c.yml", "c: 3"}});
  TempDir dir;
  dir.write("config/app.yml", "x: 1");
  dir.write("values.yml", "v: 1");
  // `../outside.yml` as a values path yields neither an argument nor an error: the five values
  // files counted below come from the Secret (2), the ConfigMap, `values.yml` and the downward
  // API. A path outside the directory in `paths`, by contrast, is refused, as the next test shows.
  auto opts = record<apis::AppTemplateZub>(R"({
    "ignoreUnknownComments": true, "strict": true,
    "paths": ["config", "-"],
    "inline": {"paths": {"extra/overlay.yml": "o: 1"}},
    "fileMarks": ["x.yml:exclude=true", "y.yml:type=data"],
    "valuesFrom": [
      {"secretRef": {"name": "vals"}},
      {"configMapRef": {"name": "cm"}},
      {"path": "values.yml"},
      {"path": "../outside.yml"},
      {"downwardAPI": {"items": [{"name": "app.name", "fieldPath": "metadata.name"}]}}
    ]})");
  std::vector<std::string> seen_files;
  // Runs at the moment the tool would run, which is the only time the prepared files can be
  // inspected; they are gone once `template_stream` returns.
  s.runner->on_run = [&](const proc::Command& c) {
    for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
      // `-f -` means standard input and names no file, so it is left out of the list of paths to
      // look for later.
      if (c.args[i] == "--data-values-file" || (c.args[i] == "-f" && c.args[i + 1] != "-")) {
        seen_files.push_back(c.args[i + 1]);
      }
    }
    // Values files from Secrets are private.
    EXPECT_EQ(pkg::testing::mode_of(after(c.args, "--data-values-file")), 0600u);
  };
  s.runner->stdout_text = "out: 1\n";
  auto result = s.factory.new_zub(opts, app_context())->template_stream("in: 1\n", dir.path());
  ASSERT_FALSE(result.Error) << result.error_str();
  EXPECT_EQ(result.Stdout, "out: 1\n");
  ASSERT_EQ(s.runner->commands.size(), 1u);
  const auto& c = s.runner->commands[0];
  EXPECT_EQ(c.name, "zub");
  EXPECT_EQ(c.stdin_data, "in: 1\n");
  // An unset environment shows that zub gets no special variables, unlike the helm step, which
  // sets one.
  EXPECT_FALSE(c.env.has_value());
  // Has to be an ASSERT: the fixed indexes and slices that follow would read past the end of a
  // shorter list.
  ASSERT_EQ(c.args.size(), 21u) << base::join(c.args, " ");
  // The inline directory has a random suffix, so it is taken from its position in the list and put
  // back into the expected arguments; its name is checked separately by prefix.
  std::string inline_dir = c.args[6];
  Args values(c.args.begin() + 11, c.args.end());
  Args want = {"--ignore-unknown-comments",
               "-f",
               dir.file("config"),
               "-f",
               "-",
               "-f",
               inline_dir,
               "--file-mark",
               "x.yml:exclude=true",
               "--file-mark",
               "y.yml:type=data"};
  EXPECT_EQ(Args(c.args.begin(), c.args.begin() + 11), want);
  EXPECT_NE(inline_dir.find("plon-controller-template-zub-inline"), std::string::npos);
  // Secret files in key order, then the ConfigMap's, the in-directory path, the downward API.
  ASSERT_EQ(values.size(), 10u);
  EXPECT_EQ(fs::path(values[1]).filename(), "a.yml");
  EXPECT_EQ(fs::path(values[3]).filename(), "b.yml");
  EXPECT_EQ(fs::path(values[5]).filename(), "c.yml");
  EXPECT_EQ(values[7], dir.file("values.yml"));
  EXPECT_EQ(fs::path(values[9]).filename(), "downwardapi_0.yaml");
  EXPECT_NE(values[1].find("plon-controller-template-values"), std::string::npos);
  // Everything prepared for the run is gone afterwards; the inline file was there during it.
  for (const auto& f : seen_files) {
    // Files of the fetched directory belong to the caller and must survive the step; only what the
    // step prepared itself has to be gone.
    if (f.starts_with(dir.path())) continue;
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_FALSE(fs::exists(inline_dir));
}

TEST(Zub, PathsAndStandardInput) {
  Steps s;
  TempDir dir;
  // With no `paths` the input follows from how the step is called: the whole directory for
  // `template_dir`, and `-` for `template_stream`, where the directory is not passed at all.
  auto plain = record<apis::AppTemplateZub>("{}");
  s.factory.new_zub(plain, app_context())->template_dir(dir.path());
  s.factory.new_zub(plain, app_context())->template_stream("x", dir.path());
  ASSERT_EQ(s.runner->commands.size(), 2u);
  EXPECT_EQ(s.runner->commands[0].args, (Args{"-f", dir.path()}));
  EXPECT_FALSE(s.runner->commands[0].stdin_data.has_value());
  EXPECT_EQ(s.runner->commands[1].args, (Args{"-f", "-"}));

  struct Case {
    std::string opts;
    std::string error;
  };
  // Preparation errors for a run without standard input. `a/../../x` starts inside the directory
  // but works out to `../x`, so a check of the leading characters alone would let it through. The
  // name `a..b` has an empty part between its dots.
  const std::vector<Case> cases = {
      {R"({"paths": ["-"]})", "Expected stdin to be available when using it as path, but was not"},
      {R"({"paths": ["../x"]})", "Checking path: Invalid path: ../x"},
      {R"({"paths": ["a/../../x"]})", "Checking path: Invalid path: a/../../x"},
      {R"({"valuesFrom": [{}]})",
       "Preparing template values: Expected one of secretRef, configMapRef, downwardAPI, or path "
       "as a source"},
      {R"({"valuesFrom": [{"downwardAPI": {"items": [{"name": "a..b", "fieldPath": "metadata.name"}]}}]})",
       "Preparing template values: Invalid name was provided 'a..b' (hint: separate paths should "
       "only use a single '.' character)"},
  };
  for (const auto& c : cases) {
    auto step = s.factory.new_zub(record<apis::AppTemplateZub>(c.opts), app_context())
                    ->template_dir(dir.path());
    // A preparation error comes back inside the result with exit code -1 and is not thrown, so
    // callers handle it the same way as a failed tool.
    EXPECT_EQ(step.result.error_str(), c.error) << c.opts;
    EXPECT_EQ(step.result.ExitCode, -1);
  }
  // The two commands are the successful runs at the top of the test; none of the cases may add a
  // third.
  EXPECT_EQ(s.runner->commands.size(), 2u) << "a tool ran despite a preparation error";
}

// Covers both places that read Secrets, values and inline files. The error must still be
// recognised by `is_not_found`, so the layers that add context have to keep its kind and not only
// its text.
TEST(Zub, AMissingSecretFailsBeforeTheToolRuns) {
  Steps s;
  TempDir dir;
  for (std::string opts : {R"({"valuesFrom": [{"secretRef": {"name": "absent"}}]})",
                           R"({"inline": {"pathsFrom": [{"secretRef": {"name": "absent"}}]}})"}) {
    auto [result, streams] = s.factory.new_zub(record<apis::AppTemplateZub>(opts), app_context())
                                 ->template_dir(dir.path());
    ASSERT_TRUE(result.Error) << opts;
    EXPECT_TRUE(kube::is_not_found(*result.Error)) << result.error_str();
  }
  EXPECT_TRUE(s.runner->commands.empty());
}

// Points the temporary-directory variable at an empty folder so that its contents show exactly
// what a step creates and leaves behind, first for a successful run and then for one whose second
// source is missing.
TEST(Zub, TemporaryFoldersLiveUnderTheConfiguredPlaceAndGoAlsoOnFailure) {
  TempDir tmp;
  ::setenv("PLONCTRL_MEM_TMP_DIR", tmp.path().c_str(), 1);
  Steps s;
  s.cluster.secret("vals", {{"a.yml", "a: 1"}});
  TempDir dir;
  std::vector<std::string> during;
  s.runner->on_run = [&](const proc::Command&) {
    // Lists the folder while the step is in progress; looking after `template_dir` returned would
    // find nothing.
    for (const auto& e : fs::directory_iterator(tmp.path())) during.push_back(e.path().filename());
  };
  s.factory
      .new_zub(
          record<apis::AppTemplateZub>(
              R"({"valuesFrom": [{"secretRef": {"name": "vals"}}], "inline": {"paths": {"i.yml": "i"}}})"),
          app_context())
      ->template_dir(dir.path());
  ASSERT_EQ(during.size(), 2u);
  // Directory iteration has no defined order. After sorting, `...template-values` comes before
  // `...template-zub-inline`, which the two indexes below rely on.
  std::sort(during.begin(), during.end());
  EXPECT_TRUE(during[0].starts_with("plon-controller-template-values")) << during[0];
  EXPECT_TRUE(during[1].starts_with("plon-controller-template-zub-inline")) << during[1];
  // A later source failing removes the folders the earlier ones made.
  auto [result, streams] =
      s.factory
          .new_zub(
              record<apis::AppTemplateZub>(
                  R"({"valuesFrom": [{"secretRef": {"name": "vals"}}, {"configMapRef": {"name": "absent"}}]})"),
              app_context())
          ->template_dir(dir.path());
  ::unsetenv("PLONCTRL_MEM_TMP_DIR");
  EXPECT_TRUE(result.error_str().starts_with("Preparing template values: ")) << result.error_str();
  // Holds for both runs at once: the first removed its two folders on success, and the second
  // removed the folder made for `vals` when the ConfigMap turned out to be absent.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // Still only the first run's command, since the second failed while preparing its values.
  EXPECT_EQ(s.runner->commands.size(), 1u);
}

// `brek_allow_build` is fixed when the factory is made, so each setting needs its own `Steps`.
// When building is not allowed, `--build=false` is added after the path arguments.
TEST(Brek, BuildIsOffUnlessAllowed) {
  TempDir dir;
  for (bool allow : {false, true}) {
    Steps s(nullptr, allow);
    s.factory.new_brek(record<apis::AppTemplateBrek>(R"({"paths":["a.yml"]})"), app_context())
        ->template_dir(dir.path());
    Args want = {"-f", dir.file("a.yml")};
    if (!allow) want.push_back("--build=false");
    EXPECT_EQ(s.runner->commands.at(0).args, want);
    EXPECT_EQ(s.runner->commands.at(0).name, "brek");
  }
}

// The options name version 1.2.3, but the command must carry 1.30.0 from the provider: for helm
// the `kubernetesVersion` entry only asks for the flag. The downward API differs, as there a given
// version is used as it is.
TEST(HelmTemplate, ArgumentsUseTheClustersVersionsAndAFakeServiceAddress) {
  Steps s;
  TempDir dir;
  dir.write("chart/Chart.yaml", "name: c\n");
  dir.write("my-values.yml", "a: 1\n");
  auto opts = record<apis::AppTemplateHelmTemplate>(R"({
    "path": "chart", "kubernetesVersion": {"version": "1.2.3"}, "kubernetesAPIs": {},
    "valuesFrom": [{"path": "my-values.yml"}, {"path": "-"}]})");
  // For helm, standard input carries values and not templates: `v: 1` is read through `--values
  // -`, while the chart still comes from the directory.
  auto result =
      s.factory.new_helm_template(opts, app_context())->template_stream("v: 1", dir.path());
  ASSERT_FALSE(result.Error) << result.error_str();
  const auto& c = s.runner->commands.at(0);
  EXPECT_EQ(c.name, "helm");
  // Release name and namespace fall back to the App's, the API versions are joined with a comma
  // into one argument, and the values files keep their order, which matters because helm lets
  // later ones override earlier ones.
  EXPECT_EQ(c.args, (Args{"template", "web", dir.file("chart"), "--namespace", "apps",
                          "--include-crds", "--kube-version", "1.30.0", "--api-versions",
                          "v1,apps/v1", "--values", dir.file("my-values.yml"), "--values", "-"}));
  // Kubernetes client libraries find the API server from inside a pod through these two variables.
  // Setting them to a name that is no server keeps helm from reaching the cluster with the
  // controller's own account.
  ASSERT_TRUE(c.env.has_value());
  EXPECT_NE(std::find(c.env->begin(), c.env->end(), "KUBERNETES_SERVICE_HOST=not-real"),
            c.env->end());
  EXPECT_NE(std::find(c.env->begin(), c.env->end(), "KUBERNETES_SERVICE_PORT=not-real"),
            c.env->end());

  // Named release, no versions asked; "-" as values without standard input is refused.
  auto named = record<apis::AppTemplateHelmTemplate>(R"({"name": "rel", "namespace": "ns"})");
  s.factory.new_helm_template(named, app_context())->template_dir(dir.path());
  EXPECT_EQ(s.runner->commands.at(1).args,
            (Args{"template", "rel", dir.path(), "--namespace", "ns", "--include-crds"}));
  auto stdin_values = record<apis::AppTemplateHelmTemplate>(R"({"valuesFrom": [{"path": "-"}]})");
  EXPECT_EQ(s.factory.new_helm_template(stdin_values, app_context())
                ->template_dir(dir.path())
                .result.error_str(),
            "Preparing template values: Expected stdin to be available when using it as path, but "
            "was not");

  // Each provider throws in turn, and its message must end up behind a prefix naming what was
  // being fetched. `Steps f` is separate because a factory keeps the providers it was built with.
  ValueProviders failing = providers();
  failing.kubernetes_version = []() -> std::string { throw base::Error("no cluster"); };
  failing.kubernetes_apis = []() -> std::vector<std::string> { throw base::Error("no apis"); };
  Steps f(nullptr, false, failing);
  EXPECT_EQ(
      f.factory
          .new_helm_template(record<apis::AppTemplateHelmTemplate>(R"({"kubernetesVersion":{}})"),
                             app_context())
          ->template_dir(dir.path())
          .result.error_str(),
      "Unable to get kubernetes version during helm template: no cluster");
  EXPECT_EQ(
      f.factory
          .new_helm_template(record<apis::AppTemplateHelmTemplate>(R"({"kubernetesAPIs":{}})"),
                             app_context())
          ->template_dir(dir.path())
          .result.error_str(),
      "Unable to get kubernetes APIs during helm template: no apis");
  // The refused `-` values run did not reach helm, so `s` still holds only the two good runs; `f`
  // never started a tool.
  EXPECT_EQ(s.runner->commands.size(), 2u);
  EXPECT_TRUE(f.runner->commands.empty());
}

// cue runs with the fetched directory as its working directory, so its own paths stay relative,
// while the values file is passed as a full path. `--path` with the input expression stands before
// the values file, and `--expression` ends the list.
TEST(Cue, ArgumentsAndWorkingDirectory) {
  Steps s;
  TempDir dir;
  dir.write("v.yml", "a: 1");
  auto opts = record<apis::AppTemplateCue>(R"({"paths": ["config", "main.cue"],
    "inputExpression": "values:", "outputExpression": "out",
    "valuesFrom": [{"path": "v.yml"}]})");
  s.factory.new_cue(opts, app_context())->template_dir(dir.path());
  const auto& c = s.runner->commands.at(0);
  EXPECT_EQ(c.name, "cue");
  EXPECT_EQ(c.dir, dir.path());
  EXPECT_EQ(c.args, (Args{"export", "--out", "yaml", "config", "main.cue", "--path",
                          "values:", dir.file("v.yml"), "--expression", "out"}));
  // With no `paths`, cue gets `.`, the package in its working directory.
  s.factory.new_cue(record<apis::AppTemplateCue>("{}"), app_context())->template_dir(dir.path());
  EXPECT_EQ(s.runner->commands.at(1).args, (Args{"export", "--out", "yaml", "."}));
  EXPECT_EQ(
      s.factory.new_cue(record<apis::AppTemplateCue>(R"({"paths":["../up"]})"), app_context())
          ->template_dir(dir.path())
          .result.error_str(),
      "Checking path: Invalid path: ../up");
  EXPECT_EQ(s.runner->commands.size(), 2u);
}

// Checks errors that come from the shape of the list. In the pairs, zub or brek first succeeds
// through the recorder, after which the chain has to stream: sops and cue each refuse that with
// their own message, even though the recorded output is empty. An entry such as `kustomize` is
// known to the record type but has no step here.
TEST(Chain, ErrorsOfTheListAndOfStreams) {
  Steps s;
  TempDir dir;
  struct Case {
    std::string steps;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[]", "Expected at least one template option"},
      {R"([{"kustomize": {}}])", "Unsupported way to template"},
      {R"([{"jsonnet": {}}])", "Unsupported way to template"},
      {R"([{"zub": {}}, {"sops": {"age": {}}}])", "Templating data is not supported"},
      {R"([{"brek": {}}, {"cue": {}}])", "Templating stream is not supported"},
      {R"([{"sops": {}}])", "Unsupported SOPS strategy"},
  };
  for (const auto& c : cases) {
    auto steps = json::parse(c.steps).get<std::vector<json>>();
    std::vector<apis::AppTemplate> list;
    // `record` takes JSON text, so each parsed entry is written out again before it is turned into
    // an API record.
    for (const auto& j : steps) list.push_back(record<apis::AppTemplate>(j.dump()));
    auto result = s.factory.run_chain(list, app_context(), dir.path());
    EXPECT_EQ(result.error_str(), c.error) << c.steps;
    EXPECT_EQ(result.ExitCode, -1);
  }
}

// A table of single items, each turned into one YAML document. `want` holds either the document
// or, after `!`, the error text.
TEST(DownwardAPI, ItemsBecomeDocuments) {
  apis::ObjectMeta meta = app_context().metadata;
  // A label key that itself contains dots and a slash, needed to test escaping and bracket
  // quoting. It also appears in the `all` document, where labels are sorted by key and it comes
  // first.
  meta.labels["app.kubernetes.io/name"] = "web-app";
  struct Case {
    std::string item;
    std::string want;  // YAML, or the error text after "!"
  };
  // With a field path, a dotted name is split into nested keys: `a\.b.c` becomes key `a.b` holding
  // key `c`. With a version it stays one key, so `k.v` gives `k.v: 1.30.0`, although an empty part
  // as in `a.` is refused there too. The field path may have a leading dot, braces, both or
  // neither, but an opening brace without its closing one is an error.
  const std::vector<Case> cases = {
      {R"({"name": "a\\.b.c", "fieldPath": "metadata.name"})", "a.b:\n  c: web\n"},
      {R"({"name": "ns", "fieldPath": ".metadata.namespace"})", "ns: apps\n"},
      {R"({"name": "u", "fieldPath": "{metadata.uid}"})", "u: uid-1\n"},
      {R"({"name": "l", "fieldPath": "{.metadata.labels.team}"})", "l: blue\n"},
      {R"({"name": "all", "fieldPath": "metadata.labels"})",
       "all:\n  app.kubernetes.io/name: web-app\n  team: blue\n  tier: front\n"},
      // Keys with dots: escaped dots, or the key quoted in brackets.
      {R"({"name": "key", "fieldPath": "metadata.labels.app\\.kubernetes\\.io/name"})",
       "key: web-app\n"},
      {R"({"name": "key", "fieldPath": "{.metadata.labels['app.kubernetes.io/name']}"})",
       "key: web-app\n"},
      {R"({"name": "key", "fieldPath": "metadata.labels[\"app.kubernetes.io/name\"]"})",
       "key: web-app\n"},
      {R"({"name": "key", "fieldPath": "metadata['labels']['team']"})", "key: blue\n"},
      {R"({"name": "key", "fieldPath": "metadata.labels['it\\'s']"})", "!it's is not found"},
      {R"({"name": "key", "fieldPath": "metadata.labels['app.kubernetes.io/missing']"})",
       "!app.kubernetes.io/missing is not found"},
      {R"({"name": "key", "fieldPath": "metadata.labels[*]"})",
       "!Invalid field spec provided to DownwardAPI. Only single supported fields are allowed"},
      {R"({"name": "key", "fieldPath": "metadata.labels['team'"})",
       "!invalid field path 'metadata.labels['team'': a key in brackets is written ['key'], "
       "[\"key\"] or [*]"},
      {R"({"name": "key", "fieldPath": "metadata.labels[team]"})",
       "!invalid field path 'metadata.labels[team]': a key in brackets is written ['key'], "
       "[\"key\"] or [*]"},
      {R"({"name": "key", "fieldPath": "metadata['labels']team"})",
       "!invalid field path 'metadata['labels']team': a key in brackets is written ['key'], "
       "[\"key\"] or [*]"},
      {R"({"name": "kv", "kubernetesVersion": {"version": "1.2.3"}})", "kv: 1.2.3\n"},
      {R"({"name": "k.v", "kubernetesVersion": {}})", "k.v: 1.30.0\n"},
      {R"({"name": "pv", "plonControllerVersion": {}})", "pv: 0.50.1\n"},
      {R"({"name": "pv", "plonControllerVersion": {"version": "9.9.9"}})", "pv: 9.9.9\n"},
      {R"({"name": "apis", "kubernetesAPIs": {}})", "apis:\n- v1\n- apps/v1\n"},
      {R"({"name": "apis", "kubernetesAPIs": {"groupVersions": ["x/v1"]}})", "apis:\n- x/v1\n"},
      {R"({"name": ".a", "fieldPath": "metadata.name"})",
       "!Invalid name was provided '.a' (hint: separate paths should only use a single '.' "
       "character)"},
      {R"({"name": "a.", "kubernetesVersion": {}})",
       "!Invalid name was provided 'a.' (hint: separate paths should only use a single '.' "
       "character)"},
      {R"({"name": "x", "fieldPath": "{.metadata.name"})",
       "!unexpected path string, expected a 'name1.name2' or '.name1.name2' or '{name1.name2}' "
       "or '{.name1.name2}'"},
      {R"({"name": "x", "fieldPath": "metadata.labels.*"})",
       "!Invalid field spec provided to DownwardAPI. Only single supported fields are allowed"},
      {R"({"name": "x", "fieldPath": "metadata.missing"})", "!missing is not found"},
      {R"({"name": "x"})", "!Invalid downward API item given"},
  };
  for (const auto& c : cases) {
    auto item = record<apis::AppTemplateValuesDownwardAPIItem>(c.item);
    try {
      std::string doc = downward_api_document(item, meta, providers());
      // If an error was expected but none is thrown, this comparison fails, since the `!` text
      // matches no document. The reverse holds in the handler below.
      EXPECT_EQ(doc, c.want) << c.item;
    } catch (const base::Error& e) {
      EXPECT_EQ("!" + std::string(e.what()), c.want) << c.item;
    }
  }
  // A given version never asks the cluster.
  ValueProviders none;
  EXPECT_EQ(
      downward_api_document(record<apis::AppTemplateValuesDownwardAPIItem>(
                                R"({"name": "kv", "kubernetesVersion": {"version": "1.2.3"}})"),
                            meta, none),
      "kv: 1.2.3\n");
  // A backslash also escapes itself: the raw input holds two backslashes before `d` and the result
  // holds one. Only the unescaped dot splits, which gives two parts.
  EXPECT_EQ(split_escaped_name(R"(a\.b.c\\d)"), (std::vector<std::string>{"a.b", "c\\d"}));
}

// --- with the stand-in tools ---

struct ToolRun {
  // Stays -1 until the process has been run, so a result that was never filled in cannot pass for
  // success.
  int code = -1;
  std::string out;
  std::string err;
};

// Starts a tool directly through `proc`, past the recorder, so key generation and encryption do
// not show up in the command lists that the tests count.
ToolRun run(const std::string& name, Args args, std::optional<std::string> in = std::nullopt,
            std::optional<std::vector<std::string>> env = std::nullopt) {
  ToolRun r;
  proc::Command c{.name = name,
                  .args = std::move(args),
                  .env = std::move(env),
                  .stdin_data = std::move(in),
                  .stdout_writer = proc::append_to(r.out),
                  .stderr_writer = proc::append_to(r.err)};
  r.code = proc::run(c).exit_code;
  return r;
}

// Keys made by the real gpg and age-keygen, once for the suite.
class WithStandins : public ::testing::Test {
 protected:
  // Runs once for the whole suite and leaves the key material in static members, which the tests
  // only read.
  static void SetUpTestSuite() {
    keys_ = new TempDir("template-keys-");
    std::string home = keys_->file("gnupg");
    fs::create_directories(home);
    // GnuPG complains about a home directory that others can access, so it is limited to the owner
    // before the first call.
    fs::permissions(home, fs::perms::owner_all);
    // `home` is captured by copy because a copy of this lambda lives on in `pgp_encrypt_` after
    // this function has returned; a reference would dangle.
    auto gpg = [home](Args args, std::optional<std::string> in = std::nullopt) {
      Args all = {"--homedir", home, "--batch", "--no-tty", "--quiet"};
      all.insert(all.end(), args.begin(), args.end());
      auto r = run("gpg", all, std::move(in));
      // EXPECT and not ASSERT: the lambda returns a string, and a fatal assertion can only be used
      // in a function returning void.
      EXPECT_EQ(r.code, 0) << r.err;
      return r.out;
    };
    // `%no-protection` makes a key without a passphrase, so the export and later decryption need
    // no prompt. The primary key can only sign; encryption uses the cv25519 subkey, so the
    // exported ring has to carry both.
    gpg({"--gen-key"},
        "%no-protection\nKey-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\n"
        "Subkey-Type: ecdh\nSubkey-Curve: cv25519\nSubkey-Usage: encrypt\n"
        "Name-Real: Ops\nName-Email: ops@example.org\nExpire-Date: 0\n%commit\n");
    // Gives the key a second user ID, so the exported ring is not limited to the simplest layout
    // of one key with one name.
    gpg({"--quick-add-uid", "ops@example.org", "Ops Second <ops2@example.org>"});
    pgp_armored_ = gpg({"--export-secret-keys", "--armor"});
    pgp_encrypt_ = [gpg](const std::string& plain) {
      return gpg({"--trust-model", "always", "--armor", "--encrypt", "-r", "ops@example.org"},
                 plain);
    };
    auto age = run("age-keygen", {});
    ASSERT_EQ(age.code, 0) << age.err;
    age_key_ = age.out;
    auto pos = age_key_.find("# public key: ");
    ASSERT_NE(pos, std::string::npos);
    // The marker `# public key: ` is 14 characters long, so the value starts at `pos + 14` and
    // runs to the end of that line; subtracting `pos + 14` from the newline's position gives its
    // length.
    age_public_ = age_key_.substr(pos + 14, age_key_.find('\n', pos) - pos - 14);
  }
  static void TearDownTestSuite() {
    // gpg leaves an agent running for this home directory. It is stopped first, while the
    // directory and `keys_` still exist, and only then are the keys deleted.
    run("gpgconf", {"--homedir", keys_->file("gnupg"), "--kill", "all"});
    delete keys_;
  }

  // Builds a document with the method and the armoured ciphertext under `sops_standin`. The tests
  // name only `pgp` and `age`; anything other than `pgp` is encrypted with age.
  static std::string encrypted_file(const std::string& method, const std::string& plain) {
    std::string data;
    if (method == "pgp") {
      data = pgp_encrypt_(plain);
    } else {
      auto r = run("age", {"--encrypt", "--armor", "-r", age_public_}, plain);
      EXPECT_EQ(r.code, 0) << r.err;
      data = r.out;
    }
    return yaml::emit(json{{"sops_standin", {{"method", method}, {"data", data}}}});
  }

  void SetUp() override {
    // The folder layout mirrors the image reference: `registry.local/team/app:1.0.0` is looked up
    // as `registry.local/team/app/1.0.0`. Tests that resolve images depend on this entry.
    registry_.write("registry.local/team/app/1.0.0/image.txt", "app v1");
    registry_var_ = std::make_unique<ScopedVar>("STANDIN_REGISTRY_DIR", registry_.path());
  }

  // Sets an environment variable for the lifetime of the object and then restores it. `old` is
  // optional so that a variable that was unset is unset again and not left as an empty string.
  struct ScopedVar {
    std::string name;
    std::optional<std::string> old;
    ScopedVar(std::string n, const std::string& value) : name(std::move(n)) {
      // The old value is copied before `setenv`, which may invalidate the pointer that `getenv`
      // returned.
      if (const char* o = std::getenv(name.c_str())) old = o;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedVar() {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  };

  // A plain pointer, because the directory must be made and removed at fixed points of the suite
  // and not during static initialisation and shutdown.
  static TempDir* keys_;
  static std::string pgp_armored_;
  static std::function<std::string(const std::string&)> pgp_encrypt_;
  static std::string age_key_;
  static std::string age_public_;
  // Members are destroyed in reverse order, so the variable is restored before the registry
  // directory it points to is removed.
  TempDir registry_;
  std::unique_ptr<ScopedVar> registry_var_;
  pkg::testing::ScopedPath path_{{pkg::testing::standin_bin()}};
};
TempDir* WithStandins::keys_ = nullptr;
std::string WithStandins::pgp_armored_;
std::function<std::string(const std::string&)> WithStandins::pgp_encrypt_;
std::string WithStandins::age_key_;
std::string WithStandins::age_public_;

std::vector<apis::AppTemplate> steps(const std::string& text) {
  std::vector<apis::AppTemplate> list;
  for (const auto& j : json::parse(text)) list.push_back(record<apis::AppTemplate>(j.dump()));
  return list;
}

// The file's defaults give one replica, and the Secret's values raise that to 3 while leaving the
// image alone. The chain then hands zub's output to brek, which replaces the tag with a digest.
TEST_F(WithStandins, ZubThenBrekFeedsTheTemplatedOutputOnStandardInput) {
  Steps s(exec::new_plain_cmd_runner());
  s.cluster.secret("vals", {{"v.yml", "replicas: 3\n"}});
  TempDir dir;
  dir.write("config/values.yml",
            "#@data/values\n---\nreplicas: 1\nimage: registry.local/team/app:1.0.0\n");
  dir.write("config/deploy.yml",
            "kind: Deployment\nspec:\n  replicas: (@= data.values.replicas @)\n"
            "  template:\n    spec:\n      containers:\n      - image: (@= data.values.image @)\n");
  auto result = s.factory.run_chain(
      steps(R"([{"zub": {"valuesFrom": [{"secretRef": {"name": "vals"}}]}}, {"brek": {}}])"),
      app_context(), dir.path());
  ASSERT_FALSE(result.Error) << result.error_str() << "\n" << result.Stderr;
  ASSERT_EQ(s.runner->commands.size(), 2u);
  // `-f -` shows that brek read the stream and not the directory, where the unrendered templates
  // still lie.
  EXPECT_EQ(s.runner->commands[1].args, (Args{"-f", "-", "--build=false"}));
  // brek got zub's output, with the reference as written.
  EXPECT_NE(
      s.runner->commands[1].stdin_data.value_or("").find("image: registry.local/team/app:1.0.0"),
      std::string::npos);
  json doc = yaml::parse(result.Stdout);
  EXPECT_EQ(doc["spec"]["replicas"], 3);
  std::string image = doc["spec"]["template"]["spec"]["containers"][0]["image"];
  EXPECT_TRUE(image.starts_with("registry.local/team/app@sha256:")) << image;
}

TEST_F(WithStandins, FetchedInlineContentIsTemplatedFromItsDirectory) {
  // One unnamed inline entry: tolvan fills "0", which is where templating starts.
  Steps s(exec::new_plain_cmd_runner());
  // The template comes from a Secret placed under `config`, while the values file it needs sits at
  // the top of the same entry. The image can only resolve if both are read from one directory.
  s.cluster.secret("cfg", {{"deploy.yml", "image: (@= data.values.image @)\n"}});
  TempDir cache;
  TempDir fetched;
  // A separate factory, since the one inside `Steps` was built without a runner for fetching.
  fetch::Factory fetch_factory(s.cluster.core, nullptr, nullptr, cache.path(),
                               exec::new_plain_cmd_runner());
  auto entries = std::vector<apis::AppFetch>{record<apis::AppFetch>(
      R"({"inline": {"paths": {"values.yml": "#@data/values\n---\nimage: registry.local/team/app:1.0.0\n"},
                     "pathsFrom": [{"secretRef": {"name": "cfg", "directoryPath": "config"}}]}})")};
  fetch::Tolvan tolvan = fetch_factory.new_tolvan("apps");
  // `directory_name` for an unnamed entry at index 0 gives `0`, and `template_input_dir` must
  // arrive at the same folder, or templating would start one level too high.
  tolvan.add_dir(entries[0], fetch::directory_name(entries[0], 0));
  auto fetch_result = tolvan.run(tolvan.config_bytes(), fetched.path(), "uid-1");
  ASSERT_FALSE(fetch_result.Error) << fetch_result.error_str() << fetch_result.Stderr;
  std::string input = fetch::template_input_dir(entries, fetched.path());
  EXPECT_EQ(input, fetched.file("0"));
  auto result = s.factory.run_chain(steps(R"([{"zub": {}}, {"brek": {}}])"), app_context(), input);
  ASSERT_FALSE(result.Error) << result.error_str() << result.Stderr;
  std::string image = yaml::parse(result.Stdout)["image"];
  EXPECT_TRUE(image.starts_with("registry.local/team/app@sha256:")) << image;
}

// sops decrypts in place and reports no content, so the chain must give zub the directory again.
// This is run with both kinds of key.
TEST_F(WithStandins, SopsThenZubTemplatesTheDecryptedFiles) {
  for (std::string method : {"pgp", "age"}) {
    Steps s(exec::new_plain_cmd_runner());
    s.cluster.secret("keys", {{"k", method == "pgp" ? pgp_armored_ : age_key_}});
    TempDir dir;
    dir.write("secret.sops.yml",
              encrypted_file(method, "kind: Secret\nstringData:\n  password: s3cret\n"));
    dir.write("app.yaml", "kind: ConfigMap\n");
    dir.write("nested/more.sops.yaml", encrypted_file(method, "kind: Other\n"));
    auto result = s.factory.run_chain(
        steps(R"([{"sops": {")" + method +
              R"(": {"privateKeysSecretRef": {"name": "keys"}}}}, {"zub": {}}])"),
        app_context(), dir.path());
    ASSERT_FALSE(result.Error) << method << ": " << result.error_str();
    // Decrypted files lose ".sops" and are private; others are left alone.
    EXPECT_FALSE(fs::exists(dir.file("secret.sops.yml")));
    EXPECT_EQ(pkg::testing::read(dir.file("secret.yml")),
              "kind: Secret\nstringData:\n  password: s3cret\n");
    EXPECT_EQ(pkg::testing::mode_of(dir.file("secret.yml")), 0600u);
    EXPECT_TRUE(fs::exists(dir.file("nested/more.yaml")));
    EXPECT_EQ(pkg::testing::read(dir.file("app.yaml")), "kind: ConfigMap\n");
    // One sops run for each of the two encrypted files, the nested one included, plus one zub run;
    // `app.yaml` has no `.sops` in its name and causes none.
    ASSERT_EQ(s.runner->commands.size(), 3u);
    EXPECT_EQ(s.runner->commands[2].args, (Args{"-f", dir.path()}));
    EXPECT_NE(result.Stdout.find("password: s3cret"), std::string::npos) << result.Stdout;
    EXPECT_NE(result.Stdout.find("kind: ConfigMap"), std::string::npos);
  }
}

// Inspects the key directory from inside the run and again afterwards, for both methods and for
// both success and failure.
TEST_F(WithStandins, KeysArePrivateAndRemovedAlsoWhenDecryptionFails) {
  for (std::string method : {"pgp", "age"}) {
    for (bool fails : {false, true}) {
      Steps s(exec::new_plain_cmd_runner());
      s.cluster.secret("keys", {{"k", method == "pgp" ? pgp_armored_ : age_key_}});
      TempDir dir;
      dir.write("a.sops.yml",
                fails
                    ? yaml::emit(json{{"sops_standin", {{"method", method}, {"data", "garbage"}}}})
                    : encrypted_file(method, "a: 1\n"));
      std::string key_dir;
      // The key directory has a random name, so it is read from the environment: `GNUPGHOME=` is
      // 10 characters long and names the directory itself, while `SOPS_AGE_KEY_FILE=` is 18 long
      // and names a file inside it.
      s.runner->on_run = [&](const proc::Command& c) {
        for (const auto& e : *c.env) {
          if (e.starts_with("GNUPGHOME=")) key_dir = e.substr(10);
          if (e.starts_with("SOPS_AGE_KEY_FILE=")) {
            EXPECT_EQ(pkg::testing::mode_of(e.substr(18)), 0600u);
            key_dir = fs::path(e.substr(18)).parent_path();
          }
        }
        if (method == "pgp") {
          EXPECT_EQ(pkg::testing::mode_of(key_dir + "/secring.gpg"), 0600u);
        }
        EXPECT_EQ(pkg::testing::mode_of(key_dir), 0700u);
        EXPECT_EQ(pkg::testing::mode_of(key_dir + "/.sops.yml"), 0600u);
        // An explicit, empty configuration keeps sops from searching for a `.sops.yaml` of its
        // own, which could otherwise come from the fetched content.
        EXPECT_EQ(pkg::testing::read(key_dir + "/.sops.yml"), "{}");
        EXPECT_EQ(c.args.at(0), "--config=" + key_dir + "/.sops.yml");
      };
      auto [result, streams] =
          s.factory
              .new_sops(record<apis::AppTemplateSops>(
                            R"({")" + method + R"(": {"privateKeysSecretRef": {"name": "keys"}}})"),
                        app_context())
              ->template_dir(dir.path());
      EXPECT_FALSE(streams);
      EXPECT_TRUE(result.Stdout.empty());
      // Proves that the callback ran and found the directory; without this, its checks could be
      // skipped unnoticed and the next line would test an empty path.
      ASSERT_FALSE(key_dir.empty());
      EXPECT_FALSE(fs::exists(key_dir)) << "key directory left behind";
      EXPECT_EQ(result.Error.has_value(), fails) << result.error_str();
      if (fails) {
        std::string text = result.error_str();
        // Each layer adds its prefix, from the directory to the file to the tool, so the message
        // says which file failed.
        EXPECT_TRUE(text.starts_with("Decrypting dir: Decrypting file '" + dir.file("a.sops.yml") +
                                     "': Running sops: "))
            << text;
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
        EXPECT_EQ(text.find("AGE-SECRET-KEY"), std::string::npos) << text;
        // A failed decryption leaves the encrypted file in place under its old name.
        EXPECT_TRUE(fs::exists(dir.file("a.sops.yml")));
      }
    }
  }
}

// Key material that cannot be read must be reported without quoting it. `cut` and `none` fail
// while the keys are read, `absent` already when the Secret is fetched, hence the two prefixes.
TEST_F(WithStandins, KeyPreparationErrorsNameNoKeyText) {
  Steps s(exec::new_plain_cmd_runner());
  // Armour whose body is cut short, and text with no key at all.
  std::string cut = pgp_armored_.substr(0, pgp_armored_.size() / 2);
  s.cluster.secret("cut", {{"k", cut}});
  s.cluster.secret("none", {{"k", "not a key"}});
  TempDir dir;
  for (std::string name : {"cut", "none", "absent"}) {
    auto [result, streams] =
        s.factory
            .new_sops(record<apis::AppTemplateSops>(
                          R"({"pgp": {"privateKeysSecretRef": {"name": ")" + name + R"("}}})"),
                      app_context())
            ->template_dir(dir.path());
    std::string text = result.error_str();
    EXPECT_TRUE(text.starts_with(name == "absent" ? "Building config: Getting private keys secret: "
                                                  : "Building config: Reading private keys: "))
        << text;
    // No line of the key ring shows up in the message.
    std::istringstream lines(cut);
    std::string line;
    // Drops the armour's header line, which is the same for every such key and reveals nothing.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      // Short lines are skipped because they could match by chance. The blank line after the
      // armour header would even match always, as searching for an empty string succeeds in any
      // text.
      if (line.size() > 16) {
        EXPECT_EQ(text.find(line), std::string::npos) << text;
      }
    }
  }
  EXPECT_TRUE(s.runner->commands.empty());
}

// Only `a` is named, so `b` must stay encrypted. The link in `a` points to an encrypted file in
// another directory, which decryption must neither change nor copy in.
TEST_F(WithStandins, OnlyTheNamedPathsAreDecrypted) {
  Steps s(exec::new_plain_cmd_runner());
  s.cluster.secret("keys", {{"k", age_key_}});
  TempDir dir;
  TempDir outside;
  dir.write("a/x.sops.yml", encrypted_file("age", "x: 1\n"));
  dir.write("b/y.sops.yml", encrypted_file("age", "y: 1\n"));
  outside.write("z.sops.yml", encrypted_file("age", "z: 1\n"));
  fs::create_symlink(outside.file("z.sops.yml"), dir.file("a/link.sops.yml"));
  // `paths` is raw JSON put into the options, so that the same call can be repeated with different
  // lists on the same directory.
  auto sops = [&](const std::string& paths) {
    return s.factory
        .new_sops(
            record<apis::AppTemplateSops>(
                R"({"age": {"privateKeysSecretRef": {"name": "keys"}}, "paths": )" + paths + "}"),
            app_context())
        ->template_dir(dir.path())
        .result;
  };
  auto result = sops(R"(["a"])");
  ASSERT_FALSE(result.Error) << result.error_str();
  EXPECT_TRUE(fs::exists(dir.file("a/x.yml")));
  EXPECT_TRUE(fs::exists(dir.file("b/y.sops.yml")));
  // A link is not followed out of the directory.
  EXPECT_TRUE(fs::exists(outside.file("z.sops.yml")));
  EXPECT_FALSE(fs::exists(dir.file("a/link.yml")));
  // The two failures arise at different stages. `../x` is refused from its text alone, before
  // decryption begins; `missing` is a valid relative path and fails only once decryption looks for
  // it, hence the extra `Decrypting dir: ` prefix.
  EXPECT_EQ(sops(R"(["../x"])").error_str(), "Checking path: Invalid path: ../x");
  EXPECT_TRUE(sops(R"(["missing"])").error_str().starts_with("Decrypting dir: Checking path: "));
}

// Runs both tools far enough to see that the prepared arguments take effect in the output and not
// just on the command line.
TEST_F(WithStandins, HelmAndCueRunOnTheDirectory) {
  Steps s(exec::new_plain_cmd_runner());
  TempDir dir;
  dir.write("chart/Chart.yaml", "name: web\nversion: 0.1.0\n");
  dir.write("chart/values.yaml", "replicas: 1\n");
  dir.write("chart/templates/cm.yaml",
            "kind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}\n  namespace: {{ "
            ".Release.Namespace }}\n"
            "data:\n  kube: \"{{ .Capabilities.KubeVersion.Version }}\"\n  replicas: \"{{ "
            ".Values.replicas }}\"\n");
  dir.write("over.yml", "replicas: 5\n");
  auto [helm, streams] =
      s.factory
          .new_helm_template(
              record<apis::AppTemplateHelmTemplate>(
                  R"({"path": "chart", "kubernetesVersion": {}, "valuesFrom": [{"path": "over.yml"}]})"),
              app_context())
          ->template_dir(dir.path());
  ASSERT_FALSE(helm.Error) << helm.error_str() << helm.Stderr;
  EXPECT_TRUE(streams);
  auto docs = yaml::parse_all(helm.Stdout);
  ASSERT_EQ(docs.size(), 1u) << helm.Stdout;
  EXPECT_EQ(docs[0]["metadata"]["name"], "web");
  EXPECT_EQ(docs[0]["metadata"]["namespace"], "apps");
  // helm shows the version with a leading `v`, although the provider and the argument have none.
  EXPECT_EQ(docs[0]["data"]["kube"], "v1.30.0");
  // `over.yml` wins over the chart's own default of 1. The template puts the value in quotes, so
  // it is compared as a string.
  EXPECT_EQ(docs[0]["data"]["replicas"], "5");

  s.cluster.config_map("cue-values", {{"v.yml", "name: from-config-map\n"}});
  dir.write("cue/main.cue", "package app\n// the output\nout:\n  name: \"\\\\(values.name)\"\n");
  auto [cue, cue_streams] =
      s.factory
          .new_cue(
              record<apis::AppTemplateCue>(
                  R"({"paths": ["cue"], "inputExpression": "values:", "outputExpression": "out",
                           "valuesFrom": [{"configMapRef": {"name": "cue-values"}}]})"),
              app_context())
          ->template_dir(dir.path());
  ASSERT_FALSE(cue.Error) << cue.error_str() << cue.Stderr;
  // The ConfigMap's file is placed under `values`, and only `out` is exported, so the result
  // starts at `name` without an `out:` line around it.
  EXPECT_EQ(cue.Stdout, "name: from-config-map\n");
}

// The error text stays general and points to the status field; the tool's own explanation is found
// only in `Stderr`, which therefore has to survive the chain.
TEST_F(WithStandins, AToolFailureCarriesItsStandardError) {
  Steps s(exec::new_plain_cmd_runner());
  TempDir dir;
  dir.write("t.yml", "a: (@= data.values.missing @)\n");
  auto result = s.factory.run_chain(steps(R"([{"zub": {}}])"), app_context(), dir.path());
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.error_str(),
            "Templating dir: Error (see .status.usefulErrorMessage for details)");
  EXPECT_NE(result.Stderr.find("data.values.missing is not defined"), std::string::npos)
      << result.Stderr;
  EXPECT_TRUE(result.Stdout.empty());
}

TEST(Cancel, AHangingToolIsEndedAndItsPartialOutputIsNotTaken) {
  TempDir bin;
  // Prints something first, so there is partial output to drop. `exec` replaces the shell with
  // `sleep`, so ending the process ends the sleep too, with no child left holding the output open.
  bin.write("zub", "#!/bin/sh\necho 'partial: output'\nexec sleep 60\n");
  fs::permissions(bin.file("zub"), fs::perms::owner_all);
  pkg::testing::ScopedPath path({bin.path()});
  Steps s(exec::new_plain_cmd_runner());
  TempDir dir;
  std::stop_source stop;
  AppContext app = app_context();
  app.cancel = stop.get_token();
  // Declared after `stop`, so the thread is joined before the stop source it refers to is
  // destroyed. The 300 ms give the script time to start and print before the cancellation.
  std::jthread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto result = s.factory.run_chain(steps(R"([{"zub": {}}, {"brek": {}}])"), app, dir.path());
  // The script would sleep for 60 seconds, so finishing in under 30 shows that it was ended and
  // not waited for, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(result.error_str(), "Templating dir: Process was canceled");
  EXPECT_TRUE(result.Stdout.empty()) << result.Stdout;
  // Only zub was started: a canceled step counts as a failure, so brek never sees the partial
  // output.
  EXPECT_EQ(s.runner->commands.size(), 1u) << "the chain went on after a canceled step";
}

}  // namespace
}  // namespace pkg::template_
