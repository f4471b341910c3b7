/*
 * Declares the holder of the reconcile counters, shared by the passes that count and by whoever
 * reads the values. The record methods take an App's name and namespace in that order, while the
 * accessors hand out the counters themselves for lookups by the same pair.
 */
#pragma once
// The App reconcile counters, labelled by app_name and namespace.

#include <memory>
#include <string>

#include "pkg/metrics/metrics.h"

namespace pkg::app {

class AppMetrics {
 public:
  // Registers every counter in `registry`.
  explicit AppMetrics(
      std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>());

  // Creates the App's series at 0.
  void init_metrics(const std::string& name, const std::string& ns);
  void register_reconcile_attempt(const std::string& name, const std::string& ns);
  void register_reconcile_success(const std::string& name, const std::string& ns);
  void register_reconcile_failure(const std::string& name, const std::string& ns);
  void register_reconcile_delete_attempt(const std::string& name, const std::string& ns);
  void register_reconcile_delete_failed(const std::string& name, const std::string& ns);
  // Removes the App's series (after a successful deletion).
  void delete_metrics(const std::string& name, const std::string& ns);

  // The accessors return references to members, so a caller that may outlive this object has to
  // copy the shared_ptr.
  const std::shared_ptr<metrics::Registry>& registry() const { return registry_; }
  const std::shared_ptr<metrics::CounterVec>& attempts() const { return attempt_; }
  const std::shared_ptr<metrics::CounterVec>& successes() const { return success_; }
  const std::shared_ptr<metrics::CounterVec>& failures() const { return failure_; }
  const std::shared_ptr<metrics::CounterVec>& delete_attempts() const { return delete_attempt_; }
  const std::shared_ptr<metrics::CounterVec>& delete_failures() const { return delete_failed_; }

 private:
  // Must stay declared before the counters: members are initialised in declaration order and each
  // counter is created through this pointer.
  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<metrics::CounterVec> attempt_;
  std::shared_ptr<metrics::CounterVec> success_;
  std::shared_ptr<metrics::CounterVec> failure_;
  std::shared_ptr<metrics::CounterVec> delete_attempt_;
  std::shared_ptr<metrics::CounterVec> delete_failed_;
};

}  // namespace pkg::app
