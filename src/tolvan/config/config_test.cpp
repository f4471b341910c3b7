/*
 * Pins down the exact YAML text, the error messages and the version choices of the configuration
 * code. The document tests build records or parse text, then compare whole outputs, so a change in
 * key order, quoting or omission fails them. The file test goes through a temporary directory and
 * also looks at permission bits. The selection tests are mostly one table whose expected column
 * holds either the chosen text or the error, including the per-filter counts.
 */
#include "tolvan/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace tolvan::config {
namespace {

// Runs the callable and returns the message of the base::Error it throws. Other exception types
// are not caught and fail the test by themselves. If nothing is thrown, the fixed text in the last
// line matches none of the expected messages, so a missing error shows up as an ordinary mismatch.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// Puts one source into a single directory named "upstream" of an otherwise default config. That is
// where the "path: upstream", apiVersion and kind lines in the expected texts come from.
Config one_content(DirectoryContents contents) {
  Config c;
  Directory d;
  d.path = "upstream";
  d.contents.push_back(std::move(contents));
  c.directories.push_back(std::move(d));
  return c;
}

// Compares complete documents, so these cases check the keys that must be missing as much as those
// that must be present.
TEST(Config, WritingRules) {
  struct Case {
    const char* name;
    Config config;
    const char* want;
  };
  // The tag is left empty on purpose: it is a key that is always written, so the text must contain
  // an empty tag, while the equally empty url must not appear.
  DirectoryContents release{.path = "."};
  release.github_release = DirectoryContentsGithubRelease{.slug = "acme/widgets", .latest = true};
  release.github_release->disable_auto_checksum_validation = true;
  release.include_paths = {"config/**/*"};

  DirectoryContents local{.path = "."};
  local.directory = DirectoryContentsDirectory{.path = "/work/pkg"};

  // This record and legal_unset differ only in whether the optional list is set. An empty list
  // that is set must be written as "legalPaths: []", and an unset one must leave no key.
  DirectoryContents legal_set{.path = "vendor"};
  // The manual record has no fields, so its presence is the whole information; it must come out as
  // "manual: {}" and not be dropped as empty.
  legal_set.manual = DirectoryContentsManual{};
  legal_set.legal_paths = std::vector<std::string>{};

  DirectoryContents legal_unset{.path = "vendor"};
  legal_unset.manual = DirectoryContentsManual{};

  DirectoryContents git{.path = "."};
  git.git = DirectoryContentsGit{.url = "https://example.com/repo.git", .ref = "origin/main"};
  git.include_paths = {"config/**/*"};

  DirectoryContents chart{.path = "."};
  // The chart has no helmVersion, and its repository has no secretRef, so both keys must be
  // missing from the text at their own levels.
  chart.helm_chart = DirectoryContentsHelmChart{.name = "nginx", .version = "1.2.3"};
  chart.helm_chart->repository =
      DirectoryContentsHelmChartRepo{.url = "https://charts.example.com"};

  DirectoryContents image{.path = "."};
  image.image = DirectoryContentsImage{.url = "registry.example.com/app"};
  image.image->pre_resolved_tag = "1.0.0";  // never written

  // Expected keys are in sorted order at each level, which is why "directories" stands before
  // "kind" and "path" follows "contents". A new key has to be placed by its spelling, not by its
  // position in the struct.
  const Case cases[] = {
      {"no directories", Config{},
       "apiVersion: tolvan.r7mq.io/v1alpha1\n"
       "kind: Config\n"
       "minimumRequiredVersion: \"\"\n"},
      {"github release with latest", one_content(release),
       "apiVersion: tolvan.r7mq.io/v1alpha1\n"
       "directories:\n"
       "- contents:\n"
       "  - githubRelease:\n"
       "      disableAutoChecksumValidation: true\n"
       "      latest: true\n"
       "      slug: acme/widgets\n"
       "      tag: \"\"\n"
       "    includePaths:\n"
       "    - config/**/*\n"
       "    path: .\n"
       "  path: upstream\n"
       "kind: Config\n"
       "minimumRequiredVersion: \"\"\n"},
      {"directory source", one_content(local),
       "apiVersion: tolvan.r7mq.io/v1alpha1\n"
       "directories:\n"
       "- contents:\n"
       "  - directory:\n"
       "      path: /work/pkg\n"
       "    path: .\n"
       "  path: upstream\n"
       "kind: Config\n"
       "minimumRequiredVersion: \"\"\n"},
      {"legalPaths empty but set", one_content(legal_set),
       "apiVersion: tolvan.r7mq.io/v1alpha1\n"
       "directories:\n"
       "- contents:\n"
       "  - legalPaths: []\n"
       "    manual: {}\n"
       "    path: vendor\n"
       "  path: upstream\n"
       "kind: Config\n"
       "minimumRequiredVersion: \"\"\n"},
      {"legalPaths unset", one_content(legal_unset),
       "apiVersion: tolvan.r7mq.io/v1alpha1\n"
       "directories:\n"
       "- contents:\n"
       "  - manual: {}\n"
       "    path: vendor\n"
       "  path: upstream\n"
       "kind: Config\n"
       "minimumRequiredVersion: \"\"\n"},
      {"git source", one_content(git),
       "apiVersion: tolvan.r7mq.io/v1alpha1\n"
       "directories:\n"
       "- contents:\n"
       "  - git:\n"
       "      ref: origin/main\n"
       "      url: https://example.com/repo.git\n"
       "    includePaths:\n"
       "    - config/**/*\n"
       "    path: .\n"
       "  path: upstream\n"
       "kind: Config\n"
       "minimumRequiredVersion: \"\"\n"},
      {"helm chart", one_content(chart),
       "apiVersion: tolvan.r7mq.io/v1alpha1\n"
       "directories:\n"
       "- contents:\n"
       "  - helmChart:\n"
       "      name: nginx\n"
       "      repository:\n"
       "        url: https://charts.example.com\n"
       "      version: 1.2.3\n"
       "    path: .\n"
       "  path: upstream\n"
       "kind: Config\n"
       "minimumRequiredVersion: \"\"\n"},
      {"pre-resolved tag is not written", one_content(image),
       "apiVersion: tolvan.r7mq.io/v1alpha1\n"
       "directories:\n"
       "- contents:\n"
       "  - image:\n"
       "      url: registry.example.com/app\n"
       "    path: .\n"
       "  path: upstream\n"
       "kind: Config\n"
       "minimumRequiredVersion: \"\"\n"},
  };
  // The case name is attached to the failure, as the loop would otherwise report the same source
  // line for each case.
  for (const auto& c : cases) EXPECT_EQ(c.config.as_bytes(), c.want) << c.name;
}

// Every record and key, in the document's own spelling: reading and writing it again must give the
// same text, so a misspelt key on either side shows up as a lost or changed line.
constexpr const char* kEveryKey = R"(apiVersion: tolvan.r7mq.io/v1alpha1
directories:
- contents:
  - excludePaths:
    - '*.md'
    git:
      depth: 1
      lfsSkipSmudge: true
      ref: origin/main
      refSelection:
        semver:
          constraints: '>=1.0.0'
          prereleases:
            identifiers:
            - rc
      secretRef:
        name: git-creds
      skipInitSubmodules: true
      url: https://example.com/repo.git
      verification:
        publicKeysSecretRef:
          name: keys
    ignorePaths:
    - tmp/**
    includePaths:
    - config/**/*
    legalPaths:
    - LICENSE
    newRootPath: sub
    path: .
    permissions: 420
  - hg:
      evolve: true
      ref: default
      secretRef:
        name: hg-creds
      url: https://example.com/hg
    path: hg
  - http:
      disableUnpack: true
      secretRef:
        name: http-creds
      sha256: abc123
      url: https://example.com/file.tgz
    path: http
  - image:
      dangerousSkipTLSVerify: true
      secretRef:
        name: reg
      tagSelection:
        semver:
          constraints: <2.0.0
      url: registry.example.com/app
    path: image
  - hurlexBundle:
      dangerousSkipTLSVerify: true
      image: registry.example.com/bundle
      recursive: true
      secretRef:
        name: reg
      tagSelection:
        semver:
          prereleases: {}
    path: bundle
  - githubRelease:
      assetNames:
      - app.tgz
      checksums:
        app.tgz: sha256:def
      disableAutoChecksumValidation: true
      http:
        url: https://api.example.com
      latest: true
      secretRef:
        name: gh
      slug: acme/widgets
      tag: v1.0.0
      tagSelection:
        semver:
          constraints: 1.x
      unpackArchive:
        path: app.tgz
      url: https://api.example.com
    path: gh
  - helmChart:
      helmVersion: "3"
      name: nginx
      repository:
        secretRef:
          name: helm-creds
        url: https://charts.example.com
      version: 1.2.3
    path: chart
  - manual: {}
    path: manual
  - directory:
      path: /src
    path: local
  - inline:
      paths:
        a.yml: |
          x: 1
      pathsFrom:
      - secretRef:
          directoryPath: secrets
          name: s1
      - configMapRef:
          name: c1
    path: inline
  path: upstream
  permissions: 493
kind: Config
minimumRequiredVersion: 0.1.0
)";

