/*
 * Decides from an App's spec, status and generation whether a reconcile is due and how long to
 * wait for the next one. `sync_period` is the base value, `failure_sync_period` can only shorten
 * it, and both `is_ready_at` and `duration_until_ready` choose between the two. The App is held as
 * a copy, so a timer answers for the state it was built with.
 */
#include "pkg/app/reconcile_timer.h"

#include <algorithm>
#include <random>

namespace pkg::app {

using std::chrono::nanoseconds;
using std::chrono::seconds;

ReconcileTimer::ReconcileTimer(apis::App app, Opts opts) : app_(std::move(app)), opts_(opts) {}

nanoseconds ReconcileTimer::sync_period() const {
  nanoseconds p = app_.spec.sync_period ? app_.spec.sync_period->value : opts_.default_sync_period;
  return std::max(p, opts_.minimum_sync_period);
}

nanoseconds ReconcileTimer::failure_sync_period() const {
  const std::int64_t n = app_.status.consecutive_reconcile_failures;
  const nanoseconds sync = sync_period();
  // With a 30s sync period, 4 failures give 16s, while 5 give 32s and so fall back to 30s. The
  // bound of 30 also keeps the shift and the conversion to nanoseconds within 64 bits.
  if (n > 0 && n < 30) {
    const nanoseconds backoff = seconds(std::int64_t{1} << n);
    if (backoff < sync) return backoff;
  }
  return sync;
}

ReconcileTimer::Clock::time_point ReconcileTimer::last_reconcile_time() const {
  std::optional<Clock::time_point> last;
  auto consider = [&](const apis::Time& t) {
    if (!t.value) return;
    const Clock::time_point tp = *t.value;
    if (!last || tp > *last) last = tp;
  };
  if (app_.status.fetch) consider(app_.status.fetch->updated_at);
  if (app_.status.template_) consider(app_.status.template_->updated_at);
  if (app_.status.deploy) consider(app_.status.deploy->updated_at);
  if (!last) throw base::Error("could not determine time of last reconcile");
  return *last;
}

bool ReconcileTimer::has_failed_condition() const {
  // Any status counts here: a failure is a failure whatever state it was left in.
  for (const apis::Condition& c : app_.status.generic.conditions) {
    if (c.type == apis::kConditionReconcileFailed || c.type == apis::kConditionDeleteFailed)
      return true;
  }
  return false;
}

bool ReconcileTimer::is_ready_at(Clock::time_point t) const {
  // Tested before the pause check, so a changed spec is due even on a paused or canceled App.
  if (app_.metadata.generation != app_.status.generic.observed_generation) return true;
  if (app_.spec.canceled || app_.spec.paused) return false;
  Clock::time_point last;
  try {
    last = last_reconcile_time();
  } catch (const base::Error&) {
    // Without a timestamp from any stage there is nothing to wait for, so the App is due now.
    return true;
  }
  if (has_failed_condition() && t - last >= failure_sync_period()) return true;
  return t - last >= sync_period();
}

nanoseconds ReconcileTimer::duration_until_ready(bool had_error, nanoseconds jitter) const {
  if (had_error || has_failed_condition()) return failure_sync_period();
  return sync_period() + jitter;
}

nanoseconds ReconcileTimer::duration_until_ready(bool had_error) const {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The bounds are inclusive: 0 to 5000 milliseconds. The generator is per thread because drawing
  // from it changes its state.
  std::uniform_int_distribution<std::int64_t> dist(0, seconds(5) / std::chrono::milliseconds(1));
  return duration_until_ready(had_error, std::chrono::milliseconds(dist(rng)));
}

}  // namespace pkg::app
