/*
 * Exercises the pure helpers of repository.h, so no cluster or client is needed. Input is either a
 * record started by `named` or a JSON object sent through one of the two decoders, and results are
 * compared as YAML text, encoded JSON or display strings. The tests share no state and can run in
 * any order.
 */
#include "trisk/cmd/package/repository/repository.h"

#include <gtest/gtest.h>

#include "yaml/yaml.h"

namespace trisk::cmd::package::repository {
namespace {

using nlohmann::json;

// Leaves everything but the name at its default, so that whatever else appears in a result was set
// by the test itself or written by the helper.
apis::PackageRepository named(const std::string& name) {
  apis::PackageRepository repo;
  repo.metadata.name = name;
  return repo;
}

TEST(Repository, TheDocumentWritesTheEmptyStatusOut) {
  // The form a repository release writes: name, creation time, version annotation, the pushed
  // bundle with its digest.
  apis::PackageRepository repo = named("sample.example.com");
  repo.metadata.creation_timestamp = apis::Time::parse("2026-12-21T01:02:03Z");
  repo.metadata.annotations["trisk.ostrim.dev/repository-version"] = "1.2.0";
  // The fetch is empty until it is assigned; without this line the `->` below would reach into
  // nothing.
  repo.spec.fetch = apis::PackageRepositoryFetch{};
  // The two `nullopt` members must leave no keys behind: `image` stands alone under `hurlexBundle`
  // in the expected text.
  repo.spec.fetch->hurlex_bundle = apis::AppFetchHurlexBundle{
      "registry.example.com/repo@sha256:"
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      std::nullopt, std::nullopt};
  // Comparing the whole text makes an extra key fail as surely as a missing one. Keys come sorted
  // because nlohmann::json keeps objects in key order.
  EXPECT_EQ(yaml::emit(repository_document(repo)),
            "apiVersion: packaging.ostrim.dev/v1alpha1\n"
            "kind: PackageRepository\n"
            "metadata:\n"
            "  annotations:\n"
            "    trisk.ostrim.dev/repository-version: 1.2.0\n"
            "  creationTimestamp: \"2026-12-21T01:02:03Z\"\n"
            "  name: sample.example.com\n"
            "spec:\n"
            "  fetch:\n"
            "    hurlexBundle:\n"
            "      image: registry.example.com/repo@sha256:"
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
            "status:\n"
            "  conditions: null\n"
            "  friendlyDescription: \"\"\n"
            "  observedGeneration: 0\n");
  // The record's own encoding still leaves an empty status out, and a status that is set is
  // written as it is.
  EXPECT_FALSE(apis::encode(repo).contains("status"));
  repo.status.generic.friendly_description = "Reconciling";
  EXPECT_EQ(repository_document(repo)["status"]["friendlyDescription"], "Reconciling");
}

// The labels, the paused flag and the sync period stand for what an update must not lose.
TEST(Repository, BuildSpecKeepsEverythingButTheFetch) {
  apis::PackageRepository old = named("r");
  old.metadata.labels["team"] = "a";
  old.spec.paused = true;
  old.spec.sync_period = apis::Duration::parse("5m");
  old.spec.fetch = apis::PackageRepositoryFetch{};
  // The old source is of another kind on purpose: if the bundle were merely added to the old
  // fetch, `git` would still show up in the encoded fetch below.
  old.spec.fetch->git = apis::AppFetchGit{};
  old.spec.fetch->git->url = "https://example.com/r";
  apis::PackageRepository built = build_spec(old, "registry.example.com/r:1.0.0", "", "");
  EXPECT_EQ(built.metadata, old.metadata);
  EXPECT_TRUE(built.spec.paused);
  EXPECT_EQ(built.spec.sync_period, old.spec.sync_period);
  // The URL carries the tag 1.0.0, so no `tagSelection` is written, and with no old bundle and an
  // empty `secret_ref` there is no `secretRef` either.
  EXPECT_EQ(apis::encode(*built.spec.fetch),
            json({{"hurlexBundle", {{"image", "registry.example.com/r:1.0.0"}}}}));
  // An empty URL is refused with an error instead of giving a repository without an image.
  EXPECT_THROW(build_spec(old, "", "", ""), base::Error);
}

TEST(Repository, SourceTexts) {
  // `spec` is JSON text. The rows cover a fetch of another kind, which counts as unknown, and a
  // `semver` without constraints, which must not leave empty parentheses.
  struct Case {
    const char* spec;
    std::string version;
    std::string want;
  } cases[] = {
      {R"({})", "", "(unknown)"},
      {R"({"fetch": {"image": {"url": "x"}}})", "", "(unknown)"},
      {R"({"fetch": {"hurlexBundle": {"image": "reg/r:1"}}})", "", "(hurlex) reg/r:1"},
      {R"({"fetch": {"hurlexBundle": {"image": "reg/r:1"}}})", "1.2.0", "(hurlex) (1.2.0) reg/r:1"},
      {R"({"fetch": {"hurlexBundle": {"image": "reg/r",
                                      "tagSelection": {"semver": {"constraints": ">=1"}}}}})",
       "", "(hurlex) reg/r (>=1)"},
      {R"({"fetch": {"hurlexBundle": {"image": "reg/r", "tagSelection": {"semver": {}}}}})", "",
       "(hurlex) reg/r"},
  };
  for (const auto& c : cases) {
    json object = {{"metadata", {{"name", "r"}}}, {"spec", json::parse(c.spec)}};
    if (!c.version.empty()) {
      // Added only when the row has a version, so the other rows test a missing annotation and not
      // an empty one.
      object["metadata"]["annotations"] = {{"trisk.ostrim.dev/repository-version", c.version}};
    }
    // The strict decoder is used so that a mistyped row throws instead of passing as "(unknown)".
    EXPECT_EQ(source_text(decode_repository(object)), c.want) << c.spec;
  }
  EXPECT_EQ(repository_description("r", "ns"),
            "packagerepository/r (packaging.ostrim.dev/v1alpha1) namespace: ns");
  EXPECT_EQ(repository_description("r", ""),
            "packagerepository/r (packaging.ostrim.dev/v1alpha1) cluster");
}