// The input must already be in the emitter's own form, with sorted keys and its choice of quotes,
// because the output is compared character by character. A new key in the document format belongs
// in the text above at its sorted place. The field checks below add what the text comparison
// cannot show: two keys bound to each other's fields would still round-trip.
TEST(Config, EveryKeyRoundTrips) {
  const Config c = new_config_from_bytes(kEveryKey);
  EXPECT_EQ(c.as_bytes(), kEveryKey);

  // An assertion that stops the test, since the next line indexes the list. The later size and
  // presence assertions guard the accesses after them in the same way.
  ASSERT_EQ(c.directories.size(), 1u);
  const Directory& d = c.directories[0];
  // Modes are decimal in the document: 493 = 7*64 + 5*8 + 5, which is octal 0755.
  EXPECT_EQ(d.permissions, 0755u);
  ASSERT_EQ(d.contents.size(), 10u);
  const DirectoryContents& first = d.contents[0];
  ASSERT_TRUE(first.git);
  EXPECT_EQ(first.git->depth, 1);
  EXPECT_TRUE(first.git->skip_init_submodules);
  EXPECT_EQ(first.git->verification->public_keys_secret_ref->name, "keys");
  EXPECT_EQ(first.git->ref_selection->semver->prereleases->identifiers,
            std::vector<std::string>{"rc"});
  // Comparing the optional directly with a vector also fails when the optional is unset, so no
  // separate presence check is needed.
  EXPECT_EQ(first.legal_paths, std::vector<std::string>{"LICENSE"});
  // 420 = 6*64 + 4*8 + 4, which is octal 0644.
  EXPECT_EQ(first.permissions, 0644u);
  // The document has "prereleases: {}" here. The record must survive as set but empty, because
  // selection then admits all pre-releases, whereas an absent record drops them.
  EXPECT_EQ(d.contents[4].hurlex_bundle->tag_selection->semver->prereleases->identifiers.size(),
            0u);
  EXPECT_EQ(d.contents[5].github_release->checksums.at("app.tgz"), "sha256:def");
  EXPECT_EQ(d.contents[5].github_release->unpack_archive->path, "app.tgz");
  // The document quotes this value. Unquoted, 3 would read as a number, which a string field
  // refuses, so the emitter has to put the quotes back.
  EXPECT_EQ(d.contents[6].helm_chart->helm_version, "3");
  EXPECT_TRUE(d.contents[7].manual);
  // The block scalar in the document keeps its final line break, so the newline is part of the
  // file content.
  EXPECT_EQ(d.contents[9].inline_->paths.at("a.yml"), "x: 1\n");
  EXPECT_EQ(d.contents[9].inline_->paths_from[0].secret_ref->directory_path, "secrets");
  EXPECT_EQ(d.contents[9].inline_->paths_from[1].config_map_ref->name, "c1");
  EXPECT_EQ(c.minimum_required_version, "0.1.0");
}

