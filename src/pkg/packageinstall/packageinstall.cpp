/*
 * Turns a PackageInstall into an App of the same name and reports the App's outcome back.
 * Reconciler fetches and decodes the object, then hands it to a PackageInstallCR built for that
 * one call, which branches on the deletion timestamp. Installing adds the finalizer, selects a
 * Package, applies the downgrade guard and creates or updates the App; deleting removes the App
 * and drops the finalizer once the App is not found. Both paths change the status in model_, and
 * reconcile writes it at the end if it differs from as_read_.
 */
#include "pkg/packageinstall/packageinstall.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "kube/conflict.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "tolvan/config/config.h"

namespace pkg::packageinstall {

namespace {

using Json = nlohmann::json;

// The general error put in the status when the details go to the useful error message instead.
constexpr std::string_view kHint = "Error (see .status.usefulErrorMessage for details)";
// A well-formed docker config that lists no registries, used as the content of placeholder pull
// secrets.
const std::string kDockerConfigJson = R"({"auths":{}})";

// The part before the slash: "apps/v1" gives "apps", while a core version such as "v1" has no
// slash and gives an empty group.
std::string api_group(std::string_view api_version) {
  const std::size_t slash = api_version.find('/');
  return slash == std::string_view::npos ? "" : std::string(api_version.substr(0, slash));
}

// Presence alone counts; the annotation's value is not looked at, so a key set to "false" still
// switches its behaviour on.
bool has_annotation(const apis::ObjectMeta& meta, std::string_view key) {
  return meta.annotations.find(std::string(key)) != meta.annotations.end();
}

// Both kinds of failure leave as base::Error with the name of the decoded type in the message.
// Callers catch base::Error alone, so a JSON library exception let through here would escape their
// handling.
template <typename T>
T decode(const Json& j, std::string_view what) {
  try {
    return j.get<T>();
  } catch (const base::Error& e) {
    throw base::wrap(e, "Decoding {}: {}", what);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("Decoding {}: {}", what, e.what()));
  }
}

Json as_json(const auto& v) {
  Json j;
  to_json(j, v);
  return j;
}

// Makes the install the App's controller owner. The first loop finishes before anything is
// changed, so a conflict throws with the references untouched. A matching reference is then
// replaced in place, which keeps repeated reconciles from adding duplicates and lets update_app
// see an unchanged App.
void set_controller_reference(apis::App& app, const apis::PackageInstall& owner) {
  apis::OwnerReference ref{owner.api_version,  owner.kind, owner.metadata.name,
                           owner.metadata.uid, true,       true};
  const std::string group = api_group(owner.api_version);
  // Compares the API group and not the full version, so a reference written under another version
  // of the same group still matches. The uid is left out here and checked separately for
  // controllers.
  auto same = [&](const apis::OwnerReference& r) {
    return api_group(r.api_version) == group && r.kind == owner.kind &&
           r.name == owner.metadata.name;
  };
  for (const apis::OwnerReference& r : app.metadata.owner_references) {
    // The uid must match too: a controller reference left by an earlier install of the same name,
    // since deleted and recreated, counts as another owner and is refused.
    if (r.controller.value_or(false) && !(same(r) && r.uid == owner.metadata.uid))
      throw base::Error(fmt::format("Object {}/{} is already owned by another {} controller {}",
                                    app.metadata.namespace_, app.metadata.name, r.kind, r.name));
  }
  for (apis::OwnerReference& r : app.metadata.owner_references) {
    if (same(r)) {
      r = ref;
      return;
    }
  }
  app.metadata.owner_references.push_back(ref);
}

apis::AppTemplateValuesSource secret_values_source(const std::string& name) {
  apis::AppTemplateValuesSource s;
  s.secret_ref = apis::AppTemplateValuesSourceRef{name};
  return s;
}

apis::AppFetchInlineSource secret_inline_source(const std::string& name) {
  apis::AppFetchInlineSource s;
  s.secret_ref = apis::AppFetchInlineSourceRef{name, ""};
  return s;
}

// Field errors in the aggregate form: one as it is, several in brackets.
std::string field_errors(const std::vector<std::string>& errs) {
  // Expects at least one error; an empty list would give "[]". Two errors a and b give "[a, b]".
  if (errs.size() == 1) return errs[0];
  return "[" + base::join(errs, ", ") + "]";
}

}  // namespace

