// Lists decoded as they arrive over HTTPS: items in the server's order, the list metadata kept,
// error answers reported as errors, and a failing callback ending the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/retrying_client.h"
#include "kube/test_support.h"
#include "kube/typed.h"
#include "sandbox/server.h"

namespace kube {
namespace {

using nlohmann::json;

TEST(ListEach, StreamsItemsOverHttps) {
  testing::TempDir dir;
  sandbox::Options options;
  options.kubeconfig_path = dir.file("kubeconfig");
  options.seed_packageinstalls = 1500;
  sandbox::Server server(options);
  server.start();
  {
    LoadingRules rules;
    rules.explicit_path = dir.file("kubeconfig");
    auto client = new_http_client(ClientConfig::deferred(rules).rest_config());
    auto installs = client->resource(gvrs::kPackageInstalls, "");

    json whole = installs->list();
    std::vector<std::string> want;
    for (const auto& item : whole["items"])
      want.push_back(object_namespace(item) + "/" + object_name(item));
    ASSERT_EQ(want.size(), 1500u);

    std::vector<std::string> got;
    json rest = installs->list_each(
        {}, [&](json&& item) { got.push_back(object_namespace(item) + "/" + object_name(item)); });
    EXPECT_EQ(got, want);
    EXPECT_EQ(rest["kind"], "PackageInstallList");
    EXPECT_EQ(rest["items"], json::array());
    EXPECT_FALSE(rest["metadata"].value("resourceVersion", "").empty());

    // Selectors and pages go through as for list.
    ListOptions page;
    page.limit = 10;
    got.clear();
    rest = installs->list_each(page, [&](json&& item) { got.push_back(object_name(item)); });
    EXPECT_EQ(got.size(), 10u);
    EXPECT_FALSE(rest["metadata"].value("continue", "").empty());

    // An error answer is the server's error, not a decoding failure.
    EXPECT_THAT(
        [&] {
          client->resource({"example.com", "v1", "nothings"}, "")->list_each({}, [](json&&) {});
        },
        ::testing::Throws<base::Error>(
            ::testing::Truly([](const base::Error& e) { return is_not_found(e); })));

    // A failing callback ends the request with its error; the next request works.
    int seen = 0;
    EXPECT_THAT(
        [&] {
          installs->list_each({}, [&](json&&) {
            if (++seen == 3) throw base::Error("enough");
          });
        },
        ::testing::ThrowsMessage<base::Error>("enough"));
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(installs->list()["items"].size(), 1500u);
    close_idle_connections();
  }
  server.stop();
}

// Lists in pages: the same items in the same order as one list, in one request a page, also when
// the continue token expires midway (the rest from one full list, nothing twice) and when a page
// meets a server error (that page retried alone).
TEST(ListPaged, PagesGiveWhatOneListGives) {
  testing::TempDir dir;
  sandbox::Options options;
  options.kubeconfig_path = dir.file("kubeconfig");
  options.seed_packageinstalls = 1234;
  sandbox::Server server(options);
  server.start();
  {
    LoadingRules rules;
    rules.explicit_path = dir.file("kubeconfig");
    auto client = retrying_client(new_http_client(ClientConfig::deferred(rules).rest_config()));
    auto installs = client->resource(gvrs::kPackageInstalls, "");
    std::vector<std::string> want;
    const json whole = installs->list();
    for (const auto& item : whole["items"]) want.push_back(object_name(item));
    ASSERT_EQ(want.size(), 1234u);

    using Reply = sandbox::FaultRules::CannedReply;
    const std::string expired =
        R"({"kind": "Status", "apiVersion": "v1", "status": "Failure", "reason": "Expired",
            "code": 410, "message": "The provided continue parameter is too old"})";
    struct Case {
      const char* name;
      std::optional<Reply> reply;
      std::int64_t list_requests;  // served by the store
    } cases[] = {
        {"three pages", std::nullopt, 3},
        {"the token of the first page expired",
         Reply{.method = "GET", .param = "continue", .status = 410, .body = expired, .times = 1},
         2},
        {"every token expired",
         Reply{.method = "GET", .param = "continue", .status = 410, .body = expired}, 2},
        {"a server error on the second page",
         Reply{.method = "GET",
               .param = "continue",
               .status = 500,
               .body = R"({"kind": "Status", "code": 500, "message": "try again"})",
               .times = 1},
         3},
    };
    for (const auto& c : cases) {
      server.fault_rules().clear_replies();
      if (c.reply) server.fault_rules().add_reply(*c.reply);
      const std::int64_t before = server.stats().list_requests;
      std::vector<std::string> got;
      json rest = list_paged(*installs, {}, [&](json&& item) { got.push_back(object_name(item)); });
      EXPECT_EQ(got, want) << c.name;
      EXPECT_EQ(server.stats().list_requests - before, c.list_requests) << c.name;
      EXPECT_EQ(rest["kind"], "PackageInstallList") << c.name;
      EXPECT_FALSE(rest["metadata"].contains("continue")) << c.name;
      EXPECT_EQ(rest["items"], json::array()) << c.name;
    }
    server.fault_rules().clear_replies();

    // A limit of the caller's own is one request as asked.
    ListOptions ten;
    ten.limit = 10;
    std::size_t count = 0;
    json rest = list_paged(*installs, ten, [&](json&&) { ++count; });
    EXPECT_EQ(count, 10u);
    EXPECT_FALSE(rest["metadata"].value("continue", "").empty());
    close_idle_connections();
  }
  server.stop();
}

}  // namespace
}  // namespace kube
