/*
 * Tests the loader and writer of resource files end to end, through real files in a scratch
 * directory, injected stdin readers and the process's own standard input. Small YAML constants are
 * joined into multi-document inputs, and the result is compared by error text and by the number of
 * entries in each list. Partial results matter as much as messages: several tests check what was
 * kept before a failure. The last test writes a file, compares its exact text and loads it back.
 */
#include "trisk/authoring/resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "trisk/authoring/test_support.h"
#include "yaml/yaml.h"

namespace trisk::authoring {
namespace {

using testing::ScratchDir;

const std::string kAppDocument =
    "apiVersion: plonctrl.r7mq.io/v1alpha1\nkind: App\nmetadata:\n  name: app1\n"
    "spec:\n  fetch:\n  - git: {url: https://example.com/repo}\n";
const std::string kInstall =
    "apiVersion: packaging.ostrim.dev/v1alpha1\nkind: PackageInstall\nmetadata:\n  name: inst\n"
    "spec:\n  serviceAccountName: inst-sa\n  packageRef:\n    refName: pkg.example.com\n";
const std::string kPackage =
    "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nmetadata:\n"
    "  name: pkg.example.com.1.0.0\nspec:\n  refName: pkg.example.com\n  version: 1.0.0\n";
const std::string kMetadata =
    "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: PackageMetadata\nmetadata:\n"
    "  name: pkg.example.com\nspec:\n  displayName: pkg\n";
// `extra` and `bogus` are keys the decoder does not know; DecodedCopiesKeepKnownKeysOnly relies on
// both being dropped.
const std::string kSecret =
    "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  extra: dropped\n"
    "data:\n  key: dmFsdWU=\nstringData:\n  plain: text\ntype: Opaque\nbogus: 1\n";
const std::string kConfigMap =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm\ndata:\n  a: b\nbinaryData:\n  bin: "
    "AAE=\n";
// Shares apiVersion v1 with Secret and ConfigMap, so it shows that a matching version alone is not
// enough.
const std::string kPod = "apiVersion: v1\nkind: Pod\nmetadata:\n  name: p\n";

// Puts "---" between documents but not before the first or after the last. Each document must end
// in a newline, or the separator would run into its last line.
std::string join(std::initializer_list<std::string> docs) {
  std::string out;
  for (const auto& d : docs) out += (out.empty() ? "" : "---\n") + d;
  return out;
}

// Sizes of the six lists. Expected values are written by position, so the field order must match
// the one in counts() and in the tables below.
struct Counts {
  size_t apps, installs, packages, metadatas, secrets, config_maps;
  friend bool operator==(const Counts&, const Counts&) = default;
};
Counts counts(const Configs& c) {
  return {c.apps.size(),     c.package_installs.size(),
          c.packages.size(), c.package_metadatas.size(),
          c.secrets.size(),  c.config_maps.size()};
}
// Lets GoogleTest print readable counts when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{apps " << c.apps << ", installs " << c.installs << ", packages " << c.packages
            << ", metadatas " << c.metadatas << ", secrets " << c.secrets << ", config maps "
            << c.config_maps << "}";
}

// Each row is one file, loaded alone. In the Pod row the Package and PackageInstall load, the Pod
// throws and the PackageMetadata after it is never reached, giving {0, 1, 1, 0, 0, 0}. In the rows
// with two Apps or two PackageInstalls everything loads first, so the surplus entry is counted
// although an error is set.
TEST(ResourceLoader, MessagesAndPartialResults) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // "" for none; "%p" is replaced by the path
    // Checked for failing rows too, where it describes what was loaded before or despite the
    // error.
    Counts want;
  } cases[] = {
      {"every kind",
       join({kPackage, kMetadata, kInstall, kSecret, kConfigMap}),
       "",
       {0, 1, 1, 1, 1, 1}},
      {"one App with one PackageInstall", join({kAppDocument, kInstall}), "", {1, 1, 0, 0, 0, 0}},
      {"leading and trailing separators",
       "---\n" + join({kInstall, kPackage}) + "---\n",
       "",
       {0, 1, 1, 0, 0, 0}},
      {"separator lines with blanks and comments, empty documents",
       "--- # first\n" + kInstall + "---   \n# nothing here\n---\n\n---\n" + kPackage,
       "",
       {0, 1, 1, 0, 0, 0}},
      {"a Pod fails after the documents before it",
       join({kPackage, kInstall, kPod, kMetadata}),
       "Parsing resource config '%p': Unknown apiVersion 'v1' or kind 'Pod' for resource",
       {0, 1, 1, 0, 0, 0}},
      {"empty kind",
       join({kInstall, "metadata: {name: x}\n"}),
       "Parsing resource config '%p': Unknown apiVersion '' or kind '' for resource",
       {0, 1, 0, 0, 0, 0}},
      {"only Package and PackageMetadata",
       join({kPackage, kMetadata}),
       "Expected to find at least one App or PackageInstall, but found none",
       {0, 0, 1, 1, 0, 0}},
      {"empty file",
       "",
       "Expected to find at least one App or PackageInstall, but found none",
       {0, 0, 0, 0, 0, 0}},
      {"two Apps",
       join({kAppDocument, kAppDocument}),
       "Expected to find exactly one App or PackageInstall, but found multiple",
       {2, 0, 0, 0, 0, 0}},
      {"two PackageInstalls",
       join({kInstall, kAppDocument, kInstall}),
       "Expected to find exactly one App or PackageInstall, but found multiple",
       {1, 2, 0, 0, 0, 0}},
      {"kind of the wrong type",
       join({kInstall, "apiVersion: v1\nkind: [Secret]\n"}),
       "Parsing resource config '%p': Unmarshaling doc: kind: expected a string, got a list",
       {0, 1, 0, 0, 0, 0}},
      {"document that is not a mapping",
       join({kInstall, "- a\n- b\n"}),
       "Parsing resource config '%p': Unmarshaling doc: expected a mapping, got a list",
       {0, 1, 0, 0, 0, 0}},
      {"secret with data of the wrong type",
       join({kInstall, "apiVersion: v1\nkind: Secret\ndata: 5\n"}),
       "Parsing resource config '%p': Unmarshaling secret: data: expected a mapping, got a number",
       {0, 1, 0, 0, 0, 0}},
      {"secret with data that is not base64",
       join({kInstall, "apiVersion: v1\nkind: Secret\ndata:\n  k: not*base64\n"}),
       "Parsing resource config '%p': Unmarshaling secret: data.k: illegal base64 data at input "
       "byte 3",
       {0, 1, 0, 0, 0, 0}},
      {"config map with a list for data",
       join({kInstall, "apiVersion: v1\nkind: ConfigMap\ndata: [1]\n"}),
       "Parsing resource config '%p': Unmarshaling config map: data: expected a mapping, got a "
       "list",
       {0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse one file name, so each write must replace the previous content.
    std::string path = dir.write("resources.yml", c.content);
    ConfigsResult r = new_config_from_files({path});
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, which means `error` is set
      // and can be dereferenced.
      EXPECT_FALSE(r.error) << r.error->message();
    } else {
      std::string want = c.error;
      // The scratch path is known only at run time, hence the two-character placeholder. Messages
      // from the count checks name no path and are compared unchanged.
      if (auto at = want.find("%p"); at != std::string::npos) want.replace(at, 2, path);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), want);
    }
    EXPECT_EQ(counts(r.configs), c.want);
  }
}