// For key "k", the annotations k=a, k.2=b, k.10=c and kx=d give a, c, b: the bare key has an empty
// suffix and sorts first, "10" sorts before "2" as text, and "kx" is no member because no dot
// follows the key.
std::vector<std::string> annotation_family(const std::map<std::string, std::string>& annotations,
                                           std::string_view key) {
  std::vector<std::pair<std::string, std::string>> found;  // suffix, value
  for (const auto& [k, v] : annotations) {
    if (k == key) {
      found.emplace_back("", v);
    } else if (k.size() > key.size() + 1 && k.starts_with(key) && k[key.size()] == '.') {
      found.emplace_back(k.substr(key.size() + 1), v);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [suffix, value] : found) out.push_back(std::move(value));
  return out;
}

// ---- App conversion ----

namespace {

// The pull secret an annotation names for a fetch, given to that fetch's source.
void set_fetch_secrets(apis::AppSpec& spec, const std::map<std::string, std::string>& annotations) {
  for (std::size_t i = 0; i < spec.fetch.size(); ++i) {
    apis::AppFetch& f = spec.fetch[i];
    auto it = annotations.find(apis::fetch_secret_name_annotation(static_cast<int>(i)));
    // An inline fetch is passed over even when an annotation names its index.
    if (it == annotations.end() || f.inline_) continue;
    const apis::AppFetchLocalRef ref{it->second};
    // Replaces whatever reference is there. new_app receives a Package that has already been
    // through reconcile_fetch_placeholder_secrets, so a Secret named by annotation wins over the
    // placeholder.
    if (f.image) {
      f.image->secret_ref = ref;
    } else if (f.http) {
      f.http->secret_ref = ref;
    } else if (f.git) {
      f.git->secret_ref = ref;
    } else if (f.helm_chart && f.helm_chart->repository) {
      f.helm_chart->repository->secret_ref = ref;
    } else if (f.hurlex_bundle) {
      f.hurlex_bundle->secret_ref = ref;
    }
  }
}

// A Helm step: the release name, namespace and values Secrets the annotations give, and the
// install's values Secrets.
void add_helm_inputs(apis::AppTemplateHelmTemplate& helm, const apis::PackageInstall& pkgi,
                     bool with_annotations, bool with_values) {
  const auto& annotations = pkgi.metadata.annotations;
  // Secrets are appended after those the Package's template lists, with the annotation Secrets
  // ahead of the install's own values. Keep this order, since it is the order in which the App
  // lists its values sources.
  if (with_annotations) {
    if (auto n = annotations.find(std::string(apis::kAnnotationHelmTemplateName));
        n != annotations.end())
      helm.name = n->second;
    if (auto n = annotations.find(std::string(apis::kAnnotationHelmTemplateNamespace));
        n != annotations.end())
      helm.namespace_ = n->second;
    for (const std::string& name :
         annotation_family(annotations, apis::kAnnotationHelmTemplateValuesFromSecretName))
      helm.values_from.push_back(secret_values_source(name));
  }
  if (with_values) {
    for (const apis::PackageInstallValues& v : pkgi.spec.values)
      if (v.secret_ref) helm.values_from.push_back(secret_values_source(v.secret_ref->name));
  }
}

// A zub step: the path Secrets the annotations give, and the install's values Secrets, as data
// values or, when the install says so, as overlay paths.
void add_zub_inputs(apis::AppTemplateZub& zub, const apis::PackageInstall& pkgi,
                    bool with_annotations, bool with_values) {
  auto add_path = [&zub](const std::string& name) {
    // The inline source is created on first use, so a step that gets no paths keeps it unset and
    // the App's spec does not change for nothing.
    if (!zub.inline_) zub.inline_ = apis::AppFetchInline{};
    zub.inline_->paths_from.push_back(secret_inline_source(name));
  };
  if (with_annotations) {
    for (const std::string& name :
         annotation_family(pkgi.metadata.annotations, apis::kAnnotationZubPathsFromSecretName)) {
      add_path(name);
    }
  }
  if (with_values) {
    // The annotation moves all of the install's values Secrets from values_from to the inline
    // paths; they are not split between the two.
    const bool overlays = has_annotation(pkgi.metadata, apis::kAnnotationZubDataValuesOverlays);
    for (const apis::PackageInstallValues& v : pkgi.spec.values) {
      if (!v.secret_ref) continue;
      if (overlays) {
        add_path(v.secret_ref->name);
      } else {
        zub.values_from.push_back(secret_values_source(v.secret_ref->name));
      }
    }
  }
}

}  // namespace

// Metadata starts from the existing App, so annotations and owner references set by others
// survive, while the spec is rebuilt from the Package. Given the same inputs the result is the
// same, which is what lets update_app compare it with the existing App to decide whether to write.
apis::App new_app(const apis::App& existing, const apis::PackageInstall& pkgi,
                  const apis::Package& pkg) {
  apis::App app = existing;
  if (has_annotation(existing.metadata, apis::kAnnotationManuallyControlled)) return app;

  app.metadata.name = pkgi.metadata.name;
  app.metadata.namespace_ = pkgi.metadata.namespace_;
  // Both annotations record the selected Package on the App. A move to another version therefore
  // changes the App even if the two versions carry the same template.
  app.metadata.annotations[std::string(apis::kAnnotationPackageRefName)] = pkg.spec.ref_name;
  app.metadata.annotations[std::string(apis::kAnnotationPackageVersion)] = pkg.spec.version;

  app.spec = pkg.spec.template_.spec.value_or(apis::AppSpec{});
  // From here on the install's settings replace those of the Package's template, also where the
  // install leaves them unset. Without a sync period the App gets ten minutes, whatever the
  // template says.
  app.spec.service_account_name = pkgi.spec.service_account_name;
  app.spec.sync_period = pkgi.spec.sync_period
                             ? *pkgi.spec.sync_period
                             : apis::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::minutes(10))};
  app.spec.noop_delete = pkgi.spec.noop_delete;
  app.spec.paused = pkgi.spec.paused;
  app.spec.canceled = pkgi.spec.canceled;
  app.spec.cluster = pkgi.spec.cluster;

  set_controller_reference(app, pkgi);

  const auto& annotations = pkgi.metadata.annotations;
  set_fetch_secrets(app.spec, annotations);

  // The annotations go to the first step of each kind, the install's values to the first
  // templating step of either kind.
  bool helm_done = false;
  bool zub_done = false;
  bool values_done = false;
  for (apis::AppTemplate& step : app.spec.template_) {
    // With steps zub, helm, zub, the first zub step gets the zub annotations and the values, the
    // helm step gets the helm annotations only, and the last step gets nothing. In a step that
    // holds both kinds, helm is handled first and takes the values.
    if (step.helm_template) {
      add_helm_inputs(*step.helm_template, pkgi, !helm_done, !values_done);
      helm_done = true;
      values_done = true;
    }
    if (step.zub) {
      add_zub_inputs(*step.zub, pkgi, !zub_done, !values_done);
      zub_done = true;
      values_done = true;
    }
  }
  return app;
}

