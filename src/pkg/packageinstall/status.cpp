/*
 * Moves a status from one phase to the next, keeping one current condition and reporting through
 * changed() after each step. The useful error message is set separately: set_reconciling clears
 * it, so the text belongs between that call and a failed completion, which keeps it.
 */
#include "pkg/packageinstall/status.h"

#include <fmt/format.h>

namespace pkg::packageinstall {

// Gives the first line, cut to 80 bytes. The dots mark dropped text and come on top of the limit,
// so a result can be 83 bytes long; "a\nb" gives "a...".
std::string shorten_message(std::string_view text) {
  const std::size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  if (first.size() > 80) return std::string(first.substr(0, 80)) + "...";
  if (nl != std::string_view::npos) return std::string(first) + "...";
  return std::string(first);
}

void Status::set_reconciling(const apis::ObjectMeta& meta) {
  status_.observed_generation = meta.generation;
  status_.set_only_condition(apis::kConditionReconciling);
  status_.friendly_description = "Reconciling";
  status_.useful_error_message.clear();
  changed();
}

void Status::set_reconcile_completed(const base::Error* err) {
  if (err) {
    // The condition keeps the full message; only the friendly description is shortened.
    status_.set_only_condition(apis::kConditionReconcileFailed, err->message());
    status_.friendly_description =
        shorten_message(fmt::format("Reconcile failed: {}", err->message()));
  } else {
    status_.set_only_condition(apis::kConditionReconcileSucceeded);
    status_.friendly_description = "Reconcile succeeded";
    status_.useful_error_message.clear();
  }
  changed();
}

void Status::set_deleting(const apis::ObjectMeta& meta) {
  status_.observed_generation = meta.generation;
  status_.set_only_condition(apis::kConditionDeleting);
  status_.friendly_description = "Deleting";
  changed();
}

void Status::set_delete_completed(const base::Error* err) {
  // Without an error nothing is added afterwards, so success leaves no condition.
  status_.conditions.clear();
  if (err) {
    status_.set_only_condition(apis::kConditionDeleteFailed, err->message());
    status_.friendly_description =
        shorten_message(fmt::format("Delete failed: {}", err->message()));
  }
  changed();
}

void Status::set_useful_error_message(std::string message) {
  status_.useful_error_message = std::move(message);
  changed();
}

}  // namespace pkg::packageinstall