// Malformed input for the decoders and the YAML parser. Only the start of each message is fixed
// here, since the rest comes from the codec or YAML layer.
TEST(ResourceLoader, DecodeFailuresOfEachKind) {
  ScratchDir dir;
  struct Case {
    std::string doc;
    std::string prefix;
  } cases[] = {
      {"apiVersion: plonctrl.r7mq.io/v1alpha1\nkind: App\nspec: 5\n", "Unmarshaling App: "},
      {"apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nspec: 5\n",
       "Unmarshaling Package: "},
      {"apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: PackageMetadata\nspec: 5\n",
       "Unmarshaling Package: "},
      {"apiVersion: packaging.ostrim.dev/v1alpha1\nkind: PackageInstall\nspec: 5\n",
       "Unmarshaling PackageInstall: "},
      {"apiVersion: packaging.ostrim.dev/v1alpha1\nkind: PackageInstall\nmetadata: [x]\n",
       "Unmarshaling PackageInstall: "},
      {"apiVersion: v1\nkind: Secret\nmetadata: 3\n", "Unmarshaling secret: "},
      {"key: [unclosed\n", "Unmarshaling doc: yaml: line "},
      {testing::yaml_bomb(), "Unmarshaling doc: yaml: line "},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters to keep the trace short when the document is long.
    SCOPED_TRACE(c.doc.substr(0, 60));
    // The valid Package in front gives each row something that must survive the failure.
    std::string path = dir.write("r.yml", kPackage + "---\n" + c.doc);
    auto t0 = std::chrono::steady_clock::now();
    ConfigsResult r = new_config_from_files({path});
    // A bound on time as well as outcome: an input that makes parsing very slow must be refused
    // quickly, not just eventually.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    ASSERT_TRUE(r.error);
    std::string prefix = "Parsing resource config '" + path + "': " + c.prefix;
    EXPECT_EQ(r.error->message().substr(0, prefix.size()), prefix) << r.error->message();
    // The message must go on after the prefix, so an error that loses its underlying cause fails
    // here.
    EXPECT_GT(r.error->message().size(), prefix.size()) << "the cause is named";
    EXPECT_EQ(r.configs.packages.size(), 1u) << "the document before is kept";
  }
}

