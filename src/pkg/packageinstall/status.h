#pragma once
// The generic status tracker of reconciled resources: it moves a `GenericStatus` between
// reconciling, reconcile succeeded or failed, deleting and delete failed, with the friendly
// description of each state, and hands the whole status to an update function after every change.

#include <functional>
#include <string>
#include <string_view>

#include "apis/meta.h"
#include "base/error.h"

namespace pkg::packageinstall {

// The first line of `text`; cut to 80 bytes with "..." when longer, or with "..." appended when
// more lines follow.
std::string shorten_message(std::string_view text);

class Status {
 public:
  using UpdateFunc = std::function<void(const apis::GenericStatus&)>;

  Status(apis::GenericStatus status, UpdateFunc update)
      : status_(std::move(status)), update_(std::move(update)) {}

  const apis::GenericStatus& result() const { return status_; }

  void set_reconciling(const apis::ObjectMeta& meta);
  // Without an error: "ReconcileSucceeded" and the useful error message cleared; with one:
  // "ReconcileFailed" with the error's text, the useful error message kept.
  void set_reconcile_completed(const base::Error* err);
  void set_deleting(const apis::ObjectMeta& meta);
  // Without an error no condition remains; with one: "DeleteFailed".
  void set_delete_completed(const base::Error* err);
  void set_useful_error_message(std::string message);

  bool is_reconciling() const { return status_.is_reconciling(); }
  bool is_reconcile_succeeded() const { return status_.is_reconcile_succeeded(); }
  bool is_reconcile_failed() const { return status_.is_reconcile_failed(); }
  bool is_deleting() const { return status_.is_deleting(); }
  bool is_delete_failed() const { return status_.is_delete_failed(); }

 private:
  void changed() {
    if (update_) update_(status_);
  }
  apis::GenericStatus status_;
  UpdateFunc update_;
};

}  // namespace pkg::packageinstall
