// Request bodies the sandbox refuses before it builds them: a document nested far deeper than any
// object is a 400 with its reason, and the server goes on serving; a deep but sane one is stored
// as sent.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"
#include "sandbox/server.h"

namespace {

using Json = nlohmann::json;

const std::string kConfigMaps = "/api/v1/namespaces/default/configmaps";

class SandboxBodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    server_ = std::make_unique<sandbox::Server>(sandbox::Options{});
    server_->start();
    ca_path_ = dir_.path() + "/ca.pem";
    base::write_file_atomic(ca_path_, server_->ca_pem(), 0600);
  }

  std::unique_ptr<httplib::SSLClient> client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    c->set_ca_cert_path(ca_path_.c_str());
    c->enable_server_certificate_verification(true);
    c->set_bearer_token_auth(server_->token().c_str());
    c->set_read_timeout(30, 0);
    return c;
  }

  // A ConfigMap named `name` with a field `extra` of `depth` nested arrays.
  static std::string config_map(const std::string& name, int depth) {
    return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
           R"("},"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  }

  base::TempDir dir_{"sandbox-bodies"};
  std::string ca_path_;
  std::unique_ptr<sandbox::Server> server_;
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