// Covers failures while reading, before any YAML is parsed, and the order in which several paths
// are loaded.
TEST(ResourceLoader, ReadFailuresAndSeveralPaths) {
  ScratchDir dir;
  std::string first = dir.write("first.yml", kAppDocument);
  std::string missing = dir.file("missing.yml");
  // The third file exists and is valid, so an empty Package list can only mean that loading
  // stopped at the missing second path.
  ConfigsResult r = new_config_from_files({first, missing, dir.write("third.yml", kPackage)});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "Reading config '" + missing + "': open " + missing + ": no such file or directory");
  EXPECT_EQ(r.configs.apps.size(), 1u);
  EXPECT_TRUE(r.configs.packages.empty()) << "nothing after the failure is read";

  // A directory can be named but not read as a file. Only the prefix is compared, leaving the
  // system's wording open.
  ConfigsResult directory = new_config_from_files({dir.path().string()});
  ASSERT_TRUE(directory.error);
  EXPECT_EQ(directory.error->message().rfind("Reading config '" + dir.path().string() + "': ", 0),
            0u)
      << directory.error->message();

  // The injected reader throws in place of a real read failure; the loader must catch it and add
  // its own stdin prefix.
  ConfigsResult stdin_failed = new_config_from_files(
      {"-"}, []() -> std::string { throw base::Error("read /dev/stdin: bad file descriptor"); });
  ASSERT_TRUE(stdin_failed.error);
  EXPECT_EQ(stdin_failed.error->message(),
            "Reading config from stdin: read /dev/stdin: bad file descriptor");

  // Documents spread over files, standard input in between.
  ConfigsResult mixed = new_config_from_files({dir.write("a.yml", kPackage), "-", first}, [] {
    return join({kInstall, kSecret});
  });
  EXPECT_FALSE(mixed.error) << mixed.error->message();
  // One Package from a.yml, a PackageInstall and a Secret from the reader, and the App from
  // first.yml. The App and PackageInstall come from different sources, so this also shows that the
  // final check looks at the combined lists.
  EXPECT_EQ(counts(mixed.configs), (Counts{1, 1, 1, 0, 1, 0}));
}

