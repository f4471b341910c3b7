// Created resources over the in-memory API store: names, annotations, creation and reuse, the
// update paths of the values and overlays Secrets, and removal.

#include "trisk/cmd/package/installed/resources/created_resources.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "kube/errors.h"
#include "kube/memstore/store.h"
#include "kube/test_support.h"
#include "plugin/ui/writer_ui.h"

namespace trisk::cmd::package::installed::resources {
namespace {

using kube::Json;
using kube::testing::TempDir;

// Fixture over one in-memory API store. client_ is built from store_, core_ and dynamic_ from
// client_, so what a run writes through core_ is what get(), exists() and seed() see in store_.
// The members are initialised in the order they are declared, so these must keep their order.
// GoogleTest makes a new fixture for each TEST_F, so nothing carries over between tests.
class CreatedResourcesTest : public ::testing::Test {
 protected:
  std::shared_ptr<kube::memstore::Store> store_ = kube::memstore::new_seeded_store();
  std::shared_ptr<kube::Client> client_ = kube::memstore::new_client(store_);
  kube::CoreClientset core_{client_};
  kube::DynamicClient dynamic_{client_};
  std::ostringstream out_, err_;
  std::istringstream in_;
  // Declared after the three streams because it works on them. Status lines and plain lines both
  // end up in out_, where the tests read them.
  std::shared_ptr<plugin::ui::WriterUI> ui_ =
      std::make_shared<plugin::ui::WriterUI>(out_, err_, in_);
  CreatedResourceAnnotations names_{"web", "apps"};
  TempDir dir_;
  // Counts the calls of the reader that make() hands to Inputs, to show that standard input is
  // read once per run.
  int stdin_reads_ = 0;
  std::string stdin_text_ = "from: stdin\n";

  void SetUp() override {
    core_.core_v1().namespaces()->create({{"metadata", {{"name", "apps"}}}});
  }

