/*
 * Checks the parts of the init dialogue that can run without a user: name validation, path
 * parsing, recognising the source chosen in an earlier run, loading the resources file and filling
 * in defaults. Most tests walk a table of cases and print the case's name or input on failure.
 * Tests that need files use a fixture with a scratch folder and pass that folder explicitly, so
 * the process never changes directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "trisk/authoring/test_support.h"
#include "trisk/cmd/package/init/package_init.h"
#include "trisk/cmd/package/init/source.h"

namespace trisk::cmd::package::init {
namespace {

namespace cfg = tolvan::config;
using authoring::testing::ScratchDir;

// Has to match the text in validate_reference_name character for character, since the cases below
// compare the whole reason for equality.
const std::string kSubdomainMessage =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// The rows follow the order of the checks: an empty name returns at once, length and form are
// collected together, and segments are counted last. That is why "pkg.corp", well formed but with
// two segments, gets the segment message, while "pkg..corp.com" gets the subdomain message.
TEST(ValidateReferenceName, Cases) {
  // 250 letters plus the four characters of ".b.c" is one over the limit of 253. The name is
  // otherwise well formed with three segments, so length is its only problem; adding "_" breaks
  // the form too, and the two reasons come back joined by a bare comma.
  const std::string long_name = std::string(250, 'a') + ".b.c";  // 254 characters
  struct Case {
    std::string name;
    bool valid;
    std::string reason;
  } cases[] = {
      {"pkg.corp.com", true, ""},
      {"my-pkg.team1.corp.example.com", true, ""},
      {"", false, "Fully qualified name of a package cannot be empty"},
      {"pkg.corp", false,
       "Invalid name: pkg.corp should be a fully qualified name with at least three segments "
       "separated by dots"},
      {"pkg", false,
       "Invalid name: pkg should be a fully qualified name with at least three segments separated "
       "by dots"},
      {"Pkg.corp.com", false, kSubdomainMessage},
      {"pkg..corp.com", false, kSubdomainMessage},
      {"-pkg.corp.com", false, kSubdomainMessage},
      {"pkg.corp.com-", false, kSubdomainMessage},
      {"pkg.corp.com.", false, kSubdomainMessage},
      {"pkg_x.corp.com", false, kSubdomainMessage},
      {" pkg.corp.com", false, kSubdomainMessage},
      {long_name, false, "must be no more than 253 characters"},
      {long_name + "_", false, "must be no more than 253 characters," + kSubdomainMessage},
  };
  for (const auto& c : cases) {
    plugin::ui::Validation v = validate_reference_name(c.name);
    EXPECT_EQ(v.valid, c.valid) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(HelmChartSubPath, SuffixesAndSlashesRemoved) {
  struct Case {
    std::vector<std::string> include_paths;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"chart/**/*"}, "chart"},
      {{"chart/"}, "chart"},
      {{"chart//"}, "chart"},
      {{"chart/*"}, "chart"},
      {{"chart/**"}, "chart"},
      {{"charts/web/**/*", "other/*"}, "charts/web"},
      {{"chart"}, "chart"},
      // each suffix goes once, in order: "/**/*" first, then "/**", then "/*"
      {{"a/**/*/**/*"}, "a/**"},
      {{"a/*/**"}, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helm_chart_sub_path(c.include_paths), c.want)
        << (c.include_paths.empty() ? "(none)" : c.include_paths.front());
  }
}

// The star is special only as the exact answer: with a blank in front it is treated as an ordinary
// list, whose one entry is trimmed to "*". Empty entries, such as those left by ",,", are dropped.
TEST(IncludePaths, StarMeansAllOtherAnswersAreSplit) {
  EXPECT_EQ(parse_include_paths("*"), std::vector<std::string>{});
  EXPECT_EQ(parse_include_paths(" *"), std::vector<std::string>{"*"});
  EXPECT_EQ(parse_include_paths("config/**/*, values.yml ,,"),
            (std::vector<std::string>{"config/**/*", "values.yml"}));
  EXPECT_EQ(split_paths(""), std::vector<std::string>{});
  EXPECT_EQ(split_paths(" a ,b"), (std::vector<std::string>{"a", "b"}));
}

// Wraps the directories in a config whose other fields keep their defaults.
cfg::Config config_with(std::vector<cfg::Directory> dirs) {
  cfg::Config c;
  c.directories = std::move(dirs);
  return c;
}