// For an install named "web" and index 0 the Secret is "web-fetch-0". The owner reference lets
// Kubernetes garbage-collect it once the install is gone. The config is base64-encoded because a
// Secret's data field requires it.
nlohmann::json placeholder_pull_secret(const apis::PackageInstall& pkgi, int index) {
  return {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata",
       {{"name", fmt::format("{}-fetch-{}", pkgi.metadata.name, index)},
        {"namespace", pkgi.metadata.namespace_},
        {"annotations", {{std::string(apis::kAnnotationImagePullSecret), ""}}},
        {"ownerReferences", Json::array({{{"apiVersion", pkgi.api_version},
                                          {"kind", pkgi.kind},
                                          {"name", pkgi.metadata.name},
                                          {"uid", pkgi.metadata.uid}}})}}},
      {"type", "kubernetes.io/dockerconfigjson"},
      {"data", {{".dockerconfigjson", base::base64_encode(kDockerConfigJson)}}},
  };
}

apis::Package reconcile_fetch_placeholder_secrets(kube::Client& core,
                                                  const apis::PackageInstall& pkgi,
                                                  const apis::Package& pkg) {
  apis::Package out = pkg;
  // Without a template spec there are no fetches, so no Secret is created.
  if (!out.spec.template_.spec) return out;
  auto secrets = core.resource(kube::gvrs::kSecrets, pkgi.metadata.namespace_);
  auto ensure = [&](int index) {
    const Json secret = placeholder_pull_secret(pkgi, index);
    try {
      secrets->create(secret);
    } catch (const base::Error& e) {
      // Later reconciles meet the Secret made by the first one. It is kept with its present
      // content, so credentials filled in since are not overwritten; other errors go to the
      // caller.
      if (!kube::is_already_exists(e)) throw;
    }
    return secret["metadata"]["name"].get<std::string>();
  };
  auto& fetch = out.spec.template_.spec->fetch;
  // The position in the full fetch list names the Secret, not a count of the fetches that need
  // one. With a git fetch at 0 and an image at 1, the image gets "<name>-fetch-1", the same index
  // its annotation would use in set_fetch_secrets.
  for (std::size_t i = 0; i < fetch.size(); ++i) {
    if (fetch[i].hurlex_bundle && !fetch[i].hurlex_bundle->secret_ref)
      fetch[i].hurlex_bundle->secret_ref = apis::AppFetchLocalRef{ensure(static_cast<int>(i))};
    if (fetch[i].image && !fetch[i].image->secret_ref)
      fetch[i].image->secret_ref = apis::AppFetchLocalRef{ensure(static_cast<int>(i))};
  }
  return out;
}

