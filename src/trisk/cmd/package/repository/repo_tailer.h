#pragma once
// Follows one PackageRepository's status until it has reconciled, has failed or is deleted,
// printing each change through the App status diff (the repository's fetch, template and deploy
// results and its conditions). The watch is an informer restricted to the repository by name; it
// resumes when a stream drops and relists on 410 Gone. Its first read retries passing refusals on
// the client's own policy when the client retries already (the deps factory's, whose pauses end
// with the interrupt scope it was built in), else on a retrying client whose pauses end with the
// tail.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "kube/client.h"
#include "kube/typed.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/app/tail_run.h"

namespace trisk::cmd::package::repository {

struct RepoTailerOpts {
  // Before following, print the status the repository has (add or update that wrote nothing).
  bool print_current_state = false;
};

class RepoTailer {
 public:
  RepoTailer(std::string ns, std::string name, std::shared_ptr<plugin::ui::UI> ui,
             kube::PlonCtrlClientset client, RepoTailerOpts opts);
  RepoTailer(const RepoTailer&) = delete;
  RepoTailer& operator=(const RepoTailer&) = delete;

  // Blocks until the repository has reconciled or was deleted (returns), has failed (throws
  // "Reconciling repository: %s", or "Reconciling package repository: %s" for the present state),
  // `stop` is requested or `stop()` called (returns), or `timeout` (when non-zero) has passed
  // (throws "Reconciling repository: timed out waiting for the condition"). `written` is the
  // object as the command last wrote it: changes made after it and before the watch began are
  // printed as an update from it rather than missed.
  void tail_repo_status(std::stop_token stop = {},
                        std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0),
                        std::optional<kube::Json> written = std::nullopt);
  // Ends a running tail without error. Safe from any thread.
  void stop();
  // Waits until the running tail has shown the repository in resource version `version` (none:
  // knows it is gone), or has ended, or until `until` or `stop`; true unless it was cut short.
  bool wait_caught_up(const std::optional<std::string>& version,
                      std::chrono::steady_clock::time_point until, std::stop_token stop = {});

 private:
  using Run = app::TailRun;
  void on_update(const kube::Json& old_object, const kube::Json& new_object, Run& run);

  const std::string ns_;
  const std::string name_;
  std::shared_ptr<plugin::ui::UI> ui_;
  app::TailPrinter printer_;
  kube::PlonCtrlClientset client_;
  RepoTailerOpts opts_;
  app::TailRegistry runs_;
};

}  // namespace trisk::cmd::package::repository
