#pragma once
// What changed between two consecutive App statuses, printed as time-stamped status lines: fetch
// started/succeeded/failed with its output (success once the fetch has finished), template
// result, deploy (or delete) start, its output printed in increments (only the lines added since
// the last print of the same pass; a new start time begins a new output), and the end of the
// reconciliation. Also the condition tests on a status and the App's summary texts of the info
// table. Used by the App tailer and, through a status derived from a PackageRepository, by the
// repository commands.
//
//   auto r = AppStatusDiff(old_status, new_status, status_ui, last_seen).print_update();
//   last_seen = r.last_seen_deploy_stdout;
//   if (r.stop) { if (r.error) throw *r.error; return; }

#include <optional>
#include <string>
#include <utility>

#include "apis/app.h"
#include "base/error.h"
#include "trisk/cmd/core/messages_ui.h"

namespace trisk::cmd::app {

// "ReconcileSucceeded" is set (type matches and status is exactly "True").
bool has_reconciled(const apis::AppStatus& status);
// The first set "ReconcileFailed" or "DeleteFailed" condition, in list order, gives true and the
// message "<type>: <usefulErrorMessage>", coloured red when status texts are coloured.
std::pair<bool, std::string> has_failed(const apis::AppStatus& status);
// "Deleting" is set.
bool is_deleting(const apis::AppStatus& status);

struct PrintUpdateResult {
  // The reconciliation has ended: success when `error` is empty, failure otherwise.
  bool stop = false;
  // The deploy output printed so far; the caller hands it to the next diff.
  std::string last_seen_deploy_stdout;
  std::optional<base::Error> error;
};

class AppStatusDiff {
 public:
  AppStatusDiff(apis::AppStatus old_status, apis::AppStatus new_status,
                core::StatusLoggingUI status_ui, std::string last_seen_deploy_stdout);

  // Prints the changes from the old to the new status. The first failure (fetch, template, deploy
  // or a failed condition) ends it with stop set, the deploy output unchanged and the error.
  PrintUpdateResult print_update();

 private:
  // `new_pass`: the deploy started after the one whose output was kept.
  void print_deploy_output(const apis::AppStatusDeploy& deploy, bool deleting, bool new_pass);

  apis::AppStatus old_;
  apis::AppStatus new_;
  core::StatusLoggingUI status_ui_;
  std::string last_seen_deploy_stdout_;
};

// The App's summary status as the info table shows it: a text and an error mark.
struct AppSummaryStatus {
  std::string text;
  bool error = false;
};
// Empty without conditions; "Canceled" or "Paused" (marked) from the spec; else the first
// condition whose type is known (its status is not looked at); else the friendly description.
AppSummaryStatus app_summary_status(const apis::App& app);
// "%d consecutive failures", "%d consecutive successes" or, with no successes,
// "0 consecutive failures | 0 consecutive successes".
std::string metric_string(const apis::AppStatus& status);

}  // namespace trisk::cmd::app
