// Lists decoded as they arrive over HTTPS: items in the server's order, the list metadata kept,
// error answers reported as errors, and a failing callback ending the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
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

}  // namespace
}  // namespace kube