  // Each call gives the run its own Inputs, so text read from standard input is shared within a
  // run but not between runs. The UI is shared, so the lines of successive runs pile up in out_.
  // The reader captures the fixture, so a run must not outlive the test.
  CreatedResources make(Settings s) {
    auto inputs = std::make_shared<Inputs>([this] {
      ++stdin_reads_;
      return stdin_text_;
    });
    return CreatedResources(names_, std::move(s), core::StatusLoggingUI(ui_), ui_, inputs);
  }
  Json get(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& n) {
    return store_->get(gvr, ns, n);
  }
  // Only a not-found error means absence. Other errors are rethrown, since otherwise a failing
  // store would satisfy the EXPECT_FALSE checks.
  bool exists(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& n) {
    try {
      store_->get(gvr, ns, n);
      return true;
    } catch (const base::Error& e) {
      if (kube::is_not_found(e)) return false;
      throw;
    }
  }
  // Secret values are base64 in their JSON form, so they are decoded before a comparison with file
  // contents.
  static std::string secret_value(const Json& secret, const std::string& key) {
    return base::base64_decode(secret["data"][key].get<std::string>());
  }
  // Status lines without their time stamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    std::istringstream s(out_.str());
    for (std::string line; std::getline(s, line);) {
      // Cuts up to the first ": " only, so later colons in a message survive. A plain line without
      // a time stamp would lose its beginning: "Deleting 'secrets': web-apps-values" would become
      // "web-apps-values". That is why the last test compares out_ itself for those lines.
      auto colon = line.find(": ");
      lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return lines;
  }
  // Puts an object straight into the store, past the code under test, so it carries only the
  // annotations the test gives it.
  Json seed(Json object) { return store_->add(object); }
};

TEST(CreatedResourceNames, FormatsKindsAndTheSixAnnotations) {
  CreatedResourceAnnotations a{"web", "apps"};
  EXPECT_EQ(a.ownership_value(), "web-apps");
  EXPECT_EQ(a.service_account_name(), "web-apps-sa");
  EXPECT_EQ(a.cluster_role_name(), "web-apps-cluster-role");
  EXPECT_EQ(a.cluster_role_binding_name(), "web-apps-cluster-rolebinding");
  EXPECT_EQ(a.values_secret_name(), "web-apps-values");
  EXPECT_EQ(a.overlays_secret_name(), "web-apps-overlays");

  // A kind that is never created, here ConfigMap, must answer an empty resource and an empty name
  // instead of throwing.
  struct Case {
    std::string kind, resource, name;
  } cases[] = {{"ServiceAccount", "serviceaccounts", "web-apps-sa"},
               {"ClusterRole", "clusterroles", "web-apps-cluster-role"},
               {"ClusterRoleBinding", "clusterrolebindings", "web-apps-cluster-rolebinding"},
               {"Secret", "secrets", "web-apps-values"},
               {"ConfigMap", "", ""}};
  for (const auto& c : cases) {
    CreatedResourceKind k{c.kind};
    EXPECT_EQ(k.resource(), c.resource) << c.kind;
    EXPECT_EQ(k.name("web", "apps"), c.name) << c.kind;
  }

  // Starts with an unrelated key, to show that adding and dropping annotations leaves other keys
  // alone.
  std::map<std::string, std::string> ann{{"keep", "me"}};
  // The flags say, in order, that the service account was created, that the values Secret was
  // created, and that the Secret annotations are to be dropped. The first covers the role and
  // binding too: three kinds plus the Secret, each under two prefixes, make eight keys beside
  // "keep".
  add_created_resource_annotations(ann, a, true, true, false);
  EXPECT_EQ(
      ann,
      (std::map<std::string, std::string>{
          {"keep", "me"},
          {"mox.orvin.hexlar.com/orvin-package-ClusterRole", "web-apps-cluster-role"},
          {"mox.orvin.hexlar.com/orvin-package-ClusterRoleBinding", "web-apps-cluster-rolebinding"},
          {"mox.orvin.hexlar.com/orvin-package-Secret", "web-apps-values"},
          {"mox.orvin.hexlar.com/orvin-package-ServiceAccount", "web-apps-sa"},
          {"packaging.ostrim.dev/package-ClusterRole", "web-apps-cluster-role"},
          {"packaging.ostrim.dev/package-ClusterRoleBinding", "web-apps-cluster-rolebinding"},
          {"packaging.ostrim.dev/package-Secret", "web-apps-values"},
          {"packaging.ostrim.dev/package-ServiceAccount", "web-apps-sa"},
      }));
  add_created_resource_annotations(ann, a, false, false, true);
  // Nine entries less the two Secret ones leave seven. The false flag for the service account adds
  // nothing but does not remove the six keys set earlier.
  EXPECT_EQ(ann.size(), 7u);
  EXPECT_FALSE(ann.contains("packaging.ostrim.dev/package-Secret"));
  EXPECT_FALSE(ann.contains("mox.orvin.hexlar.com/orvin-package-Secret"));

  EXPECT_FALSE(has_zub_overlays(ann));
  // An overlay annotation with a suffix after the name, here ".mine", counts as an overlay too.
  ann["ext.packaging.ostrim.dev/zub-paths-from-secret-name.mine"] = "x";
  EXPECT_TRUE(has_zub_overlays(ann));
}

TEST_F(CreatedResourcesTest, CreatesAnnotatedResourcesAndTakesOverExistingOnes) {
  // A leftover account of the same name is replaced whole.
  seed({{"apiVersion", "v1"},
        {"kind", "ServiceAccount"},
        {"metadata", {{"name", "web-apps-sa"}, {"namespace", "apps"}, {"labels", {{"x", "y"}}}}}});
  // The YAML comment would vanish if the file were parsed and printed again, so it shows that the
  // Secret holds the original bytes.
  std::string values = "a: 1\n# comment kept\n";
  auto path = dir_.write("v.yml", values);
  auto r = make({.values_file = path});
  auto made = r.create_related_resources(core_);
  EXPECT_TRUE(made.service_account_created);
  EXPECT_TRUE(made.secret_created);
  // The order is part of the check: the binding refers to both the account and the role, and comes
  // after them. The account taken over is reported as "Creating" like a new one.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Creating service account 'web-apps-sa'",
                                      "Creating cluster admin role 'web-apps-cluster-role'",
                                      "Creating cluster role binding "
                                      "'web-apps-cluster-rolebinding'",
                                      "Creating secret 'web-apps-values'"}));
  // Compared with the whole annotations object below, so a missing mark and an extra one both
  // fail.
  const Json both = {{"mox.orvin.hexlar.com/orvin-package", "web-apps"},
                     {"packaging.ostrim.dev/package", "web-apps"}};
  auto sa = get(kube::gvrs::kServiceAccounts, "apps", "web-apps-sa");
  EXPECT_EQ(sa["metadata"]["annotations"], both);
  // The leftover's label is gone, which tells replacement apart from a merge into the existing
  // object.
  EXPECT_FALSE(sa["metadata"].contains("labels")) << sa.dump();
  // Cluster roles and their bindings belong to no namespace, so they are looked up with an empty
  // one.
  auto role = get(kube::gvrs::kClusterRoles, "", "web-apps-cluster-role");
  EXPECT_EQ(role["metadata"]["annotations"], both);
  EXPECT_EQ(role["rules"], Json::parse(R"([{"apiGroups":["*"],"resources":["*"],"verbs":["*"]}])"));
  auto binding = get(kube::gvrs::kClusterRoleBindings, "", "web-apps-cluster-rolebinding");
  EXPECT_EQ(binding["subjects"],
            Json::parse(R"([{"kind":"ServiceAccount","name":"web-apps-sa","namespace":"apps"}])"));
  EXPECT_EQ(binding["roleRef"], Json::parse(R"({"apiGroup":"rbac.authorization.k8s.io",
                                 "kind":"ClusterRole","name":"web-apps-cluster-role"})"));
  auto secret = get(kube::gvrs::kSecrets, "apps", "web-apps-values");
  EXPECT_EQ(secret["metadata"]["annotations"], both);
  EXPECT_EQ(secret["data"].size(), 1u);
  EXPECT_EQ(secret_value(secret, "values.yaml"), values);
  // The account that existed before counts as well, since made() lists what was taken over along
  // with what is new.
  EXPECT_EQ(r.made().size(), 4u);

  // Running again reuses everything.
  auto again = make({.values_file = path}).create_related_resources(core_);
  // The flag stays true although the account was there already. It tells that this run manages the
  // account, not that the account is new, and the caller sets the installation's annotations from
  // it.
  EXPECT_TRUE(again.service_account_created);
}