// Unknown keys are placed at three depths: the document, a directory and a git source. Each must
// be ignored without an error and be gone after writing, so loading and saving a document loses
// keys this code does not know.
TEST(Config, UnknownKeysAreDroppedOnResave) {
  const Config c = new_config_from_bytes(R"(apiVersion: tolvan.r7mq.io/v1alpha1
kind: Config
futureTopLevel: {a: 1}
directories:
- path: upstream
  lazy: true
  contents:
  - path: .
    git: {url: https://example.com/r.git, ref: origin/main, sparse: [x]}
    legalPaths: null
)");
  // minimumRequiredVersion appears although the input lacks it, since it is written even when
  // empty.
  EXPECT_EQ(c.as_bytes(), R"(apiVersion: tolvan.r7mq.io/v1alpha1
directories:
- contents:
  - git:
      ref: origin/main
      url: https://example.com/r.git
    path: .
  path: upstream
kind: Config
minimumRequiredVersion: ""
)");
  EXPECT_FALSE(c.directories[0].contents[0].legal_paths);  // null is absent
}

// Each message is compared in full, including the key path with its list indexes.
TEST(Config, ReadingErrorsNameTheKey) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // The cases cover the places where a path is put together: the root, which has no path to name;
  // list elements; nested records; the selection records declared in another header; and map
  // entries, where the map key becomes a path part, as in "paths.a". The -1 case checks the range
  // of the unsigned 32-bit mode, whose top value is 4294967295.
  const Case cases[] = {
      {"directories: 5", "Unmarshaling config: directories: expected a list, got a number"},
      {"- a\n- b", "Unmarshaling config: expected a mapping, got a list"},
      {"directories:\n- path: upstream\n  contents:\n  - path: 1\n",
       "Unmarshaling config: directories[0].contents[0].path: expected a string, got a number"},
      {"directories:\n- contents:\n  - git: {depth: deep}\n",
       "Unmarshaling config: directories[0].contents[0].git.depth: expected an integer, got a "
       "string"},
      {"directories:\n- permissions: -1\n",
       "Unmarshaling config: directories[0].permissions: expected an integer from 0 to "
       "4294967295, got -1"},
      {"directories:\n- contents:\n  - legalPaths: [1]\n",
       "Unmarshaling config: directories[0].contents[0].legalPaths[0]: expected a string, got a "
       "number"},
      {"directories:\n- contents:\n  - image: {tagSelection: {semver: {constraints: 5}}}\n",
       "Unmarshaling config: directories[0].contents[0].image.tagSelection.semver.constraints: "
       "expected a string, got a number"},
      {"directories:\n- contents:\n  - inline: {paths: {a: [1]}}\n",
       "Unmarshaling config: directories[0].contents[0].inline.paths.a: expected a string, got a "
       "list"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { new_config_from_bytes(c.doc); }), c.want);

  const std::string bad_yaml = error_of([] { new_config_from_bytes("a: [1, 2\n"); });
  // rfind with position 0 is a "starts with" test. Only the beginning is compared, so the YAML
  // parser's line number and wording may change freely.
  EXPECT_EQ(bad_yaml.rfind("Unmarshaling config: yaml: line ", 0), 0u) << bad_yaml;

  // Exponentially nested aliases are refused quickly instead of being expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level is a list of ten aliases to the level before. a0 holds 10 items, a1 stands for 100,
  // and a11 for 10^12, which could not be expanded in reasonable time or memory.
  for (int i = 1; i < 12; ++i) {
    const std::string p = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p + ", " + p + ", " + p +
            ", " + p + ", " + p + ", " + p + ", " + p + ", " + p + ", " + p + ", " + p + "]\n";
  }
  // Some error is required, but its wording is left open beyond the prefix.
  const std::string bomb_err = error_of([&] { new_config_from_bytes(bomb); });
  EXPECT_EQ(bomb_err.rfind("Unmarshaling config: ", 0), 0u) << bomb_err;

  // An empty document is a document with no keys.
  const Config empty = new_config_from_bytes("");
  // Reading nothing is not the same as Config{}: a default-constructed config carries the
  // apiVersion, while a decoded document without that key has an empty one. Code that must know
  // the document type can therefore tell that the key was missing.
  EXPECT_EQ(empty.api_version, "");
  EXPECT_TRUE(empty.directories.empty());
}

