/*
 * Compares an update request with the installation as read to make a plan, then carries that plan
 * out against the cluster. Planning throws for what it refuses to change, and its values and
 * overlay helpers fill in the same plan. Carrying it out pauses if planned, changes the Secrets,
 * writes the PackageInstall and resumes, in that order. Whether a pause is still in force is
 * tracked throughout, because it decides how a failure or a Ctrl-C is handled and reported.
 */
#include "trisk/cmd/package/installed/update_plan.h"

#include <fmt/format.h>

#include "apis/pause.h"
#include "base/error.h"
#include "kube/conflict.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/installed/common.h"
#include "trisk/cmd/package/installed/wait.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;
namespace res = resources;

bool has_version_selection(const apis::PackageInstall& p) {
  return p.spec.package_ref && p.spec.package_ref->version_selection;
}

[[noreturn]] void throw_no_package_ref(const std::string& name) {
  throw base::errorf(
      "Failed to update package '{}' as no existing package reference/version was found in the "
      "package install",
      name);
}

// The values file and --values: the values Secret written or dropped, the values entries and the
// created-resource annotations that follow.
void plan_values(UpdatePlan& plan, const apis::PackageInstall& e,
                 const res::CreatedResourceAnnotations& names, const UpdateRequest& request) {
  // The entries are edited in a copy, and comparing it with the spec at the end shows whether they
  // changed. If the spec already holds just the own reference, a values file leaves both equal:
  // the Secret is written, the entries are not.
  std::vector<apis::PackageInstallValues> values = e.spec.values;
  bool secret_created = false;
  if (request.values_file) {
    plan.values_secret = res::values_secret_write(e, names);
    if (plan.values_secret->references_own()) {
      values = {apis::PackageInstallValues{
          apis::PackageInstallValuesSecretRef{names.values_secret_name(), ""}}};
      secret_created = plan.values_secret->action == res::ValuesSecretWrite::Action::kCreateOwn;
    }
  }
  bool secret_dropped = false;
  if (!request.values) {
    if (values.empty()) {
      plan.no_values = true;
    } else {
      // The installation is written even when the reference left is not its own: its Secret
      // annotations go.
      plan.drop_values_secret = secret_dropped = true;
      plan.write_install = true;
      const std::string own = names.values_secret_name();
      // Only the first entry naming the own Secret goes; the erase invalidates the iterator, so
      // the loop must end there. Entries [own, other] become [other], and [own] alone becomes an
      // empty list, which later removes the field.
      for (auto it = values.begin(); it != values.end(); ++it) {
        if (it->secret_ref && it->secret_ref->name == own) {
          values.erase(it);
          break;
        }
      }
    }
  }
  if (values != e.spec.values) {
    plan.values = std::move(values);
    plan.write_install = true;
  }
  // The removal comes second so that it wins when one request both creates and drops the Secret.
  // Both prefixes get the same change.
  for (std::string_view prefix : {res::kCreatedKindPrefix, res::kOldCreatedKindPrefix}) {
    const std::string key = std::string(prefix) + "Secret";
    if (secret_created) plan.annotations[key] = names.values_secret_name();
    if (secret_dropped) plan.annotations[key] = std::nullopt;
  }
}

// The overlay files and --zub-overlays: the overlays Secret written (and named by the annotation)
// or dropped (with the annotation).
void plan_overlays(UpdatePlan& plan, const apis::PackageInstall& e, const UpdateRequest& request,
                   const res::CreatedResourceAnnotations& names) {
  const auto& ann = e.metadata.annotations;
  const std::string own(res::kZubOverlaysAnnotation);
  // With overlays left on, no files means nothing to plan. With them turned off, overlay files in
  // the request are not looked at here.
  if (request.zub_overlays) {
    if (!request.overlay_files) return;
    for (const auto& [key, value] : ann) {
      if (key.starts_with(res::kZubOverlaysAnnotationPrefix) && key != own) {
        throw base::Error("Package install has manually supplied overlays");
      }
    }
    plan.write_overlays_secret = true;
    // An annotation already there is kept, so rewriting the Secret alone does not cause a write of
    // the PackageInstall.
    if (!ann.contains(own)) {
      plan.annotations[own] = names.overlays_secret_name();
      plan.write_install = true;
    }
  } else if (res::has_zub_overlays(ann)) {
    plan.drop_overlays_secret = true;
    plan.annotations[own] = std::nullopt;
    plan.write_install = true;
  }
}

}  // namespace

