/*
 * Turns a pair of App statuses into printed progress lines and a verdict on whether the wait is
 * over. print_update goes through fetch, template and deploy in that order and takes a moved time
 * stamp as the sign of news; a failed stage returns at once, so the conditions are looked at only
 * when no stage has failed. The deploy output printed so far is the state carried between diffs:
 * the caller passes the returned text to the next AppStatusDiff, or lines already shown are
 * printed again. The summary texts at the end stand apart from the diff and read a single App or
 * status.
 */
#include "trisk/cmd/app/status_diff.h"

#include <fmt/format.h>

#include "trisk/cmd/core/text_util.h"

namespace trisk::cmd::app {

namespace {

using core::Clock;

// One matching entry with status True is enough; "False", "Unknown" and a missing entry all count
// as not set.
bool condition_set(const apis::AppStatus& status, std::string_view type) {
  for (const auto& c : status.generic.conditions) {
    if (c.type == type && c.status == apis::kConditionTrue) return true;
  }
  return false;
}

// Whole seconds since the epoch; an unset time counts as the earliest.
std::int64_t seconds(const apis::Time& t) {
  // The minimum sorts before every real time, so a start with an unset update time still passes
  // the test start >= update.
  return t.value ? t.value->time_since_epoch().count() : std::numeric_limits<std::int64_t>::min();
}

// The time a line carries; an unset time is shown as the present.
Clock::time_point at(const apis::Time& t) {
  return t.value ? Clock::time_point(*t.value) : Clock::now();
}

// The error goes on a line of its own below stderr; with an empty stderr the block begins with an
// empty line.
std::string failure_block(const std::string& stderr_text, const std::string& error) {
  return stderr_text + "\n" + error;
}

}  // namespace

bool has_reconciled(const apis::AppStatus& status) {
  return condition_set(status, apis::kConditionReconcileSucceeded);
}

std::pair<bool, std::string> has_failed(const apis::AppStatus& status) {
  for (const auto& c : status.generic.conditions) {
    // A failure condition that is present but not True is passed over, and the search goes on to
    // later entries.
    if (c.status != apis::kConditionTrue) continue;
    if (c.type == apis::kConditionReconcileFailed || c.type == apis::kConditionDeleteFailed) {
      return {true,
              core::colorize(fmt::format("{}: {}", c.type, status.generic.useful_error_message),
                             core::kRed, core::color_enabled())};
    }
  }
  return {false, ""};
}

bool is_deleting(const apis::AppStatus& status) {
  return condition_set(status, apis::kConditionDeleting);
}

AppStatusDiff::AppStatusDiff(apis::AppStatus old_status, apis::AppStatus new_status,
                             core::StatusLoggingUI status_ui, std::string last_seen_deploy_stdout)
    : old_(std::move(old_status)),
      new_(std::move(new_status)),
      status_ui_(std::move(status_ui)),
      last_seen_deploy_stdout_(std::move(last_seen_deploy_stdout)) {}

PrintUpdateResult AppStatusDiff::print_update() {
  // Each use comes before print_deploy_output can replace last_seen_deploy_stdout_, so a failed
  // stage hands the caller's own text back.
  auto fail = [&](std::string text) {
    return PrintUpdateResult{true, last_seen_deploy_stdout_, base::Error(std::move(text))};
  };

  if (new_.fetch) {
    const auto& n = *new_.fetch;
    const auto* o = old_.fetch ? &*old_.fetch : nullptr;
    // With an earlier fetch known, a new start is shown only while it is under way: start 9 with
    // update 7 prints the line, but start 9 with update 10 has already finished and prints its
    // result alone.
    if (o == nullptr ||
        (o->started_at != n.started_at && seconds(n.started_at) >= seconds(n.updated_at))) {
      status_ui_.print_log_line("Fetch started", "", false, at(n.started_at));
    }
    // The status written when a fetch starts has a start time and no update time (or the update
    // time of the fetch before): that fetch has not finished. A record without times has.
    const bool finished = !n.started_at.value ||
                          (n.updated_at.value && seconds(n.updated_at) >= seconds(n.started_at));
    // The update time must have moved as well, or each later diff would print the same result
    // again.
    if ((o == nullptr || o->updated_at != n.updated_at) && finished) {
      if (n.exit_code != 0) {
        status_ui_.print_log_line("Fetch failed", failure_block(n.stderr_, n.error), true,
                                  at(n.updated_at));
        return fail("Fetch failed");
      }
      status_ui_.print_log_line("Fetching", n.stdout_, false, at(n.updated_at));
      status_ui_.print_log_line("Fetch succeeded", "", false, at(n.updated_at));
    }
  }

  // The update time alone marks a new template result; an unchanged one is skipped even if it
  // failed.
  if (new_.template_ &&
      (!old_.template_ || old_.template_->updated_at != new_.template_->updated_at)) {
    const auto& n = *new_.template_;
    if (n.exit_code != 0) {
      status_ui_.print_log_line("Template failed", failure_block(n.stderr_, n.error), true,
                                at(n.updated_at));
      return fail("Template failed");
    }
    status_ui_.print_log_line("Template succeeded", "", false, at(n.updated_at));
  }

  if (new_.deploy) {
    const auto& n = *new_.deploy;
    const auto* o = old_.deploy ? &*old_.deploy : nullptr;
    bool deleting = is_deleting(new_);
    std::string verb = deleting ? "Delete" : "Deploy";
    // A new pass: its output is all new, whatever the output of the pass before said.
    const bool new_pass = o == nullptr || o->started_at != n.started_at;
    if (new_pass) status_ui_.print_log_line(verb + " started", "", false, at(n.started_at));
    if (o == nullptr || o->updated_at != n.updated_at) {
      // A non-zero exit code counts as a failure only once the deploy has finished; until then its
      // output is printed as progress.
      if (n.exit_code != 0 && n.finished) {
        status_ui_.print_log_line(verb + " failed", failure_block(n.stderr_, n.error), true,
                                  at(n.updated_at));
        return fail(verb + " failed");
      }
      print_deploy_output(n, deleting, new_pass);
    }
  }

  // Looks at the new status alone, so a status that was already reconciled ends the first diff
  // too. It comes after the stages so that their output is printed before the closing line.
  if (has_reconciled(new_)) {
    status_ui_.print_log_line("Deploy succeeded", "", false,
                              new_.deploy ? at(new_.deploy->updated_at) : Clock::now());
    return {true, last_seen_deploy_stdout_, std::nullopt};
  }
  // Catches failures that no stage reported, such as a ReconcileFailed on a status without a
  // fetch. The message may carry colour codes, and they go into the returned error as well.
  if (auto [failed, message] = has_failed(new_); failed) {
    status_ui_.print_log_line(message, "", true, Clock::now());
    return {true, last_seen_deploy_stdout_, base::Error(message)};
  }
  return {false, last_seen_deploy_stdout_, std::nullopt};
}

void AppStatusDiff::print_deploy_output(const apis::AppStatusDeploy& deploy, bool deleting,
                                        bool new_pass) {
  // An increment makes sense only against output of the same pass; with nothing printed yet there
  // is nothing to compare, so the whole text goes out under a heading.
  if (new_pass || last_seen_deploy_stdout_.empty()) {
    status_ui_.print_log_line(deleting ? "Deleting" : "Deploying", deploy.stdout_, false,
                              at(deploy.updated_at));
  } else {
    status_ui_.print_message_block_diff(last_seen_deploy_stdout_, deploy.stdout_,
                                        at(deploy.updated_at));
  }
  // Keeps the full text, not the increment, since the next diff compares whole outputs.
  last_seen_deploy_stdout_ = deploy.stdout_;
}

AppSummaryStatus app_summary_status(const apis::App& app) {
  const auto& conditions = app.status.generic.conditions;
  // Comes before the spec tests, so a paused App without conditions still gives an empty text.
  if (conditions.empty()) return {};
  if (app.spec.canceled) return {"Canceled", true};
  if (app.spec.paused) return {"Paused", true};
  // The position in the list decides, not the order of these tests: the first entry of a known
  // type returns, and unknown types are passed over.
  for (const auto& c : conditions) {
    if (c.type == apis::kConditionDeleting) return {"Deleting", false};
    if (c.type == apis::kConditionReconciling) return {"Reconciling", false};
    if (c.type == apis::kConditionDeleteFailed) return {"Deletion failed", true};
    if (c.type == apis::kConditionReconcileFailed) return {"Reconcile failed", true};
    if (c.type == apis::kConditionReconcileSucceeded) return {"Reconcile succeeded", false};
  }
  return {app.status.generic.friendly_description, false};
}

std::string metric_string(const apis::AppStatus& status) {
  // Failures win when both counters are set: 3 failures and 4 successes give "3 consecutive
  // failures".
  if (status.consecutive_reconcile_failures != 0) {
    return fmt::format("{} consecutive failures", status.consecutive_reconcile_failures);
  }
  if (status.consecutive_reconcile_successes == 0) {
    return "0 consecutive failures | 0 consecutive successes";
  }
  return fmt::format("{} consecutive successes", status.consecutive_reconcile_successes);
}

}  // namespace trisk::cmd::app
