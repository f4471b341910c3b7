#include "trisk/cmd/app/tail_run.h"

#include <fmt/format.h>

#include <chrono>

#include "kube/retrying_client.h"
#include "trisk/cmd/app/status_diff.h"

namespace trisk::cmd::app {

kube::Json read_object(const std::shared_ptr<kube::Client>& client,
                       const kube::GroupVersionResource& gvr, std::string_view ns,
                       const std::string& name, TailRun& run) {
  return kube::retrying_client(client, run.cancel.get_token())->resource(gvr, ns)->get(name);
}

bool TailPrinter::waits_for_generation(const apis::ObjectMeta& metadata,
                                       const apis::GenericStatus& status) {
  if (metadata.generation == status.observed_generation) return false;
  print_log_line(fmt::format("Waiting for generation {} to be observed", metadata.generation));
  return true;
}

void TailPrinter::print_present(const apis::AppStatus& status, TailRun& run,
                                fmt::format_string<const std::string&> context) {
  if (is_deleting(status)) return;
  auto result =
      AppStatusDiff(apis::AppStatus{}, status, status_ui_, last_seen_deploy_stdout_).print_update();
  last_seen_deploy_stdout_ = result.last_seen_deploy_stdout;
  if (result.error) throw base::wrap(*result.error, context);
  if (result.stop) run.raise(false);
}

void TailPrinter::print_update(const apis::AppStatus& old_status, const apis::AppStatus& new_status,
                               TailRun& run) {
  auto result =
      AppStatusDiff(old_status, new_status, status_ui_, last_seen_deploy_stdout_).print_update();
  last_seen_deploy_stdout_ = result.last_seen_deploy_stdout;
  run.set_watch_error(result.error);
  if (result.stop) run.raise(false);
}

void TailPrinter::print_log_line(std::string_view text) {
  status_ui_.print_log_line(text, "", false, core::Clock::now());
}

void throw_watch_error(TailRun& run, std::unique_lock<std::mutex>& lock, kube::Informer& informer,
                       fmt::format_string<const std::string&> context) {
  if (run.external || !run.watch_error) return;
  base::Error error = *run.watch_error;
  lock.unlock();
  informer.stop();
  throw base::wrap(error, context);
}

std::unique_ptr<kube::Informer> follow_object(
    std::shared_ptr<kube::ResourceInterface> resource, const std::string& name, TailRun& run,
    plugin::ui::UI& ui,
    std::function<void(const kube::Json& old_object, const kube::Json& new_object)> on_update,
    std::function<void()> on_delete) {
  auto update = [&run, on_update = std::move(on_update)](const kube::Json& old_object,
                                                         const kube::Json& new_object) {
    if (run.is_stopped()) return;
    try {
      on_update(old_object, new_object);
    } catch (const base::Error& e) {
      run.set_watch_error(e);
      run.raise(false);
    }
  };
  auto deleted = [&run, on_delete = std::move(on_delete)] {
    if (!run.is_stopped()) on_delete();
  };
  kube::InformerOptions options;
  options.field_selector = "metadata.name=" + name;
  options.resync_period = std::chrono::minutes(30);
  auto informer = std::make_unique<kube::Informer>(std::move(resource), options);
  informer->add_handler(kube::ResourceEventHandler{
      .on_add =
          [&run, &ui, update](const kube::Json& object) {
            if (run.baseline && kube::object_resource_version(*run.baseline) !=
                                    kube::object_resource_version(object)) {
              update(*run.baseline, object);
              ui.flush();
            }
          },
      .on_update =
          [&ui, update](const kube::Json& old_object, const kube::Json& new_object) {
            update(old_object, new_object);
            ui.flush();
          },
      .on_delete =
          [&ui, deleted](const kube::Json&) {
            deleted();
            ui.flush();
          },
  });
  informer->start(run.cancel.get_token());
  return informer;
}

}  // namespace trisk::cmd::app