// Uses the default reader, so descriptor 0 itself is swapped for a pipe and then put back.
TEST(ResourceLoader, DashReadsTheProcessStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text = join({kInstall, kPackage});
  // Nothing reads the pipe yet, so the text has to fit in its buffer or this write would block.
  // The write end is closed next; while it stayed open, read_all_stdin would wait for more data
  // instead of seeing end of input.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // Keeps the original standard input so that it can be restored for later tests in the same
  // process.
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // No assertion that can leave the test stands between the swap and the restore, so standard
  // input is put back before results are checked.
  ConfigsResult r = new_config_from_files({"-"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(counts(r.configs), (Counts{0, 1, 1, 0, 0, 0}));
}

// Checks the content of decoded entries rather than their number.
TEST(ResourceLoader, DecodedCopiesKeepKnownKeysOnly) {
  ScratchDir dir;
  ConfigsResult r =
      new_config_from_files({dir.write("r.yml", join({kInstall, kSecret, kConfigMap, kPackage}))});
  ASSERT_FALSE(r.error) << r.error->message();
  // Keys come out in sorted order because nlohmann::json stores objects in an ordered map. `extra`
  // and `bogus` are gone, and the null creationTimestamp comes from encoding ObjectMeta.
  EXPECT_EQ(yaml::emit(r.configs.secrets.at(0)),
            "apiVersion: v1\n"
            "data:\n"
            "  key: dmFsdWU=\n"
            "kind: Secret\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "  name: s\n"
            "stringData:\n"
            "  plain: text\n"
            "type: Opaque\n");
  EXPECT_EQ(yaml::emit(r.configs.config_maps.at(0)),
            "apiVersion: v1\n"
            "binaryData:\n"
            "  bin: AAE=\n"
            "data:\n"
            "  a: b\n"
            "kind: ConfigMap\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "  name: cm\n");
  const auto& install = r.configs.package_installs.at(0);
  EXPECT_EQ(install.metadata.name, "inst");
  EXPECT_EQ(install.spec.service_account_name, "inst-sa");
  // `package_ref` is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(install.spec.package_ref);
  EXPECT_EQ(install.spec.package_ref->ref_name, "pkg.example.com");

  auto objects = r.configs.pkgs_as_objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["kind"], "Package");
  EXPECT_EQ(objects[0]["metadata"]["name"], "pkg.example.com.1.0.0");
  EXPECT_EQ(objects[0]["spec"]["version"], "1.0.0");
  // Changes the returned JSON, then looks at the stored Package to prove that the two share no
  // data.
  objects[0]["spec"]["version"] = "2.0.0";
  EXPECT_EQ(r.configs.packages[0].spec.version, "1.0.0") << "independent copies";
}

TEST(ResourceLoader, SecretDataWrappedOverLines) {
  ScratchDir dir;
  // base64 as the usual tools print it, wrapped and pasted into a literal block.
  const std::string wrapped =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: w\ndata:\n  key: |\n    aGVsbG8g\n"
      "    d29ybGQ=\n  crlf: \"aGVs\\r\\nbG8=\"\n";
  ConfigsResult r = new_config_from_files({dir.write("r.yml", join({kInstall, wrapped}))});
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.configs.secrets.size(), 1u);
  // The literal block keeps a newline after both lines; the stored value has neither. The quoted
  // value below loses a CR LF pair in the same way.
  EXPECT_EQ(r.configs.secrets[0]["data"]["key"], "aGDyfC4hg91ruPR=");
  EXPECT_EQ(r.configs.secrets[0]["data"]["crlf"], "aGVsbG8=");

  // A bad byte after a line break is reported at its place in the value as written.
  ConfigsResult bad = new_config_from_files({dir.write(
      "b.yml", join({kInstall, "apiVersion: v1\nkind: Secret\ndata:\n  k: \"aGVs\\nbG*=\"\n"}))});
  // Counting from 0 in the unwrapped input, "aGVs" is bytes 0 to 3, the line break 4, "bG" 5 and
  // 6, and "*" 7. Had the break been removed before the check, the message would say 6.
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message(),
            "Parsing resource config '" + dir.file("b.yml") +
                "': Unmarshaling secret: data.k: illegal base64 data at input "
                "byte 7");
}

TEST(ResourceLoader, FiftyMegabyteFile) {
  ScratchDir dir;
  // 500 ConfigMaps of 100 KB each after one PackageInstall.
  std::string big = kInstall;
  // 100 * 1024 is 102,400 bytes, so 500 payloads alone make 51,200,000 bytes, above the 50,000,000
  // asserted below.
  std::string value(100 * 1024, 'v');
  for (int i = 0; i < 500; ++i) {
    big += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm" + std::to_string(i) +
           "\ndata:\n  payload: " + value + "\n";
  }
  ASSERT_GT(big.size(), 50u * 1000 * 1000);
  std::string path = dir.write("big.yml", big);
  big.clear();
  ConfigsResult r = new_config_from_files({path});
  EXPECT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.configs.config_maps.size(), 500u);
  // The last entry has the last name, so documents were neither lost nor reordered.
  EXPECT_EQ(r.configs.config_maps[499]["metadata"]["name"], "cm499");
  // get_ref borrows the stored string, so the size is compared without copying the payload.
  EXPECT_EQ(r.configs.config_maps[499]["data"]["payload"].get_ref<const std::string&>().size(),
            value.size());
}

