#include "sandbox/controller/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace sandbox::controller {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FailureBackoff, DoublesPerKeyUpToTheCapAndASuccessStartsOver) {
  FailureBackoff backoff(30s);
  const Key web{"apps", "web"};
  const Key other{"apps", "other"};
  std::vector<nanoseconds> pauses;
  for (int i = 0; i < 7; ++i) pauses.push_back(backoff.failed(web));
  EXPECT_EQ(pauses, (std::vector<nanoseconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // Another key counts its own failures.
  EXPECT_EQ(backoff.failed(other), 2s);
  backoff.succeeded(web);
  EXPECT_EQ(backoff.failed(web), 2s);
  EXPECT_EQ(backoff.failed(other), 4s);
  // Many failures in a row stay at the cap.
  for (int i = 0; i < 100; ++i) backoff.failed(other);
  EXPECT_EQ(backoff.failed(other), 30s);
}

}  // namespace
}  // namespace sandbox::controller
