#include "trisk/cmd/app/tail_run.h"

#include <chrono>

namespace trisk::cmd::app {

std::unique_ptr<kube::Informer> follow_object(
    std::shared_ptr<kube::ResourceInterface> resource, const std::string& name, TailRun& run,
    plugin::ui::UI& ui,
    std::function<void(const kube::Json& old_object, const kube::Json& new_object)> on_update,
    std::function<void()> on_delete) {
  kube::InformerOptions options;
  options.field_selector = "metadata.name=" + name;
  options.resync_period = std::chrono::minutes(30);
  auto informer = std::make_unique<kube::Informer>(std::move(resource), options);
  informer->add_handler(kube::ResourceEventHandler{
      .on_add =
          [&run, &ui, on_update](const kube::Json& object) {
            if (run.baseline && kube::object_resource_version(*run.baseline) !=
                                    kube::object_resource_version(object)) {
              on_update(*run.baseline, object);
              ui.flush();
            }
          },
      .on_update =
          [&ui, on_update](const kube::Json& old_object, const kube::Json& new_object) {
            on_update(old_object, new_object);
            ui.flush();
          },
      .on_delete =
          [&ui, on_delete](const kube::Json&) {
            on_delete();
            ui.flush();
          },
  });
  informer->start(run.cancel.get_token());
  return informer;
}

}  // namespace trisk::cmd::app