// Fills the three records by hand, compares the written file byte for byte, then loads it back and
// compares the records.
TEST(PackageResourcesFile, WrittenByInit) {
  ScratchDir dir;
  apis::Package pkg;
  pkg.metadata.name = "samplepackage.corp.com.0.0.0";
  pkg.spec.ref_name = "samplepackage.corp.com";
  pkg.spec.version = "0.0.0";
  apis::AppSpec app;
  app.fetch.resize(1);
  // emplace() creates an empty but present value, which is written as "git: {}"; left unset, the
  // key would not mark the chosen fetch type. `brek` and `plon` below work the same way.
  app.fetch[0].git.emplace();
  app.template_.resize(2);
  app.template_[0].zub.emplace();
  app.template_[0].zub->paths = {"config"};
  app.template_[1].brek.emplace();
  app.deploy.resize(1);
  app.deploy[0].plon.emplace();
  pkg.spec.template_.spec = app;

  apis::PackageMetadata meta;
  meta.metadata.name = "samplepackage.corp.com";
  meta.spec.display_name = "samplepackage";
  meta.spec.short_description = "samplepackage.corp.com";
  meta.spec.long_description = "samplepackage.corp.com";

  apis::PackageInstall install;
  install.metadata.name = "samplepackage";
  install.metadata.annotations = {{"trisk.ostrim.dev/local-fetch-0", "."}};
  install.spec.service_account_name = "samplepackage-sa";
  install.spec.package_ref.emplace();
  install.spec.package_ref->ref_name = "samplepackage.corp.com";
  install.spec.package_ref->version_selection.emplace();
  install.spec.package_ref->version_selection->constraints = "0.0.0";

  // A fixed umask makes the file mode predictable whatever the environment. It applies to the
  // whole process, so the old value is restored straight after the write.
  mode_t old_umask = ::umask(027);
  write_package_resources(pkg, meta, install, dir.path().string());
  ::umask(old_umask);
  // Unset fields such as releasedAt and openAPIv3 appear as null, and each separator follows a
  // blank line because the documents already end in a newline.
  const std::string want =
      "apiVersion: data.packaging.ostrim.dev/v1alpha1\n"
      "kind: Package\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: samplepackage.corp.com.0.0.0\n"
      "spec:\n"
      "  refName: samplepackage.corp.com\n"
      "  releasedAt: null\n"
      "  template:\n"
      "    spec:\n"
      "      deploy:\n"
      "      - plon: {}\n"
      "      fetch:\n"
      "      - git: {}\n"
      "      template:\n"
      "      - zub:\n"
      "          paths:\n"
      "          - config\n"
      "      - brek: {}\n"
      "  valuesSchema:\n"
      "    openAPIv3: null\n"
      "  version: 0.0.0\n"
      "\n---\n"
      "apiVersion: data.packaging.ostrim.dev/v1alpha1\n"
      "kind: PackageMetadata\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: samplepackage.corp.com\n"
      "spec:\n"
      "  displayName: samplepackage\n"
      "  longDescription: samplepackage.corp.com\n"
      "  shortDescription: samplepackage.corp.com\n"
      "\n---\n"
      "apiVersion: packaging.ostrim.dev/v1alpha1\n"
      "kind: PackageInstall\n"
      "metadata:\n"
      "  annotations:\n"
      "    trisk.ostrim.dev/local-fetch-0: .\n"
      "  creationTimestamp: null\n"
      "  name: samplepackage\n"
      "spec:\n"
      "  packageRef:\n"
      "    refName: samplepackage.corp.com\n"
      "    versionSelection:\n"
      "      constraints: 0.0.0\n"
      "  serviceAccountName: samplepackage-sa\n";
  EXPECT_EQ(dir.read("package-resources.yml"), want);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("package-resources.yml").c_str(), &st), 0);
  // 0777 with the bits of umask 027 cleared is 0750.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Read back through the loader: the same three records.
  ConfigsResult r = new_config_from_files({dir.file("package-resources.yml")});
  ASSERT_FALSE(r.error) << r.error->message();
  // Asserted rather than expected, because the comparisons below index the first entry of each
  // list.
  ASSERT_EQ(counts(r.configs), (Counts{0, 1, 1, 1, 0, 0}));
  // Full equality also covers the fields written as null, which must read back as unset.
  EXPECT_EQ(r.configs.packages[0], pkg);
  EXPECT_EQ(r.configs.package_metadatas[0], meta);
  EXPECT_EQ(r.configs.package_installs[0], install);
}

}  // namespace
}  // namespace trisk::authoring
