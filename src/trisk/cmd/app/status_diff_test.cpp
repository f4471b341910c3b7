/*
 * Checks the printed lines and the results of status diffs, the condition tests and the summary
 * texts, all on hand-built statuses. Times gives second offsets from one base, so expected clock
 * texts can be computed, and several tests copy the status made by reconciled and alter it. diff
 * runs a single AppStatusDiff against an in-memory UI and returns its text with its result; a test
 * that follows a deploy over several statuses passes the last seen output on itself. FORCE_COLOR
 * is set before the diffs run, since it decides whether failure texts carry colour codes.
 */
#include "trisk/cmd/app/status_diff.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "base/timefmt.h"
#include "kube/test_support.h"
#include "plugin/ui/writer_ui.h"

namespace trisk::cmd::app {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Times a few seconds before "now" so that lines carry no "(ago)" note.
struct Times {
  // Cut to whole seconds, the resolution of apis::Time, so that at(s) and clock(s) name the same
  // moment.
  std::chrono::sys_seconds base = std::chrono::floor<seconds>(Clock::now()) - seconds(60);
  apis::Time at(int s) const { return apis::Time{base + seconds(s)}; }
  std::string clock(int s) const { return base::format_clock(base + seconds(s)); }
  // The fixed present of the status UI: no later than any time used below, so no line shows an
  // age.
  Clock::time_point now() const { return base; }
};

// The streams are declared before ui because its initializer uses them, and members are built in
// order of declaration.
struct Capture {
  std::ostringstream out, err;
  std::istringstream in;
  std::shared_ptr<plugin::ui::UI> ui = std::make_shared<plugin::ui::WriterUI>(out, err, in);
};

// The status defaults to "True", so a test names it only when it wants a condition that does not
// count as set. The last two fields stay empty; nothing here reads them.
apis::Condition condition(std::string_view type, std::string_view status = "True") {
  return apis::Condition{std::string(type), std::string(status), "", ""};
}

// A status in which every stage succeeded, at offsets 1 to 5. The records are filled by position,
// and the order differs: the fetch takes stderr before stdout, the deploy stdout before stderr.
// Swapping them would still compile, as both are strings.
apis::AppStatus reconciled(const Times& t, std::string deploy_stdout) {
  apis::AppStatus s;
  s.fetch = apis::AppStatusFetch{"", "fetched 3 files", 0, "", t.at(1), t.at(2)};
  s.template_ = apis::AppStatusTemplate{"", 0, "", t.at(3)};
  s.deploy = apis::AppStatusDeploy{std::move(deploy_stdout), "", true, 0, "", t.at(4), t.at(5), {}};
  s.generic.conditions = {condition("ReconcileSucceeded")};
  return s;
}

struct Diffed {
  std::string out;
  PrintUpdateResult result;
};
// Runs one diff on a fresh Capture, so the text holds this diff's lines and none from an earlier
// call. The UI gets a fixed clock, which keeps age notes out of the expected texts however slowly
// the test runs.
Diffed diff(const Times& t, const apis::AppStatus& o, const apis::AppStatus& n,
            std::string last_seen) {
  Capture c;
  core::StatusLoggingUI status_ui(c.ui, [&t] { return t.now(); });
  auto r = AppStatusDiff(o, n, status_ui, std::move(last_seen)).print_update();
  return {c.out.str(), std::move(r)};
}

TEST(AppStatusDiff, WholeReconcileFromEmpty) {
  kube::testing::ScopedEnv no_color("FORCE_COLOR", "0");
  Times t;
  // Against an empty old status everything is new. The fetch has start 1 and update 2, so it had
  // finished when first seen, yet its start line is printed because no earlier fetch is known.
  auto d = diff(t, {}, reconciled(t, "applied 2 resources\nok"), "");
  // A line without a block still has a space after its text, hence the space before each newline.
  EXPECT_EQ(d.out, t.clock(1) + ": Fetch started \n" +                //
                       t.clock(2) + ": Fetching \n" +                 //
                       "\t    | fetched 3 files\n" +                  //
                       t.clock(2) + ": Fetch succeeded \n" +          //
                       t.clock(3) + ": Template succeeded \n" +       //
                       t.clock(4) + ": Deploy started \n" +           //
                       t.clock(5) + ": Deploying \n" +                //
                       "\t    | applied 2 resources\n\t    | ok\n" +  //
                       t.clock(5) + ": Deploy succeeded \n");
  EXPECT_TRUE(d.result.stop);
  EXPECT_FALSE(d.result.error);
  EXPECT_EQ(d.result.last_seen_deploy_stdout, "applied 2 resources\nok");
}

TEST(AppStatusDiff, DeployOutputInIncrements) {
  kube::testing::ScopedEnv no_color("FORCE_COLOR", "0");
  Times t;
  // Unfinished and with only Reconciling set, so that no success condition ends the diffs below
  // with a stop and a closing line.
  apis::AppStatus running = reconciled(t, "line 1\nline 2");
  running.deploy->finished = false;
  running.generic.conditions = {condition("Reconciling")};

  // Two lines appended: exactly those two are printed.
  apis::AppStatus grown = running;
  grown.deploy->stdout_ = "line 1\nline 2\nline 3\nline 4";
  grown.deploy->updated_at = t.at(7);
  // Fetch and template times are the same on both sides and so print nothing. The deploy keeps
  // start 4 while its update goes from 5 to 7: the same pass with more output, hence no start line
  // and no heading.
  auto d = diff(t, running, grown, "line 1\nline 2");
  EXPECT_EQ(d.out, "\t    | line 3\n\t    | line 4\n");
  EXPECT_FALSE(d.result.stop);
  EXPECT_EQ(d.result.last_seen_deploy_stdout, "line 1\nline 2\nline 3\nline 4");

  // The same output with a new update time prints no deploy lines.
  apis::AppStatus again = grown;
  again.deploy->updated_at = t.at(8);
  // The update time moves from 7 to 8, so the output is compared again, and the comparison finds
  // no added line.
  d = diff(t, grown, again, grown.deploy->stdout_);
  EXPECT_EQ(d.out, "");

  // Nothing changed at all: nothing printed.
  d = diff(t, again, again, again.deploy->stdout_);
  EXPECT_EQ(d.out, "");
  EXPECT_FALSE(d.result.stop);

  // A new pass (a later start time) whose first lines are those the pass before printed: its
  // output is new, and printed whole, not diffed against the earlier pass's output.
  apis::AppStatus next_pass = again;
  next_pass.deploy->started_at = t.at(9);
  next_pass.deploy->updated_at = t.at(10);
  next_pass.deploy->stdout_ = "line 1";
  d = diff(t, again, next_pass, again.deploy->stdout_);
  EXPECT_EQ(d.out, t.clock(9) + ": Deploy started \n" + t.clock(10) + ": Deploying \n" +
                       "\t    | line 1\n");
  EXPECT_EQ(d.result.last_seen_deploy_stdout, "line 1");
  // Within that pass, increments again.
  apis::AppStatus next_grown = next_pass;
  next_grown.deploy->stdout_ = "line 1\nline 2";
  next_grown.deploy->updated_at = t.at(11);
  // Takes the text returned by the diff before, as a caller does. Passing the four lines of the
  // earlier pass would compare against the wrong output.
  d = diff(t, next_pass, next_grown, d.result.last_seen_deploy_stdout);
  EXPECT_EQ(d.out, "\t    | line 2\n");
}

// The status written when a fetch starts has a start time and no update time: nothing has been
// fetched yet, so neither success nor failure is shown until the fetch has finished.
TEST(AppStatusDiff, FetchResultOnlyOnceFinished) {
  kube::testing::ScopedEnv no_color("FORCE_COLOR", "0");
  Times t;
  apis::AppStatus starting;
  starting.fetch = apis::AppStatusFetch{"", "", 0, "", t.at(6), apis::Time{}};
  apis::AppStatus failed;
  failed.fetch = apis::AppStatusFetch{"not found", "", 1, "exit status 1", t.at(6), t.at(7)};
  apis::AppStatus fetched;
  fetched.fetch = apis::AppStatusFetch{"", "3 files", 0, "", t.at(6), t.at(7)};
  // A second fetch under way still carries the update time of the first.
  apis::AppStatus refetching;
  // Start 9 is not before update 7, so the start line is due; update 7 is before start 9, so the
  // result is held back. Without that second test the first fetch's success would appear as the
  // new one's when this status is the first one seen.
  refetching.fetch = apis::AppStatusFetch{"", "3 files", 0, "", t.at(9), t.at(7)};
  struct Case {
    const char* name;
    apis::AppStatus old_status, new_status;
    std::string out;
    // Empty when the diff must not stop; otherwise the message of the error it must return.
    std::optional<std::string> error;
  } cases[] = {
      {"started", {}, starting, t.clock(6) + ": Fetch started \n", std::nullopt},
      {"started, then failed", starting, failed,
       t.clock(7) + ": Fetch failed \n\t    | not found\n\t    | exit status 1\n", "Fetch failed"},
      {"started, then fetched", starting, fetched,
       t.clock(7) + ": Fetching \n\t    | 3 files\n" + t.clock(7) + ": Fetch succeeded \n",
       std::nullopt},
      {"fetching again", fetched, refetching, t.clock(9) + ": Fetch started \n", std::nullopt},
      {"present state of a fetch under way",
       {},
       refetching,
       t.clock(9) + ": Fetch started \n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = diff(t, c.old_status, c.new_status, "");
    EXPECT_EQ(d.out, c.out);
    // Compares optionals, so a missing error is told apart from an error with an empty message.
    EXPECT_EQ(d.result.error ? std::optional(d.result.error->message()) : std::nullopt, c.error);
    // These statuses have no conditions, so a failed fetch is the one thing that can set stop.
    EXPECT_EQ(d.result.stop, c.error.has_value());
  }
}

TEST(AppStatusDiff, FailuresEndTheDiffWithTheirBlock) {
  kube::testing::ScopedEnv no_color("FORCE_COLOR", "0");
  Times t;
  struct Case {
    const char* name;
    apis::AppStatus status;
    // Only the end is compared, as the stages that succeeded print their lines first. The
    // condition case leaves out the clock text, because that line is stamped with the real present
    // rather than a time from Times.
    std::string out_tail;  // what ends the output
    std::string error;
  };
  apis::AppStatus fetch_failed;
  fetch_failed.fetch =
      apis::AppStatusFetch{"no such image", "", 1, "exit status 1", t.at(1), t.at(2)};
  // Keeps the ReconcileSucceeded condition of the status it starts from, so the case also shows
  // that a failed stage returns before the conditions are read. The deploy case below does the
  // same.
  apis::AppStatus template_failed = reconciled(t, "");
  template_failed.template_ = apis::AppStatusTemplate{"bad template", 1, "exit 1", t.at(3)};
  apis::AppStatus deploy_failed = reconciled(t, "partial");
  deploy_failed.deploy->exit_code = 1;
  deploy_failed.deploy->stderr_ = "denied";
  deploy_failed.deploy->error = "exit 1";
  apis::AppStatus delete_failed = deploy_failed;
  // Replaces the success condition with Deleting, which changes the verb from Deploy to Delete
  // while the stage data stays the same.
  delete_failed.generic.conditions = {condition("Deleting")};
  apis::AppStatus condition_failed;
  // There is no fetch, template or deploy here, so the diff goes straight to the conditions; the
  // first entry is not True and must be skipped to reach the second.
  condition_failed.generic.conditions = {condition("Reconciling", "False"),
                                         condition("ReconcileFailed")};
  condition_failed.generic.useful_error_message = "Expected to find at least one version";
  Case cases[] = {
      {"fetch", fetch_failed,
       t.clock(2) + ": Fetch failed \n\t    | no such image\n\t    | exit status 1\n",
       "Fetch failed"},
      {"template", template_failed,
       t.clock(3) + ": Template failed \n\t    | bad template\n\t    | exit 1\n",
       "Template failed"},
      {"deploy", deploy_failed, t.clock(5) + ": Deploy failed \n\t    | denied\n\t    | exit 1\n",
       "Deploy failed"},
      {"delete", delete_failed, t.clock(5) + ": Delete failed \n\t    | denied\n\t    | exit 1\n",
       "Delete failed"},
      {"condition", condition_failed, ": ReconcileFailed: Expected to find at least one version \n",
       "ReconcileFailed: Expected to find at least one version"},
  };
  for (const auto& c : cases) {
    // "kept" stands for output printed by earlier diffs. It must come back unchanged, even for the
    // deploy that failed with "partial" as its own output.
    auto d = diff(t, {}, c.status, "kept");
    EXPECT_TRUE(d.out.ends_with(c.out_tail)) << c.name << "\n" << d.out;
    EXPECT_TRUE(d.result.stop) << c.name;
    // Must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(d.result.error) << c.name;
    EXPECT_EQ(d.result.error->message(), c.error) << c.name;
    EXPECT_EQ(d.result.last_seen_deploy_stdout, "kept") << c.name;
  }
  // A deploy that is still running with a non-zero exit code has not failed yet.
  apis::AppStatus running = deploy_failed;
  // The exit code stays 1, so finished is what separates this status from the failed one. The
  // condition is replaced too, or ReconcileSucceeded would set stop.
  running.deploy->finished = false;
  running.generic.conditions = {condition("Reconciling")};
  auto d = diff(t, {}, running, "");
  EXPECT_FALSE(d.result.stop);
  EXPECT_TRUE(d.out.ends_with(t.clock(5) + ": Deploying \n\t    | partial\n")) << d.out;
}

TEST(AppStatusDiff, RedFailureTextsWhenColoured) {
  kube::testing::ScopedEnv color("FORCE_COLOR", "1");
  Times t;
  apis::AppStatus s;
  s.fetch = apis::AppStatusFetch{"oops", "", 2, "boom", t.at(1), t.at(2)};
  auto d = diff(t, {}, s, "");
  // Each line of the block has its own colour start and reset, placed after the margin, so the
  // margin itself stays uncoloured.
  EXPECT_NE(d.out.find("\t    | \x1b[31moops\x1b[0m\n\t    | \x1b[31mboom\x1b[0m\n"),
            std::string::npos)
      << d.out;
  apis::AppStatus f;
  f.generic.conditions = {condition("DeleteFailed")};
  f.generic.useful_error_message = "stuck";
  // has_failed reads the colour setting itself and has no UI to ask, so the variable must still be
  // set here. The colour wraps the type and the message as one text.
  EXPECT_EQ(has_failed(f).second, "\x1b[31mDeleteFailed: stuck\x1b[0m");
}

TEST(AppStatusDiff, ConditionTestsCountOnlyTrue) {
  apis::AppStatus s;
  // Neither "False" nor "Unknown" may count: a condition that is merely listed has not been
  // reached.
  s.generic.conditions = {condition("ReconcileSucceeded", "False"),
                          condition("Deleting", "Unknown")};
  EXPECT_FALSE(has_reconciled(s));
  EXPECT_FALSE(is_deleting(s));
  // Neither type is a failure type, so this holds whatever their status.
  EXPECT_FALSE(has_failed(s).first);
  // With both set, both tests answer true; neither condition hides the other.
  s.generic.conditions = {condition("ReconcileSucceeded"), condition("Deleting")};
  EXPECT_TRUE(has_reconciled(s));
  EXPECT_TRUE(is_deleting(s));
}

TEST(AppSummary, StatusAndMetrics) {
  struct Case {
    std::vector<apis::Condition> conditions;
    // Paused comes before canceled in the rows below, the reverse of their precedence: a row with
    // both true expects "Canceled".
    bool paused, canceled;
    std::string friendly;
    AppSummaryStatus want;
  } cases[] = {
      {{}, true, false, "x", {"", false}},  // no conditions: empty even when paused
      {{condition("Reconciling")}, true, false, "", {"Paused", true}},
      {{condition("Reconciling")}, true, true, "", {"Canceled", true}},
      {{condition("Reconciling", "False"), condition("ReconcileSucceeded")},
       false,
       false,
       "",
       {"Reconciling", false}},
      {{condition("DeleteFailed")}, false, false, "", {"Deletion failed", true}},
      {{condition("ReconcileFailed")}, false, false, "", {"Reconcile failed", true}},
      {{condition("ReconcileSucceeded")}, false, false, "", {"Reconcile succeeded", false}},
      {{condition("Deleting", "False")}, false, false, "", {"Deleting", false}},
      {{condition("Other")}, false, false, "Something else", {"Something else", false}},
  };
  // A fresh App for each row, so that no spec flag or condition carries over from the row before.
  for (const auto& c : cases) {
    apis::App app;
    app.spec.paused = c.paused;
    app.spec.canceled = c.canceled;
    app.status.generic.conditions = c.conditions;
    app.status.generic.friendly_description = c.friendly;
    auto got = app_summary_status(app);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.error, c.want.error) << c.want.text;
  }
  // Both counters start at zero, which gives the combined text.
  apis::AppStatus s;
  EXPECT_EQ(metric_string(s), "0 consecutive failures | 0 consecutive successes");
  s.consecutive_reconcile_successes = 4;
  EXPECT_EQ(metric_string(s), "4 consecutive successes");
  // The 4 successes are left in place, which shows that any failure count hides them.
  s.consecutive_reconcile_failures = 3;
  EXPECT_EQ(metric_string(s), "3 consecutive failures");
}

}  // namespace
}  // namespace trisk::cmd::app
