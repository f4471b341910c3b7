/*
 * Checks the depth limit, the error texts and the kind names of the decoder. Messages are compared
 * whole where this code composes them, and by substring where the JSON parser does.
 */
#include "kube/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "kube/typed.h"

namespace kube {
namespace {

using testing::ThrowsMessage;

// Depth 2 gives "[[]]": balanced text, so depth is the one reason to refuse it.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, RefusesNestingPastTheLimitBeforeParsing) {
  const std::string too_deep = "JSON nested deeper than 512 levels";
  // Exactly 512 levels still pass. The size is 1 because the outermost array holds a single nested
  // array.
  EXPECT_EQ(parse_json(nested_arrays(kMaxJsonDepth)).size(), 1u);
  EXPECT_THAT([] { parse_json(nested_arrays(kMaxJsonDepth + 1)); },
              ThrowsMessage<base::Error>(too_deep));
  // Deep enough to overflow the stack when such a document is copied.
  std::string objects;
  // Each round opens one more object, so the scan throws at the 513th brace and the parser never
  // sees this text.
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(200000, '}');
  EXPECT_THAT([&] { parse_json(objects); }, ThrowsMessage<base::Error>(too_deep));
  // Brackets in strings, escaped quotes included, are not nesting.
  const std::string in_string = R"({"s": "\")" + std::string(1000, '{') + R"(\\"})";
  // The value is one quote, 1000 braces and one backslash, hence 1002. Were the escaped quote
  // taken as the end of the string, the braces would count as nesting and the call would throw.
  EXPECT_EQ(parse_json(in_string)["s"].get<std::string>().size(), 1002u);
  // Text that is not JSON keeps the parser's complaint.
  EXPECT_THAT([] { parse_json("{\"a\": }"); },
              testing::Throws<base::Error>(testing::Property(
                  &base::Error::message, testing::HasSubstr("parse error at line 1, column 7"))));
}

TEST(ExpectObject, NamesWhatWasExpectedAndWhatCame) {
  struct Case {
    // A null type marks the one value both checks must accept; the JSON null row has the type text
    // "null" instead.
    Json value;
    const char* type;
  } cases[] = {{Json::array(), "an array"}, {"x", "a string"},        {3, "a number"},
               {2.5, "a number"},           {true, "a boolean"},      {nullptr, "null"},
               {Json(-1), "a number"},      {Json::object(), nullptr}};
  for (const auto& c : cases) {
    if (c.type == nullptr) {
      EXPECT_NO_THROW(expect_object(c.value, "a Secret"));
      EXPECT_NO_THROW(expect_list_item(c.value, 0));
      continue;
    }
    EXPECT_THAT([&] { expect_object(c.value, "a Secret"); },
                ThrowsMessage<base::Error>(std::string("expected a Secret, got ") + c.type));
    EXPECT_THAT(
        [&] { expect_list_item(c.value, 4); },
        ThrowsMessage<base::Error>(std::string("items[4]: expected an object, got ") + c.type));
  }
}

TEST(KindText, FromTheKindsTable) {
  EXPECT_EQ(object_kind_text(gvrs::kPackageInstalls), "a PackageInstall");
  EXPECT_EQ(list_kind_text(gvrs::kPackageRepositories), "a PackageRepositoryList");
  // Covers the vowel branch of the article for the object and the list name.
  EXPECT_EQ(object_kind_text(gvrs::kApps), "an App");
  EXPECT_EQ(list_kind_text(gvrs::kApps), "an AppList");
  // This group is not in the table, so the generic wording is used.
  EXPECT_EQ(object_kind_text({"example.com", "v1", "widgets"}), "an object");
  EXPECT_EQ(list_kind_text({"example.com", "v1", "widgets"}), "a list");
}

}  // namespace
}  // namespace kube