TEST_F(CreatedResourcesTest, NamedServiceAccountIsCheckedNotCreated) {
  // An account without a mark, or marked for this installation, may be used. One marked for
  // another package is refused under either annotation key, and the error names the key that
  // matched.
  struct Case {
    Json annotations;
    std::string error;  // empty: accepted
  } cases[] = {
      {Json::object(), ""},
      {{{"packaging.ostrim.dev/package", "web-apps"}}, ""},
      {{{"packaging.ostrim.dev/package", "db-apps"}},
       "Provided service account 'existing-sa' is already used by another package in namespace "
       "'apps': its annotation 'packaging.ostrim.dev/package' is 'db-apps', not 'web-apps'"},
      {{{"mox.orvin.hexlar.com/orvin-package", "db-apps"}},
       "Provided service account 'existing-sa' is already used by another package in namespace "
       "'apps': its annotation 'mox.orvin.hexlar.com/orvin-package' is 'db-apps', not 'web-apps'"},
  };
  for (const auto& c : cases) {
    // Every case needs an empty store. The client and the clientset still point at the former
    // store, so both are rebuilt in this order, and SetUp() makes the namespace again. dynamic_
    // stays on the former store and is not used in this test.
    store_ = kube::memstore::new_seeded_store();
    client_ = kube::memstore::new_client(store_);
    core_ = kube::CoreClientset(client_);
    SetUp();
    Json account = {{"apiVersion", "v1"},
                    {"kind", "ServiceAccount"},
                    {"metadata", {{"name", "existing-sa"}, {"namespace", "apps"}}}};
    // Left out when empty, so the first case has an account with no annotations member at all.
    if (!c.annotations.empty()) account["metadata"]["annotations"] = c.annotations;
    seed(account);
    auto r = make({.service_account_name = "existing-sa", .values_file = dir_.write("v", "a: 1")});
    if (c.error.empty()) {
      auto made = r.create_related_resources(core_);
      EXPECT_FALSE(made.service_account_created);
      // Using a named account must not mark it as owned, or a later removal could take it for one
      // of the plugin's own.
      EXPECT_EQ(object_annotations(get(kube::gvrs::kServiceAccounts, "apps", "existing-sa")),
                object_annotations(account));
    } else {
      try {
        r.create_related_resources(core_);
        ADD_FAILURE() << "accepted " << c.annotations.dump();
      } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // The account is checked before the values Secret is written, so a refusal leaves no Secret
      // behind even though a values file was given.
      EXPECT_FALSE(exists(kube::gvrs::kSecrets, "apps", "web-apps-values"));
    }
    EXPECT_FALSE(exists(kube::gvrs::kServiceAccounts, "apps", "web-apps-sa"));
  }
  try {
    make({.service_account_name = "missing"}).create_related_resources(core_);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Finding service account 'missing' in namespace 'apps': serviceaccounts \"missing\" "
              "not found");
    // The added context must keep the kind of the error, because callers tell a missing resource
    // by is_not_found() and not by the text.
    EXPECT_TRUE(kube::is_not_found(e));
  }
}

