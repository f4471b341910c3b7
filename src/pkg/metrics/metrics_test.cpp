/*
 * Checks a metrics Registry through its public calls: the exact text it prints, the calls it
 * refuses, and counting from several threads. Each test builds its own Registry, so no counts
 * carry over between tests.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"

namespace pkg::metrics {
namespace {

TEST(Metrics, CountersPrintInTheTextFormat) {
  Registry r;
  auto b = r.new_counter("b_total", "Second family", {"app_name", "namespace"});
  // Registered after b_total yet expected first in the output, so families print by name and not
  // in order of creation; likewise the db series comes before web.
  auto a = r.new_counter("a_total", "First \\ family\nwith two lines", {"app_name"});
  b->inc({"web", "apps"});
  b->add({"web", "apps"}, 2);
  b->create({"db", "apps"});
  a->inc({"quote\"back\\slash\nline"});
  EXPECT_EQ(r.text(),
            "# HELP a_total First \\\\ family\\nwith two lines\n"
            "# TYPE a_total counter\n"
            "a_total{app_name=\"quote\\\"back\\\\slash\\nline\"} 1\n"
            "# HELP b_total Second family\n"
            "# TYPE b_total counter\n"
            "b_total{app_name=\"db\",namespace=\"apps\"} 0\n"
            "b_total{app_name=\"web\",namespace=\"apps\"} 3\n");
  b->add({"web", "apps"}, 0.5);
  EXPECT_EQ(b->value({"web", "apps"}), 3.5);
  EXPECT_NE(b->text().find("} 3.5\n"), std::string::npos);

  EXPECT_TRUE(b->remove({"web", "apps"}));
  EXPECT_FALSE(b->remove({"web", "apps"}));
  EXPECT_FALSE(b->has({"web", "apps"}));
  EXPECT_EQ(b->value({"web", "apps"}), 0);
  // Creating an existing series keeps its count.
  b->inc({"db", "apps"});
  b->create({"db", "apps"});
  EXPECT_EQ(b->value({"db", "apps"}), 1);
}

TEST(Metrics, MisuseIsRefused) {
  Registry r;
  auto c = r.new_counter("c_total", "c", {"a", "b"});
  EXPECT_THROW(r.new_counter("c_total", "again", {}), base::Error);
  EXPECT_THROW(c->inc({"only-one"}), base::Error);
  EXPECT_THROW(c->add({"x", "y"}, -1), base::Error);
  // The header lines alone remain: the refused calls, even the one with valid labels and -1, left
  // no series behind.
  EXPECT_EQ(c->text(), "# HELP c_total c\n# TYPE c_total counter\n");
}

TEST(Metrics, ConcurrentIncrementsAreCounted) {
  Registry r;
  auto c = r.new_counter("n_total", "n", {"k"});
  {
    // The jthreads join when this block ends, so the value is read after all 4 * 1000 increments.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) c->inc({"x"});
      });
  }
  EXPECT_EQ(c->value({"x"}), 4000);
}

}  // namespace
}  // namespace pkg::metrics
