// What the built jex-package does with answers a sound API server never gives: nesting deep enough
// to overflow the stack when copied, bodies that are not the kind asked for (an empty answer to a
// get, an array to a list, items that are not objects). Each is an error naming what was
// expected, with exit status 1; none crashes and none prints an empty result as if it had
// succeeded. The sandbox gives these answers through its canned-reply fault rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kube/typed.h"
#include "support/e2e.h"

namespace {

using kube::Json;
using testing::HasSubstr;
using testing::Not;
using Reply = sandbox::FaultRules::CannedReply;

constexpr const char* kNs = "apps";

// A PackageInstall named `name` whose metadata.managedFields (kept by the record as read) nests
// `depth` objects deep: {"a":{"a":...1...}}.
std::string deep_install(const std::string& name, int depth) {
  std::string text =
      R"({"apiVersion": "packaging.ostrim.dev/v1alpha1", "kind": "PackageInstall", "spec":
          {"serviceAccountName": "sa", "packageRef": {"refName": "pkg.example.com",
          "versionSelection": {"constraints": "1.0.0"}}}, "metadata": {"name": ")" +
      name + R"(", "namespace": "apps", "managedFields": [)";
  text.reserve(text.size() + static_cast<std::size_t>(depth) * 6 + 8);
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text.append(static_cast<std::size_t>(depth), '}');
  return text + "]}}";
}

class ServerAnswersE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new e2e::Sandbox({.namespace_name = kNs}); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void TearDown() override { rules().clear_replies(); }

  static sandbox::FaultRules& rules() { return cluster_->server().fault_rules(); }
  static kube::ResourcePtr installs() {
    return cluster_->client()->resource(kube::gvrs::kPackageInstalls, kNs);
  }
  static void seed_install(const std::string& name) {
    installs()->create(
        {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
         {"kind", "PackageInstall"},
         {"metadata", {{"name", name}, {"namespace", kNs}}},
         {"spec",
          {{"serviceAccountName", "sa"},
           {"packageRef",
            {{"refName", "pkg.example.com"}, {"versionSelection", {{"constraints", "1.0.0"}}}}}}}});
  }

  static e2e::Sandbox* cluster_;
};
e2e::Sandbox* ServerAnswersE2E::cluster_ = nullptr;

// An answer nested 200,000 objects deep to a get, a create and an update: refused as it is
// decoded, before the commands copy it.
TEST_F(ServerAnswersE2E, DeeplyNestedAnswersAreRefused) {
  seed_install("deep-get");
  seed_install("deep-put");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply reply;
    std::string request;  // the request named in the error
    std::string install;  // the name of the installation in the answer
  } cases[] = {
      {"installed get",
       {"installed", "get", "deep-get", "-n", kNs},
       {.method = "GET", .path = "/packageinstalls/deep-get"},
       "GET",
       "deep-get"},
      {"install over an existing installation",
       {"install", "deep-get", "-p", "pkg.example.com", "-n", kNs, "--wait=false"},
       {.method = "GET", .path = "/packageinstalls/deep-get"},
       "GET",
       "deep-get"},
      {"install of a new one",
       {"install", "deep-new", "-p", "pkg.example.com", "-n", kNs, "--wait=false"},
       {.method = "POST", .path = "/packageinstalls"},
       "POST",
       "deep-new"},
      {"installed update",
       {"installed", "update", "deep-put", "-n", kNs, "--version", "2.0.0", "--wait=false"},
       {.method = "PUT", .path = "/packageinstalls/deep-put"},
       "PUT",
       "deep-put"},
  };
  for (auto& c : cases) {
    rules().clear_replies();
    c.reply.body = deep_install(c.install, 200000);
    rules().add_reply(c.reply);
    e2e::Result r = cluster_->jex_package(c.args);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.describe();
    EXPECT_THAT(r.err, HasSubstr("decoding response of " + c.request + " https://"))
        << c.name << "\n"
        << r.describe();
    EXPECT_THAT(r.err, HasSubstr("/namespaces/apps/packageinstalls")) << c.name << "\n"
                                                                      << r.describe();
    EXPECT_THAT(r.err, HasSubstr(": JSON nested deeper than 512 levels\n")) << c.name << "\n"
                                                                            << r.describe();
  }
}