TEST(Config, MarshalingFailureIsWrapped) {
  // The byte 0xff cannot occur in valid UTF-8, so this path has no valid text form. Writing must
  // fail with the wrapped error instead of producing a broken document.
  DirectoryContents bad{.path = "\xff"};
  const std::string err = error_of([&] { one_content(bad).as_bytes(); });
  EXPECT_EQ(err.rfind("Marshaling config: ", 0), 0u) << err;
}

// Covers a write followed by a read, the mode of the new file, and the messages for missing files
// and wrong content.
TEST(Config, FilesAreWrittenWholeAndErrorsNameThem) {
  const base::TempDir tmp("tolvan-config-");
  const std::string dir = tmp.path();
  const std::string path = dir + "/tolvan.yml";

  DirectoryContents git{.path = "."};
  git.git = DirectoryContentsGit{.url = "https://example.com/r.git", .ref = "origin/main"};
  const Config c = one_content(git);
  // The umask belongs to the whole process. It is fixed so that the mode check does not depend on
  // the environment, and restored right after the write so that other tests keep theirs.
  const mode_t old = umask(022);
  write_config_file(path, c);
  umask(old);
  // Equality compares all fields of all nested records, so the file has to give back the complete
  // config.
  EXPECT_EQ(read_config_file(path), c);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 0777 with the bits of umask 022 removed is 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The path appears twice in the message: once from read_config_file and once from the failed
  // open beneath it.
  EXPECT_EQ(error_of([&] { read_config_file(dir + "/missing.yml"); }),
            "Reading config file '" + dir + "/missing.yml': open " + dir +
                "/missing.yml: no such file or directory");
  // A path is data: a "%s" in it is kept as written.
  const std::string odd = dir + "/100%s.yml";
  EXPECT_EQ(error_of([&] { read_config_file(odd); }),
            "Reading config file '" + odd + "': open " + odd + ": no such file or directory");
  // Valid YAML of the wrong shape, so the read itself succeeds and the decoding fails. The message
  // must show both prefixes, the file first and the unmarshaling second.
  base::write_file_atomic(path, "directories: {}\n");
  EXPECT_EQ(error_of([&] { read_config_file(path); }),
            "Reading config file '" + path +
                "': Unmarshaling config: directories: expected a list, got a mapping");
}

