/*
 * Waits until a repository under deletion is gone, or until a refusal, the timeout or a stop
 * request ends the wait. A tail thread prints progress while the calling thread polls, and only
 * the poll decides the outcome. The two share `tailing_failed`, through which the poll takes over
 * showing conditions once the tail has failed. At the end, the version known to the waker tells
 * how far the tail has to catch up before it is stopped.
 */
#include "trisk/cmd/package/repository/delete_flow.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/retrying_client.h"
#include "trisk/cmd/app/poll.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/repository/repo_tailer.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

void wait_for_repository_deletion(kube::ResourceInterface& repos,
                                  kube::PlonCtrlClientset tail_client,
                                  const std::shared_ptr<plugin::ui::UI>& ui,
                                  const DeletionWait& wait, std::stop_token stop) {
  core::StatusLoggingUI status(ui);
  const std::string description = repository_description(wait.name, wait.ns);
  core::DedupingMessagesUI messages(std::make_shared<core::PlainMessagesUI>(ui));

  // The tail prints from its own thread beside the poll; the UI serialises the two.
  std::atomic<bool> tailing_failed{false};
  RepoTailer tailer(wait.ns, wait.name, ui, tail_client, {.print_current_state = false});
  // Declared after everything it captures by reference. On every way out, a throw included, the
  // jthread's destructor requests a stop and joins before those objects are destroyed.
  std::jthread tail([&](std::stop_token tail_stop) {
    try {
      tailer.tail_repo_status(tail_stop);
    } catch (const base::Error& e) {
      status.print_message(
          fmt::format("Error tailing or reconciling Package Repository: {}", e.message()));
      tailing_failed = true;
    }
  });

  // Requests end at the timeout (or on `stop`); a change of the repository brings the next check
  // forward.
  app::WaitDeadline deadline(wait.timeout, stop);
  auto watched = kube::retrying_client(tail_client.client(), deadline.token())
                     ->resource(repos.gvr(), repos.namespace_name());
  app::Waker waker;
  const std::size_t repo_index = waker.watch(watched, wait.name, deadline.token());

  auto deleting = [&](std::string_view cause) {
    return base::Error(fmt::format("{}: Deleting: {}", description, cause));
  };
  bool gone = false;
  try {
    app::poll(
        wait.check_interval, wait.timeout,
        [&] {
          kube::Json object;
          try {
            object = watched->get(wait.name);
          } catch (const base::Error& e) {
            if (!kube::is_not_found(e)) throw;
            messages.notify_section(fmt::format("{}: DeletionSucceeded", description));
            gone = true;
            return true;
          }
          apis::PackageRepository repo = decode_repository_leniently(object);
          // Conditions left from an earlier generation say nothing about this deletion: with
          // generation 2 and observedGeneration 1, even a DeleteFailed is passed over and the poll
          // goes on.
          if (repo.metadata.generation != repo.status.generic.observed_generation) return false;
          for (const auto& c : repo.status.generic.conditions) {
            // Each check walks through all conditions again; the deduping UI keeps an unchanged
            // one from being printed every time.
            if (tailing_failed) messages.notify_section(fmt::format("{}: {}", description, c.type));
            if (c.type == apis::kConditionDeleteFailed && c.status == apis::kConditionTrue) {
              throw base::Error(fmt::format("{}. {}", repo.status.generic.useful_error_message,
                                            repo.status.generic.friendly_description));
            }
          }
          return false;
        },
        stop, &waker);
  } catch (const base::Error& e) {
    // A stop can also surface as the ordinary error of a cut-off request, so the token is checked
    // as well; otherwise it would be reported as a failed deletion.
    if (core::is_interrupted(e) || stop.stop_requested()) throw core::interrupted_error();
    throw deleting(e.message());
  }
  if (!gone) return;
  // The tail prints what it received (its line about the deletion) before it is stopped.
  bool listed = false;
  // The version is used only if the watch has listed the repository. The wait for the tail is
  // limited to one second, so a stuck tail cannot hold up a finished deletion for long.
  const std::optional<std::string> version = waker.version(repo_index, &listed);
  if (listed)
    tailer.wait_caught_up(version, app::SteadyClock::now() + std::chrono::seconds(1), stop);
}

}  // namespace trisk::cmd::package::repository