// ---- reconcile ----

PackageInstallCR::PackageInstallCR(apis::PackageInstall model, Clients clients,
                                   std::shared_ptr<ComponentInfo> info, LogFunc log)
    : model_(std::move(model)),
      as_read_(model_),
      clients_(std::move(clients)),
      info_(std::move(info)),
      log_(std::move(log)) {}

// The log function is optional, so members log through here instead of calling log_ directly,
// which would throw when it is empty.
void PackageInstallCR::log(std::string_view message,
                           const std::vector<std::pair<std::string, std::string>>& kv) const {
  if (log_) log_(message, kv);
}

std::shared_ptr<kube::ResourceInterface> PackageInstallCR::package_installs() const {
  return clients_.app->resource(kube::gvrs::kPackageInstalls, model_.metadata.namespace_);
}
std::shared_ptr<kube::ResourceInterface> PackageInstallCR::apps() const {
  return clients_.app->resource(kube::gvrs::kApps, model_.metadata.namespace_);
}

Result PackageInstallCR::reconcile() {
  // The callback goes through this and looks up model_ at the time of each change, so status
  // changes still land in the right place after update_finalizer has replaced model_.
  Status status(model_.status.generic,
                [this](const apis::GenericStatus& s) { model_.status.generic = s; });
  Result result;
  if (model_.metadata.deletion_timestamp) {
    result = reconcile_delete(status);
    // Errors are put into the status here, in one place. The two paths return them and set a
    // completed status themselves only for outcomes that are not errors of this reconcile, such as
    // a mirrored App failure.
    if (result.error) status.set_delete_completed(&*result.error);
  } else {
    result = reconcile_install(status);
    if (result.error) status.set_reconcile_completed(&*result.error);
  }
  // Writing an unchanged status is avoided, as each write could set off another reconcile where
  // installs are watched. A failed write replaces the result of the reconcile and asks for a
  // retry.
  if (!(model_.status == as_read_.status)) {
    try {
      const Json updated = package_installs()->update_status(as_json(model_));
      as_read_ = decode<apis::PackageInstall>(updated, "PackageInstall");
    } catch (const base::Error& e) {
      return {true, base::wrap(e, "Updating installed package status: {}")};
    }
  }
  return result;
}

// Changes the finalizer on the object as stored, then takes that object over as the new model.
// Callers must not keep references into model_'s contents across this call.
void PackageInstallCR::update_finalizer(bool add) {
  log("Updating installed package");
  const std::string finalizer(apis::kPackageInstallFinalizer);
  Json updated;
  try {
    updated = kube::update_with_conflict_retry(
        *package_installs(), model_.metadata.name, [&](Json& object) {
          auto fresh = decode<apis::PackageInstall>(object, "PackageInstall");
          auto& fins = fresh.metadata.finalizers;
          const bool present = std::find(fins.begin(), fins.end(), finalizer) != fins.end();
          if (present == add) return false;
          if (add) {
            fins.push_back(finalizer);
          } else {
            std::erase(fins, finalizer);
          }
          object = as_json(fresh);
          return true;
        });
  } catch (const base::Error& e) {
    throw base::wrap(e, "Updating package install: {}");
  }
  // Status changes made so far stay in the model.
  const apis::PackageInstallStatus kept = model_.status;
  model_ = decode<apis::PackageInstall>(updated, "PackageInstall");
  as_read_ = model_;
  model_.status = kept;
}

