#include "kube/list_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kube/decode.h"

namespace kube {
namespace {

using nlohmann::json;

struct Decoded {
  std::vector<json> items;
  json rest;
};

// Feeds `text` in pieces of `piece` bytes.
Decoded decode(std::string_view text, std::size_t piece) {
  Decoded d;
  ListItemStream stream([&](json&& item) { d.items.push_back(std::move(item)); });
  for (std::size_t i = 0; i < text.size(); i += piece) stream.feed(text.substr(i, piece));
  d.rest = stream.finish();
  return d;
}

TEST(ListItemStream, ItemsInOrderWhateverTheChunks) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"items last", R"({"apiVersion": "v1", "kind": "List", "metadata": {"resourceVersion": "7",
          "continue": "c:1"}, "items": [{"a": 1}, {"b": [1, {"c": "x"}]}, {"s": "]},[{\"\\"}]})"},
      {"items first, no spaces",
       R"({"items":[{"a":1},{"b":[1,{"c":"x"}]},{"s":"]},[{\"\\"}],"kind":"List","apiVersion":"v1","metadata":{"resourceVersion":"7","continue":"c:1"}})"},
      {"a key named like items below the top and a string value \"items\"",
       R"({"metadata": {"items": ["no"], "resourceVersion": "7", "continue": "c:1"},
          "kind": "List", "apiVersion": "v1", "x": "items",
          "items" : [ {"a": 1} ,{"b": [1, {"c": "x"}]},
                      {"s": "]},[{\"\\"} ] })"},
  };
  const std::vector<json> want_items = {
      json{{"a", 1}}, json{{"b", json::array({1, json{{"c", "x"}}})}}, json{{"s", "]},[{\"\\"}}};
  for (const auto& c : cases) {
    std::string_view text = c.text;
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
      Decoded d = decode(text, piece);
      EXPECT_EQ(d.items, want_items) << c.name << ", pieces of " << piece;
      json rest = d.rest;
      EXPECT_EQ(rest["items"], json::array()) << c.name;
      rest["metadata"].erase("items");
      rest.erase("x");
      rest.erase("items");
      EXPECT_EQ(rest, json::parse(R"({"apiVersion": "v1", "kind": "List",
                    "metadata": {"resourceVersion": "7", "continue": "c:1"}})"))
          << c.name;
    }
  }
}

// Strings are skipped to their closing quote or next escape: escaped quotes and backslashes in a
// row, brackets and commas inside strings, and every place a chunk can end.
TEST(ListItemStream, StringsWithEscapesWhateverTheChunks) {
  const std::string text =
      R"({"items": [{"s": "a\\", "t": "\"],[{"}, {"u": "\\\"x\\\\\"y", "v": ""},)"
      R"( {"w": "\u00e9\n\\"}], "kind": "List"})";
  const json want = json::parse(text)["items"];
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    Decoded d = decode(text, piece);
    EXPECT_EQ(json(d.items), want) << "pieces of " << piece;
    EXPECT_EQ(d.rest, json::parse(R"({"items": [], "kind": "List"})")) << "pieces of " << piece;
  }
}

TEST(ListItemStream, EmptyNullAndUnusualLists) {
  EXPECT_TRUE(decode(R"({"kind": "List", "items": []})", 3).items.empty());
  EXPECT_TRUE(decode(R"({"kind": "List", "items": null})", 3).items.empty());
  EXPECT_TRUE(decode(R"({"kind": "List"})", 3).items.empty());
  // Elements of any kind, and a key spelled with an escape, still reach the callback.
  EXPECT_EQ(decode(R"({"items": [1, "a", null, []]})", 2).items,
            (std::vector<json>{1, "a", nullptr, json::array()}));
  EXPECT_EQ(decode(R"({"\u0069tems": [{"a": 1}]})", 2).items, (std::vector<json>{{{"a", 1}}}));
}

