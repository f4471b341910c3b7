#pragma once
// The waits of the installation commands: the waits for an App to pause, for a PackageInstall to
// reconcile and for it to be deleted (each following the App with the tailer on a task of its own),
// and the description of an installation used in their messages. Each polls (app/poll.h) at the
// context's interval and sooner when the PackageInstall or its App changes, until its timeout (none
// when zero); its requests end at the timeout too, so a server that stopped answering does not
// hold it. On success the tailer prints what it received before it is stopped. The clients in the
// context retry requests the server refused for a passing reason.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "kube/typed.h"
#include "plugin/ui/ui.h"

namespace trisk::cmd::package::installed {

// "packageinstall/%s (packaging.ostrim.dev/v1alpha1) namespace: %s" (" cluster" without one).
std::string install_description(const std::string& name, const std::string& ns);

struct WaitContext {
  std::shared_ptr<plugin::ui::UI> ui;
  kube::PlonCtrlClientset client;
  std::string name;
  std::string ns;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds timeout{0};
  std::stop_token stop;
  // The host command's name, for the hint of a paused installation ("jex"); none when empty.
  std::string binary_name;
};

// Until the App reports "Canceled/paused" for its current generation, or the installation failed
// because no version matches. Throws "Waiting for app '%s' in namespace '%s' to be paused: %s".
void wait_for_app_pause(const WaitContext& c);
// Until the PackageInstall reports ReconcileSucceeded (or fails with "%s: Reconciling: %s"),
// following the App meanwhile. A paused installation ends the wait with an error: the controller
// does not reconcile it, and its conditions are those of the pass before the pause.
// `tail_error_format` is the status line printed when tailing fails.
void wait_for_resource_installation(const WaitContext& c,
                                    const char* tail_error_format = "Error tailing app: {}\n");
// Runs `wait`; an interrupted one ends with the error `interrupted` instead (it says what state is
// left and how to go on), which wraps the interruption.
void explain_interruption(const std::function<void()>& wait, const std::string& interrupted);
// The same after an install or an update; an interrupted wait says that the installation stays
// and how to follow it.
void follow_installation(const WaitContext& c);
// The same, but an observed generation is required of the App as well (kick).
void wait_for_package_install_reconciliation(const WaitContext& c);
// Until the PackageInstall is gone (or fails with "%s: Deleting: %s"). `failed_app_version`: the
// resource version of the App when the installation already reported a failed deletion before
// this command; that report is only taken once the App shows a later attempt.
void wait_for_resource_delete(const WaitContext& c, const std::string& failed_app_version = "");

}  // namespace trisk::cmd::package::installed