// Collects the usable Packages of one reference name. One bad Package is logged and skipped, so it
// cannot block the others. An empty list throws here; if Packages exist but none qualifies, the
// result is empty and select_package fails on it.
PackageInstallCR::Candidates PackageInstallCR::candidates(const std::string& ref_name) const {
  const Json list =
      clients_.package->resource(kube::gvrs::kPackages, model_.metadata.namespace_)->list();
  // The conditional yields a temporary, which this reference keeps alive for the rest of the
  // function.
  const Json& items =
      list.contains("items") && list["items"].is_array() ? list["items"] : Json::array();
  if (items.empty()) throw base::Error(fmt::format("Package {} not found", ref_name));

  Candidates found;
  for (const Json& item : items) {
    apis::Package pkg;
    try {
      pkg = decode<apis::Package>(item, "Package");
    } catch (const base::Error& e) {
      log("Skipping Package that does not decode",
          {{"name", kube::object_name(item)}, {"error", e.message()}});
      continue;
    }
    if (pkg.spec.ref_name != ref_name) continue;
    try {
      tolvan::config::new_relaxed_semver(pkg.spec.version);
    } catch (const base::Error& e) {
      log(fmt::format("Skipping Package '{}': version '{}' is not a version: {}", pkg.metadata.name,
                      pkg.spec.version, e.message()),
          {});
      continue;
    }
    if (pkg.spec.kubernetes_version_selection &&
        !pkg.spec.kubernetes_version_selection->constraints.empty())
      found.any_kubernetes_constraint = true;
    // A version listed twice appears once in versions, and the Package listed later takes its
    // place in by_version.
    if (!found.by_version.contains(pkg.spec.version)) found.versions.push_back(pkg.spec.version);
    found.by_version[pkg.spec.version] = std::move(pkg);
  }
  return found;
}

// The returned function holds this and found by reference, so neither may go away before it is
// called; select_package keeps found as a local for that reason. It must be given versions from
// found, since at() throws std::out_of_range for others.
std::function<bool(const std::string&)> PackageInstallCR::constraint_check(
    const Candidates& found, ConstraintCheck check) const {
  return [this, &found, check = std::move(check)](const std::string& v) {
    const apis::Package& pkg = found.by_version.at(v);
    const auto& selection = pkg.spec.*check.constraint;
    // Tested before the override, so the override is logged just for candidates that have a
    // constraint to ignore.
    if (!selection || selection->constraints.empty()) return true;
    if (check.ignore) {
      log(fmt::format("Found {} version override annotation; not applying version constraints",
                      check.subject));
      return true;
    }
    try {
      // The version is asked for late, per candidate. If it cannot be had, candidates with a
      // constraint fail while those without one have already passed.
      const semver::Version version = check.version();
      return semver::parse_range(selection->constraints)(version);
    } catch (const base::Error& e) {
      // An unreadable constraint, or a version that cannot be had, does not admit the candidate.
      log(check.failure_note, {{"package", pkg.metadata.name}, {"error", e.message()}});
      return false;
    }
  };
}

std::function<bool(const std::string&)> PackageInstallCR::kubernetes_version_check(
    const Candidates& found) const {
  semver::Version cluster_version;
  try {
    // Fetched once, before the check is built, so a cluster that gives no version fails the whole
    // selection with an error instead of silently rejecting candidates one by one.
    cluster_version = info_->kubernetes_version(model_.spec.service_account_name,
                                                model_.spec.cluster, model_.metadata);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Unable to get kubernetes version: {}");
  }
  return constraint_check(
      found,
      {.constraint = &apis::PackageSpec::kubernetes_version_selection,
       .ignore = has_annotation(model_.metadata, apis::kAnnotationIgnoreKubernetesVersionSelection),
       .subject = "kubernetes",
       .failure_note = "Kubernetes version constraint does not parse",
       .version = [cluster_version] { return cluster_version; }});
}