TEST(RelaxedSemver, KeepsTheTextAsGiven) {
  const RelaxedSemver v = new_relaxed_semver("v1.2.3");
  EXPECT_EQ(v.original, "v1.2.3");
  // The parsed version prints without the "v"; only the original text keeps it.
  EXPECT_EQ(v.version.str(), "1.2.3");
  // The pre-release part is split at the dots, so "rc.1" counts as the two identifiers "rc" and
  // "1".
  EXPECT_EQ(new_relaxed_semver("1.2.3-rc.1").version.pre.size(), 2u);
  // One "v" is removed and the second stays, so the parser complains about "v1", not "vv1".
  EXPECT_EQ(error_of([] { new_relaxed_semver("vv1.2.3"); }),
            R"(Invalid character(s) found in major number "v1")");
  // The uppercase letter is not stripped, so it reaches the parser as part of the major number.
  EXPECT_EQ(error_of([] { new_relaxed_semver("V1.2.3"); }),
            R"(Invalid character(s) found in major number "V1")");
  // A version with two parts is refused and not completed to "1.2.0".
  EXPECT_EQ(error_of([] { new_relaxed_semver("1.2"); }), "No Major.Minor.Patch elements found");
}

// Builds a selection with three distinct pre-release settings: std::nullopt leaves the record out,
// so pre-releases are dropped; an empty list sets a record that admits all of them; a filled list
// admits those with a matching identifier.
VersionSelection semver_selection(std::string constraints,
                                  std::optional<std::vector<std::string>> prereleases) {
  apis::VersionSelectionSemver s;
  s.constraints = std::move(constraints);
  if (prereleases) s.prereleases = apis::VersionSelectionSemverPrereleases{*prereleases};
  return VersionSelection{s};
}