TEST_F(CreatedResourcesTest, OverlayKeysFromFilesDirectoriesAndStdin) {
  dir_.write("a.yaml", "a: 1\n");
  dir_.write("b.json", "{}");
  dir_.write("dir/x.yml", "x: 1\n");
  dir_.write("dir/.hidden.yaml", "h: 1\n");
  // Deliberately broken YAML: a file in a directory is passed over by its extension before it is
  // read, so this must not raise an error.
  dir_.write("dir/notes.txt", "not yaml: [");
  Inputs inputs([this] { return stdin_text_; });
  auto data =
      inputs.overlay_files({dir_.file("a.yaml"), dir_.file("dir"), "-", dir_.file("b.json")});
  // The number is the position of the argument, not of the file: a.yaml is 0, the directory 1 and
  // standard input 2. b.json at position 3 is skipped for its extension, and the hidden file in
  // the directory is skipped too.
  EXPECT_EQ(data, (std::map<std::string, std::string>{{"0000-a.yaml", "a: 1\n"},
                                                      {"0001-x.yml", "x: 1\n"},
                                                      {"0002-stdin.yaml", "from: stdin\n"}}));

  // setup_file is written first unless it is empty, and arg is then passed as the only overlay
  // argument. The last case writes nothing, so its path does not exist.
  struct Case {
    std::string setup_file, arg, error;
  } cases[] = {
      {"nested/sub/y.yaml", "nested",
       "Nested directories are not supported by `--zub-overlay-file`"},
      {"bad.yaml", "bad.yaml", "Reading file: " + dir_.file("bad.yaml") + ": yaml: line "},
      {"", "missing.yaml", "Checking file '" + dir_.file("missing.yaml") + "'"},
  };
  for (const auto& c : cases) {
    // The nested file is valid YAML, so that case can fail only for its depth. The unclosed
    // bracket makes the other one a parse error.
    if (!c.setup_file.empty()) dir_.write(c.setup_file, c.arg == "bad.yaml" ? "a: [1\n" : "y: 1\n");
    try {
      inputs.overlay_files({dir_.file(c.arg)});
      ADD_FAILURE() << c.arg;
    } catch (const base::Error& e) {
      // Only the beginning is compared, because the position and wording that follow come from the
      // YAML reader.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
  }
}

TEST_F(CreatedResourcesTest, FilesAreCheckedBeforeAnythingIsWritten) {
  auto bad = dir_.write("v.yml", "a: [1\n");
  auto r = make({.values_file = bad});
  try {
    // load_inputs() is given no client, so an error here comes before the run can have touched the
    // cluster.
    r.load_inputs(true);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Reading data values file '" + bad +
                                                  "': not valid YAML: yaml: line"))
        << e.what();
  }
  // `--values=false` on create does not read the file at all.
  make({.values_file = bad, .values = false}).load_inputs(true);

  // Standard input is read once for the values and an overlay argument.
  auto both = make({.values_file = "-", .zub_overlay_files = {"-"}});
  // This reads standard input. The two create calls below must work from the text kept in memory,
  // which the count of one read confirms.
  both.load_inputs(true);
  both.create_related_resources(core_);
  // There is no PackageInstall yet on the create path, hence the null pointer.
  auto secret = both.create_or_update_zub_overlay_secrets(nullptr, core_);
  ASSERT_TRUE(secret);
  EXPECT_EQ(stdin_reads_, 1);
  EXPECT_EQ(secret_value(get(kube::gvrs::kSecrets, "apps", "web-apps-values"), "values.yaml"),
            stdin_text_);
  auto overlays = get(kube::gvrs::kSecrets, "apps", "web-apps-overlays");
  // Numbering runs over the overlay arguments alone, so "-" is 0000 here although it is also the
  // values file.
  EXPECT_EQ(secret_value(overlays, "0000-stdin.yaml"), stdin_text_);
  // The overlays Secret carries one ownership annotation, while the values Secret carries both.
  EXPECT_EQ(overlays["metadata"]["annotations"],
            Json({{"packaging.ostrim.dev/package", "web-apps"}}));
}

