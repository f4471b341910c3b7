#include "kube/list_pages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kube/list_stream.h"

namespace kube {
namespace {

using nlohmann::json;

// A resource whose every list answer is `body`.
class OneAnswer : public ResourceInterface {
 public:
  explicit OneAnswer(std::string body) : body_(std::move(body)) {}
  const GroupVersionResource& gvr() const override { return gvr_; }
  const std::string& namespace_name() const override { return ns_; }
  ListBody list_body(const ListOptions&) override {
    return {.text = body_, .request = "GET https://host/x"};
  }
  Json get(std::string_view, const GetOptions&) override { throw base::Error("no get"); }
  Json list(const ListOptions&) override { throw base::Error("no list"); }
  Json create(const Json&, const CreateOptions&) override { throw base::Error("no create"); }
  Json update(const Json&, const UpdateOptions&) override { throw base::Error("no update"); }
  Json update_status(const Json&, const UpdateOptions&) override { throw base::Error("no"); }
  Json patch(std::string_view, PatchType, const Json&, const PatchOptions&,
             std::string_view) override {
    throw base::Error("no patch");
  }
  Json remove(std::string_view, const DeleteOptions&) override { throw base::Error("no delete"); }
  std::unique_ptr<Watch> watch(const ListOptions&) override { throw base::Error("no watch"); }
  Json create_subresource(std::string_view, std::string_view, const Json&,
                          const CreateOptions&) override {
    throw base::Error("no subresource");
  }

 private:
  GroupVersionResource gvr_{"packaging.ostrim.dev", "v1alpha1", "packageinstalls"};
  std::string ns_;
  std::string body_;
};

struct Outcome {
  std::vector<json> items;
  json list;
  std::optional<std::string> error;
};

// What a list read as it arrives makes of `body` (ListAnswer, as the HTTP client reads it).
Outcome as_it_arrives(const std::string& body) {
  Outcome out;
  ListAnswer answer([&](json&& item) { out.items.push_back(std::move(item)); },
                    "a PackageInstallList");
  try {
    answer.stream().feed(body);
    out.list = answer.finish();
  } catch (const base::Error& e) {
    out.error =
        answer.refused() ? "decoding response of GET https://host/x: " + e.message() : e.message();
  }
  return out;
}

// The page reader, on the parser's path or not, gives for every answer what a list read as it
// arrives gives: the same items (numbers in the JSON library's forms, the last of duplicate keys),
// the same list object, the same error after the same items. As elements, the items hold the
// same values.
TEST(ListPagedElements, AnswersReadAsAListReadAsItArrives) {
  const std::string deep = std::string(520, '[') + std::string(520, ']');
  const std::vector<std::string> bodies = {
      R"({"kind": "PackageInstallList", "metadata": {"resourceVersion": "7"},
          "items": [{"metadata": {"name": "a", "namespace": "n"}, "spec": {"n": 1, "m": -2,
          "f": 1.5, "e": 1e3, "t": true, "z": null, "s": "\u00e9t\u00e9 \"q\" \\ \n"}}]})",
      R"({"items": [{"a": 1, "a": 2, "metadata": {"name": "x"}, "metadata": {"name": "y"}}]})",
      R"({"items": [{"big": 123456789012345678901234567890, "max": 18446744073709551615}]})",
      R"({"\u0069tems": [{"a": 1}], "kind": "PackageInstallList"})",
      R"({"items": null, "kind": "PackageInstallList"})",
      R"({"items": [{"a": 1}], "kind": "PackageInstallList", "items": [{"b": 2}]})",
      R"({"items": [], "metadata": {"continue": ""}, "metadata": {"resourceVersion": "3"}})",
      R"({"items": [{"a": 1}, 2, {"b": 3}]})",
      R"({"items": [{"a": 1}, {"b": tru}]})",
      R"({"items": [{"a": 1}, {"b": )" + deep + "}]}",
      R"({"kind": "PackageInstallList"})",
      R"({"items": {"a": {}}})",
      R"([{"items": []}])",
      R"({"items": [{"a": 1}]} trailing)",
      std::string(R"({"items": [{"a": ")") + "\xff" + R"("}]})",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 120));
    const Outcome want = as_it_arrives(body);
    OneAnswer resource(body);
    {
      const ListOptions options;
      Outcome documents;
      Outcome elements;
      try {
        documents.list = list_paged(
            resource, options, [&](json&& item) { documents.items.push_back(std::move(item)); });
      } catch (const base::Error& e) {
        documents.error = e.message();
      }
      try {
        elements.list = list_paged_elements(resource, options, [&](simdjson::dom::element item) {
          elements.items.push_back(element_to_json(item));
        });
      } catch (const base::Error& e) {
        elements.error = e.message();
      }
      for (const Outcome* got : {&documents, &elements}) {
        EXPECT_EQ(got->error, want.error);
        EXPECT_EQ(got->list, want.list);
        ASSERT_EQ(got->items.size(), want.items.size());
        for (std::size_t i = 0; i < want.items.size(); ++i) {
          // dump tells the number forms apart (1 and 1.0, unsigned and signed are equal as values).
          EXPECT_EQ(got->items[i].dump(), want.items[i].dump());
          EXPECT_EQ(got->items[i], want.items[i]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kube
