// The update plan's decisions for the changes `installed update` (and install on an existing name)
// is asked for, and the plan carried out over the in-memory cluster.

#include "trisk/cmd/package/installed/update_plan.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "kube/errors.h"
#include "trisk/cmd/core/test_support.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;
using Action = resources::ValuesSecretWrite::Action;

// This is the name that `kNames` derives for the values Secret: install name, namespace and a
// `-values` suffix, so "web" in "apps" gives `web-apps-values`. The expected plans and messages
// below spell it out literally, so a change to the naming scheme shows up here.
constexpr const char* kOwnSecret = "web-apps-values";
constexpr const char* kSecretAnnotation = "packaging.ostrim.dev/package-Secret";
constexpr const char* kOldSecretAnnotation = "mox.orvin.hexlar.com/orvin-package-Secret";
// The part after the last dot tells overlays written by this command from others: the same prefix
// ending in `.mine` is treated below as manually supplied.
constexpr const char* kOverlaysAnnotation =
    "ext.packaging.ostrim.dev/zub-paths-from-secret-name.trisk-zub-overlays";

// The name and namespace must match those set by `install()` and used by the fixture, because the
// expected Secret names are built from them.
const resources::CreatedResourceAnnotations kNames{"web", "apps"};

// The result has its Secret reference set, unlike a default-constructed `PackageInstallValues{}`,
// which the cases use for an entry that refers to no Secret.
apis::PackageInstallValues secret_ref(const std::string& name) {
  return {apis::PackageInstallValuesSecretRef{name, ""}};
}

// "web" in "apps" at constraint 1.0.0 of pkg.example.com, with the values and annotations given.
apis::PackageInstall install(std::vector<apis::PackageInstallValues> values = {},
                             std::map<std::string, std::string> annotations = {}) {
  apis::PackageInstall p;
  p.metadata.name = "web";
  p.metadata.namespace_ = "apps";
  p.metadata.annotations = std::move(annotations);
  p.spec.service_account_name = "sa";
  // Requests are measured against this constraint: asking for 1.0.0 counts as no change, while
  // 2.0.0 yields a version change.
  p.spec.package_ref = apis::PackageRef{
      "pkg.example.com",
      apis::VersionSelectionSemver{"1.0.0", apis::VersionSelectionSemverPrereleases{}}};
  p.spec.values = std::move(values);
  return p;
}

// The plan in one line: the steps in the order they are carried out, then the PackageInstall's
// changes.
std::string describe(const UpdatePlan& p) {
  // This returns before the other fields are looked at. A plan with no steps but without
  // `nothing_to_do` comes out as an empty string instead, and the cases keep the two apart.
  if (p.nothing_to_do) return "nothing";
  std::vector<std::string> parts;
  if (p.pause) parts.push_back("pause");
  if (p.package_name) parts.push_back("package=" + *p.package_name);
  if (p.version) parts.push_back("version=" + *p.version);
  if (p.values_secret) {
    // Two actions are named explicitly, and whatever else the action holds prints as `create-own`.
    // A new action needs its own branch here, or the expected text would hide it.
    const char* how = p.values_secret->action == Action::kUpdateReferenced ? "update-referenced"
                      : p.values_secret->action == Action::kUpdateOwn      ? "update-own"
                                                                           : "create-own";
    parts.push_back(fmt::format("secret:{}({})", how, p.values_secret->name));
  }
  if (p.drop_values_secret) parts.push_back("drop-secret");
  if (p.no_values) parts.push_back("no-values");
  if (p.write_overlays_secret) parts.push_back("overlays:write");
  if (p.drop_overlays_secret) parts.push_back("overlays:drop");
  if (p.write_install) parts.push_back("write");
  // An absent list prints nothing, meaning the references are left alone. A present but empty list
  // prints `values=[]`, meaning they are all removed. An entry without a Secret reference prints
  // as `-`.
  if (p.values) {
    std::vector<std::string> names;
    for (const auto& v : *p.values) names.push_back(v.secret_ref ? v.secret_ref->name : "-");
    parts.push_back("values=[" + base::join(names, ",") + "]");
  }
  // A value means the annotation is set, and an empty optional means it is removed. The expected
  // strings rely on iteration order: the key starting with `mox.` comes before the one starting
  // with `packaging.`, so `orvin-package-Secret` is printed first.
  for (const auto& [key, value] : p.annotations) {
    // Only the text after the last slash is kept, to shorten the expected strings. For a key
    // without a slash, `rfind` gives `npos`, adding 1 wraps to 0, and the whole key is printed.
    parts.push_back(value ? "+" + key.substr(key.rfind('/') + 1) + "=" + *value
                          : "-" + key.substr(key.rfind('/') + 1));
  }
  if (!p.follow) parts.push_back("no-wait");
  return base::join(parts, " ");
}