// An earlier choice is recognised only from a config with one directory holding one content.
// Nothing to go on gives an empty string, while a second directory or a second content gives the
// marker for multiple selections.
TEST(EarlierFetchOption, FromTheDocument) {
  authoring::PackageBuild plain = authoring::new_package_build();
  authoring::PackageBuild helm = authoring::new_package_build();
  // The helm step stands behind a zub step here, so the lookup has to search the whole list of
  // steps and not just the first.
  helm.set_app_spec(apis::AppSpec{
      .template_ = {apis::AppTemplate{.zub = apis::AppTemplateZub{}},
                    apis::AppTemplate{.helm_template = apis::AppTemplateHelmTemplate{}}}});

  // The smallest config that names a source: one directory with one content, which each row
  // varies.
  auto one = [](cfg::DirectoryContents c) {
    return config_with({cfg::Directory{.path = "upstream", .contents = {std::move(c)}}});
  };
  cfg::DirectoryContents git{.path = ".", .git = cfg::DirectoryContentsGit{.url = "u"}};
  cfg::DirectoryContents release{.path = ".",
                                 .github_release = cfg::DirectoryContentsGithubRelease{}};
  cfg::DirectoryContents chart{.path = ".", .helm_chart = cfg::DirectoryContentsHelmChart{}};
  cfg::DirectoryContents dir{.path = ".", .directory = cfg::DirectoryContentsDirectory{}};
  // Sets two sources on one content to pin down the precedence: the release is reported, not the
  // chart.
  cfg::DirectoryContents both = release;
  both.helm_chart = cfg::DirectoryContentsHelmChart{};
  // A source kind that the dialogue has no option for; the expected answer is empty, the same as
  // for no source at all.
  cfg::DirectoryContents http{.path = ".", .http = cfg::DirectoryContentsHTTP{}};

  struct Case {
    std::string name;
    cfg::Config config;
    // A pointer, so that the rows can share the two builds; both outlive the table.
    const authoring::PackageBuild* build;
    std::string want;
  } cases[] = {
      {"no directories", cfg::Config{}, &plain, ""},
      {"directory without contents", config_with({cfg::Directory{.path = "upstream"}}), &plain, ""},
      {"two directories",
       config_with({cfg::Directory{.path = "a", .contents = {git}},
                    cfg::Directory{.path = "b", .contents = {git}}}),
       &plain, "MultipleFetchOptionsSelected"},
      {"two contents", config_with({cfg::Directory{.path = "a", .contents = {git, dir}}}), &plain,
       "MultipleFetchOptionsSelected"},
      {"github release", one(release), &plain, "Github Release"},
      {"github release before helm chart", one(both), &plain, "Github Release"},
      {"helm chart", one(chart), &plain, "Helm Chart from Helm Repository"},
      {"directory", one(dir), &plain, "Local Directory"},
      {"git", one(git), &plain, "Git Repository"},
      {"git with a helm template step", one(git), &helm, "Helm Chart from Git Repository"},
      {"another source", one(http), &plain, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(earlier_fetch_option(c.config, *c.build), c.want) << c.name;
  }
}

// A scratch directory as the package's working folder (the process stays where it is).
class InWorkDir : public ::testing::Test {
 protected:
  // Must stay declared before work_: members are initialised in declaration order, and work_ is
  // built from this folder's path.
  ScratchDir dir_;
  core::WorkDir work_{dir_.path().string()};
};

// This text and the two after it end in a newline, so a test can append "---\n" directly to start
// the next document.
const char* const kPackage =
    "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nmetadata:\n  name: "
    "pkg.corp.com.1.0.0\nspec:\n  refName: pkg.corp.com\n  version: 1.0.0\n";
const char* const kMetadata =
    "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: PackageMetadata\nmetadata:\n  name: "
    "pkg.corp.com\nspec:\n  displayName: pkg\n";
const char* const kInstall =
    "apiVersion: packaging.ostrim.dev/v1alpha1\nkind: PackageInstall\nmetadata:\n  name: pkg\n  "
    "annotations:\n    team: web\nspec:\n  serviceAccountName: pkg-sa\n";

// The three objects must carry their kind and apiVersion even when nothing was read, because they
// are later written out as they are.
TEST_F(InWorkDir, ResourcesFromAMissingFileStartNew) {
  PackageResources r = load_package_resources(work_);
  EXPECT_EQ(r.package.kind, "Package");
  EXPECT_EQ(r.package.api_version, "data.packaging.ostrim.dev/v1alpha1");
  EXPECT_EQ(r.metadata.kind, "PackageMetadata");
  EXPECT_EQ(r.metadata.api_version, "data.packaging.ostrim.dev/v1alpha1");
  EXPECT_EQ(r.install.kind, "PackageInstall");
  EXPECT_EQ(r.install.api_version, "packaging.ostrim.dev/v1alpha1");
  EXPECT_EQ(r.package.spec.ref_name, "");
}

// The Deployment's error must be dropped because its type is known and is none of the three
// wanted. The text also opens and closes with a separator, which must not turn into an error about
// an empty document.
TEST_F(InWorkDir, ResourcesOfOtherKindsAreSkippedWithoutHidingTheRest) {
  // A kind the loader refuses, an App and a Secret come before the three documents.
  dir_.write(
      "package-resources.yml",
      std::string("---\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: d\n---\n") +
          "apiVersion: plonctrl.r7mq.io/v1alpha1\nkind: App\nmetadata:\n  name: a\n---\n" +
          "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\nstringData:\n  a: b\n---\n" +
          kPackage + "---\n" + kMetadata + "---\n" + kInstall + "---\n");
  PackageResources r = load_package_resources(work_);
  EXPECT_EQ(r.package.spec.version, "1.0.0");
  EXPECT_EQ(r.metadata.spec.display_name, "pkg");
  EXPECT_EQ(r.install.metadata.annotations.at("team"), "web");
}

// Covers both ways to fail: too many documents of one kind, found once all are read, and a
// document that cannot be read but may be one of ours. The broken last document has no readable
// type, so it is reported and not skipped, although a good Package comes before it.
TEST_F(InWorkDir, ResourcesRefused) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  } cases[] = {
      {"two packages", std::string(kPackage) + "---\n" + kPackage, "More than 1 Package found"},
      {"two metadatas", std::string(kMetadata) + "---\n" + kMetadata,
       "More than 1 PackageMetadata found"},
      {"two installs", std::string(kInstall) + "---\n" + kInstall,
       "More than 1 PackageInstall found"},
      {"a package that does not decode",
       "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nspec:\n  version: [1]\n",
       "Parsing resource config 'package-resources.yml': Unmarshaling Package: spec.version: "
       "expected a string, got a list"},
      {"a document that is not YAML", std::string(kPackage) + "---\nkind: [\n",
       "Parsing resource config 'package-resources.yml': Unmarshaling doc: "},
  };
  for (const auto& c : cases) {
    dir_.write("package-resources.yml", c.content);
    try {
      // The texts name the file as it is named in the working folder.
      work_.relative_errors([&] { return load_package_resources(work_); });
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      // Compares just the start, since the last case leaves out the parser's own description of
      // the fault.
      EXPECT_THAT(e.message(), ::testing::StartsWith(c.error)) << c.name;
    }
  }
}

