#pragma once
// When an App is due for its next reconcile: sync periods, the failure back-off (2^n seconds after
// n consecutive failures, below the sync period) and the requeue-after duration of a pass.

#include <chrono>
#include <optional>

#include "apis/app.h"
#include "base/error.h"
#include "pkg/app/app.h"

namespace pkg::app {

class ReconcileTimer {
 public:
  using Clock = std::chrono::system_clock;

  ReconcileTimer(apis::App app, Opts opts);

  // spec.syncPeriod (or the default), never below the minimum.
  std::chrono::nanoseconds sync_period() const;
  // 2^n seconds after n (0 < n < 30) consecutive failures when that is shorter than the sync
  // period; the sync period otherwise.
  std::chrono::nanoseconds failure_sync_period() const;
  // The latest updatedAt of fetch, template and deploy; throws
  // "could not determine time of last reconcile".
  Clock::time_point last_reconcile_time() const;
  bool is_ready_at(Clock::time_point t) const;
  // The failure sync period after an error or a failed App, else the sync period plus `jitter`.
  std::chrono::nanoseconds duration_until_ready(bool had_error,
                                                std::chrono::nanoseconds jitter) const;
  // The same with a random jitter between 0 and 5 seconds.
  std::chrono::nanoseconds duration_until_ready(bool had_error) const;

 private:
  bool has_failed_condition() const;

  apis::App app_;
  Opts opts_;
};

}  // namespace pkg::app