std::function<bool(const std::string&)> PackageInstallCR::controller_version_check(
    const Candidates& found) const {
  return constraint_check(
      found, {.constraint = &apis::PackageSpec::plon_controller_version_selection,
              .ignore = has_annotation(model_.metadata,
                                       apis::kAnnotationIgnorePlonControllerVersionSelection),
              .subject = "plon-controller",
              .failure_note = "Controller version check failed",
              .version = [this] {
                const semver::Version own = info_->plon_controller_version();
                // Drops the pre-release and build parts. A controller at 1.2.3-dev.1 would
                // otherwise rank below 1.2.3 and fail a constraint of ">=1.2.3".
                return semver::Version{own.major, own.minor, own.patch, {}, {}};
              }});
}

apis::Package PackageInstallCR::select_package() {
  if (!model_.spec.package_ref) throw base::Error("Expected non nil PackageRef");
  const apis::PackageRef& ref = *model_.spec.package_ref;
  if (!ref.version_selection) throw base::Error("Expected non-empty version selection");
  // A copy, because the pre-release setting may be added below and must not end up in the model.
  apis::VersionSelectionSemver selection = *ref.version_selection;

  const Candidates found = candidates(ref.ref_name);

  // A constraint that names one pre-release version admits pre-releases.
  if (!selection.constraints.empty() && !selection.prereleases) {
    try {
      // "1.0.0-rc.1" reads as one version with a pre-release part and switches pre-releases on. A
      // constraint that does not read as a single version throws, which is ignored here and leaves
      // the setting as it was.
      const auto exact = tolvan::config::new_relaxed_semver(selection.constraints);
      if (!exact.version.pre.empty())
        selection.prereleases = apis::VersionSelectionSemverPrereleases{};
    } catch (const base::Error&) {
    }
  }

  std::vector<tolvan::config::VersionCheck> checks;
  // The cluster is asked for its version only when some candidate has a Kubernetes constraint, so
  // installs without one do not depend on that lookup. The controller check needs no such test
  // because it gets its version late.
  if (found.any_kubernetes_constraint) {
    checks.push_back({std::string(kKubernetesVersionCheck), kubernetes_version_check(found)});
  }
  checks.push_back({std::string(kPlonControllerVersionCheck), controller_version_check(found)});

  apis::VersionSelection vs;
  vs.semver = selection;
  const std::string chosen =
      tolvan::config::highest_constrained_version_with_additional_constraints(found.versions, vs,
                                                                              checks);
  auto it = found.by_version.find(chosen);
  if (it == found.by_version.end())
    throw base::Error(fmt::format("Could not find package with name '{}' and version '{}'",
                                  ref.ref_name, chosen));
  return it->second;
}