// One row runs one selection. Failure rows also pin the trail of counts, which shows at which
// filter the candidates ran out.
TEST(Selection, HighestAcceptableVersion) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    Strings versions;
    VersionSelection selection;
    std::vector<VersionCheck> checks;
    std::string want;  // the selected text or the error
  };
  // Tests the text, not the parsed version: it rejects "2.1.0" but would let "v2.1.0" through,
  // because that text does not start with "2.".
  const VersionCheck not_two{"kubernetes-version-check",
                             [](const std::string& v) { return v.rfind("2.", 0) != 0; }};
  // In the row with checks and constraints, three releases pass the pre-release filter, the check
  // leaves 3.0.0, and "<3.0.0" removes that as well, giving 3, 3, 1 and 0. In the build metadata
  // row "1.0.0+b" comes first and still wins, so the two cannot compare equal; on a tie the later
  // text would be chosen. In the numeric row a text sort would put "1.9.0" last, not "1.10.0".
  const Case cases[] = {
      {"text as given, pre-releases dropped",
       {"1.0.0", "1.1.0-rc.1", "v1.2.0"},
       semver_selection("", std::nullopt),
       {},
       "v1.2.0"},
      {"listed identifier admits rc",
       {"1.0.0", "1.1.0-rc.1"},
       semver_selection("", Strings{"rc"}),
       {},
       "1.1.0-rc.1"},
      {"listed identifier refuses beta",
       {"1.0.0", "1.1.0-beta.1"},
       semver_selection("", Strings{"rc"}),
       {},
       "1.0.0"},
      {"no identifiers admit beta",
       {"1.0.0", "1.1.0-beta.1"},
       semver_selection("", Strings{}),
       {},
       "1.1.0-beta.1"},
      {"numeric identifiers are not matched",
       {"1.0.0", "1.1.0-1"},
       semver_selection("", Strings{"1"}),
       {},
       "1.0.0"},
      {"unparsable texts are dropped",
       {"latest", "1.0.0"},
       semver_selection(">=0.5.0", std::nullopt),
       {},
       "1.0.0"},
      {"all counts only versions",
       {"latest", "1.0.0"},
       semver_selection(">=2.0.0", std::nullopt),
       {},
       "Expected to find at least one version, but did not (details: all=1 -> "
       "after-prereleases-filter=1 -> after-constraints-filter=0)"},
      {"nothing left",
       {"1.0.0", "1.1.0", "2.0.0-rc.1"},
       semver_selection(">=3.0.0", std::nullopt),
       {},
       "Expected to find at least one version, but did not (details: all=3 -> "
       "after-prereleases-filter=2 -> after-constraints-filter=0)"},
      {"checks run in order and are reported",
       {"1.0.0", "2.0.0", "2.1.0"},
       semver_selection("", std::nullopt),
       {not_two},
       "1.0.0"},
      {"checks and constraints in the details",
       {"2.0.0", "2.1.0", "3.0.0"},
       semver_selection("<3.0.0", std::nullopt),
       {not_two},
       "Expected to find at least one version, but did not (details: all=3 -> "
       "after-prereleases-filter=3 -> after-kubernetes-version-check=1 -> "
       "after-constraints-filter=0)"},
      {"no versions at all",
       {},
       semver_selection("", std::nullopt),
       {},
       "Expected to find at least one version, but did not (details: all=0 -> "
       "after-prereleases-filter=0)"},
      {"equal versions: the later text wins",
       {"v1.0.0", "1.0.0"},
       semver_selection("", std::nullopt),
       {},
       "1.0.0"},
      {"equal versions, other order",
       {"1.0.0", "v1.0.0"},
       semver_selection("", std::nullopt),
       {},
       "v1.0.0"},
      {"build metadata ranks higher",
       {"1.0.0+b", "1.0.0"},
       semver_selection("", std::nullopt),
       {},
       "1.0.0+b"},
      {"numeric order, not text order",
       {"1.10.0", "1.9.0", "1.2.0"},
       semver_selection("", std::nullopt),
       {},
       "1.10.0"},
      {"bad constraint",
       {"1.0.0"},
       semver_selection("~1.0.0", std::nullopt),
       {},
       "Selecting versions: Parsing version constraint '~1.0.0': Could not parse Range "
       "\"~1.0.0\": Could not parse comparator \"~\" in \"~1.0.0\""},
      {"constraint text is data, not a format",
       {"1.0.0"},
       semver_selection("%s", std::nullopt),
       {},
       "Selecting versions: Parsing version constraint '%s': Could not get version from string: "
       "\"%s\""},
      {"no semver selection",
       {"1.0.0"},
       VersionSelection{},
       {},
       "Unsupported version selection type (currently supported: semver)"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The result and the error message go into the same string, so a row that should fail but
    // returns a version is caught by the one comparison below.
    try {
      got = highest_constrained_version_with_additional_constraints(c.versions, c.selection,
                                                                    c.checks);
    } catch (const base::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Selection, ChecksSeeTheTextAsGiven) {
  std::vector<std::string> seen;
  // Accepts everything, so it records what reaches the checks without influencing the choice.
  const VersionCheck record{"record", [&](const std::string& v) {
                              seen.push_back(v);
                              return true;
                            }};
  // The return value is not needed here; the call is made for what the check records.
  highest_constrained_version_with_additional_constraints(
      {"v1.0.0", "junk", "2.0.0-rc.1", "2.0.0"}, semver_selection("", std::nullopt), {record});
  // "junk" fails to parse and "2.0.0-rc.1" is dropped by the pre-release filter, both before the
  // checks run. The other two arrive in input order, since sorting comes last, and "v1.0.0" still
  // has its "v".
  EXPECT_EQ(seen, (std::vector<std::string>{"v1.0.0", "2.0.0"}));
}

}  // namespace
}  // namespace tolvan::config
