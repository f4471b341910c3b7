/*
 * Checks how errors are wrapped with context: the cause's text fills a slot of the context
 * message, and the cause itself stays reachable behind the new error. Statuses and tags set on an
 * inner error are therefore looked up from the outermost one. Exceptions that are not base errors
 * go through the same wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace base {
namespace {

TEST(ErrorTest, WrapBuildsContextTextsAndKeepsTheChain) {
  Error root("packageinstalls.packaging.ostrim.dev \"web\" not found",
             ApiStatus{"NotFound", 404, "packageinstalls.packaging.ostrim.dev \"web\" not found"});
  Error wrapped = wrap(root, "Creating PackageInstall resource: {}");
  Error twice = wrap(wrapped, "Installing: {}");

  EXPECT_EQ(
      wrapped.message(),
      "Creating PackageInstall resource: packageinstalls.packaging.ostrim.dev \"web\" not found");
  EXPECT_EQ(
      std::string(twice.what()),
      "Installing: Creating PackageInstall resource: packageinstalls.packaging.ostrim.dev \"web\" "
      "not found");
  // The status sits on root, two levels down, so the search has to pass both wrappers to reach it.
  ASSERT_NE(find_status(twice), nullptr);
  EXPECT_EQ(find_status(twice)->code, 404);
  EXPECT_TRUE(has_reason(twice, "NotFound"));
  EXPECT_FALSE(has_reason(twice, "AlreadyExists"));
  // The wrapper has no status of its own, which shows that the 404 above came from the chain and
  // not from a copy.
  EXPECT_FALSE(twice.status().has_value());
}

TEST(ErrorTest, WrapOfForeignExceptionsAndTags) {
  Error e = wrap(std::runtime_error("boom"), "Reading file {}, done");
  EXPECT_EQ(e.message(), "Reading file boom, done");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "boom");
  // The runtime_error joined the chain as text only, so the search ends without a status.
  EXPECT_EQ(find_status(e), nullptr);

  Error tagged = Error("no such version").with_tag("NotFound");
  EXPECT_TRUE(has_reason(wrap(tagged, "Getting: {}"), "NotFound"));
  EXPECT_EQ(errorf("{} of {}", 1, "two").message(), "1 of two");
}

// The context's own arguments are printed as they are, whatever placeholders they hold, and the
// cause lands in the last slot.
TEST(ErrorTest, WrapArgumentsHoldingPlaceholdersStayAsGiven) {
  Error cause("permission denied");
  EXPECT_EQ(wrap(cause, "Writing file '{}': {}", "a%s{}.yml").message(),
            "Writing file 'a%s{}.yml': permission denied");
  // fmt::runtime marks a format string that is not checked at compile time; wrap has to accept
  // that form too.
  EXPECT_EQ(wrap(cause, fmt::runtime("Resolving config path: {}")).message(),
            "Resolving config path: permission denied");
  EXPECT_EQ(wrap(cause, "{}: {}", "step {1}").message(), "step {1}: permission denied");
}

}  // namespace
}  // namespace base
