#include "base/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace base {
namespace {

TEST(ErrorTest, WrapBuildsContextTextsAndKeepsTheChain) {
  Error root("packageinstalls.packaging.ostrim.dev \"web\" not found",
             ApiStatus{"NotFound", 404, "packageinstalls.packaging.ostrim.dev \"web\" not found"});
  Error wrapped = wrap("Creating PackageInstall resource: %s", root);
  Error twice = wrap("Installing", wrapped);

  EXPECT_EQ(
      wrapped.message(),
      "Creating PackageInstall resource: packageinstalls.packaging.ostrim.dev \"web\" not found");
  EXPECT_EQ(
      std::string(twice.what()),
      "Installing: Creating PackageInstall resource: packageinstalls.packaging.ostrim.dev \"web\" "
      "not found");
  ASSERT_NE(find_status(twice), nullptr);
  EXPECT_EQ(find_status(twice)->code, 404);
  EXPECT_TRUE(has_reason(twice, "NotFound"));
  EXPECT_FALSE(has_reason(twice, "AlreadyExists"));
  EXPECT_FALSE(twice.status().has_value());
}

TEST(ErrorTest, WrapOfForeignExceptionsAndTags) {
  Error e = wrap("Reading file %w, done", std::runtime_error("boom"));
  EXPECT_EQ(e.message(), "Reading file boom, done");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "boom");
  EXPECT_EQ(find_status(e), nullptr);

  Error tagged = Error("no such version").with_tag("NotFound");
  EXPECT_TRUE(has_reason(wrap("Getting: %s", tagged), "NotFound"));
  EXPECT_EQ(errorf("{} of {}", 1, "two").message(), "1 of two");
}

}  // namespace
}  // namespace base