// Answers of the wrong kind: errors naming what was expected, never an empty table and success.
TEST_F(ServerAnswersE2E, AnswersOfTheWrongKindAreErrors) {
  seed_install("empty");
  cluster_->client()
      ->resource(kube::gvrs::kPackageRepositories, kNs)
      ->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                {"kind", "PackageRepository"},
                {"metadata", {{"name", "repo"}, {"namespace", kNs}}},
                {"spec", Json::object()}});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply reply;
    std::string error;
  } cases[] = {
      {"an empty answer to a get",
       {"installed", "get", "empty", "-n", kNs},
       {.method = "GET", .path = "/packageinstalls/empty", .body = ""},
       ": expected a PackageInstall, got an empty answer\n"},
      {"an array to a get",
       {"repository", "get", "repo", "-n", kNs},
       {.method = "GET", .path = "/packagerepositories/repo", .body = "[1]"},
       ": expected a PackageRepository, got an array\n"},
      {"items of other types than objects",
       {"available", "list", "-A"},
       {.method = "GET",
        .path = "/packagemetadatas",
        .body =
            R"({"kind": "PackageMetadataList", "apiVersion": "data.packaging.ostrim.dev/v1alpha1",
                    "metadata": {}, "items": [{"metadata": 7, "spec": []}, 3, null]})"},
       ": items[1]: expected an object, got a number\n"},
      {"nested arrays for a list",
       {"repository", "list"},
       {.method = "GET", .path = "/packagerepositories", .body = "[[[[]]]]"},
       ": decoding list: expected a PackageRepositoryList, got an array\n"},
      {"a list without items",
       {"installed", "list", "-A"},
       {.method = "GET", .path = "/packageinstalls", .body = R"({"kind": "PackageInstallList"})"},
       ": expected a PackageInstallList, got an object without items\n"},
      {"items that are not an array",
       {"installed", "list", "-n", kNs},
       {.method = "GET", .path = "/packageinstalls", .body = R"({"items": {"a": {}}})"},
       ": items: expected an array, got an object\n"},
  };
  for (const auto& c : cases) {
    rules().clear_replies();
    rules().add_reply(c.reply);
    e2e::Result r = cluster_->jex_package(c.args);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.describe();
    EXPECT_THAT(r.err, HasSubstr("Error: ")) << c.name;
    EXPECT_THAT(r.err, HasSubstr("decoding response of GET https://")) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // Without the rule the same commands succeed: the answers alone made them fail.
  rules().clear_replies();
  for (const auto& c : cases) {
    e2e::Result r = cluster_->jex_package(c.args);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.describe();
  }
}

// installed list -A over 1,234 installations asks for pages of 500 and prints what one list would:
// the same table when the continue token expires midway and the rest comes from a full list.
TEST(PagedListE2E, PagesPrintAsOneList) {
  e2e::Sandbox cluster;
  auto list_requests = [&](const std::vector<std::string>& args) {
    const std::int64_t before = cluster.server().stats().list_requests;
    e2e::Result r = cluster.jex_package(args);
    EXPECT_EQ(r.status, 0) << r.describe();
    return cluster.server().stats().list_requests - before;
  };
  // With nothing to list the PackageInstalls take one request (beside what else the command
  // lists); 1,234 of them take three.
  const std::int64_t one_page = list_requests({"installed", "list", "-A"});
  sandbox::seed_packageinstalls(*cluster.server().store(), 1234);
  EXPECT_EQ(list_requests({"installed", "list", "-A"}), one_page + 2);
  e2e::Result paged = cluster.jex_package({"installed", "list", "-A"});
  ASSERT_EQ(paged.status, 0) << paged.describe();
  EXPECT_EQ(std::count(paged.out.begin(), paged.out.end(), '\n'), 1234 + 2) << paged.out;

  cluster.server().fault_rules().add_reply(
      {.method = "GET",
       .path = "/packageinstalls",
       .param = "continue",
       .status = 410,
       .body = R"({"kind": "Status", "apiVersion": "v1", "status": "Failure", "reason": "Expired",
                   "code": 410, "message": "The provided continue parameter is too old"})"});
  e2e::Result expired = cluster.jex_package({"installed", "list", "-A"});
  ASSERT_EQ(expired.status, 0) << expired.describe();
  EXPECT_EQ(expired.out, paged.out);
  EXPECT_EQ(expired.err, paged.err);
}

}  // namespace
