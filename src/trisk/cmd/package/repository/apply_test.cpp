// apply_repository over the in-memory cluster: what is written for a missing, an equal and a
// different repository, and the rewrite after a lost race with the controller.

#include "trisk/cmd/package/repository/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "kube/conflict.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "trisk/cmd/core/test_support.h"
#include "trisk/cmd/package/repository/test_resource.h"

namespace trisk::cmd::package::repository {
namespace {

using kube::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// Names a tag, so constraints passed along with it have no effect; kTagless is the URL for which
// they count.
constexpr const char* kURL = "registry.example.com/packages/repo:1.0.0";
constexpr const char* kTagless = "registry.example.com/packages/repo";

// Builds a complete repository object in namespace "team", with `bundle` placed under
// spec.fetch.hurlexBundle.
Json repository(const std::string& name, const Json& bundle) {
  return {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
          {"kind", "PackageRepository"},
          {"metadata", {{"name", name}, {"namespace", "team"}}},
          {"spec", {{"fetch", {{"hurlexBundle", bundle}}}}}};
}

// One cluster, its captured output and a handle on the repositories of "team". The member order
// matters: `status` is initialised from `captured` and `repos` from `cluster`, so each must come
// after the member it uses.
struct Fixture {
  core::testing::MemoryCluster cluster{"team"};
  core::testing::CapturedUI captured;
  core::StatusLoggingUI status{captured.ui};
  kube::ResourcePtr repos = cluster.client()->resource(kube::gvrs::kPackageRepositories, "team");
};

// Wraps the bundle as the whole of spec.fetch. The cases compare at that level, so a fetch of
// another kind left beside the bundle would make them fail.
Json bundle_fetch(const Json& bundle) { return {{"hurlexBundle", bundle}}; }

// Runs each case against its own cluster and checks four things together: the outcome, the stored
// fetch, the printed line and the resource version. The version is what tells a repository that
// was left alone from one rewritten with equal content.
TEST(ApplyRepository, CreatesUpdatesOrLeavesAsItIs) {
  const Json constrained = {{"image", kTagless},
                            {"tagSelection", {{"semver", {{"constraints", ">=1.0.0"}}}}}};
  const Json with_secret = {{"image", kURL}, {"secretRef", {{"name", "creds"}}}};
  struct Case {
    const char* what;
    // An empty optional means that no repository is seeded, so the first read fails with not found
    // and the create path is taken.
    std::optional<Json> stored;  // spec.fetch of the repository already there
    RepositorySource source;
    ApplyOutcome outcome;
    Json fetch;  // spec.fetch afterwards
  } cases[] = {
      {"missing: created",
       std::nullopt,
       {.url = kURL, .create_missing = true},
       ApplyOutcome::kCreated,
       bundle_fetch({{"image", kURL}})},
      {"missing, tag-less: created with the constraints",
       std::nullopt,
       {.url = kTagless, .semver_tag_constraints = ">=1.0.0", .create_missing = true},
       ApplyOutcome::kCreated,
       bundle_fetch(constrained)},
      {"same URL: left",
       bundle_fetch(with_secret),
       {.url = kURL},
       ApplyOutcome::kUnchanged,
       bundle_fetch(with_secret)},
      {"same URL and secret: left",
       bundle_fetch(with_secret),
       {.url = kURL, .secret_ref = "creds"},
       ApplyOutcome::kUnchanged,
       bundle_fetch(with_secret)},
      {"other secret: rewritten",
       bundle_fetch(with_secret),
       {.url = kURL, .secret_ref = "new"},
       ApplyOutcome::kUpdated,
       bundle_fetch({{"image", kURL}, {"secretRef", {{"name", "new"}}}})},
      {"other URL: rewritten, the secret kept",
       bundle_fetch(
           {{"image", "registry.example.com/old:1.0.0"}, {"secretRef", {{"name", "creds"}}}}),
       {.url = kURL},
       ApplyOutcome::kUpdated,
       bundle_fetch(with_secret)},
      {"tag-less, same constraints: left",
       bundle_fetch(constrained),
       {.url = kTagless, .semver_tag_constraints = ">=1.0.0"},
       ApplyOutcome::kUnchanged,
       bundle_fetch(constrained)},
      {"tag-less, no constraints given: left",
       bundle_fetch(constrained),
       {.url = kTagless},
       ApplyOutcome::kUnchanged,
       bundle_fetch(constrained)},
      {"tag-less, other constraints: rewritten",
       bundle_fetch(constrained),
       {.url = kTagless, .semver_tag_constraints = ">=2.0.0"},
       ApplyOutcome::kUpdated,
       bundle_fetch(
           {{"image", kTagless}, {"tagSelection", {{"semver", {{"constraints", ">=2.0.0"}}}}}})},
      {"a URL with a tag takes no constraints: left",
       bundle_fetch({{"image", kURL}}),
       {.url = kURL, .semver_tag_constraints = ">=2.0.0"},
       ApplyOutcome::kUnchanged,
       bundle_fetch({{"image", kURL}})},
      {"fetched from Git: rewritten as a bundle fetch",
       Json{{"git", {{"url", "https://example.com/r"}}}},
       {.url = kURL},
       ApplyOutcome::kUpdated,
       bundle_fetch({{"image", kURL}})},
  };
  // Copied, not referenced, because the namespace and name, the same for all cases and left out of
  // the table, are filled in below.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.source.ns = "team";
    c.source.name = "repo";
    std::string version_before;
    if (c.stored) {
      // Seeded with an empty bundle first; the whole fetch is then replaced, which lets a case
      // store something other than a bundle, as the Git case does.
      Json seeded = repository("repo", Json::object());
      seeded["spec"]["fetch"] = *c.stored;
      // The version is kept from the reply to the create, so that it can be compared with the
      // stored one after the call.
      version_before = f.repos->create(seeded)["metadata"]["resourceVersion"];
    }

    ApplyResult result = apply_repository(*f.repos, c.source, f.status);
    EXPECT_EQ(result.outcome, c.outcome);
    Json stored = f.repos->get("repo");
    EXPECT_EQ(stored["spec"]["fetch"], c.fetch) << stored.dump();
    // Equal versions show that the result carries the object as the cluster holds it after the
    // call, and not the body that was sent.
    EXPECT_EQ(result.object["metadata"]["resourceVersion"], stored["metadata"]["resourceVersion"]);
    const std::string out = f.captured.out.str();
    switch (c.outcome) {
      case ApplyOutcome::kCreated:
        EXPECT_THAT(out, HasSubstr(": Creating package repository resource 'repo' in namespace "
                                   "'team'\n"));
        break;
      case ApplyOutcome::kUpdated:
        EXPECT_THAT(out, HasSubstr(": Updating package repository resource 'repo' in namespace "
                                   "'team'\n"));
        // A new version proves that a write took place, beyond the changed fetch.
        EXPECT_NE(stored["metadata"]["resourceVersion"], version_before);
        break;
      case ApplyOutcome::kUnchanged:
        EXPECT_EQ(out, "");
        // The same version proves that no write was sent, even one that would have changed
        // nothing.
        EXPECT_EQ(stored["metadata"]["resourceVersion"], version_before);
        break;
    }
  }
}

TEST(ApplyRepository, RefusalsWriteNothing) {
  Fixture f;
  // update: a missing repository is the read's error.
  try {
    // `create_missing` is left at its default of false, so the not-found error passes through
    // apply_repository instead of leading to a create.
    apply_repository(*f.repos, {.ns = "team", .name = "nowhere", .url = kURL}, f.status);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(kube::is_not_found(e));
    EXPECT_EQ(e.message(), "packagerepositories.packaging.ostrim.dev \"nowhere\" not found");
  }
  // A URL that does not parse, for a missing and for an existing repository.
  f.repos->create(repository("repo", {{"image", kURL}}));
  // The two names reach the parse error by different ways: "fresh" is not found and fails in
  // `create`, while "repo" has another image and fails inside the retry callback. Both fail in
  // `encoded_spec`, before a write.
  for (const char* name : {"fresh", "repo"}) {
    try {
      apply_repository(*f.repos,
                       {.ns = "team",
                        .name = name,
                        .url = "Registry.example.com/UPPER:x",
                        .create_missing = true},
                       f.status);
      ADD_FAILURE() << "no error for " << name;
    } catch (const base::Error& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith("Parsing OCI registry URL: ")) << name;
    }
  }
  // The one item is the repository seeded above; "fresh" must not have been stored.
  EXPECT_EQ(f.repos->list()["items"].size(), 1u);
  EXPECT_EQ(f.repos->get("repo")["spec"]["fetch"]["hurlexBundle"], Json({{"image", kURL}}));
  // The line about creating comes after the encoding in `create`, so a URL that fails to parse
  // must not have announced a creation.
  EXPECT_THAT(f.captured.out.str(), Not(HasSubstr("Creating")));
}