TEST_F(CreatedResourcesTest, UpdatePathsOfTheValuesSecret) {
  auto path = dir_.write("new.yml", "new: values\n");
  // Builds the installation in memory only. values_secret_write() decides from the values entries
  // and annotations of this object, so it need not be in the store.
  auto install_with = [](std::vector<apis::PackageInstallValues> values,
                         std::map<std::string, std::string> ann = {}) {
    apis::PackageInstall p;
    p.metadata.name = "web";
    p.metadata.namespace_ = "apps";
    p.metadata.annotations = std::move(ann);
    p.spec.values = std::move(values);
    return p;
  };
  auto ref = [](std::string name) {
    return apis::PackageInstallValues{apis::PackageInstallValuesSecretRef{std::move(name), ""}};
  };
  // Seeded without ownership annotations, like a Secret the user made.
  auto hand_made = [&](const std::string& name, Json data) {
    seed({{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", "apps"}}},
          {"data", data}});
  };

  using Action = ValuesSecretWrite::Action;
  // Decides where the values go, then writes them there.
  auto write = [&](const apis::PackageInstall& p, const std::string& file) {
    // The decision needs no client and comes first; the writing then follows it. A new run each
    // time makes sure the given file is read afresh.
    auto w = values_secret_write(p, names_);
    make({.values_file = file}).write_values_secret(w, core_);
    return w;
  };

  // One key: its contents are replaced, the key stays, the reference is unchanged.
  hand_made("mine", {{"config.yml", base::base64_encode("old: 1\n")}});
  auto p = install_with({ref("mine")});
  auto w = write(p, path);
  EXPECT_EQ(w.action, Action::kUpdateReferenced);
  EXPECT_EQ(w.name, "mine");
  // The installation points at "mine" already, so its values entries must stay as they are.
  EXPECT_FALSE(w.references_own());
  auto mine = get(kube::gvrs::kSecrets, "apps", "mine");
  EXPECT_EQ(mine["data"].size(), 1u);
  EXPECT_EQ(secret_value(mine, "config.yml"), "new: values\n");

  // Two keys: refused.
  hand_made("two", {{"a", base::base64_encode("1")}, {"b", base::base64_encode("2")}});
  p = install_with({ref("two")});
  try {
    write(p, path);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to update manually referenced secret based on values file: Could not safely "
              "update manually referenced secret 'two' in namespace 'apps' as it has more than one "
              "data keys");
  }
  // The refusal comes before the write, so the Secret keeps its old contents.
  EXPECT_EQ(secret_value(get(kube::gvrs::kSecrets, "apps", "two"), "a"), "1");

  // Two references: refused.
  p = install_with({ref("a"), ref("b")});
  // With two entries it is unclear which one the new file should replace, so the decision itself
  // throws and nothing is written.
  EXPECT_THROW(values_secret_write(p, names_), base::Error);

  // None: the plugin's Secret is created and referenced.
  p = install_with({});
  w = write(p, path);
  EXPECT_EQ(w.action, Action::kCreateOwn);
  EXPECT_EQ(w.name, "web-apps-values");
  EXPECT_TRUE(w.references_own());
  EXPECT_EQ(secret_value(get(kube::gvrs::kSecrets, "apps", "web-apps-values"), "values.yaml"),
            "new: values\n");

  // No reference but the annotation: the plugin's Secret is rewritten, not newly created.
  auto second = dir_.write("second.yml", "second: 2\n");
  // The Secret named here exists because the step before created it, so these two steps must stay
  // in this order.
  p = install_with({}, {{"packaging.ostrim.dev/package-Secret", "web-apps-values"}});
  w = write(p, second);
  EXPECT_EQ(w.action, Action::kUpdateOwn);
  EXPECT_EQ(w.name, "web-apps-values");
  EXPECT_TRUE(w.references_own());
  EXPECT_EQ(secret_value(get(kube::gvrs::kSecrets, "apps", "web-apps-values"), "values.yaml"),
            "second: 2\n");
}