TEST(UpdatePlan, Decisions) {
  // Both annotations already hold the right name, so rewriting the Secret's content needs no
  // annotation change and, with the reference in place, no write of the PackageInstall.
  const std::map<std::string, std::string> own_secret_ann = {{kSecretAnnotation, kOwnSecret},
                                                             {kOldSecretAnnotation, kOwnSecret}};
  const std::map<std::string, std::string> own_overlays_ann = {
      {kOverlaysAnnotation, "web-apps-overlays"}};
  // `plan` is compared with the output of `describe`, so both the wording and the order of the
  // steps matter.
  struct Case {
    const char* what;
    apis::PackageInstall existing;
    UpdateRequest request;
    std::string plan;
  };
  // In these cases a pause is planned when values are supplied while `spec.values` already has an
  // entry, or when the command's own overlays annotation is present and overlays are supplied or
  // turned off. Removing values does not pause by itself. A different package name takes effect
  // only together with a version change: "other" at 1.0.0 plans nothing, while "other" at 2.0.0
  // changes both.
  const Case cases[] = {
      {"same version", install(), {.version = "1.0.0"}, "nothing"},
      {"package alone (install on the same version)",
       install(),
       {.package_name = "other", .version = "1.0.0"},
       "nothing"},
      {"version change only", install(), {.version = "2.0.0"}, "version=2.0.0 write"},
      {"version and package",
       install(),
       {.package_name = "other", .version = "2.0.0"},
       "package=other version=2.0.0 write"},
      {"values added",
       install(),
       {.values_file = true},
       "secret:create-own(web-apps-values) write values=[web-apps-values] "
       "+orvin-package-Secret=web-apps-values +package-Secret=web-apps-values"},
      {"values changed: the referenced Secret is rewritten while paused",
       install({secret_ref(kOwnSecret)}, own_secret_ann),
       {.values_file = true},
       "pause secret:update-referenced(web-apps-values)"},
      {"values of a hand-made Secret",
       install({secret_ref("hand")}),
       {.values_file = true},
       "pause secret:update-referenced(hand)"},
      {"Secret annotation present but spec reference missing: the reference is written",
       install({}, own_secret_ann),
       {.values_file = true},
       "secret:update-own(web-apps-values) write values=[web-apps-values]"},
      {"an entry without a Secret reference is replaced",
       install({apis::PackageInstallValues{}}),
       {.values_file = true},
       "pause secret:create-own(web-apps-values) write values=[web-apps-values] "
       "+orvin-package-Secret=web-apps-values +package-Secret=web-apps-values"},
      {"values removed",
       install({secret_ref(kOwnSecret)}, own_secret_ann),
       {.values = false},
       "drop-secret write values=[] -orvin-package-Secret -package-Secret"},
      {"values removed, another reference stays",
       install({secret_ref("hand")}),
       {.values = false},
       "drop-secret write -orvin-package-Secret -package-Secret"},
      {"no values to remove", install(), {.values = false}, "no-values no-wait"},
      {"no values to remove, version changes",
       install(),
       {.version = "2.0.0", .values = false},
       "version=2.0.0 no-values write"},
      {"no values to remove while dropping overlays: the pause is undone, nothing else",
       install({}, own_overlays_ann),
       {.package_name = "other", .values = false, .zub_overlays = false},
       "pause no-values no-wait"},
      {"overlays added",
       install(),
       {.overlay_files = true},
       "overlays:write write +zub-paths-from-secret-name.trisk-zub-overlays=web-apps-overlays"},
      {"overlays replaced while paused",
       install({}, own_overlays_ann),
       {.overlay_files = true},
       "pause overlays:write"},
      {"overlays removed with --zub-overlays=false",
       install({}, own_overlays_ann),
       {.zub_overlays = false},
       "pause overlays:drop write -zub-paths-from-secret-name.trisk-zub-overlays"},
      {"--zub-overlays=false without overlays", install(), {.zub_overlays = false}, ""},
      {"hand-made overlays are left to the controller with --zub-overlays=false",
       install({}, {{"ext.packaging.ostrim.dev/zub-paths-from-secret-name.mine", "mine"}}),
       {.zub_overlays = false},
       "overlays:drop write -zub-paths-from-secret-name.trisk-zub-overlays"},
  };
  // `EXPECT_EQ` lets the loop go on after a mismatch, so one run reports all differing plans, each
  // with its description. An exception from `plan_update` would end the test at that case.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(plan_update(c.existing, kNames, c.request)), c.plan) << c.what;
  }
}

