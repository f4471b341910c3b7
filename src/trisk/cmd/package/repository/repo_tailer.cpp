#include "trisk/cmd/package/repository/repo_tailer.h"

#include <fmt/format.h>

#include <condition_variable>

#include "kube/errors.h"
#include "kube/retrying_client.h"
#include "trisk/cmd/app/status_diff.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

RepoTailer::RepoTailer(std::string ns, std::string name, std::shared_ptr<plugin::ui::UI> ui,
                       kube::PlonCtrlClientset client, RepoTailerOpts opts)
    : ns_(std::move(ns)),
      name_(std::move(name)),
      ui_(ui),
      status_ui_(ui),
      client_(std::move(client)),
      opts_(opts) {}

void RepoTailer::stop() { runs_.stop(); }

void RepoTailer::on_update(const kube::Json& old_object, const kube::Json& new_object, Run& run) {
  if (run.is_stopped()) return;
  try {
    apis::PackageRepository new_repo = decode_repository(new_object);
    if (new_repo.metadata.generation != new_repo.status.generic.observed_generation) {
      status_ui_.print_log_line(
          fmt::format("Waiting for generation {} to be observed", new_repo.metadata.generation), "",
          false, core::Clock::now());
      return;
    }
    apis::PackageRepository old_repo = decode_repository_leniently(old_object);
    auto result =
        app::AppStatusDiff(app_status_from(old_repo.status), app_status_from(new_repo.status),
                           status_ui_, last_seen_deploy_stdout_)
            .print_update();
    last_seen_deploy_stdout_ = result.last_seen_deploy_stdout;
    {
      std::lock_guard lock(run.mutex);
      run.watch_error = result.error;
    }
    if (result.stop) run.raise(false);
  } catch (const base::Error& e) {
    {
      std::lock_guard lock(run.mutex);
      run.watch_error = e;
    }
    run.raise(false);
  }
}

void RepoTailer::tail_repo_status(std::stop_token stop, std::chrono::nanoseconds timeout,
                                  std::optional<kube::Json> written) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Run run;
  app::TailRegistry::Scope registered(runs_, run, stop);
  auto caller_stopped = [&run] { return run.stopped_by_caller(); };
  if (caller_stopped()) return;

  auto repos = client_.packaging_v1alpha1().package_repositories(ns_);
  std::optional<apis::PackageRepository> repo;
  try {
    // Retried passing refusals end their pauses when the tail is stopped (a client that retries
    // already, as the deps factory's do, keeps its own policy and stop).
    kube::Json object =
        kube::PlonCtrlClientset(kube::retrying_client(client_.client(), run.cancel.get_token()))
            .packaging_v1alpha1()
            .package_repositories(ns_)
            ->get(name_);
    repo = decode_repository(object);
    run.baseline = std::move(object);
  } catch (const base::Error& e) {
    if (caller_stopped()) return;
    if (!kube::is_not_found(e)) throw;
  }
  // Changes are shown from the state the command wrote: the controller may have reconciled it
  // before the read above, and a baseline taken from that read would then wait for a change that
  // has already happened.
  if (written) run.baseline = std::move(written);

  if (opts_.print_current_state && repo &&
      repo->metadata.generation != repo->status.generic.observed_generation) {
    // The status still describes an earlier spec (the controller has not seen the latest change):
    // its outcome is not this spec's, so the result comes from the watch.
    status_ui_.print_log_line(
        fmt::format("Waiting for generation {} to be observed", repo->metadata.generation), "",
        false, core::Clock::now());
  } else if (opts_.print_current_state && repo) {
    apis::AppStatus status = app_status_from(repo->status);
    if (!app::is_deleting(status)) {
      auto result =
          app::AppStatusDiff(apis::AppStatus{}, status, status_ui_, last_seen_deploy_stdout_)
              .print_update();
      last_seen_deploy_stdout_ = result.last_seen_deploy_stdout;
      if (result.error) throw base::wrap(*result.error, "Reconciling package repository: {}");
      if (result.stop) run.raise(false);
    }
    if (app::has_reconciled(status)) return;
  }

  auto informer = app::follow_object(
      repos, name_, run, *ui_,
      [this, &run](const kube::Json& old_object, const kube::Json& new_object) {
        on_update(old_object, new_object, run);
      },
      [this, &run] {
        if (run.is_stopped()) return;
        status_ui_.print_log_line(
            fmt::format("Package repository '{}' in namespace '{}' deleted", name_, ns_), "", false,
            core::Clock::now());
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
  if (run.external) return;
  if (run.watch_error) {
    base::Error error = *run.watch_error;
    lock.unlock();
    informer->stop();
    throw base::wrap(error, "Reconciling repository: {}");
  }
}

}  // namespace trisk::cmd::package::repository