TEST_F(CreatedResourcesTest, DroppingChecksOwnership) {
  auto r = make({});
  // Missing: counts as dropped.
  EXPECT_TRUE(r.drop_values_secret(core_));
  EXPECT_EQ(messages().back(), "Values secret 'web-apps-values' not found in namespace 'apps'");

  seed({{"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata", {{"name", "web-apps-values"}, {"namespace", "apps"}}}});
  // The inner handler checks the text and rethrows, because EXPECT_THROW checks only the type and
  // needs the exception to leave the block.
  EXPECT_THROW(
      {
        try {
          r.drop_values_secret(core_);
        } catch (const base::Error& e) {
          EXPECT_EQ(std::string(e.what()), "Secret was not created by trisk");
          throw;
        }
      },
      base::Error);
  store_->remove(kube::gvrs::kSecrets, "apps", "web-apps-values");
  // One of the two ownership annotations is enough for the Secret to count as the plugin's own.
  seed({{"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata",
         {{"name", "web-apps-values"},
          {"namespace", "apps"},
          {"annotations", {{"mox.orvin.hexlar.com/orvin-package", "web-apps"}}}}}});
  EXPECT_TRUE(r.drop_values_secret(core_));
  EXPECT_FALSE(exists(kube::gvrs::kSecrets, "apps", "web-apps-values"));

  apis::PackageInstall p;
  // The plugin's entry sits between two others, so the check below shows that only this one goes
  // and that the rest keep their order.
  p.spec.values = {{apis::PackageInstallValuesSecretRef{"other", ""}},
                   {apis::PackageInstallValuesSecretRef{"web-apps-values", ""}},
                   {apis::PackageInstallValuesSecretRef{"last", ""}}};
  r.remove_values_secret_reference(p);
  ASSERT_EQ(p.spec.values.size(), 2u);
  EXPECT_EQ(p.spec.values[0].secret_ref->name, "other");
  EXPECT_EQ(p.spec.values[1].secret_ref->name, "last");

  // Overlays: a Secret someone else made under the annotation is refused; manual keys too.
  p.metadata.annotations[std::string(kZubOverlaysAnnotation)] = "foreign";
  // Being named by the overlays annotation is not enough for deletion; the Secret must carry the
  // ownership mark itself.
  seed({{"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata", {{"name", "foreign"}, {"namespace", "apps"}}}});
  EXPECT_THROW(r.drop_zub_overlay_secrets(p, core_), base::Error);
  p.metadata.annotations[std::string(kZubOverlaysAnnotation)] = "gone";
  // A missing overlays Secret is reported and passed over, as with the values Secret.
  r.drop_zub_overlay_secrets(p, core_);
  EXPECT_EQ(messages().back(), "Overlay secret 'gone' not found in namespace 'apps'");

  p.metadata.annotations["ext.packaging.ostrim.dev/zub-paths-from-secret-name"] = "manual";
  auto with_files = make({.zub_overlay_files = {dir_.write("o.yaml", "o: 1\n")}});
  try {
    // Passing the installation selects the update path, where its annotations are checked.
    // Overlays supplied by hand make it refuse, whatever files are given.
    with_files.create_or_update_zub_overlay_secrets(&p, core_);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Package install has manually supplied overlays");
  }
  // An existing overlays Secret is updated.
  p.metadata.annotations.erase("ext.packaging.ostrim.dev/zub-paths-from-secret-name");
  // The first call creates the Secret and the second finds it, so only the second prints the line
  // expected last.
  with_files.create_or_update_zub_overlay_secrets(&p, core_);
  with_files.create_or_update_zub_overlay_secrets(&p, core_);
  EXPECT_EQ(messages().back(),
            "Updating existing overlay secret 'web-apps-overlays' in namespace 'apps'");
}

