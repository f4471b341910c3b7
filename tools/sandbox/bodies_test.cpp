// Request bodies the sandbox refuses before it builds them: a document nested far deeper than any
// object is a 400 with its reason, and the server goes on serving; a deep but sane one is stored
// as sent.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sandbox/https_fixture.h"

namespace {

using Json = nlohmann::json;

const std::string kConfigMaps = "/api/v1/namespaces/default/configmaps";

class SandboxBodies : public sandbox::HttpsFixture {
 protected:
  // A ConfigMap named `name` with a field `extra` of `depth` nested arrays.
  static std::string config_map(const std::string& name, int depth) {
    return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
           R"("},"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  }
};

TEST_F(SandboxBodies, NestingBeyondTheLimitIsRefusedAndTheServerGoesOn) {
  auto c = client();
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    const std::string body = config_map("deep", 1000000);
    auto res = std::string(method) == "POST"
                   ? c->Post(kConfigMaps, body, "application/json")
                   : c->Put(kConfigMaps + "/deep", body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 400);
    Json status = Json::parse(res->body);
    EXPECT_EQ(status["reason"], "BadRequest");
    EXPECT_NE(status["message"].get<std::string>().find("nested deeper than 512 levels"),
              std::string::npos)
        << res->body;
  }
  auto patched =
      c->Patch(kConfigMaps + "/deep", config_map("deep", 1000000), "application/merge-patch+json");
  ASSERT_TRUE(patched) << httplib::to_string(patched.error());
  EXPECT_EQ(patched->status, 400) << patched->body;

  // Nesting within the limit is stored and read back as sent.
  auto created = c->Post(kConfigMaps, config_map("sane", 100), "application/json");
  ASSERT_TRUE(created) << httplib::to_string(created.error());
  EXPECT_EQ(created->status, 201) << created->body;
  auto got = c->Get(kConfigMaps + "/sane");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(Json::parse(got->body)["extra"], Json::parse(config_map("sane", 100))["extra"]);
  auto listed = c->Get(kConfigMaps);
  ASSERT_TRUE(listed) << httplib::to_string(listed.error());
  EXPECT_EQ(Json::parse(listed->body)["items"].size(), 1u) << listed->body;
}

}  // namespace
