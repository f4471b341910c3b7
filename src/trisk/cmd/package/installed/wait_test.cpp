// The installation's summary status and description (the polling of the waits: app/poll_test.cpp).

#include "trisk/cmd/package/installed/wait.h"

#include <gtest/gtest.h>

#include "trisk/cmd/package/installed/common.h"

namespace trisk::cmd::package::installed {
namespace {

// Canceled wins when both spec flags are set. Without flags the first condition of a known type
// decides, and the friendly description serves when there is no condition to go by.
TEST(InstallSummaryStatus, SpecFirstThenFirstKnownConditionThenDescription) {
  auto with = [](bool paused, bool canceled, std::vector<std::pair<std::string, std::string>> conds,
                 std::string friendly = "") {
    apis::PackageInstall p;
    p.spec.paused = paused;
    p.spec.canceled = canceled;
    // The order given is kept, because the earliest known type supplies the text: "Other" is
    // passed over for "ReconcileFailed". The condition's status has no say, so "Reconciling" with
    // "False" still gives "Reconciling".
    for (auto& [type, status] : conds)
      p.status.generic.conditions.push_back({type, status, "", ""});
    p.status.generic.friendly_description = std::move(friendly);
    return package_install_status(p);
  };
  // `got` is computed while the table is built, so a row pairs a finished summary with the text
  // and error flag expected of it.
  struct Case {
    InstallSummaryStatus got;
    std::string text;
    bool error;
  } cases[] = {
      {with(true, true, {}), "Canceled", true},
      {with(true, false, {}), "Paused", true},
      {with(false, false, {{"Reconciling", "False"}, {"ReconcileSucceeded", "True"}}),
       "Reconciling", false},
      {with(false, false, {{"Other", "True"}, {"ReconcileFailed", "True"}}), "Reconcile failed",
       true},
      {with(false, false, {{"DeleteFailed", "True"}}), "Deletion failed", true},
      {with(false, false, {{"Deleting", "True"}}), "Deleting", false},
      {with(false, false, {{"ReconcileSucceeded", "False"}}), "Reconcile succeeded", false},
      {with(false, false, {}, "Custom"), "Custom", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text, c.text);
    // The text is streamed because a differing flag alone would not tell which row failed.
    EXPECT_EQ(c.got.error, c.error) << c.text;
  }
  EXPECT_EQ(install_description("web", "apps"),
            "packageinstall/web (packaging.ostrim.dev/v1alpha1) namespace: apps");
  EXPECT_EQ(install_description("web", ""),
            "packageinstall/web (packaging.ostrim.dev/v1alpha1) cluster");
}

}  // namespace
}  // namespace trisk::cmd::package::installed