TEST_F(CreatedResourcesTest, RemovalAfterDeleteAndWhenTheInstallIsGone) {
  auto r = make({.values_file = dir_.write("v.yml", "a: 1\n"),
                 .zub_overlay_files = {dir_.write("o.yaml", "o: 1\n")}});
  auto made = r.create_related_resources(core_);
  r.create_or_update_zub_overlay_secrets(nullptr, core_);
  // Put together by hand to look like the deleted installation: the annotations alone tell the
  // removal what to delete.
  apis::PackageInstall p;
  add_created_resource_annotations(p.metadata.annotations, names_, made.service_account_created,
                                   made.secret_created, false);
  p.metadata.annotations[std::string(kZubOverlaysAnnotation)] = names_.overlays_secret_name();
  // This key has no kind after "package", so it must not be read as naming a created resource.
  p.metadata.annotations["packaging.ostrim.dev/package"] = "unrelated";

  core::StatusLoggingUI status(ui_);
  delete_install_created_resources(p, names_, dynamic_, status);
  for (const auto& [gvr, ns, name] :
       std::vector<std::tuple<kube::GroupVersionResource, std::string, std::string>>{
           {kube::gvrs::kServiceAccounts, "apps", "web-apps-sa"},
           {kube::gvrs::kClusterRoles, "", "web-apps-cluster-role"},
           {kube::gvrs::kClusterRoleBindings, "", "web-apps-cluster-rolebinding"},
           {kube::gvrs::kSecrets, "apps", "web-apps-values"},
           {kube::gvrs::kSecrets, "apps", "web-apps-overlays"}}) {
    EXPECT_FALSE(exists(gvr, ns, name)) << name;
  }
  auto lines = messages();
  // Eight annotations name four kinds, each under two prefixes, and every kind must be deleted
  // once: a second attempt would end in a not-found error. The overlays Secret is the fifth
  // resource and prints no line of this form.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Deleting '"); }),
            4);
  // A named resource already gone is an error.
  try {
    // The annotations still name resources that the first call deleted. Unlike the clean-up below,
    // this path does not pass over missing ones.
    delete_install_created_resources(p, names_, dynamic_, status);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(kube::is_not_found(e)) << e.what();
  }

  // The install is gone: only resources carrying this installation's mark are removed.
  make({.values_file = dir_.file("v.yml"), .zub_overlay_files = {dir_.file("o.yaml")}})
      .create_related_resources(core_);
  make({.zub_overlay_files = {dir_.file("o.yaml")}})
      .create_or_update_zub_overlay_secrets(nullptr, core_);
  // Swaps the run's own role for one of the same name that is marked for another owner, so the
  // name alone would match.
  store_->remove(kube::gvrs::kClusterRoles, "", "web-apps-cluster-role");
  seed({{"apiVersion", "rbac.authorization.k8s.io/v1"},
        {"kind", "ClusterRole"},
        {"metadata",
         {{"name", "web-apps-cluster-role"},
          {"annotations", {{"packaging.ostrim.dev/package", "someone-else"}}}}}});
  // Drops the earlier output, so the exact comparison below covers the clean-up alone.
  out_.str("");
  clean_up_if_install_not_found(names_, dynamic_, *ui_);
  EXPECT_TRUE(exists(kube::gvrs::kClusterRoles, "", "web-apps-cluster-role"));
  EXPECT_FALSE(exists(kube::gvrs::kServiceAccounts, "apps", "web-apps-sa"));
  // Each resource is judged by its own mark: the binding goes although the role it refers to
  // stays.
  EXPECT_FALSE(exists(kube::gvrs::kClusterRoleBindings, "", "web-apps-cluster-rolebinding"));
  EXPECT_FALSE(exists(kube::gvrs::kSecrets, "apps", "web-apps-overlays"));
  EXPECT_FALSE(exists(kube::gvrs::kSecrets, "apps", "web-apps-values"));
  // These are plain UI lines without time stamps. The foreign cluster role has no line, since it
  // is left alone silently.
  EXPECT_EQ(out_.str(),
            "Deleting 'serviceaccounts': web-apps-sa\n"
            "Deleting 'clusterrolebindings': web-apps-cluster-rolebinding\n"
            "Deleting 'secrets': web-apps-overlays\n"
            "Deleting 'secrets': web-apps-values\n");
  // Nothing left: a second run does nothing.
  clean_up_if_install_not_found(names_, dynamic_, *ui_);
}

}  // namespace
}  // namespace trisk::cmd::package::installed::resources