// Another writer changes the repository between the command's read and its write: the write is
// refused (409) and redone on a fresh read, so that both changes are kept, and the update is
// announced once.
TEST(ApplyRepository, AConflictIsRedoneOnAFreshRead) {
  Fixture f;
  f.repos->create(repository("repo", {{"image", "registry.example.com/old:1.0.0"}}));
  // Sits between the command and the real resource, so that a competing write can be slipped in
  // just before the command's own update.
  auto hooked = std::make_shared<testing::HookedResource>(f.repos);
  hooked->before_update = [&](int call, const Json&) {
    // Calls 1 and 2 each find the repository changed under them and are refused; call 3 meets no
    // competitor and goes through. That gives three updates in all, with the label "seen" left at
    // "2" by the second competing write.
    if (call > 2) return;  // the first two writes lose a race
    Json concurrent = f.repos->get("repo");
    concurrent["metadata"]["labels"]["seen"] = std::to_string(call);
    // Goes through `f.repos`, not `hooked`, so that the competing write does not run this hook
    // again.
    f.repos->update(concurrent);
  };
  ApplyResult result =
      apply_repository(*hooked, {.ns = "team", .name = "repo", .url = kURL}, f.status);
  EXPECT_EQ(result.outcome, ApplyOutcome::kUpdated);
  EXPECT_EQ(hooked->updates, 3);
  Json stored = f.repos->get("repo");
  EXPECT_EQ(stored["spec"]["fetch"]["hurlexBundle"], Json({{"image", kURL}}));
  // The label came from the competing writer. It survives only because the last attempt built its
  // spec on a fresh read and not on the first one.
  EXPECT_EQ(stored["metadata"]["labels"]["seen"], "2");
  EXPECT_EQ(result.object["metadata"]["resourceVersion"], stored["metadata"]["resourceVersion"]);
  const std::string out = f.captured.out.str();
  // Equal first and last positions mean that the word does not occur a second time, although the
  // spec was built three times.
  EXPECT_EQ(out.find("Updating"), out.rfind("Updating")) << out;

  // A race lost every time ends with the conflict.
  hooked->updates = 0;
  // Unlike the first hook, this one has no cut-off, so each update of the command meets a newer
  // version.
  hooked->before_update = [&](int, const Json&) {
    Json concurrent = f.repos->get("repo");
    concurrent["metadata"]["labels"]["seen"] = std::to_string(hooked->updates);
    f.repos->update(concurrent);
  };
  try {
    // The URL has to differ from the kURL stored by the first half; with the same one the
    // repository would be left as it is and no update would be tried.
    apply_repository(*hooked, {.ns = "team", .name = "repo", .url = "registry.example.com/r:2"},
                     f.status);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(kube::is_conflict(e)) << e.what();
  }
  // The helper stops after its fixed number of attempts and lets the last conflict out, which
  // apply_repository rethrows because it is not a not-found error.
  EXPECT_EQ(hooked->updates, kube::kConflictAttempts);
}

TEST(ApplyRepository, CreateNamespaceIfMissing) {
  Fixture f;
  // Namespaces are cluster-scoped objects, so the handle is made with an empty namespace.
  auto namespaces = f.cluster.client()->resource(kube::gvrs::kNamespaces, "");
  EXPECT_TRUE(create_namespace_if_missing(*namespaces, "fresh-ns"));
  EXPECT_EQ(namespaces->get("fresh-ns")["metadata"]["name"], "fresh-ns");
  // The second call for the same name gets the already-exists error and turns it into false.
  EXPECT_FALSE(create_namespace_if_missing(*namespaces, "fresh-ns"));
  // The namespace the fixture's cluster was made with counts as existing too, without a create in
  // this test.
  EXPECT_FALSE(create_namespace_if_missing(*namespaces, "team"));
}

}  // namespace
}  // namespace trisk::cmd::package::repository