// Runs the defaults on an empty install and on one that a user has filled in. Existing values
// survive in the second, except for the version selection, which is replaced in both.
TEST(PackageInstallDefaults, KeepsAnnotationsAndResetsTheConstraint) {
  apis::PackageInstall fresh;
  default_package_install(fresh, "pkg.corp.com", "pkg");
  EXPECT_EQ(fresh.metadata.annotations,
            (std::map<std::string, std::string>{{"trisk.ostrim.dev/local-fetch-0", "."}}));
  EXPECT_EQ(fresh.metadata.name, "pkg");
  EXPECT_EQ(fresh.spec.service_account_name, "pkg-sa");
  // Stops the test here if the reference is absent, as the next lines dereference it.
  ASSERT_TRUE(fresh.spec.package_ref);
  EXPECT_EQ(fresh.spec.package_ref->ref_name, "pkg.corp.com");
  EXPECT_EQ(fresh.spec.package_ref->version_selection,
            apis::VersionSelectionSemver{.constraints = "0.0.0"});

  apis::PackageInstall edited;
  edited.metadata.name = "web";
  edited.metadata.annotations = {{"team", "web"}};
  edited.spec.service_account_name = "deployer";
  // The reference exists but has no name, so the name must be filled in. The prereleases setting
  // is there to show that the selection is replaced as a whole: the expected value has none.
  edited.spec.package_ref = apis::PackageRef{
      .version_selection = apis::VersionSelectionSemver{
          .constraints = ">=1.0.0", .prereleases = apis::VersionSelectionSemverPrereleases{}}};
  default_package_install(edited, "pkg.corp.com", "pkg");
  EXPECT_EQ(edited.metadata.annotations, (std::map<std::string, std::string>{{"team", "web"}}));
  EXPECT_EQ(edited.metadata.name, "web");
  EXPECT_EQ(edited.spec.service_account_name, "deployer");
  EXPECT_EQ(edited.spec.package_ref->ref_name, "pkg.corp.com");
  EXPECT_EQ(edited.spec.package_ref->version_selection,
            apis::VersionSelectionSemver{.constraints = "0.0.0"});
}

// The old display name gives way to "web", the part before the first dot. The short description is
// already set and stays, while the empty long one takes the full name.
TEST(ReferenceNameDefaults, DisplayNameAlwaysDescriptionsOnlyWhenEmpty) {
  PackageResources r;
  r.metadata.spec.display_name = "old";
  r.metadata.spec.short_description = "Short";
  default_from_reference_name(r, "web.corp.com");
  EXPECT_EQ(r.metadata.metadata.name, "web.corp.com");
  EXPECT_EQ(r.package.spec.ref_name, "web.corp.com");
  EXPECT_EQ(r.metadata.spec.display_name, "web");
  EXPECT_EQ(r.metadata.spec.short_description, "Short");
  EXPECT_EQ(r.metadata.spec.long_description, "web.corp.com");
}

}  // namespace
}  // namespace trisk::cmd::package::init