TEST(ListItemStream, MalformedInput) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"items": [{"a": 1}, {"b": }]})", "decoding list item: "},
      {R"({"items": [{"a": 1})", "decoding list: unexpected end of input"},
      {R"({"kind": "List")", "decoding list: "},
      {R"([1, 2])", "decoding list: expected a list, got an array"},
      {"", "decoding list: "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { decode(c.text, 4); },
                testing::Throws<base::Error>(
                    testing::Property(&base::Error::message, testing::StartsWith(c.error))))
        << c.text;
  }
  // The callback's own failure ends the decoding, and is not the stream's.
  ListItemStream stream([](json&&) { throw base::Error("stop here"); });
  EXPECT_THAT([&] { stream.feed(R"({"items": [{"a": 1}, )"); },
              testing::ThrowsMessage<base::Error>("stop here"));
  EXPECT_FALSE(stream.failed());
}

// Elements come out as the JSON library's own parser makes them: the same values of the same types
// (a whole number that is not negative is unsigned), the last of two equal keys, numbers beyond
// 64 bits and escapes, and its complaint about text that is not JSON.
TEST(ListItemStream, ElementsAsTheJsonLibraryReadsThem) {
  const std::vector<std::string> elements = {
      R"({"n": 1, "m": -2, "f": 1.5, "e": 1e3, "z": 0, "t": true, "u": null, "k": 1, "k": "two"})",
      R"({"big": 18446744073709551616, "max": 18446744073709551615, "min": -9223372036854775808})",
      R"({"s": "\u00e9\ud83d\ude00 \"quoted\" \\ \/ \n", "empty": "", "a": [1, [2, {}], []]})",
      R"("text")",
      R"(-0.0)",
  };
  std::function<void(const json&, const json&)> same_types = [&](const json& got,
                                                                 const json& want) {
    ASSERT_EQ(got.type(), want.type()) << got.dump() << " vs " << want.dump();
    if (want.is_object()) {
      for (auto it = want.begin(); it != want.end(); ++it) same_types(got.at(it.key()), *it);
    } else if (want.is_array()) {
      for (std::size_t i = 0; i < want.size(); ++i) same_types(got.at(i), want.at(i));
    }
  };
  for (const std::string& element : elements) {
    Decoded d = decode(R"({"items": [)" + element + "]}", 5);
    ASSERT_EQ(d.items.size(), 1u) << element;
    const json want = json::parse(element);
    EXPECT_EQ(d.items[0], want) << element;
    EXPECT_EQ(d.items[0].dump(), want.dump()) << element;
    same_types(d.items[0], want);
  }
  // Text that is not JSON, invalid UTF-8 included, fails with the JSON library's words.
  for (const std::string element : {R"({"a": tru})", "{\"s\": \"\xff\"}"}) {
    std::string complaint;
    try {
      const json parsed = json::parse(element);  // expected to throw
      (void)parsed;
    } catch (const json::exception& e) {
      complaint = e.what();
    }
    ASSERT_FALSE(complaint.empty()) << element;
    EXPECT_THAT([&] { decode(R"({"items": [)" + element + "]}", 3); },
                testing::ThrowsMessage<base::Error>("decoding list item: " + complaint));
  }
}

// Nesting past the limit is refused while it is read, in an item and outside the items, before a
// document that deep is built; the limit itself is accepted.
TEST(ListItemStream, RefusesDeepNesting) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string too_deep = "decoding list: JSON nested deeper than 512 levels";
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {
      {R"({"items": [)" + nested(kMaxJsonDepth - 2) + "]}", false},
      {R"({"items": [)" + nested(kMaxJsonDepth - 1) + "]}", true},
      {R"({"items": [{"a": )" + nested(200000) + "}]}", true},
      {R"({"metadata": )" + nested(kMaxJsonDepth) + R"(, "items": []})", true},
      {nested(200000), true},
      // Brackets inside strings do not count.
      {R"({"items": [{"s": ")" + std::string(100000, '[') + R"("}]})", false},
  };
  for (const auto& c : cases) {
    std::size_t items = 0;
    ListItemStream stream([&](json&&) { ++items; });
    auto run = [&] {
      for (std::size_t i = 0; i < c.text.size(); i += 4096) stream.feed(c.text.substr(i, 4096));
      stream.finish();
    };
    if (c.refused) {
      EXPECT_THAT(run, testing::ThrowsMessage<base::Error>(too_deep)) << c.text.substr(0, 40);
      EXPECT_TRUE(stream.failed());
      EXPECT_EQ(items, 0u);
    } else {
      EXPECT_NO_THROW(run()) << c.text.substr(0, 40);
      EXPECT_EQ(items, 1u);
    }
  }
}

}  // namespace
}  // namespace kube
