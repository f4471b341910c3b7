#include "trisk/cmd/package/installed/wait.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <thread>

#include "apis/app.h"
#include "apis/packaging.h"
#include "base/error.h"
#include "kube/errors.h"
#include "kube/retrying_client.h"
#include "trisk/cmd/app/app_tailer.h"
#include "trisk/cmd/app/poll.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/messages_ui.h"

namespace trisk::cmd::package::installed {
namespace {

// Follows the App on a task of its own for as long as the wait runs.
class TailTask {
 public:
  TailTask(const WaitContext& c, std::string error_format)
      : tailer_(c.ns, c.name, c.ui, c.client, {.IgnoreNotExists = true}),
        status_ui_(c.ui),
        error_format_(std::move(error_format)) {
    thread_ = std::jthread([this](std::stop_token st) {
      try {
        tailer_.tail_app_status(st);
      } catch (const base::Error& e) {
        // A request cut short because the tail or the whole command is being stopped (the wait
        // has its answer, timed out, or was interrupted) is how the tail ends, not a fault.
        if (st.stop_requested() || base::has_reason(e, "Canceled")) return;
        status_ui_.print_message(fmt::format(fmt::runtime(error_format_), e.what()));
        failed_.store(true);
      } catch (const std::exception& e) {
        status_ui_.print_message(fmt::format(fmt::runtime(error_format_), e.what()));
        failed_.store(true);
      }
    });
  }
  ~TailTask() { stop(); }
  bool failed() const { return failed_.load(); }
  // The wait has its answer: the tail prints what it has received (at most about a second more),
  // up to the App as `waker` last saw it, and is stopped; when it showed nothing of the App (the
  // App was done before the tail's first read), the App's present state is shown instead.
  // The waker may not have seen the App's last change yet when the wait got its answer (its watch
  // runs behind the check's read), so the drain goes up to the App's present version, read once by
  // `present_version` (nullopt when it cannot be read: then up to what the waker saw).
  void finish(const app::Waker& waker, std::size_t app_index, const std::stop_token& stop_wait,
              const std::function<std::optional<std::string>()>& present_version) {
    bool listed = false;
    std::optional<std::string> version = waker.version(app_index, &listed);
    if (!listed) return;
    if (version && !stop_wait.stop_requested()) {
      if (std::optional<std::string> present = present_version()) version = std::move(present);
    }
    tailer_.wait_caught_up(version, app::SteadyClock::now() + kDrainLimit, stop_wait);
    stop();
    if (failed_.load() || stop_wait.stop_requested()) return;
    if (auto app = waker.object(app_index)) {
      try {
        tailer_.show_present_if_silent(*app);
      } catch (const base::Error& e) {
        status_ui_.print_message(fmt::format(fmt::runtime(error_format_), e.what()));
      }
    }
  }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    tailer_.stop();
    thread_.join();
  }

  static constexpr std::chrono::seconds kDrainLimit{1};

