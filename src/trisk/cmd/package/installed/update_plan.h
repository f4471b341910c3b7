#pragma once
// Changing an existing installation in two steps: `plan_update` decides, from the PackageInstall as
// read and what the command was asked for, everything the change takes — whether reconciliation
// is paused meanwhile, which Secrets are written or dropped, which fields and annotations of the
// PackageInstall change — without touching the cluster; `apply_update` carries a plan out
// (confirm, pause, Secrets, the PackageInstall's one read-change-write, resume, wait).
//
//   auto plan = plan_update(existing, names, {.version = "2.0.0", .values_file = true});
//   if (plan.nothing_to_do) ...;             // "No changes to package install ..."
//   apply_update(plan, existing, context);

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/packaging.h"
#include "kube/typed.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/package/installed/resources/created_resources.h"

namespace trisk::cmd::package::installed {

// What the command was asked to change.
struct UpdateRequest {
  std::string package_name{};  // --package: empty keeps the installation's
  std::string version{};       // --version: empty keeps the installation's constraint
  bool values_file = false;    // --values-file was given
  bool values = true;          // --values
  bool zub_overlays = true;    // --zub-overlays
  bool overlay_files = false;  // --zub-overlay-file was given
};

struct UpdatePlan {
  // Nothing asked for differs from the installation: "No changes ..." and nothing is done.
  bool nothing_to_do = false;
  // Reconciliation is paused while a Secret the installation uses is rewritten or dropped, so the
  // controller never reconciles a half-made change.
  bool pause = false;
  // The package the installation is switched to (asked for confirmation first), and the version
  // constraint it gets.
  std::optional<std::string> package_name;
  std::optional<std::string> version;

  // The values file goes here (none without a values file).
  std::optional<resources::ValuesSecretWrite> values_secret;
  // --values=false on an installation with values: its own values Secret is deleted and its
  // reference removed.
  bool drop_values_secret = false;
  // --values=false on an installation without values: said so, and, unless the version changes,
  // nothing else is done (not even the wait).
  bool no_values = false;

  // The overlays Secret is written from the overlay files, or dropped with its annotation.
  bool write_overlays_secret = false;
  bool drop_overlays_secret = false;

  // The PackageInstall is written (its version, package, values and annotations below).
  bool write_install = false;
  // Its values entries afterwards, when they change.
  std::optional<std::vector<apis::PackageInstallValues>> values;
  // Annotations set (a value) or removed (none).
  std::map<std::string, std::optional<std::string>> annotations;

  // The wait for the controller's result follows (when waiting is on).
  bool follow = true;
};

// Throws, before anything is written, for an installation being deleted, one without a package
// reference to change, one with several values entries (given a values file) and one with
// overlays supplied by hand (given overlay files).
UpdatePlan plan_update(const apis::PackageInstall& existing,
                       const resources::CreatedResourceAnnotations& names,
                       const UpdateRequest& request);

// The PackageInstall's JSON with the plan's changes made; fields the plan does not name stay as
// they are.
void apply_install_changes(const UpdatePlan& plan, kube::Json& object);

struct UpdateContext {
  std::shared_ptr<plugin::ui::UI> ui;
  // The Secrets' writes. The command hands in one that a Ctrl-C does not cut short, as it does
  // `write_client`: a write in flight is finished, and no further one started.
  kube::CoreClientset core;
  // The waits' reads.
  kube::PlonCtrlClientset client;
  // The PackageInstall's writes (the pause, the change, the resume) when given, else `client`.
  std::optional<kube::PlonCtrlClientset> write_client{};
  // The files of the run, already read and checked.
  resources::CreatedResources* created = nullptr;
  core::WaitFlags wait_flags;
  std::stop_token stop;
  std::string binary_name;  // for the hints of a paused installation
};

// Carries out `plan` on the installation read as `existing`. A failure while reconciliation is
// paused says so and how to resume it. Once `stop` is requested no further step starts: a pause
// is resumed, and the error says what was written and how to finish.
void apply_update(const UpdatePlan& plan, const apis::PackageInstall& existing, UpdateContext c);

}  // namespace trisk::cmd::package::installed
