#pragma once
// The wait of `repository delete`: the deletion is done when the repository is gone; the
// controller, which holds it by a finalizer while it removes what the repository made, reports a
// refusal with a DeleteFailed condition. The repository is polled for that (app/poll.h: at the
// check interval, sooner when the repository changes; a zero timeout means no limit), while its
// progress is followed beside the poll (RepoTailer), which prints what it received before it is
// stopped; when following fails, the conditions the poll sees are shown instead.
//
//   wait_for_repository_deletion(*repos, deps->plonctrl_client(), ui,
//                                {.ns = "team", .name = "repo", .check_interval = 1s,
//                                 .timeout = 5min},
//                                interrupt.token());

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "kube/client.h"
#include "kube/typed.h"
#include "plugin/ui/ui.h"

namespace trisk::cmd::package::repository {

struct DeletionWait {
  std::string ns;
  std::string name;
  std::chrono::nanoseconds check_interval{0};
  std::chrono::nanoseconds timeout{0};
};

// Returns once the repository is gone, printing "<description>: DeletionSucceeded". Throws
// "<description>: Deleting: <useful error message>. <friendly description>" when the controller
// reports DeleteFailed for the present generation, "<description>: Deleting: timed out waiting for
// the condition" after `timeout`, "<description>: Deleting: <cause>" when a read fails, and
// core::interrupted_error() once `stop` is requested. <description> is repository_description().
// `repos` names the resource (its kind and namespace); the reads go through `tail_client`, made to
// end its requests at the timeout.
void wait_for_repository_deletion(kube::ResourceInterface& repos,
                                  kube::PlonCtrlClientset tail_client,
                                  const std::shared_ptr<plugin::ui::UI>& ui,
                                  const DeletionWait& wait, std::stop_token stop);

}  // namespace trisk::cmd::package::repository