  app::AppTailer tailer_;
  core::StatusLoggingUI status_ui_;
  std::string error_format_;
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

struct Sink {
  explicit Sink(const std::shared_ptr<plugin::ui::UI>& ui)
      : dedup(std::make_shared<core::PlainMessagesUI>(ui)) {}
  core::DedupingMessagesUI dedup;
};

apis::PackageInstall get_install(const kube::PlonCtrlClientset& client, const WaitContext& c) {
  auto installs = client.packaging_v1alpha1().package_installs(c.ns);
  return apis::decode<apis::PackageInstall>(installs->get(c.name), "PackageInstall");
}

// What one wait talks to the cluster with: clients whose requests end at the wait's timeout (or
// the caller's stop), and a waker that brings the next check forward when the PackageInstall or
// its App changes.
struct WaitClients {
  explicit WaitClients(const WaitContext& c)
      : deadline(c.timeout, c.stop),
        client(kube::retrying_client(c.client.client(), deadline.token())) {
    install_index =
        waker.watch(client.packaging_v1alpha1().package_installs(c.ns), c.name, deadline.token());
    app_index = waker.watch(client.plonctrl_v1alpha1().apps(c.ns), c.name, deadline.token());
  }
  app::WaitDeadline deadline;
  kube::PlonCtrlClientset client;
  app::Waker waker;
  std::size_t install_index = 0;
  std::size_t app_index = 0;
};

// The App's resource version as the server has it now, read through the wait's clients.
std::function<std::optional<std::string>()> present_app_version(WaitClients& w,
                                                                const WaitContext& c) {
  return [&w, &c]() -> std::optional<std::string> {
    try {
      return kube::object_resource_version(w.client.plonctrl_v1alpha1().apps(c.ns)->get(c.name));
    } catch (const base::Error&) {
      return std::nullopt;
    }
  };
}

bool generation_observed(const apis::ObjectMeta& m, const apis::GenericStatus& s) {
  return m.generation == s.observed_generation;
}

// "%s. %s" of the useful error message and the friendly description. Some failures (no version
// matching the constraint) come without a useful error message and with a description cut short;
// the failed condition's own message, which is whole, stands in for the missing part.
std::string failure_text(const apis::GenericStatus& s, const apis::Condition& failed) {
  const std::string& useful =
      s.useful_error_message.empty() ? failed.message : s.useful_error_message;
  return fmt::format("{}. {}", useful, s.friendly_description);
}

// Walks the conditions once the generation is observed: true on success, throws on failure.
bool reconciled(const apis::PackageInstall& p, const std::string& d, bool tail_failed, Sink& sink) {
  for (const auto& cond : p.status.generic.conditions) {
    if (tail_failed) sink.dedup.notify_section(fmt::format("{}: {}", d, cond.type));
    if (cond.status != apis::kConditionTrue) continue;
    if (cond.type == apis::kConditionReconcileSucceeded) return true;
    if (cond.type == apis::kConditionReconcileFailed) {
      throw base::Error(failure_text(p.status.generic, cond));
    }
  }
  return false;
}

// A paused installation keeps the conditions of its last pass, which say nothing about the change
// that is waited for, and is not reconciled until it is resumed.
void refuse_paused(const apis::PackageInstall& p, const WaitContext& c) {
  // Nor is one being deleted: its App is removed instead.
  if (p.metadata.deletion_timestamp) {
    throw base::Error(
        fmt::format("package install '{}' in namespace '{}' is being deleted", c.name, c.ns));
  }
  if (!p.spec.paused) return;
  std::string message = fmt::format(
      "package install '{}' in namespace '{}' is paused, so the controller does not reconcile it",
      c.name, c.ns);
  if (!c.binary_name.empty()) {
    message += fmt::format("; run '{} package installed kick {} -n {}' to resume it", c.binary_name,
                           c.name, c.ns);
  }
  throw base::Error(message);
}

// Wraps a failed wait's error unless it was interrupted.
[[noreturn]] void rethrow_wrapped(const base::Error& e, const std::string& prefix,
                                  const std::stop_token& stop) {
  if (core::is_interrupted(e) || stop.stop_requested()) throw core::interrupted_error();
  throw base::Error(prefix + e.message(), e);
}

}  // namespace

std::string install_description(const std::string& name, const std::string& ns) {
  std::string d = fmt::format("packageinstall/{} (packaging.ostrim.dev/v1alpha1)", name);
  return ns.empty() ? d + " cluster" : d + " namespace: " + ns;
}

namespace {

// Polls `check` at the context's interval (sooner when `waker` reports a change) until its
// timeout. Progress must be visible while waiting, also when standard output is a pipe, so the
// output is flushed after every check. A failure is wrapped with `prefix` unless the wait was
// interrupted.
void poll_wait(const WaitContext& c, const std::string& prefix, app::Waker& waker,
               const std::function<bool()>& check) {
  c.ui->flush();
  try {
    app::poll(
        c.interval, c.timeout,
        [&] {
          const bool done = check();
          c.ui->flush();
          return done;
        },
        c.stop, &waker);
  } catch (const base::Error& e) {
    rethrow_wrapped(e, prefix, c.stop);
  }
}

// Until the PackageInstall reports ReconcileSucceeded for its current generation; with
// `app_generation`, the App must have observed its own current generation too.
void wait_for_reconciliation(const WaitContext& c, const char* tail_error_format,
                             bool app_generation) {
  core::StatusLoggingUI(c.ui).print_message(
      fmt::format("Waiting for PackageInstall reconciliation for '{}'", c.name));
  Sink sink(c.ui);
  const std::string d = install_description(c.name, c.ns);
  // The tail's first read comes before the waker's lists.
  TailTask tail(c, tail_error_format);
  WaitClients w(c);
  auto apps = w.client.plonctrl_v1alpha1().apps(c.ns);
  poll_wait(c, d + ": Reconciling: ", w.waker, [&] {
    auto p = get_install(w.client, c);
    refuse_paused(p, c);
    bool app_observed = true;
    if (app_generation) {
      try {
        auto a = apis::decode<apis::App>(apps->get(c.name), "App");
        app_observed = generation_observed(a.metadata, a.status.generic);
      } catch (const base::Error& e) {
        // No App (no version matched): the installation's own conditions tell.
        if (!kube::is_not_found(e)) throw;
      }
    }
    if (!app_observed || !generation_observed(p.metadata, p.status.generic)) return false;
    return reconciled(p, d, tail.failed(), sink);
  });
  tail.finish(w.waker, w.app_index, c.stop, present_app_version(w, c));
}

}  // namespace

void wait_for_app_pause(const WaitContext& c) {
  WaitClients w(c);
  auto apps = w.client.plonctrl_v1alpha1().apps(c.ns);
  auto no_version = [&] {
    auto p = get_install(w.client, c);
    if (!generation_observed(p.metadata, p.status.generic)) return false;
    for (const auto& cond : p.status.generic.conditions) {
      if (cond.type == apis::kConditionReconcileFailed &&
          cond.message.find("Expected to find at least one version") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  poll_wait(c, fmt::format("Waiting for app '{}' in namespace '{}' to be paused: ", c.name, c.ns),
            w.waker, [&] {
              apis::App a;
              try {
                a = apis::decode<apis::App>(apps->get(c.name), "App");
              } catch (const base::Error& e) {
                // Without an App there is nothing to pause; a version that cannot be found
                // explains that, anything else is the error.
                if (kube::is_not_found(e) && no_version()) return true;
                throw;
              }
              if (generation_observed(a.metadata, a.status.generic) &&
                  a.status.generic.friendly_description == apis::kFriendlyCanceledPaused) {
                return true;
              }
              return no_version();
            });
}

void wait_for_resource_installation(const WaitContext& c, const char* tail_error_format) {
  wait_for_reconciliation(c, tail_error_format, false);
}

void explain_interruption(const std::function<void()>& wait, const std::string& interrupted) {
  try {
    wait();
  } catch (const base::Error& e) {
    if (!core::is_interrupted(e)) throw;
    throw base::Error(interrupted, e);
  }
}

void follow_installation(const WaitContext& c) {
  explain_interruption(
      [&] { wait_for_resource_installation(c); },
      fmt::format("Interrupted while waiting for package install '{}' in namespace '{}' to "
                  "reconcile; the installation stays and the controller goes on with it ('{} "
                  "package installed status {} -n {}' follows it)",
                  c.name, c.ns, c.binary_name, c.name, c.ns));
}

void wait_for_package_install_reconciliation(const WaitContext& c) {
  wait_for_reconciliation(c, "Error tailing or reconciling app: {}", true);
}

void wait_for_resource_delete(const WaitContext& c, const std::string& failed_app_version) {
  Sink sink(c.ui);
  const std::string d = install_description(c.name, c.ns);
  TailTask tail(c, "Error tailing or reconciling app: {}");
  WaitClients w(c);
  auto installs = w.client.packaging_v1alpha1().package_installs(c.ns);
  auto apps = w.client.plonctrl_v1alpha1().apps(c.ns);
  bool told_of_earlier_failure = false;
  // A failed deletion reported before the command is the outcome of an earlier attempt: it stands
  // only once the App has failed again since. While the App is unchanged, or busy with the next
  // attempt, or gone (that attempt succeeded), the installation's report is not yet the answer.
  auto earlier_attempt = [&](const apis::PackageInstall& p) {
    if (failed_app_version.empty()) return false;
    bool stale = true;
    try {
      auto a = apis::decode<apis::App>(apps->get(c.name), "App");
      stale =
          a.metadata.resource_version == failed_app_version || !a.status.generic.is_delete_failed();
    } catch (const base::Error& e) {
      if (!kube::is_not_found(e)) throw;
    }
    if (stale && !told_of_earlier_failure) {
      told_of_earlier_failure = true;
      core::StatusLoggingUI(c.ui).print_message(fmt::format(
          "An earlier attempt to delete it failed ({}); waiting for the controller's next attempt",
          p.status.generic.useful_error_message));
    }
    return stale;
  };

  poll_wait(c, d + ": Deleting: ", w.waker, [&] {
    apis::PackageInstall p;
    try {
      p = apis::decode<apis::PackageInstall>(installs->get(c.name), "PackageInstall");
    } catch (const base::Error& e) {
      if (!kube::is_not_found(e)) throw;
      sink.dedup.notify_section(fmt::format("{}: DeletionSucceeded", d));
      return true;
    }
    if (!generation_observed(p.metadata, p.status.generic)) return false;
    for (const auto& cond : p.status.generic.conditions) {
      if (tail.failed()) sink.dedup.notify_section(fmt::format("{}: {}", d, cond.type));
      if (cond.type == apis::kConditionDeleteFailed && cond.status == apis::kConditionTrue) {
        if (earlier_attempt(p)) return false;
        throw base::Error(failure_text(p.status.generic, cond));
      }
    }
    return false;
  });
  tail.finish(w.waker, w.app_index, c.stop, present_app_version(w, c));
}

}  // namespace trisk::cmd::package::installed