Result PackageInstallCR::reconcile_install(Status& status) {
  log("Reconciling");
  // The finalizer goes on before any App is created. In the other order, an install deleted in
  // between would vanish without its App being removed.
  if (!as_read_.metadata.has_finalizer(apis::kPackageInstallFinalizer)) {
    log("Blocking deletion");
    try {
      update_finalizer(true);
    } catch (const base::Error& e) {
      return {true, e};
    }
  }
  // Comes after the finalizer update so that it uses the metadata just read back.
  status.set_reconciling(model_.metadata);

  std::vector<std::string> invalid;
  // Gathers all bad entries before failing. If just the second of two lacks its Secret, the error
  // is "Invalid fields: spec.values[1].secretRef: Required value". No retry is asked for, as the
  // same spec would fail again.
  for (std::size_t i = 0; i < model_.spec.values.size(); ++i)
    if (!model_.spec.values[i].secret_ref)
      invalid.push_back(fmt::format("spec.values[{}].secretRef: Required value", i));
  if (!invalid.empty())
    return {false, base::Error(fmt::format("Invalid fields: {}", field_errors(invalid)))};

  apis::Package pkg;
  try {
    pkg = select_package();
  } catch (const base::Error& e) {
    return {true, e};
  }

  const std::string& last = model_.status.last_attempted_version;
  // An empty last version means nothing was attempted yet, so there is nothing to compare. With
  // last "2.0.0" the range is ">=2.0.0": a selected 2.0.0 or 2.1.0 goes on, 1.5.0 is refused
  // unless the annotation is there.
  if (!has_annotation(model_.metadata, apis::kAnnotationDowngradable) && !last.empty()) {
    std::optional<semver::Range> range;
    try {
      range = semver::parse_range(">=" + last);
    } catch (const base::Error& e) {
      return {false, base::Error(fmt::format("Filtering by last attempted version '{}': {}", last,
                                             e.message()))};
    }
    bool allowed = false;
    try {
      // If the comparison throws, allowed stays false and the version is refused.
      allowed = (*range)(tolvan::config::new_relaxed_semver(pkg.spec.version).version);
    } catch (const base::Error&) {
    }
    if (!allowed) {
      status.set_useful_error_message(fmt::format(
          "Stopped installing matched version '{}' since last attempted version '{}' is "
          "higher.\nhint: Add annotation packaging.ostrim.dev/downgradable: \"\" to "
          "PackageInstall to proceed with downgrade",
          pkg.spec.version, last));
      const base::Error hint{std::string(kHint)};
      status.set_reconcile_completed(&hint);
      // A refused downgrade is a settled state and not a failed reconcile: the status carries the
      // message, while the caller gets no error and no retry. The App is left as it is.
      return {};
    }
  }
  // Recorded only past the guard: a refused version is not what runs.
  model_.status.version = pkg.spec.version;
  model_.status.last_attempted_version = pkg.spec.version;

  Json app_json;
  try {
    app_json = apps()->get(model_.metadata.name);
  } catch (const base::Error& e) {
    // After a creation the status stays at reconciling; a later reconcile that finds the App
    // mirrors its outcome.
    if (kube::is_not_found(e)) return create_app(pkg);
    return {true, e};
  }
  apis::App existing;
  try {
    existing = decode<apis::App>(app_json, "App");
  } catch (const base::Error& e) {
    return {true, e};
  }
  // The App's last outcome describes this PackageInstall only when the App stays as it is: an App
  // that this reconcile changes (resumed, other values, another version) has not reconciled the
  // change yet, and mirroring its old success would end a waiting client before it has.
  bool changed = false;
  Result updated = update_app(existing, pkg, changed);
  const apis::GenericStatus& app_status = existing.status.generic;
  // The App's status counts only if it was made for the App's current generation. With generation
  // 3 and observed generation 2 the App has yet to act on its latest spec, so the install stays
  // reconciling. An App that has neither succeeded nor failed also leaves it there.
  if (!changed && existing.metadata.generation == app_status.observed_generation &&
      !app_status.is_reconciling()) {
    if (app_status.is_reconcile_succeeded()) {
      status.set_reconcile_completed(nullptr);
    } else if (app_status.is_reconcile_failed()) {
      status.set_useful_error_message(app_status.useful_error_message);
      const base::Error hint{std::string(kHint)};
      status.set_reconcile_completed(&hint);
    }
  } else {
    status.set_reconciling(model_.metadata);
  }
  return updated;
}

// The placeholder Secrets come first, so the App's references point to existing Secrets from the
// start.
Result PackageInstallCR::create_app(const apis::Package& pkg) {
  apis::Package with_secrets;
  try {
    with_secrets = reconcile_fetch_placeholder_secrets(*clients_.core, model_, pkg);
  } catch (const base::Error& e) {
    return {false, e};
  }
  try {
    const apis::App app = new_app(apis::App{}, model_, with_secrets);
    apps()->create(as_json(app));
  } catch (const base::Error& e) {
    return {true, e};
  }
  return {};
}

Result PackageInstallCR::update_app(const apis::App& existing, const apis::Package& pkg,
                                    bool& changed) {
  apis::Package with_secrets;
  try {
    with_secrets = reconcile_fetch_placeholder_secrets(*clients_.core, model_, pkg);
  } catch (const base::Error& e) {
    return {false, e};
  }
  try {
    const apis::App app = new_app(existing, model_, with_secrets);
    // Set before the write, so a failed update also counts as changed and the caller does not
    // mirror the old outcome. A manually controlled App comes back equal from new_app: it is not
    // written, but its outcome is still mirrored.
    changed = !(app == existing);
    if (changed) apps()->update(as_json(app));
  } catch (const base::Error& e) {
    return {true, e};
  }
  return {};
}

