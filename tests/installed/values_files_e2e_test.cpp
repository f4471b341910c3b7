// The files values travel in. Values and overlay files hold secrets: when one is not valid YAML,
// `package install` refuses it naming the file, the line and the column, and nothing of the
// file's text reaches the output, also with --debug (which logs the requests and more). A values
// file the user names for output is written through the user's symbolic link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "kube/typed.h"
#include "support/e2e.h"

namespace {

using ::testing::HasSubstr;

constexpr std::string_view kMarker = "SECRETPW";

TEST(ValuesFilesE2E, MalformedValuesAndOverlaysNeverEchoTheirText) {
  e2e::Sandbox cluster({.namespace_name = "apps"});
  struct Case {
    std::string name;
    std::string yaml;   // holds the marker
    std::string where;  // "line L, column C" of the fault
  } cases[] = {
      {"alias of an unknown anchor", "user: admin\npassword: *SECRETPW\n", "line 2, column 11"},
      {"int tag on a secret", "a: !!int SECRETPW\n", "line 1, column 10"},
      {"float tag on a secret", "a: !!float SECRETPW\n", "line 1, column 12"},
      {"bool tag on a secret", "a: !!bool SECRETPW\n", "line 1, column 11"},
      {"null tag on a secret", "a: !!null SECRETPW\n", "line 1, column 11"},
      {"secret as a duplicate key", "SECRETPW: 1\nSECRETPW: 2\n", "line 2, column 1"},
      {"alias inside its own anchor", "a: &SECRETPW [*SECRETPW]\n", "line 1, column 15"},
      {"undefined tag handle", "a: !SECRETPW!x b\n", "line 1, column 4"},
      {"bad escape in a secret", "a: \"SECRETPW\\q\"\n", "line 1, column 13"},
      {"unclosed flow sequence", "a: [SECRETPW\n", "line 2, column 1"},
      {"secret before a colon", "a: SECRETPW: b\n", "line 1, column 12"},
      {"invalid UTF-8 after a secret", "a: SECRETPW\nb: \xC3\x28\n", "line 2, column 4"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = cluster.dir() + "/case" + std::to_string(i++) + ".yml";
    std::ofstream(path, std::ios::binary) << c.yaml;
    for (const char* flag : {"--values-file", "--zub-overlay-file"}) {
      for (bool debug : {false, true}) {
        SCOPED_TRACE(c.name + " " + flag + (debug ? " --debug" : ""));
        std::vector<std::string> args = {"install",   "web",   "-p", "web.example.com",
                                         "--version", "1.0.0", "-n", "apps",
                                         flag,        path};
        if (debug) args.push_back("--debug");
        e2e::Result r = cluster.jex_package(args);
        EXPECT_EQ(r.status, 1) << r.describe();
        EXPECT_EQ(r.out.find(kMarker), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(kMarker), std::string::npos) << r.err;
        const std::string file =
            std::string(flag) == "--values-file"
                ? "Error: Reading data values file '" + path + "': not valid YAML: yaml: "
                : "Error: Structuring overlays secret: Reading file: " + path + ": yaml: ";
        EXPECT_THAT(r.err, HasSubstr(file + c.where + ": ")) << r.err;
      }
    }
  }
  // Nothing was made for any of them.
  EXPECT_TRUE(
      cluster.client()->resource(kube::gvrs::kPackageInstalls, "apps")->list()["items"].empty());
}

// `installed get --values-file-output` writes the final target of a link the user named and keeps
// the link; a folder at the path is refused by name.
TEST(ValuesFilesE2E, ValuesFileOutputWritesThroughTheUsersLink) {
  namespace fs = std::filesystem;
  e2e::Sandbox cluster({.namespace_name = "apps"});
  auto client = cluster.client();
  client->resource(kube::gvrs::kSecrets, "apps")
      ->create({{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", "web-apps-values"}, {"namespace", "apps"}}},
                {"data", {{"values.yml", base::base64_encode("replicas: 2\n")}}}});
  client->resource(kube::gvrs::kPackageInstalls, "apps")
      ->create(
          {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
           {"kind", "PackageInstall"},
           {"metadata", {{"name", "web"}, {"namespace", "apps"}}},
           {"spec",
            {{"serviceAccountName", "web-apps-sa"},
             {"packageRef",
              {{"refName", "web.example.com"}, {"versionSelection", {{"constraints", "1.0.0"}}}}},
             {"values", {{{"secretRef", {{"name", "web-apps-values"}}}}}}}}});
  const fs::path dir = cluster.dir(), kept = dir / "kept";
  fs::create_directories(kept);
  struct Case {
    std::string name;
    std::string link_target;  // relative to the link's folder
    bool target_exists;
  } cases[] = {
      {"link to a file", "kept/values.yml", true},
      {"link to a file not there yet", "kept/new.yml", false},
      {"chain of links", "hop.yml", true},
  };
  fs::create_symlink("kept/values.yml", dir / "hop.yml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir / "link.yml";
    fs::remove(link);
    fs::remove(kept / "values.yml");
    fs::remove(kept / "new.yml");
    if (c.target_exists) std::ofstream(kept / "values.yml") << "old: true\n";
    fs::create_symlink(c.link_target, link);
    e2e::Result r = cluster.jex_package(
        {"installed", "get", "web", "-n", "apps", "--values-file-output", link.string()});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), c.link_target);
    const fs::path target = fs::canonical(link);
    EXPECT_EQ(base::read_file(target.string()), "replicas: 2\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::create_directories(dir / "adir");
  e2e::Result r = cluster.jex_package(
      {"installed", "get", "web", "-n", "apps", "--values-file-output", (dir / "adir").string()});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "Error: open " + (dir / "adir").string() + ": is a directory\n");
  EXPECT_TRUE(fs::is_empty(dir / "adir"));
}

}  // namespace
