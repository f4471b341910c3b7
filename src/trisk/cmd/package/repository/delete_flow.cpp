#include "trisk/cmd/package/repository/delete_flow.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "kube/errors.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/repository/repo_tailer.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

namespace {

using Steady = std::chrono::steady_clock;

// Sleeps until `until`; false when `stop` was requested first.
bool sleep_until(Steady::time_point until, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void wait_for_repository_deletion(kube::ResourceInterface& repos,
                                  kube::PlonCtrlClientset tail_client,
                                  const std::shared_ptr<plugin::ui::UI>& ui,
                                  const DeletionWait& wait, std::stop_token stop) {
  core::StatusLoggingUI status(ui);
  const std::string description = repository_description(wait.name, wait.ns);
  core::DedupingMessagesUI messages(std::make_shared<core::PlainMessagesUI>(ui));

  // The tail prints from its own thread beside the poll; the UI serialises the two.
  std::atomic<bool> tailing_failed{false};
  RepoTailer tailer(wait.ns, wait.name, ui, std::move(tail_client), {.print_current_state = false});
  std::jthread tail([&](std::stop_token tail_stop) {
    try {
      tailer.tail_repo_status(tail_stop);
    } catch (const base::Error& e) {
      status.print_message(
          fmt::format("Error tailing or reconciling Package Repository: {}", e.message()));
      tailing_failed = true;
    }
  });

  const auto deadline = Steady::now() + wait.timeout;
  auto deleting = [&](std::string_view cause) {
    return base::Error(fmt::format("{}: Deleting: {}", description, cause));
  };
  for (;;) {
    const auto next = Steady::now() + wait.check_interval;
    if (next > deadline) {
      if (!sleep_until(deadline, stop)) throw core::interrupted_error();
      throw deleting("timed out waiting for the condition");
    }
    if (!sleep_until(next, stop)) throw core::interrupted_error();
    kube::Json object;
    try {
      object = repos.get(wait.name);
    } catch (const base::Error& e) {
      if (kube::is_not_found(e)) {
        messages.notify_section(fmt::format("{}: DeletionSucceeded", description));
        return;
      }
      if (stop.stop_requested()) throw core::interrupted_error();
      throw deleting(e.message());
    }
    apis::PackageRepository repo = decode_repository_leniently(object);
    if (repo.metadata.generation != repo.status.generic.observed_generation) continue;
    for (const auto& c : repo.status.generic.conditions) {
      if (tailing_failed) messages.notify_section(fmt::format("{}: {}", description, c.type));
      if (c.type == apis::kConditionDeleteFailed && c.status == apis::kConditionTrue) {
        throw base::Error(fmt::format("{}: Deleting: {}. {}", description,
                                      repo.status.generic.useful_error_message,
                                      repo.status.generic.friendly_description));
      }
    }
  }
}

}  // namespace trisk::cmd::package::repository