// Runs once per reconcile and moves deletion one step on. The finalizer goes only when the App is
// reported as not found, at whichever call that shows. No Package is selected here, so deletion
// works even if the Package no longer exists.
Result PackageInstallCR::reconcile_delete(Status& status) {
  log("Reconciling deletion");
  auto unblock = [&]() -> Result {
    log("Unblocking deletion");
    try {
      update_finalizer(false);
    } catch (const base::Error& e) {
      return {true, e};
    }
    return {};
  };
  apis::App app;
  try {
    app = decode<apis::App>(apps()->get(model_.metadata.name), "App");
  } catch (const base::Error& e) {
    if (kube::is_not_found(e)) return unblock();
    return {true, e};
  }

  // Passes on the settings that govern how the App is deleted, so that a service account, cluster
  // or noop_delete changed on the install still takes effect. The rest of the spec stays as it is.
  apis::App changed = app;
  changed.spec.service_account_name = model_.spec.service_account_name;
  changed.spec.cluster = model_.spec.cluster;
  changed.spec.noop_delete = model_.spec.noop_delete;
  changed.spec.paused = model_.spec.paused;
  changed.spec.canceled = model_.spec.canceled;
  if (!(changed.spec == app.spec)) {
    try {
      app = decode<apis::App>(apps()->update(as_json(changed)), "App");
    } catch (const base::Error& e) {
      if (kube::is_not_found(e)) return unblock();
      return {true, e};
    }
  }

  // Removal has already been requested, so it is not repeated. The App's progress or failure is
  // mirrored and the finalizer stays.
  if (app.metadata.deletion_timestamp) {
    if (app.status.generic.is_deleting()) {
      status.set_deleting(model_.metadata);
    } else if (app.status.generic.is_delete_failed()) {
      status.set_useful_error_message(app.status.generic.useful_error_message);
      const base::Error hint{std::string(kHint)};
      status.set_delete_completed(&hint);
    }
    return {};
  }
  try {
    apps()->remove(model_.metadata.name);
  } catch (const base::Error& e) {
    if (kube::is_not_found(e)) return unblock();
    return {false, e};
  }
  // The finalizer is still in place here, as the App may take time to go; a later reconcile that
  // no longer finds it unblocks the deletion.
  return {};
}

Reconciler::Reconciler(Clients clients, std::shared_ptr<ComponentInfo> info, LogFunc log)
    : clients_(std::move(clients)), info_(std::move(info)), log_(std::move(log)) {}

// Builds a fresh PackageInstallCR from the stored object each time, so nothing is carried over
// from one reconcile to the next except through the API.
Result Reconciler::reconcile(const std::string& ns, const std::string& name) {
  // Every line of this reconcile names the PackageInstall it is about.
  LogFunc log;
  // Without a log function the wrapper stays empty too, so that the tests of log below and in
  // PackageInstallCR still hold; wrapping an empty function would throw when called.
  if (log_)
    log = [log = log_, request = ns + "/" + name](
              std::string_view message,
              const std::vector<std::pair<std::string, std::string>>& kv) {
      // The request pair comes first, for example request=apps/web, followed by the line's own
      // pairs.
      std::vector<std::pair<std::string, std::string>> with_request{{"request", request}};
      with_request.insert(with_request.end(), kv.begin(), kv.end());
      log(message, with_request);
    };
  Json object;
  try {
    object = clients_.app->resource(kube::gvrs::kPackageInstalls, ns)->get(name);
  } catch (const base::Error& e) {
    // An install deleted before its turn came leaves nothing to do, so asking again would serve no
    // purpose.
    if (kube::is_not_found(e)) {
      if (log) log("Could not find PackageInstall", {{"name", name}});
      return {};
    }
    if (log) log("Could not fetch PackageInstall", {{"name", name}, {"error", e.message()}});
    return {false, e};
  }
  apis::PackageInstall pkgi;
  try {
    pkgi = decode<apis::PackageInstall>(object, "PackageInstall");
  } catch (const base::Error& e) {
    return {false, e};
  }
  return PackageInstallCR(std::move(pkgi), clients_, info_, std::move(log)).reconcile();
}

}  // namespace pkg::packageinstall