UpdatePlan plan_update(const apis::PackageInstall& e, const res::CreatedResourceAnnotations& names,
                       const UpdateRequest& request) {
  refuse_deleting(e);
  UpdatePlan plan;
  const bool selection = has_version_selection(e);
  bool version_changed = false;
  // An empty version asks for no change, and neither does the constraint already set: "2.0.0"
  // asked for where the constraint is "2.0.0" leaves `version_changed` false.
  if (!request.version.empty()) {
    if (!selection) throw_no_package_ref(names.name);
    version_changed = request.version != e.spec.package_ref->version_selection->constraints;
  }
  if (!version_changed && !request.values_file && request.values && request.zub_overlays &&
      !request.overlay_files) {
    plan.nothing_to_do = true;
    plan.follow = false;
    return plan;
  }
  // Checked after the return above, so a request that ends there does not fail on an installation
  // without a reference. From here on `package_ref` can be dereferenced.
  if (!selection) throw_no_package_ref(names.name);
  if (version_changed) {
    plan.version = request.version;
    plan.write_install = true;
  }
  if (!request.package_name.empty() && request.package_name != e.spec.package_ref->ref_name) {
    plan.package_name = request.package_name;
    plan.write_install = true;
  }

  const auto& ann = e.metadata.annotations;
  // Dropping the overlays Secret counts as well: deleted while the App still names it, it would
  // fail the pass that the deletion starts, before the installation no longer refers to it.
  const bool drops_overlays =
      !request.zub_overlays && ann.contains(std::string(res::kZubOverlaysAnnotation));
  // A values file for an installation without values entries needs no pause by itself: the first
  // term is false, and the Secret is written before the PackageInstall can name it.
  plan.pause = (request.values_file && !e.spec.values.empty()) ||
               (request.overlay_files && res::has_zub_overlays(ann)) || drops_overlays;

  plan_values(plan, e, names, request);
  if (plan.no_values && !version_changed) {
    // Nothing else is done: the pause (if any) is undone at once.
    plan.package_name.reset();
    // A changed package name may have set this already, so it is cleared along with the name.
    // Returning here also leaves the overlays unplanned.
    plan.write_install = false;
    plan.follow = false;
    return plan;
  }
  plan_overlays(plan, e, request, names);
  return plan;
}

// Called from the conflict retry, so it may run again on a newly read object; it therefore sets
// final values and keeps no state between runs.
void apply_install_changes(const UpdatePlan& plan, Json& object) {
  auto& spec = object["spec"];
  if (plan.package_name) spec["packageRef"]["refName"] = *plan.package_name;
  if (plan.version) spec["packageRef"]["versionSelection"]["constraints"] = *plan.version;
  if (plan.values) {
    // No list means the entries stay as they are; an empty list means none are left, and the field
    // is erased rather than written as an empty array.
    if (plan.values->empty()) {
      spec.erase("values");
    } else {
      Json values = Json::array();
      for (const auto& v : *plan.values) values.push_back(apis::encode(v));
      spec["values"] = std::move(values);
    }
  }
  if (plan.annotations.empty()) return;
  auto& meta = object["metadata"];
  Json annotations = meta.contains("annotations") && meta["annotations"].is_object()
                         ? meta["annotations"]
                         : Json::object();
  for (const auto& [key, value] : plan.annotations) {
    if (value) {
      annotations[key] = *value;
    } else {
      annotations.erase(key);
    }
  }
  if (annotations.empty()) {
    meta.erase("annotations");
  } else {
    meta["annotations"] = std::move(annotations);
  }
}

