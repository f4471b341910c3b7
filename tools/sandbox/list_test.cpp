// The sandbox's list answers over HTTPS: sent in chunks as they are written, byte for byte the
// store's list document, compressed when the client asks for gzip, a refused list still answered
// with its Status, and a client that hangs up midway leaves the server serving.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kube/typed.h"
#include "sandbox/https_fixture.h"

namespace {

using kube::Json;

const kube::GroupVersionResource kPkgi{"packaging.ostrim.dev", "v1alpha1", "packageinstalls"};
const std::string kAll = "/apis/packaging.ostrim.dev/v1alpha1/packageinstalls";

class SandboxLists : public sandbox::HttpsFixture {
 protected:
  sandbox::Options options() const override {
    sandbox::Options o;
    o.seed_packageinstalls = 3000;  // about 2.5 MB unpaged, many chunks
    return o;
  }

  // The store's own document of the list, as the answer must carry it.
  std::string built(const std::string& ns, const kube::ListOptions& options) const {
    return server_->store()
               ->list(kPkgi, ns, options)
               .dump(-1, ' ', false, Json::error_handler_t::replace) +
           "\n";
  }
};

kube::ListOptions list_options(std::string label, std::string field, std::int64_t limit,
                               std::string continue_token = "") {
  kube::ListOptions o;
  o.label_selector = std::move(label);
  o.field_selector = std::move(field);
  o.limit = limit;
  o.continue_token = std::move(continue_token);
  return o;
}

TEST_F(SandboxLists, StreamedAnswersAreTheStoresListsByteForByte) {
  auto c = client();
  const httplib::Headers plain = {{"Accept-Encoding", "identity"}};
  auto first = c->Get(kAll + "?limit=500", plain);
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  const std::string token = Json::parse(first->body)["metadata"]["continue"];
  std::string escaped = token;  // "namespace/name": the slash is the one character to escape
  escaped.replace(escaped.find('/'), 1, "%2F");
  struct Case {
    std::string path, ns;
    kube::ListOptions options;
  };
  const std::string in_ns =
      "/apis/packaging.ostrim.dev/v1alpha1/namespaces/bench-003/packageinstalls";
  const std::vector<Case> cases = {
      {kAll, "", {}},
      {kAll + "?limit=500", "", list_options("", "", 500)},
      {kAll + "?limit=500&continue=" + escaped, "", list_options("", "", 500, token)},
      {kAll + "?limit=2999", "", list_options("", "", 2999)},
      {kAll + "?limit=3000", "", list_options("", "", 3000)},
      {in_ns, "bench-003", {}},
      {in_ns + "?limit=100", "bench-003", list_options("", "", 100)},
      {kAll + "?labelSelector=bench%3Dlist&limit=7", "", list_options("bench=list", "", 7)},
      {kAll + "?fieldSelector=metadata.namespace%3Dbench-010", "",
       list_options("", "metadata.namespace=bench-010", 0)},
      {"/apis/packaging.ostrim.dev/v1alpha1/namespaces/nowhere/packageinstalls", "nowhere", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto res = c->Get(k.path, plain);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(res->has_header("Content-Length"));
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, built(k.ns, k.options));
  }

  // Compressed when the client asks for gzip, the same text once inflated.
  auto zipped = c->Get(kAll, {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(zipped) << httplib::to_string(zipped.error());
  EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped->body, built("", {}));

  // A refused list is answered with its Status before any of it is sent.
  auto refused = c->Get(kAll + "?labelSelector=a%20in%20(", plain);
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(refused->has_header("Content-Length"));
  Json status = Json::parse(refused->body);
  EXPECT_EQ(status["kind"], "Status");
  EXPECT_EQ(status["reason"], "BadRequest");
}

TEST_F(SandboxLists, AClientThatHangsUpMidwayLeavesTheServerServing) {
  for (int i = 0; i < 8; ++i) {
    auto c = client();
    std::size_t received = 0;
    auto res = c->Get(kAll, {{"Accept-Encoding", "identity"}}, [&](const char*, std::size_t n) {
      received += n;
      return received < 64 * 1024;  // then hang up
    });
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error(), httplib::Error::Canceled);
  }
  // Writes go on (no list holds the store), and a whole list still comes whole.
  Json obj = {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
              {"kind", "PackageInstall"},
              {"metadata", {{"name", "after"}, {"namespace", "default"}}},
              {"spec", Json::object()}};
  server_->store()->create(kPkgi, "default", obj);
  auto res = client()->Get(kAll, {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(Json::parse(res->body)["items"].size(), 3001u);
  EXPECT_EQ(res->body, built("", {}));
}

}  // namespace
