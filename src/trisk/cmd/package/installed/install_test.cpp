// A new installation over the in-memory cluster: what it creates and how its PackageInstall refers
// to it, and the hint a failure after the first creations gives.

#include "trisk/cmd/package/installed/install.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "trisk/cmd/core/test_support.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;

// The tests share one setup: an installation web in namespace apps, which gives generated names
// such as web-apps-sa and web-apps-values. GoogleTest builds a new fixture for each test, so
// objects one test leaves in the cluster are not seen by the next.
class InstallTest : public ::testing::Test {
 protected:
  resources::CreatedResources created(resources::Settings s) {
    // Stands in for standard input: a values_file of "-" reads this text, so no test waits for a
    // terminal.
    auto inputs = std::make_shared<resources::Inputs>([] { return std::string("replicas: 2\n"); });
    return resources::CreatedResources({"web", "apps"}, std::move(s), core::StatusLoggingUI(ui_.ui),
                                       ui_.ui, inputs);
  }
  kube::ResourcePtr res(const kube::GroupVersionResource& gvr, const std::string& ns = "apps") {
    return cluster_.client()->resource(gvr, ns);
  }

  core::testing::MemoryCluster cluster_{"apps"};
  core::testing::CapturedUI ui_;
  const InstallRequest request_{"pkg.example.com", "1.0.0"};
};

TEST_F(InstallTest, CreatesWhatThePackageInstallRefersTo) {
  auto c = created({.values_file = "-"});
  auto core = cluster_.deps->core_client();
  // The pointer returned by res is a temporary that lives until the end of this full expression,
  // so the reference passed in stays valid for the whole call.
  create_installation(request_, c, core, *res(kube::gvrs::kPackageInstalls), "jex");
  const Json pi = res(kube::gvrs::kPackageInstalls)->get("web");
  EXPECT_EQ(pi["spec"]["serviceAccountName"], "web-apps-sa");
  // Compares the whole list, so it also shows that the empty second field of the reference is not
  // written out as a member.
  EXPECT_EQ(pi["spec"]["values"], Json::parse(R"([{"secretRef":{"name":"web-apps-values"}}])"));
  // Four kinds are annotated, the service account, cluster role, cluster role binding and Secret,
  // each under two key prefixes: 4 x 2 = 8. An annotation for overlays would make it nine.
  EXPECT_EQ(pi["metadata"]["annotations"].size(), 8u);
  EXPECT_EQ(pi["metadata"]["annotations"]["packaging.ostrim.dev/package-Secret"],
            "web-apps-values");
  // Cluster role bindings belong to no namespace, hence the empty one here. The subject must be
  // the same account the PackageInstall names, or the role would be granted to another.
  EXPECT_EQ(res(kube::gvrs::kClusterRoleBindings, "")
                ->get("web-apps-cluster-rolebinding")["subjects"][0]["name"],
            "web-apps-sa");

  // A named service account is used, not created, and nothing of the created trio is annotated.
  auto named = created({.service_account_name = "web-apps-sa"});
  // The braces give a RelatedResources with both flags unset, and the overlays name is empty, so
  // none of the sources of annotations applies. Only the record is built; nothing is sent to the
  // cluster.
  EXPECT_EQ(new_package_install(named, request_, {}, "").spec.service_account_name, "web-apps-sa");
  EXPECT_TRUE(new_package_install(named, request_, {}, "").metadata.annotations.empty());
}

TEST_F(InstallTest, AFailureAfterTheFirstCreationsSaysWhatIsLeft) {
  // A PackageInstall of the same name is put in place first, so the create at the end of the
  // installation is refused after the account and its roles have been made.
  res(kube::gvrs::kPackageInstalls)
      ->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                {"kind", "PackageInstall"},
                {"metadata", {{"name", "web"}, {"namespace", "apps"}}},
                {"spec", Json::object()}});
  // Without a values file no values Secret is made, which is why the expected hint lists three
  // things and no Secret.
  auto c = created({});
  auto core = cluster_.deps->core_client();
  try {
    create_installation(request_, c, core, *res(kube::gvrs::kPackageInstalls), "jex");
    // Reached only when nothing was thrown; without it the test would pass with no check made.
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    const std::string text = e.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The refusal's own words follow the prefix and are left open.
    EXPECT_EQ(text.rfind("Creating PackageInstall resource: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nCreated before the failure and left in place: service account "
                        "'web-apps-sa' in namespace 'apps', cluster role 'web-apps-cluster-role', "
                        "cluster role binding 'web-apps-cluster-rolebinding'.\nRun the install "
                        "again to reuse them, or 'jex package installed delete web -n apps' to "
                        "remove them."),
              std::string::npos)
        << text;
  }
}

TEST_F(InstallTest, DryRunDocuments) {
  // With a named account the three account and role documents are left out, so just the Secret and
  // the PackageInstall are printed.
  auto c = created({.service_account_name = "existing-sa", .values_file = "-"});
  // The whole text is compared, so member order, indentation and the null creationTimestamp count
  // too. The annotations on the PackageInstall show that the dry run marked the Secret as made,
  // though none was sent.
  EXPECT_EQ(dry_run_documents(c, request_),
            "---\n"
            "apiVersion: v1\n"
            "kind: Secret\n"
            "metadata:\n"
            "  annotations:\n"
            "    mox.orvin.hexlar.com/orvin-package: web-apps\n"
            "    packaging.ostrim.dev/package: web-apps\n"
            "  creationTimestamp: null\n"
            "  name: web-apps-values\n"
            "  namespace: apps\n"
            "stringData:\n"
            "  values.yaml: |\n"
            "    replicas: 2\n"
            "---\n"
            "apiVersion: packaging.ostrim.dev/v1alpha1\n"
            "kind: PackageInstall\n"
            "metadata:\n"
            "  annotations:\n"
            "    mox.orvin.hexlar.com/orvin-package-Secret: web-apps-values\n"
            "    packaging.ostrim.dev/package-Secret: web-apps-values\n"
            "  creationTimestamp: null\n"
            "  name: web\n"
            "  namespace: apps\n"
            "spec:\n"
            "  packageRef:\n"
            "    refName: pkg.example.com\n"
            "    versionSelection:\n"
            "      constraints: 1.0.0\n"
            "      prereleases: {}\n"
            "  serviceAccountName: existing-sa\n"
            "  values:\n"
            "  - secretRef:\n"
            "      name: web-apps-values\n");
  // Nothing was sent.
  const Json secrets = res(kube::gvrs::kSecrets)->list();
  // Looks for the one name instead of expecting an empty list, so other Secrets in the cluster do
  // not matter.
  for (const auto& secret : secrets["items"]) {
    EXPECT_NE(secret["metadata"]["name"], "web-apps-values");
  }
}

}  // namespace
}  // namespace trisk::cmd::package::installed
