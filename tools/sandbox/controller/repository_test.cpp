/*
 * Checks time_until_due against a table of repository states, with no cluster or reconciler
 * involved. Each row is turned into a PackageRepository whose status holds the observed
 * generation, one condition, the failure count and the step records the row asks for. The same
 * fixed `now` is used for building the records and for the call, so the expected waits are exact
 * and do not depend on how fast the test runs.
 */
#include "sandbox/controller/repository.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace sandbox::controller {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// When a repository whose pass completed (or never ran) is reconciled again: the e2e tests see the
// passes that follow a change, not a pass cut short or the back-off after failures.
TEST(Repository, TimeUntilDue) {
  // Cut to whole seconds, so the record times made by subtracting whole seconds from it are whole
  // seconds too.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    std::string_view what;
    std::int64_t observed_generation = 2;  // the repository's generation is 2
    std::string_view condition = apis::kConditionReconcileSucceeded;
    std::int64_t failures = 0;
    std::optional<nanoseconds> sync_period{};
    // Age of the step's record at `now`; when empty, the status gets no record of that step.
    std::optional<std::chrono::seconds> fetched_ago{};
    std::optional<std::chrono::seconds> deployed_ago{};
    // Left empty, the row expects the repository to be due now.
    std::optional<nanoseconds> want{};
  };
  // The waits are the period less the age of the latest record. Three failures give 2, 4, then 8
  // s, and 8 - 1 = 7 s; six would give 64 s, which is held to the 30 s period, and 30 - 10 = 20 s.
  // With records 20 s and 5 s old the younger counts: 30 - 5 = 25 s.
  const Case cases[] = {
      {.what = "a new generation is due at once", .observed_generation = 1, .fetched_ago = 1s},
      {.what = "a pass cut short is run again at once",
       .condition = apis::kConditionReconciling,
       .fetched_ago = 1s},
      {.what = "no step recorded yet is due at once"},
      {.what = "a success waits out the sync period", .fetched_ago = 10s, .want = 20s},
      {.what = "the latest step's record counts",
       .fetched_ago = 20s,
       .deployed_ago = 5s,
       .want = 25s},
      {.what = "a sync period below 30 s counts as 30 s",
       .sync_period = 10s,
       .fetched_ago = 10s,
       .want = 20s},
      {.what = "a longer sync period", .sync_period = 60s, .fetched_ago = 10s, .want = 50s},
      {.what = "a period that is over is due", .fetched_ago = 30s},
      {.what = "one failure backs off 2 s",
       .condition = apis::kConditionReconcileFailed,
       .failures = 1,
       .fetched_ago = 1s,
       .want = 1s},
      {.what = "three failures back off 8 s",
       .condition = apis::kConditionReconcileFailed,
       .failures = 3,
       .fetched_ago = 1s,
       .want = 7s},
      {.what = "a back-off beyond the sync period is the sync period",
       .condition = apis::kConditionReconcileFailed,
       .failures = 6,
       .fetched_ago = 10s,
       .want = 20s},
      {.what = "a failed delete backs off too",
       .condition = apis::kConditionDeleteFailed,
       .failures = 2,
       .fetched_ago = 1s,
       .want = 3s},
  };
  for (const Case& c : cases) {
    apis::PackageRepository repo;
    repo.metadata.generation = 2;
    repo.spec.sync_period =
        c.sync_period ? std::optional(apis::Duration{*c.sync_period}) : std::nullopt;
    repo.status.generic.observed_generation = c.observed_generation;
    repo.status.generic.conditions = {{.type = std::string(c.condition), .status = "True"}};
    repo.status.consecutive_reconcile_failures = c.failures;
    if (c.fetched_ago)
      repo.status.fetch = apis::AppStatusFetch{.updated_at = {now - *c.fetched_ago}};
    if (c.deployed_ago)
      repo.status.deploy = apis::AppStatusDeploy{.updated_at = {now - *c.deployed_ago}};
    // The row's text is printed on a mismatch, and the loop goes on to the remaining rows.
    EXPECT_EQ(time_until_due(repo, now), c.want) << c.what;
  }
}

}  // namespace
}  // namespace sandbox::controller
