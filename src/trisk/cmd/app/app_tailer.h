#pragma once
// Follows one App in the cluster and prints its progress until it has reconciled, has failed or is
// deleted: optionally an info table (name, namespace, summary status, metrics) and the present
// state first, then every status change through AppStatusDiff, from an informer restricted to the
// App by name (the watch resumes when a stream drops and relists on 410 Gone). An App that was not
// there at the first read is shown, when it appears, with its present state as a change from an
// empty status. The tailer knows
// nothing about what created the App; waiting commands run it on a task of their own and end it
// with `stop()` or a stop token once their own wait is over.
//
//   AppTailer tailer(ns, name, ui, deps.plonctrl_client(), {.IgnoreNotExists = true});
//   std::jthread t([&](std::stop_token st) {
//     try { tailer.tail_app_status(st); } catch (const base::Error& e) { /* report */ }
//   });
//   ... poll the owning resource ...; t.request_stop();

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/app.h"
#include "base/error.h"
#include "kube/typed.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/app/status_diff.h"
#include "trisk/cmd/app/tail_run.h"

namespace trisk::cmd::app {

struct AppTailerOpts {
  // A missing App is not an error (there is no App yet); the tail then waits for its updates.
  bool IgnoreNotExists = false;
  // Print the info table first.
  bool PrintMetadata = false;
  // Print the App's present state before watching; an App that has reconciled ends the tail there.
  bool PrintCurrentState = false;
};

class AppTailer {
 public:
  // `columns` filters the info table (the global `--column` names); empty shows every column.
  AppTailer(std::string ns, std::string name, std::shared_ptr<plugin::ui::UI> ui,
            kube::PlonCtrlClientset client, AppTailerOpts opts,
            std::vector<std::string> columns = {});
  ~AppTailer();
  AppTailer(const AppTailer&) = delete;
  AppTailer& operator=(const AppTailer&) = delete;

  // Blocks until the App has reconciled or was deleted (returns), has failed (throws
  // "Reconciling app: %s"), or `stop` is requested / `stop()` is called (returns). Lookup errors
  // other than a tolerated not-found, and info-table errors, are thrown unchanged; the cache never
  // syncing before a stop throws "Timed out waiting for caches to sync". Server errors (5xx) and
  // throttling (429) are retried with back-off. One call at a time.
  void tail_app_status(std::stop_token stop = {});
  // Ends a running (or the next) tail_app_status without error. Safe from any thread.
  void stop();
  // Waits until the running tail has shown the App in resource version `version` (none: knows the
  // App is gone), or has ended, or until `until` or `stop`; true unless it was cut short. A wait
  // that has seen the result lets the tail print what it received before stopping it.
  bool wait_caught_up(const std::optional<std::string>& version,
                      std::chrono::steady_clock::time_point until, std::stop_token stop = {});
  // After the tail has ended: when it showed nothing of the App's status (the App had done its
  // pass before the first read, and nothing changed since), prints the present state of `app` as
  // changes from an empty status. A wait that has seen the installation reconciled knows the
  // App's present state is the result to show. Not while a tail runs.
  void show_present_if_silent(const kube::Json& app);

  const std::string Namespace;
  const std::string Name;

 private:
  using Run = TailRun;
  void print_info(const apis::App& app);
  void on_update(const kube::Json& old_object, const kube::Json& new_object, Run& run);
  void on_added(const kube::Json& object, Run& run);

  std::shared_ptr<plugin::ui::UI> ui_;
  TailPrinter printer_;
  kube::PlonCtrlClientset client_;
  AppTailerOpts opts_;
  std::vector<std::string> columns_;

  TailRegistry runs_;
};

// The transposed info table: "Name", "Namespace", "Status" (with its error mark), "Metrics".
plugin::ui::Table app_info_table(const apis::App& app);

// Decodes an App read from the cluster; a malformed object gives an error naming it
// ("Decoding App 'ns/name': ...").
apis::App decode_app(const kube::Json& object);

}  // namespace trisk::cmd::app
