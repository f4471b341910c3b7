// Paged lists over HTTPS with the next page fetched ahead (kube/list_pages.h): the items of one
// list in its order, also when the continue token expires midway while the objects change; a
// page that fails (a server error beyond the retries, an answer that is not a list, nesting too
// deep, an item that is not an object) is the error and no item after it is handed over; a
// callback that throws and a stop during a page end the list. Faults are switched on as a given
// page is asked for, by a resource in front of the HTTP one.
#include "kube/list_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
using ::testing::HasSubstr;
using Reply = sandbox::FaultRules::CannedReply;

// Hands every call to `inner`, calling `before_page(n)` before the n-th list_body (from 1).
class PageHook : public ResourceInterface {
 public:
  PageHook(ResourcePtr inner, std::function<void(int)> before_page)
      : inner_(std::move(inner)), before_page_(std::move(before_page)) {}
  const GroupVersionResource& gvr() const override { return inner_->gvr(); }
  const std::string& namespace_name() const override { return inner_->namespace_name(); }
  Json get(std::string_view name, const GetOptions& o) override { return inner_->get(name, o); }
  Json list(const ListOptions& o) override { return inner_->list(o); }
  Json list_each(const ListOptions& o, const std::function<void(Json&&)>& fn) override {
    return inner_->list_each(o, fn);
  }
  ListBody list_body(const ListOptions& o) override {
    const int page = pages_ + 1;
    before_page_(page);
    pages_ = page;
    return inner_->list_body(o);
  }
  Json create(const Json& object, const CreateOptions& o) override {
    return inner_->create(object, o);
  }
  Json update(const Json& object, const UpdateOptions& o) override {
    return inner_->update(object, o);
  }
  Json update_status(const Json& object, const UpdateOptions& o) override {
    return inner_->update_status(object, o);
  }
  Json patch(std::string_view name, PatchType type, const Json& p, const PatchOptions& o,
             std::string_view sub) override {
    return inner_->patch(name, type, p, o, sub);
  }
  Json remove(std::string_view name, const DeleteOptions& o) override {
    return inner_->remove(name, o);
  }
  std::unique_ptr<Watch> watch(const ListOptions& o) override { return inner_->watch(o); }
  Json create_subresource(std::string_view name, std::string_view sub, const Json& body,
                          const CreateOptions& o) override {
    return inner_->create_subresource(name, sub, body, o);
  }
  int pages() const { return pages_; }

 private:
  ResourcePtr inner_;
  std::function<void(int)> before_page_;
  std::atomic<int> pages_{0};
};

// namespace/name
std::string element_key(simdjson::dom::element item) {
  std::string_view ns;
  std::string_view name;
  // Either is empty when missing, as object_namespace and object_name have it.
  if (item["metadata"]["namespace"].get(ns) != simdjson::SUCCESS) ns = "";
  if (item["metadata"]["name"].get(name) != simdjson::SUCCESS) name = "";
  return std::string(ns) + "/" + std::string(name);
}
std::string document_key(const json& item) {
  return object_namespace(item) + "/" + object_name(item);
}

Json install(const std::string& name) {
  return {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
          {"kind", "PackageInstall"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec",
           {{"serviceAccountName", "sa"},
            {"packageRef",
             {{"refName", "pkg.example.com"}, {"versionSelection", {{"constraints", "1.0.0"}}}}}}}};
}

class ListPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    sandbox::Options options;
    options.kubeconfig_path = dir_->file("kubeconfig");
    options.seed_packageinstalls = 1234;
    server_ = new sandbox::Server(options);
    server_->start();
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    server_->fault_rules().clear_replies();
    LoadingRules rules;
    rules.explicit_path = dir_->file("kubeconfig");
    // Retries without pauses: a server error outlasts them at once.
    client_ = retrying_client(
        new_http_client(ClientConfig::deferred(rules).rest_config()), stop_.get_token(),
        [](std::chrono::milliseconds, const std::stop_token&) { return true; });
    installs_ = client_->resource(gvrs::kPackageInstalls, "");
    want_ = keys();
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    const json list = installs_->list();
    for (const json& item : list["items"]) out.push_back(document_key(item));
    return out;
  }
  void TearDown() override {
    server_->fault_rules().clear_replies();
    server_->fault_rules().fail_next = 0;
    server_->fault_rules().stall_next = 0;
  }

  // The names list_paged_elements hands over through `hook` (the error, if it fails).
  std::vector<std::string> list_elements(PageHook& hook, std::optional<std::string>& error) {
    std::vector<std::string> got;
    try {
      json rest = list_paged_elements(
          hook, {}, [&](simdjson::dom::element item) { got.push_back(element_key(item)); });
      EXPECT_EQ(rest["kind"], "PackageInstallList");
      EXPECT_EQ(rest["items"], json::array());
      EXPECT_FALSE(rest["metadata"].contains("continue"));
    } catch (const base::Error& e) {
      error = e.message();
    }
    return got;
  }

  static testing::TempDir* dir_;
  static sandbox::Server* server_;
  std::stop_source stop_;
  std::shared_ptr<Client> client_;
  ResourcePtr installs_;
  std::vector<std::string> want_;  // the namespace/name of the items of one list
};
testing::TempDir* ListPagesTest::dir_ = nullptr;
sandbox::Server* ListPagesTest::server_ = nullptr;

// Three pages give the items one list gives, as elements and as documents; when the continue
// token expires, the rest comes from one full list: objects made or removed meanwhile show as the
// full list has them, none handed over twice, none lost.
TEST_F(ListPagesTest, PagesGiveWhatOneListGives) {
  const std::string expired =
      R"({"kind": "Status", "apiVersion": "v1", "status": "Failure", "reason": "Expired",
          "code": 410, "message": "The provided continue parameter is too old"})";
  const Reply gone{.method = "GET", .param = "continue", .status = 410, .body = expired};
  struct Case {
    const char* name;
    int expire_at;  // the page whose token has expired (0: none)
    int pages;      // list_body calls (a full list is a list_each)
  } cases[] = {{"three pages", 0, 3},
               {"expired at the second page", 2, 2},
               {"expired at the third page", 3, 3}};
  int made_count = 0;
  for (const Case& c : cases) {
    for (const bool elements : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (elements ? ", elements" : ", documents"));
      const std::string made = "aaa-made-" + std::to_string(++made_count);
      std::string removed;  // an object handed over on the page before, removed meanwhile
      PageHook hook(installs_, [&](int page) {
        if (page != c.expire_at) return;
        server_->fault_rules().add_reply(gone);
        client_->resource(gvrs::kPackageInstalls, "default")->create(install(made));
        removed = want_[static_cast<std::size_t>(page - 2) * 500 + 7];
        const std::size_t slash = removed.find('/');
        client_->resource(gvrs::kPackageInstalls, removed.substr(0, slash))
            ->remove(removed.substr(slash + 1));
      });
      std::vector<std::string> got;
      std::optional<std::string> error;
      if (elements) {
        got = list_elements(hook, error);
      } else {
        list_paged(hook, {}, [&](json&& item) { got.push_back(document_key(item)); });
      }
      server_->fault_rules().clear_replies();
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(hook.pages(), c.pages);
      std::vector<std::string> expect = want_;
      if (c.expire_at != 0) {
        // What was handed over stands; the rest is the full list's, without it.
        expect.resize(static_cast<std::size_t>(c.expire_at - 1) * 500);
        for (const std::string& key : keys()) {
          if (std::find(expect.begin(), expect.end(), key) == expect.end()) expect.push_back(key);
        }
        EXPECT_NE(std::find(got.begin(), got.end(), "default/" + made), got.end());
        EXPECT_NE(std::find(got.begin(), got.end(), removed), got.end());  // handed before
        want_ = keys();
      }
      EXPECT_EQ(got, expect);
    }
  }
}