namespace {

// `c.created` is dereferenced before the plan's flags are looked at, so it must be set even for a
// plan that touches no Secret.
void change_secrets(const UpdatePlan& plan, const apis::PackageInstall& e, UpdateContext& c,
                    core::StatusLoggingUI& status) {
  const std::string& name = e.metadata.name;
  const std::string& ns = e.metadata.namespace_;
  auto& created = *c.created;
  if (plan.values_secret) created.write_values_secret(*plan.values_secret, c.core);
  if (plan.drop_values_secret) {
    try {
      created.drop_values_secret(c.core);
    } catch (const base::Error& err) {
      throw base::wrap(err, "Deleting values secret: {}");
    }
    status.print_message(fmt::format(
        "Removing values secret reference from package install '{}' in namespace '{}'", name, ns));
  }
  if (plan.no_values) {
    status.print_message(fmt::format(
        "No values have been supplied to installation '{}' in namespace '{}'", name, ns));
  }
  if (plan.write_overlays_secret) created.create_or_update_zub_overlay_secrets(&e, c.core);
  if (plan.drop_overlays_secret) created.drop_zub_overlay_secrets(e, c.core);
}

void write_install(const UpdatePlan& plan, kube::ResourceInterface& installs,
                   const std::string& name, const std::string& ns, core::StatusLoggingUI& status) {
  status.print_message(
      fmt::format("Updating package install for '{}' in namespace '{}'", name, ns));
  try {
    kube::update_with_conflict_retry(installs, name, [&](Json& object) {
      apply_install_changes(plan, object);
      return true;
    });
  } catch (const base::Error& err) {
    throw base::wrap(err, "Updating package '{}': {}", name);
  }
}

}  // namespace

void apply_update(const UpdatePlan& plan, const apis::PackageInstall& e, UpdateContext c) {
  const std::string& name = e.metadata.name;
  const std::string& ns = e.metadata.namespace_;
  core::StatusLoggingUI status(c.ui);
  const WaitContext wait{
      c.ui,   c.client,     name, ns, c.wait_flags.check_interval, c.wait_flags.timeout,
      c.stop, c.binary_name};
  auto installs = c.write_client.value_or(c.client).packaging_v1alpha1().package_installs(ns);
  // Throws into the catch below, so a stop between two steps also gets its pause undone. The
  // resume has no check before it, as a stop must not prevent it.
  auto check = [&] {
    if (c.stop.stop_requested()) throw core::interrupted_error();
  };
  bool paused = false;
  try {
    if (plan.pause) {
      pause_reconciliation(*installs, name, ns, status);
      // Set only once the pause call has returned, and cleared only after the resume has. A wait
      // or resume that throws in between leaves it true for the handler.
      paused = true;
      if (c.wait_flags.enabled) wait_for_app_pause(wait);
    }
    check();
    change_secrets(plan, e, c, status);
    check();
    if (plan.write_install) write_install(plan, *installs, name, ns, status);
    if (paused) {
      resume_reconciliation(*installs, name, ns, status);
      paused = false;
    }
  } catch (const base::Error& err) {
    // An error that arrives after a stop request counts as an interruption too, whatever its own
    // message says.
    const bool interrupted = core::is_interrupted(err) || c.stop.stop_requested();
    const std::string why = interrupted ? std::string(core::kInterruptedTag) : err.message();
    auto still_paused = [&](const base::Error& cause) {
      return base::Error(
          fmt::format("{}\nReconciliation of package install '{}' in namespace '{}' is still "
                      "paused; run '{} package installed kick {} -n {}' to resume it.",
                      why, name, ns, c.binary_name, name, ns),
          cause);
    };
    if (!interrupted) {
      if (paused) throw still_paused(err);
      throw;
    }
    // A signal: the step in flight has ended; the pause is undone, and nothing more is started.
    if (paused) {
      try {
        resume_reconciliation(*installs, name, ns, status);
      } catch (const base::Error& resume_error) {
        throw still_paused(resume_error);
      }
    }
    // `paused` is not cleared by the resume just above, so here it means that a pause was made and
    // has been undone.
    throw base::Error(
        fmt::format("Interrupted while updating package install '{}' in namespace '{}'; {}what was "
                    "written stays, and the same '{} package installed update' run again "
                    "finishes the change",
                    name, ns, paused ? "reconciliation was resumed, " : "", c.binary_name),
        core::is_interrupted(err) ? err : core::interrupted_error());
  }
  // The wait carries the stop token itself; the other branch reports a signal for runs that do not
  // follow.
  if (plan.follow && c.wait_flags.enabled) {
    follow_installation(wait);
  } else if (c.stop.stop_requested()) {
    // Everything was written; a signal that arrived meanwhile is still reported.
    throw base::Error(
        fmt::format("Interrupted; package install '{}' in namespace '{}' was updated and the "
                    "controller goes on with it ('{} package installed status {} -n {}' follows "
                    "it)",
                    name, ns, c.binary_name, name, ns),
        core::interrupted_error());
  }
}

}  // namespace trisk::cmd::package::installed