// The three objects are broken in the status, the spec and the metadata in turn; only the last is
// beyond the lenient decoder.
TEST(Repository, MalformedObjectsDecodeWhatTheyCan) {
  json bad_status = {{"metadata", {{"name", "r"}, {"namespace", "ns"}}},
                     {"spec", {{"fetch", {{"hurlexBundle", {{"image", "reg/r:1"}}}}}}},
                     {"status", "not an object"}};
  apis::PackageRepository repo = decode_repository_leniently(bad_status);
  EXPECT_EQ(repo.metadata.name, "r");
  EXPECT_EQ(source_text(repo), "(hurlex) reg/r:1");
  EXPECT_EQ(repo.status, apis::PackageRepositoryStatus{});

  // The braces around the condition make `conditions` an array holding one object; with one pair
  // fewer it would be the object itself.
  json bad_spec = {
      {"metadata", {{"name", "r"}}},
      {"spec", {{"fetch", "oops"}}},
      {"status", {{"friendlyDescription", "Reconciling"}, {"conditions", {{{"status", "True"}}}}}}};
  repo = decode_repository_leniently(bad_spec);
  EXPECT_EQ(source_text(repo), "(unknown)");
  EXPECT_EQ(repo.status.generic.friendly_description, "Reconciling");
  // ASSERT ends the test here on a wrong size, since the next line would index past the end of an
  // empty list.
  ASSERT_EQ(repo.status.generic.conditions.size(), 1u);  // a condition without a type
  EXPECT_EQ(repo.status.generic.conditions[0].type, "");

  // A number as name makes the metadata undecodable, and the message then shows empty quotes for
  // both name and namespace.
  json bad_meta = {{"metadata", {{"name", 7}}}};
  try {
    decode_repository_leniently(bad_meta);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // Only the start is compared; what follows is the decoder's own wording.
    EXPECT_TRUE(
        std::string(e.what()).starts_with("PackageRepository '' in namespace '': decoding "))
        << e.what();
  }
  try {
    // The very object the lenient decoder accepted above must be refused here, under its real name
    // and namespace.
    decode_repository(bad_status);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("PackageRepository 'r' in namespace 'ns': "))
        << e.what();
  }
}

}  // namespace
}  // namespace trisk::cmd::package::repository