TEST(UpdatePlan, RefusalsBeforeAnythingIsWritten) {
  // Apart from the deletion timestamp this is the plain install, for which the same request gives
  // `version=2.0.0 write` in the decisions above, so the refusal comes from the timestamp.
  auto deleting = install();
  deleting.metadata.deletion_timestamp = apis::Time::now();
  // The reference is needed even when only the values change: both requests on this install expect
  // the same error, although one of them names no version.
  auto no_ref = install();
  no_ref.spec.package_ref.reset();
  const std::string no_ref_error =
      "Failed to update package 'web' as no existing package reference/version was found in the "
      "package install";
  struct Case {
    apis::PackageInstall existing;
    UpdateRequest request;
    std::string error;
  };
  // The last case is refused because overlay files are supplied. The same manually annotated
  // install with `--zub-overlays=false` does get a plan in the decisions above.
  const Case cases[] = {
      {deleting,
       {.version = "2.0.0"},
       "Package install 'web' in namespace 'apps' is being deleted"},
      {no_ref, {.version = "2.0.0"}, no_ref_error},
      {no_ref, {.values_file = true}, no_ref_error},
      {install({secret_ref("a"), secret_ref("b")}),
       {.values_file = true},
       "Expected package install to have one or no value references while updating. Please "
       "delete and install the package install with appropriate values."},
      {install({}, {{"ext.packaging.ostrim.dev/zub-paths-from-secret-name.mine", "mine"}}),
       {.overlay_files = true},
       "Package install has manually supplied overlays"},
  };
  // Only `base::Error` is caught, so its exact text is compared. A call that returns normally is
  // recorded as a failure and the loop continues with the next case.
  for (const auto& c : cases) {
    try {
      plan_update(c.existing, kNames, c.request);
      ADD_FAILURE() << "no error, expected: " << c.error;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Without anything to change, a missing reference is no obstacle.
  EXPECT_TRUE(plan_update(no_ref, kNames, {}).nothing_to_do);
}

TEST(UpdatePlan, ChangesKeepWhatThePlanDoesNotName) {
  // `keep`, `extra` and `syncPeriod` stand for content the plan knows nothing about. The changes
  // are applied to raw JSON, and these must survive, even inside `versionSelection`, where a
  // neighbouring field is changed.
  Json object = {
      {"metadata",
       {{"name", "web"}, {"annotations", {{kSecretAnnotation, kOwnSecret}, {"keep", "me"}}}}},
      {"spec",
       {{"packageRef",
         {{"refName", "pkg.example.com"},
          {"versionSelection", {{"constraints", "1.0.0"}, {"extra", true}}}}},
        {"values", {{{"secretRef", {{"name", kOwnSecret}}}}}},
        {"syncPeriod", "10m"}}}};
  UpdatePlan plan;
  plan.version = "2.0.0";
  // An empty list is set on purpose: it asks for the removal of the values, whereas leaving the
  // optional unset would keep them.
  plan.values = std::vector<apis::PackageInstallValues>{};
  plan.annotations[kSecretAnnotation] = std::nullopt;
  apply_install_changes(plan, object);
  // The `values` key is expected to be gone altogether, not left as an empty array, and only
  // `constraints` differs within `packageRef`.
  EXPECT_EQ(object["spec"], Json::parse(R"({"packageRef":{"refName":"pkg.example.com",
      "versionSelection":{"constraints":"2.0.0","extra":true}},"syncPeriod":"10m"})"));
  EXPECT_EQ(object["metadata"]["annotations"], Json({{"keep", "me"}}));

  // The plan is reset so that the second pass carries just the annotation change, while `object`
  // keeps the result of the first pass and has a single annotation left.
  plan = {};
  plan.annotations["keep"] = std::nullopt;
  apply_install_changes(plan, object);
  // Removing the last annotation takes the empty `annotations` map with it.
  EXPECT_FALSE(object["metadata"].contains("annotations"));
}

// The plan carried out on the in-memory cluster, waiting off.
class ApplyUpdateTest : public ::testing::Test {
 protected:
  kube::ResourcePtr res(const kube::GroupVersionResource& gvr) {
    return cluster_.client()->resource(gvr, "apps");
  }
  Json seed_install(const apis::PackageInstall& p) {
    return res(kube::gvrs::kPackageInstalls)->create(apis::encode(p));
  }
  void seed_secret(const std::string& name, const std::map<std::string, std::string>& data) {
    // Starting from an explicit object keeps `data` an object even when the map passed in is
    // empty. Secret data is stored as base64, so values are encoded here and decoded again in
    // `secret_value`.
    Json d = Json::object();
    for (const auto& [k, v] : data) d[k] = base::base64_encode(v);
    res(kube::gvrs::kSecrets)
        ->create({{"metadata", {{"name", name}, {"namespace", "apps"}}}, {"data", d}});
  }
  std::string secret_value(const std::string& name, const std::string& key) {
    return base::base64_decode(
        res(kube::gvrs::kSecrets)->get(name)["data"][key].get<std::string>());
  }
  // Plans the change of the stored "web" and carries it out; the values come from standard input.
  void update(const UpdateRequest& request, resources::Settings settings) {
    // The plan is made from what the cluster holds, so `seed_install` must have run before this.
    auto existing = apis::decode<apis::PackageInstall>(
        res(kube::gvrs::kPackageInstalls)->get("web"), "PackageInstall");
    auto plan = plan_update(existing, kNames, request);
    // Reading standard input is replaced by a function returning `values_`. It is used when the
    // settings name `-` as the values file. The request only says that a values file was given, so
    // a test has to set both consistently.
    auto inputs = std::make_shared<resources::Inputs>([this] { return values_; });
    resources::CreatedResources created(kNames, std::move(settings), core::StatusLoggingUI(ui_.ui),
                                        ui_.ui, inputs);
    // The inputs are loaded before `apply_update` makes its first change to the cluster.
    created.load_inputs(false);
    core::WaitFlags no_wait;
    no_wait.enabled = false;
    // `created` is passed as a pointer to a local object, which outlives this call. The binary
    // name appears in the hint on how to resume a paused installation.
    apply_update(plan, existing,
                 {.ui = ui_.ui,
                  .core = cluster_.deps->core_client(),
                  .client = cluster_.deps->plonctrl_client(),
                  .created = &created,
                  .wait_flags = no_wait,
                  .binary_name = "jex"});
  }
  // The status lines printed, without their time stamps.
  std::string lines() const {
    std::string out;
    std::istringstream s(ui_.out.str());
    for (std::string line; std::getline(s, line);) {
      // The time stamp is taken to end at the first `M: `, and the three characters of that marker
      // are skipped too: `9:05:00AM: Updating` becomes `Updating`. A line without the marker is
      // kept whole.
      auto colon = line.find("M: ");
      out += (colon == std::string::npos ? line : line.substr(colon + 3)) + "\n";
    }
    return out;
  }

  core::testing::MemoryCluster cluster_{"apps"};
  core::testing::CapturedUI ui_;
  // This differs from the `replicas: 1` that the tests seed, so a Secret that was not rewritten is
  // noticed.
  std::string values_ = "replicas: 2\n";
};

TEST_F(ApplyUpdateTest, RewritingTheValuesPausesAndResumes) {
  seed_secret(kOwnSecret, {{"values.yaml", "replicas: 1\n"}});
  // Only one of the two Secret annotations is seeded. The expected output has no "Updating package
  // install" line, so the absence of the other one does not cause a write.
  seed_install(install({secret_ref(kOwnSecret)}, {{kSecretAnnotation, kOwnSecret}}));
  update({.values_file = true}, {.values_file = "-"});
  EXPECT_EQ(lines(),
            "Pausing reconciliation for package installation 'web' in namespace 'apps'\n"
            "Updating secret 'web-apps-values'\n"
            "Resuming reconciliation for package installation 'web' in namespace 'apps'\n");
  EXPECT_EQ(secret_value(kOwnSecret, "values.yaml"), "replicas: 2\n");
  // Resuming removes the `paused` field rather than setting it to false.
  EXPECT_FALSE(res(kube::gvrs::kPackageInstalls)->get("web")["spec"].contains("paused"));
}

TEST_F(ApplyUpdateTest, VersionAndNewValuesAreWrittenOnce) {
  seed_install(install());
  const auto before = res(kube::gvrs::kPackageInstalls)->get("web");
  update({.version = "2.0.0", .values_file = true}, {.values_file = "-"});
  // The Secret is created before the PackageInstall is updated, so the new reference never names a
  // Secret that does not exist yet. Version, reference and annotations share a single update
  // message.
  EXPECT_EQ(lines(),
            "Creating secret 'web-apps-values'\n"
            "Updating package install for 'web' in namespace 'apps'\n");
  const auto pi = res(kube::gvrs::kPackageInstalls)->get("web");
  EXPECT_EQ(pi["spec"]["packageRef"]["versionSelection"]["constraints"], "2.0.0");
  EXPECT_EQ(pi["spec"]["values"], Json::parse(R"([{"secretRef":{"name":"web-apps-values"}}])"));
  EXPECT_EQ(pi["metadata"]["annotations"],
            Json({{kOldSecretAnnotation, kOwnSecret}, {kSecretAnnotation, kOwnSecret}}));
  // The update must leave alone the parts of the spec that the request does not mention.
  EXPECT_EQ(pi["spec"]["serviceAccountName"], before["spec"]["serviceAccountName"]);
  EXPECT_EQ(secret_value(kOwnSecret, "values.yaml"), "replicas: 2\n");
}

// The values reference was removed by hand, the Secret annotation stayed: the Secret is rewritten
// and the reference written back, with no pause (the controller sees no values meanwhile).
TEST_F(ApplyUpdateTest, AMissingValuesReferenceIsWrittenBack) {
  seed_secret(kOwnSecret, {{"values.yaml", "replicas: 1\n"}});
  seed_install(install({}, {{kSecretAnnotation, kOwnSecret}}));
  update({.values_file = true}, {.values_file = "-"});
  EXPECT_EQ(lines(),
            "Updating secret 'web-apps-values'\n"
            "Updating package install for 'web' in namespace 'apps'\n");
  const auto pi = res(kube::gvrs::kPackageInstalls)->get("web");
  EXPECT_EQ(pi["spec"]["values"], Json::parse(R"([{"secretRef":{"name":"web-apps-values"}}])"));
  // The comparison is exact: writing the reference back does not add the second Secret annotation.
  EXPECT_EQ(pi["metadata"]["annotations"], Json({{kSecretAnnotation, kOwnSecret}}));
  EXPECT_EQ(secret_value(kOwnSecret, "values.yaml"), "replicas: 2\n");
}

TEST_F(ApplyUpdateTest, DroppingValuesDeletesTheSecretAndTheReference) {
  seed_secret(kOwnSecret, {{"values.yaml", "replicas: 1\n"}});
  // `seed_secret` sets no annotations, so this one is added afterwards. A merge patch changes only
  // the fields it names and leaves the Secret's data as seeded.
  res(kube::gvrs::kSecrets)
      ->patch(kOwnSecret, kube::PatchType::kMerge,
              {{"metadata", {{"annotations", {{"packaging.ostrim.dev/package", "web-apps"}}}}}});
  seed_install(install({secret_ref(kOwnSecret)},
                       {{kSecretAnnotation, kOwnSecret}, {kOldSecretAnnotation, kOwnSecret}}));
  update({.values = false}, {.values = false});
  EXPECT_EQ(lines(),
            "Deleting values secret 'web-apps-values'\n"
            "Removing values secret reference from package install 'web' in namespace 'apps'\n"
            "Updating package install for 'web' in namespace 'apps'\n");
  EXPECT_THROW(res(kube::gvrs::kSecrets)->get(kOwnSecret), base::Error);
  const auto pi = res(kube::gvrs::kPackageInstalls)->get("web");
  EXPECT_FALSE(pi["spec"].contains("values"));
  // The two Secret annotations were the only ones, so the whole map disappears with them.
  EXPECT_FALSE(pi["metadata"].contains("annotations"));
}

TEST_F(ApplyUpdateTest, AFailureWhilePausedLeavesItPausedAndSaysHowToResume) {
  // With two data keys there is no telling which one holds the values, so the update is refused.
  // The reference carries no Secret annotation, which makes this a manually referenced Secret.
  seed_secret("hand", {{"a", "1"}, {"b", "2"}});
  seed_install(install({secret_ref("hand")}));
  try {
    update({.values_file = true}, {.values_file = "-"});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // The original error comes first, and the note that the installation is still paused follows
    // on a new line, with the command to resume it built from the binary name, install name and
    // namespace.
    EXPECT_EQ(std::string(e.what()),
              "Failed to update manually referenced secret based on values file: Could not safely "
              "update manually referenced secret 'hand' in namespace 'apps' as it has more than "
              "one data keys\nReconciliation of package install 'web' in namespace 'apps' is "
              "still paused; run 'jex package installed kick web -n apps' to resume it.");
  }
  // The pause was written before the Secret update failed and is not undone, and the check after
  // this one shows that the Secret kept its old data.
  EXPECT_EQ(res(kube::gvrs::kPackageInstalls)->get("web")["spec"]["paused"], true);
  EXPECT_EQ(secret_value("hand", "a"), "1");
}

}  // namespace
}  // namespace trisk::cmd::package::installed