// A failing third page is the list's error; the items of the first two were handed over and none
// after them (but for the items ahead of a bad one on that page, as a list read as it arrives).
TEST_F(ListPagesTest, AFailingPageEndsTheList) {
  std::string deep =
      R"({"kind": "PackageInstallList", "items": [{"metadata": {"name": "x"}, "a": )";
  for (int i = 0; i < 600; ++i) deep += "[";
  for (int i = 0; i < 600; ++i) deep += "]";
  deep += "}]}";
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string error;              // the end of the message
    std::vector<std::string> also;  // handed over from the failing page
  } cases[] = {
      {"a server error beyond the retries", [] { server_->fault_rules().fail_next = 100; },
       "sandbox: injected server error"},
      {"an answer that is not a list",
       [] {
         server_->fault_rules().add_reply({.method = "GET", .param = "continue", .body = "[1]"});
       },
       ": decoding list: expected a PackageInstallList, got an array"},
      {"nesting too deep",
       [&] {
         server_->fault_rules().add_reply({.method = "GET", .param = "continue", .body = deep});
       },
       ": decoding list: JSON nested deeper than 512 levels"},
      {"an item that is not an object",
       [] {
         server_->fault_rules().add_reply(
             {.method = "GET",
              .param = "continue",
              .body = R"({"kind": "PackageInstallList", "metadata": {"continue": "more"},
                          "items": [{"metadata": {"name": "first"}}, 3, {}]})"});
       },
       ": items[1]: expected an object, got a number",
       {"/first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageHook hook(installs_, [&](int page) {
      if (page == 3) c.fault();
    });
    std::optional<std::string> error;
    std::vector<std::string> got = list_elements(hook, error);
    server_->fault_rules().fail_next = 0;
    server_->fault_rules().clear_replies();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->ends_with(c.error)) << *error;
    if (c.error.starts_with(": ")) {
      EXPECT_THAT(*error, HasSubstr("decoding response of GET https://"));
    }
    std::vector<std::string> expect(want_.begin(), want_.begin() + 1000);
    expect.insert(expect.end(), c.also.begin(), c.also.end());
    EXPECT_EQ(got, expect);
    EXPECT_EQ(hook.pages(), 3);
  }
}

// An exception from the callback comes out as it was thrown, the page fetched ahead or not; a stop
// requested while a page is on its way ends the list with the cancellation.
TEST_F(ListPagesTest, ACallbackErrorOrAStopEndsTheList) {
  struct Enough {
    int at;
  };
  PageHook hook(installs_, [](int) {});
  int seen = 0;
  try {
    list_paged_elements(hook, {}, [&](simdjson::dom::element) {
      if (++seen == 700) throw Enough{seen};
    });
    ADD_FAILURE() << "no error";
  } catch (const Enough& e) {
    EXPECT_EQ(e.at, 700);
  }
  EXPECT_EQ(seen, 700);
  EXPECT_LE(hook.pages(), 3);  // at most the page after the one being handed over

  // The third page stalls on the server; the stop comes once the server holds it.
  server_->fault_rules().stall_ms = 3000;
  PageHook stalled(installs_, [](int page) {
    if (page == 3) server_->fault_rules().stall_next = 1;
  });
  std::jthread stopper([&](const std::stop_token& done) {
    while (!done.stop_requested()) {
      if (stalled.pages() == 3 && server_->fault_rules().stall_next == 0) {
        stop_.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::size_t handed = 0;
  try {
    list_paged_elements(stalled, {}, [&](simdjson::dom::element) { ++handed; });
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::has_reason(e, "Canceled")) << e.message();
    EXPECT_THAT(e.message(), HasSubstr("request canceled"));
  }
  EXPECT_EQ(handed, 1000u);
  stopper.request_stop();
  server_->fault_rules().stall_ms = 60000;
}

}  // namespace
}  // namespace kube
