/*
 * Registers five reconcile counters in a shared metrics registry and turns each reconcile event
 * into one increment. An App's series is addressed by the pair of its name and namespace, from
 * creation at zero through the increments to removal.
 */
#include "pkg/app/app_metrics.h"

namespace pkg::app {

namespace {
// Label values are passed by position as {name, ns}, so this order must match the calls below:
// {"web", "apps"} means app_name web in namespace apps.
const std::vector<std::string> kLabels = {"app_name", "namespace"};
}

// The parameter is moved into registry_ first, so the counters are created through the member and
// not through the emptied parameter.
AppMetrics::AppMetrics(std::shared_ptr<metrics::Registry> registry)
    : registry_(std::move(registry)),
      attempt_(registry_->new_counter("app_reconcile_attempt_total",
                                      "Total number of attempted reconciles", kLabels)),
      success_(registry_->new_counter("app_reconcile_success_total",
                                      "Total number of succeeded reconciles", kLabels)),
      failure_(registry_->new_counter("app_reconcile_failure_total",
                                      "Total number of failed reconciles", kLabels)),
      delete_attempt_(registry_->new_counter("app_reconcile_delete_attempt_total",
                                             "Total number of attempted reconcile deletion",
                                             kLabels)),
      delete_failed_(registry_->new_counter("app_reconcile_delete_failed_total",
                                            "Total number of failed reconcile deletion", kLabels)) {
}

void AppMetrics::init_metrics(const std::string& name, const std::string& ns) {
  // The same five counters are listed in delete_metrics; one added here must be added there too,
  // or its series outlives the App.
  for (const auto& c : {attempt_, success_, failure_, delete_attempt_, delete_failed_})
    c->create({name, ns});
}
void AppMetrics::register_reconcile_attempt(const std::string& name, const std::string& ns) {
  attempt_->inc({name, ns});
}
void AppMetrics::register_reconcile_success(const std::string& name, const std::string& ns) {
  success_->inc({name, ns});
}
void AppMetrics::register_reconcile_failure(const std::string& name, const std::string& ns) {
  failure_->inc({name, ns});
}
void AppMetrics::register_reconcile_delete_attempt(const std::string& name, const std::string& ns) {
  delete_attempt_->inc({name, ns});
}
void AppMetrics::register_reconcile_delete_failed(const std::string& name, const std::string& ns) {
  delete_failed_->inc({name, ns});
}
void AppMetrics::delete_metrics(const std::string& name, const std::string& ns) {
  // Covers the delete counters as well, so a deletion's own attempt disappears along with the
  // rest.
  for (const auto& c : {attempt_, success_, failure_, delete_attempt_, delete_failed_})
    c->remove({name, ns});
}

}  // namespace pkg::app
