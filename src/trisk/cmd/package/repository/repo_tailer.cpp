#include "trisk/cmd/package/repository/repo_tailer.h"

#include <fmt/format.h>

#include <condition_variable>

#include "trisk/cmd/app/poll.h"
#include "trisk/cmd/app/status_diff.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

RepoTailer::RepoTailer(std::string ns, std::string name, std::shared_ptr<plugin::ui::UI> ui,
                       kube::PlonCtrlClientset client, RepoTailerOpts opts)
    : ns_(std::move(ns)),
      name_(std::move(name)),
      ui_(ui),
      printer_(ui),
      client_(std::move(client)),
      opts_(opts) {}

void RepoTailer::stop() { runs_.stop(); }

bool RepoTailer::wait_caught_up(const std::optional<std::string>& version,
                                std::chrono::steady_clock::time_point until, std::stop_token stop) {
  return runs_.progress().wait_caught_up(version, until, std::move(stop));
}

void RepoTailer::on_update(const kube::Json& old_object, const kube::Json& new_object, Run& run) {
  apis::PackageRepository new_repo = decode_repository(new_object);
  if (printer_.waits_for_generation(new_repo.metadata, new_repo.status.generic)) return;
  printer_.print_update(app_status_from(decode_repository_leniently(old_object).status),
                        app_status_from(new_repo.status), run);
}

void RepoTailer::tail_repo_status(std::stop_token stop, std::chrono::nanoseconds timeout,
                                  std::optional<kube::Json> written) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Run run;
  app::TailRegistry::Scope registered(runs_, run, stop);
  auto caller_stopped = [&run] { return run.stopped_by_caller(); };
  if (caller_stopped()) return;

  // The timeout also ends a first read that a server which stopped answering holds.
  app::WaitDeadline limit(timeout, {});
  std::stop_callback end_read(limit.token(), [&run] { run.cancel.request_stop(); });
  // A client that retries already, as the deps factory's do, keeps its own policy and stop.
  std::optional<apis::PackageRepository> repo;
  try {
    repo = app::read_followed(client_.client(), kube::gvrs::kPackageRepositories, ns_, name_, run,
                              /*missing_ok=*/true, decode_repository);
  } catch (const base::Error&) {
    if (limit.passed())
      throw base::Error("Reconciling repository: timed out waiting for the condition");
    throw;
  }
  if (!repo && caller_stopped()) return;
  // Changes are shown from the state the command wrote: the controller may have reconciled it
  // before the read above, and a baseline taken from that read would then wait for a change that
  // has already happened.
  if (written) run.baseline = std::move(written);

  if (opts_.print_current_state && repo &&
      !printer_.waits_for_generation(repo->metadata, repo->status.generic)) {
    apis::AppStatus status = app_status_from(repo->status);
    printer_.print_present(status, run, "Reconciling package repository: {}");
    if (app::has_reconciled(status)) return;
  }

  auto informer = app::follow_object(
      app::followed_resource(client_.client(), kube::gvrs::kPackageRepositories, ns_, run), name_,
      run, *ui_,
      [this, &run](const kube::Json& old_object, const kube::Json& new_object) {
        on_update(old_object, new_object, run);
      },
      [this, &run] {
        printer_.print_log_line(
            fmt::format("Package repository '{}' in namespace '{}' deleted", name_, ns_));
        run.raise(false);
      });

  // Output may sit in a buffer (a pipe): what was printed so far is shown before waiting.
  ui_->flush();
  std::unique_lock lock(run.mutex);
  auto done = [&run] { return run.stopped; };
  bool timed_out = false;
  if (timeout.count() > 0) {
    timed_out = !run.changed.wait_until(lock, deadline, done);
  } else {
    run.changed.wait(lock, done);
  }
  if (timed_out) {
    lock.unlock();
    run.raise(false);
    informer->stop();
    if (!informer->has_synced()) throw base::Error("Timed out waiting for caches to sync");
    throw base::Error("Reconciling repository: timed out waiting for the condition");
  }
  app::throw_watch_error(run, lock, *informer, "Reconciling repository: {}");
}

}  // namespace trisk::cmd::package::repository
