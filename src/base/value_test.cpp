/*
 * Runs a table of value kinds through the flags, the JSON form and the text, then checks that
 * stringifying gives a plain string. A separate check covers an error wrapped with context.
 */
#include "base/value.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace base {
namespace {

TEST(Value, KindsJsonAndText) {
  struct Case {
    Value v;
    bool is_string;
    bool is_error;
    nlohmann::json json;
    std::string text;
  };
  // The last two rows carry a string form, so is_string is false even where the datum is a string.
  const Case cases[] = {
      {Value("a b"), true, false, "a b", "a b"},
      {Value(std::string()), true, false, "", ""},
      {Value(7), false, false, 7, "7"},
      {Value(0.25), false, false, 0.25, "0.25"},
      {Value(false), false, false, false, "false"},
      {Value(), false, false, nullptr, "<nil>"},
      {Value(std::vector<int>{1, 2}), false, false, {1, 2}, "[1 2]"},
      {Value(std::map<std::string, bool>{{"k", true}}), false, false, {{"k", true}}, "map[k:true]"},
      {Value(Error("boom")), false, true, "boom", "boom"},
      {Value::with_string_form("raw", "shown"), false, false, "raw", "shown"},
      {Value::with_string_form({{"a", 1}}, ""), false, false, {{"a", 1}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.is_string(), c.is_string) << c.text;
    EXPECT_EQ(c.v.is_error(), c.is_error) << c.text;
    EXPECT_EQ(c.v.to_json(), c.json) << c.text;
    EXPECT_EQ(c.v.text(), c.text);
    // Stringifying drops the error and the string form, so even those rows become plain strings.
    EXPECT_TRUE(c.v.stringified().is_string());
    EXPECT_EQ(c.v.stringified().as_string(), c.text);
  }
  // The copy inside Value must keep the cause as well as the formatted message.
  Value wrapped(wrap(Error("gone"), "Reading: {}"));
  ASSERT_TRUE(wrapped.is_error());
  EXPECT_EQ(wrapped.as_error().message(), "Reading: gone");
  ASSERT_NE(wrapped.as_error().cause(), nullptr);
}

}  // namespace
}  // namespace base
