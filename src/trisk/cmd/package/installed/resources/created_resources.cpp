/*
 * Builds the service account, cluster role, binding and Secrets of an installation, writes them to
 * the cluster and deletes them again. The builders depend only on their arguments, while
 * CreatedResources keeps the names, settings, cached file contents and made_, the descriptions of
 * writes that succeeded. Calling load_inputs before the first write lets file errors appear while
 * the cluster is still unchanged. When an existing install is updated, values_secret_write chooses
 * the action and write_values_secret carries it out. The free delete functions work either from a
 * PackageInstall's annotations or, once that is gone, from names derived again.
 */
#include "trisk/cmd/package/installed/resources/created_resources.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "kube/errors.h"

namespace trisk::cmd::package::installed::resources {
namespace {

using kube::Json;

// Carries the same value under both keys, so owned_by accepts the object in each Ownership mode.
Json package_annotations(const CreatedResourceAnnotations& a) {
  return Json{{std::string(kPackageAnnotation), a.ownership_value()},
              {std::string(kOldPackageAnnotation), a.ownership_value()}};
}

// An empty namespace leaves the field out, which is how the cluster-scoped role and binding are
// built.
Json metadata(const std::string& name, const std::string& ns, Json annotations) {
  Json m = {
      {"name", name}, {"annotations", std::move(annotations)}, {"creationTimestamp", nullptr}};
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

// The API carries Secret data as base64. Starting from an object makes an empty file map come out
// as {} and not as null.
Json secret_data(const std::map<std::string, std::string>& files) {
  Json data = Json::object();
  for (const auto& [k, v] : files) data[k] = base::base64_encode(v);
  return data;
}

std::string annotation(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

// How a Secret the installation made is dropped: the word for it in the messages ("values",
// "overlay"), the refusal of one it did not make, and which ownership annotations count.
struct DroppedSecret {
  std::string_view what;
  std::string_view not_owned;
  // kEither for the values Secret, which is written with both keys, and kCurrentOnly for the
  // overlays Secret, which gets the current key alone.
  Ownership ownership;
};

// The Secret `name` that is to be dropped. A missing one is said and gives none; one this
// installation did not make is refused.
std::optional<Json> secret_to_drop(kube::ResourceInterface& secrets, const std::string& name,
                                   const CreatedResourceAnnotations& names,
                                   const DroppedSecret& kind, core::StatusLoggingUI& status_ui) {
  Json secret;
  try {
    secret = secrets.get(name);
  } catch (const base::Error& e) {
    // A Secret that is already gone is a normal outcome of a drop, so only other errors are
    // wrapped and thrown.
    if (kube::is_not_found(e)) {
      // Capitalizes the word to open the sentence: "overlay" becomes "Overlay".
      const std::string what =
          base::to_upper(kind.what.substr(0, 1)) + std::string(kind.what.substr(1));
      status_ui.print_message(
          fmt::format("{} secret '{}' not found in namespace '{}'", what, name, names.namespace_));
      return std::nullopt;
    }
    throw base::wrap(e, "Getting {} secret: {}", kind.what);
  }
  // Checked on the object just fetched and before the caller removes anything, because a matching
  // name alone does not prove that the installation made it.
  if (!owned_by(secret, names, kind.ownership)) throw base::Error(std::string(kind.not_owned));
  return secret;
}

}  // namespace

Json service_account_object(const CreatedResourceAnnotations& a) {
  return {{"apiVersion", "v1"},
          {"kind", "ServiceAccount"},
          {"metadata", metadata(a.service_account_name(), a.namespace_, package_annotations(a))}};
}

// The single rule allows every verb on every resource in every API group. It takes effect for the
// service account only through the binding below.
Json cluster_role_object(const CreatedResourceAnnotations& a) {
  return {
      {"apiVersion", "rbac.authorization.k8s.io/v1"},
      {"kind", "ClusterRole"},
      {"metadata", metadata(a.cluster_role_name(), "", package_annotations(a))},
      {"rules", Json::array({Json{{"apiGroups", {"*"}}, {"resources", {"*"}}, {"verbs", {"*"}}}})}};
}

// The subject needs a namespace because service accounts are namespaced while the binding is not.
// Kubernetes refuses to change the roleRef of an existing binding; a rerun can still update it
// because the same names always give the same roleRef.
Json cluster_role_binding_object(const CreatedResourceAnnotations& a) {
  return {{"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "ClusterRoleBinding"},
          {"metadata", metadata(a.cluster_role_binding_name(), "", package_annotations(a))},
          {"subjects", Json::array({Json{{"kind", "ServiceAccount"},
                                         {"name", a.service_account_name()},
                                         {"namespace", a.namespace_}}})},
          {"roleRef", Json{{"apiGroup", "rbac.authorization.k8s.io"},
                           {"kind", "ClusterRole"},
                           {"name", a.cluster_role_name()}}}};
}

Json values_secret_object(const CreatedResourceAnnotations& a, const std::string& bytes) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", metadata(a.values_secret_name(), a.namespace_, package_annotations(a))},
          {"data", secret_data({{"values.yaml", bytes}})}};
}

// Each map key becomes a data key of the Secret. Only the current ownership key is written, so
// drop_zub_overlay_secrets has to check with kCurrentOnly.
Json overlays_secret_object(const CreatedResourceAnnotations& a,
                            const std::map<std::string, std::string>& files) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", metadata(a.overlays_secret_name(), a.namespace_,
                                Json{{std::string(kPackageAnnotation), a.ownership_value()}})},
          {"data", secret_data(files)}};
}

// A null `inputs` is replaced by a fresh one, so the readers below can use inputs_ without a
// check.
CreatedResources::CreatedResources(CreatedResourceAnnotations names, Settings settings,
                                   core::StatusLoggingUI status_ui,
                                   std::shared_ptr<plugin::ui::UI> ui,
                                   std::shared_ptr<Inputs> inputs)
    : names_(std::move(names)),
      settings_(std::move(settings)),
      status_ui_(std::move(status_ui)),
      ui_(std::move(ui)),
      inputs_(inputs ? std::move(inputs) : std::make_shared<Inputs>()) {}

// Reads the files early and drops the results, as the caches keep them for the later writes. On
// create, a values file counts only when settings_.values is set, the same condition as in
// create_related_resources; otherwise it is read whenever one is named.
void CreatedResources::load_inputs(bool for_create) {
  if (!settings_.values_file.empty() && (settings_.values || !for_create)) (void)values_bytes();
  if (settings_.zub_overlays && !settings_.zub_overlay_files.empty()) (void)overlay_data();
}

// The file is read once, so each later write sends the same bytes even if the file changes in
// between. The reference stays valid while this object lives and values_ is not reassigned.
const std::string& CreatedResources::values_bytes() {
  if (!values_) values_ = inputs_->values_file(settings_.values_file);
  return *values_;
}

// A failed read leaves overlays_ unset, so a later call tries again.
const std::map<std::string, std::string>& CreatedResources::overlay_data() {
  if (!overlays_) {
    try {
      overlays_ = inputs_->overlay_files(settings_.zub_overlay_files);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Structuring overlays secret: {}");
    }
  }
  return *overlays_;
}

// Trying create first needs no lookup and makes a rerun after a partial failure possible: what
// exists already is overwritten with the newly built object. Any other error passes through
// unchanged.
void CreatedResources::create_or_update(const kube::ResourcePtr& resource, const Json& object,
                                        std::string description) {
  try {
    resource->create(object);
  } catch (const base::Error& e) {
    if (!kube::is_already_exists(e)) throw;
    resource->update(object);
  }
  // Reached only when create or update succeeded, so made_ never lists a resource whose write
  // failed.
  made_.push_back(std::move(description));
}

// With a service account supplied by the user, nothing is created for it and
// service_account_created stays false; the account is only looked up and checked. Otherwise the
// account, role and binding are written in that order, the binding last because it refers to the
// other two. If a step throws, the returned flags are lost but made_ still tells what was written.
RelatedResources CreatedResources::create_related_resources(kube::CoreClientset& core) {
  RelatedResources out;
  const std::string& ns = names_.namespace_;
  if (!settings_.service_account_name.empty()) {
    const std::string& sa = settings_.service_account_name;
    Json account;
    try {
      account = core.core_v1().service_accounts(ns)->get(sa);
    } catch (const base::Error& e) {
      throw base::Error(
          fmt::format("Finding service account '{}' in namespace '{}': {}", sa, ns, e.message()),
          e);
    }
    auto ann = object_annotations(account);
    std::string key(kPackageAnnotation);
    // The older key is consulted only when the current one is absent, the same precedence as
    // Ownership::kCurrentElseOld.
    if (!ann.contains(key)) key = std::string(kOldPackageAnnotation);
    // An account with neither annotation is accepted. One marked "web-apps" is refused to the
    // installation "db" in "apps", whose value is "db-apps".
    if (ann.contains(key) && ann[key] != names_.ownership_value()) {
      throw base::Error(fmt::format(
          "Provided service account '{}' is already used by another package in namespace '{}': "
          "its annotation '{}' is '{}', not '{}'",
          sa, ns, key, ann[key], names_.ownership_value()));
    }
  } else {
    status_ui_.print_message(
        fmt::format("Creating service account '{}'", names_.service_account_name()));
    create_or_update_service_account(core);
    out.service_account_created = true;
    status_ui_.print_message(
        fmt::format("Creating cluster admin role '{}'", names_.cluster_role_name()));
    create_or_update_cluster_admin_role(core);
    status_ui_.print_message(
        fmt::format("Creating cluster role binding '{}'", names_.cluster_role_binding_name()));
    create_or_update_cluster_role_binding(core);
  }
  if (!settings_.values_file.empty() && settings_.values) {
    status_ui_.print_message(fmt::format("Creating secret '{}'", names_.values_secret_name()));
    out.secret_created = create_or_update_data_values_secret(core);
  }
  return out;
}

void CreatedResources::create_or_update_service_account(kube::CoreClientset& core) {
  create_or_update(core.core_v1().service_accounts(names_.namespace_),
                   service_account_object(names_),
                   fmt::format("service account '{}' in namespace '{}'",
                               names_.service_account_name(), names_.namespace_));
}

void CreatedResources::create_or_update_cluster_admin_role(kube::CoreClientset& core) {
  create_or_update(core.rbac_v1().cluster_roles(), cluster_role_object(names_),
                   fmt::format("cluster role '{}'", names_.cluster_role_name()));
}

void CreatedResources::create_or_update_cluster_role_binding(kube::CoreClientset& core) {
  create_or_update(core.rbac_v1().cluster_role_bindings(), cluster_role_binding_object(names_),
                   fmt::format("cluster role binding '{}'", names_.cluster_role_binding_name()));
}

// Always returns true when it returns at all, since failure is an exception; the result feeds
// secret_created.
bool CreatedResources::create_or_update_data_values_secret(kube::CoreClientset& core) {
  const std::string& bytes = values_bytes();
  create_or_update(
      core.core_v1().secrets(names_.namespace_), values_secret_object(names_, bytes),
      fmt::format("secret '{}' in namespace '{}'", names_.values_secret_name(), names_.namespace_));
  return true;
}

// Decides without touching the cluster, and the first match wins. A named reference in the spec
// comes first, even if it names the installation's own Secret. Next, an annotation equal to
// "NAME-NS-values" shows that the Secret was made before, although the spec no longer refers to
// it. Failing both, a new one is to be created.
ValuesSecretWrite values_secret_write(const apis::PackageInstall& p,
                                      const CreatedResourceAnnotations& names) {
  const auto& values = p.spec.values;
  // With two or more references there is no telling which Secret the values file should replace.
  if (values.size() > 1) {
    throw base::Error(
        "Expected package install to have one or no value references while updating. Please "
        "delete and install the package install with appropriate values.");
  }
  // A reference without a Secret name falls through to the annotation check below.
  if (values.size() == 1 && values[0].secret_ref && !values[0].secret_ref->name.empty()) {
    return {ValuesSecretWrite::Action::kUpdateReferenced, values[0].secret_ref->name};
  }
  const auto& ann = p.metadata.annotations;
  const std::string own = names.values_secret_name();
  if (annotation(ann, std::string(kCreatedKindPrefix) + "Secret") == own ||
      annotation(ann, std::string(kOldCreatedKindPrefix) + "Secret") == own) {
    return {ValuesSecretWrite::Action::kUpdateOwn, own};
  }
  return {ValuesSecretWrite::Action::kCreateOwn, own};
}

// For kCreateOwn the name in `w` serves only the message; the write uses names_. Both agree as
// long as `w` was computed from the same names.
void CreatedResources::write_values_secret(const ValuesSecretWrite& w, kube::CoreClientset& core) {
  using Action = ValuesSecretWrite::Action;
  const bool create = w.action == Action::kCreateOwn;
  status_ui_.print_message(fmt::format("{} secret '{}'", create ? "Creating" : "Updating", w.name));
  try {
    if (create) {
      create_or_update_data_values_secret(core);
    } else {
      update_data_values_secret(core, w.name);
    }
  } catch (const base::Error& e) {
    // The same underlying error gets a different text per action, so the user learns whether their
    // own Secret or the installation's was being written.
    switch (w.action) {
      case Action::kUpdateReferenced:
        throw base::wrap(e, "Failed to update manually referenced secret based on values file: {}");
      case Action::kUpdateOwn:
        throw base::wrap(e, "Failed to update secret based on values file: {}");
      case Action::kCreateOwn:
        throw base::wrap(e, "Failed to create secret based on values file: {}");
    }
    // Rethrows the original error for an action value that matches no case.
    throw;
  }
}

// Fetches the Secret and sends it back with only its data replaced, so its labels, annotations and
// type survive the update.
void CreatedResources::update_data_values_secret(kube::CoreClientset& core,
                                                 const std::string& secret_name) {
  const std::string& ns = names_.namespace_;
  auto secrets = core.core_v1().secrets(ns);
  Json secret;
  try {
    secret = secrets->get(secret_name);
  } catch (const base::Error& e) {
    throw base::Error(
        fmt::format("Could not find manually referenced secret '{}' in namespace '{}'", secret_name,
                    ns),
        e);
  }
  // Used when the Secret has no data yet. A single existing key is kept instead: data of
  // {"config.yml": ...} is rewritten under "config.yml", so whoever reads that key still finds it.
  std::string key = "values.yaml";
  if (secret.contains("data") && secret["data"].is_object()) {
    // The assignment below replaces the whole data object, so with two keys one would be lost.
    if (secret["data"].size() > 1) {
      throw base::errorf(
          "Could not safely update manually referenced secret '{}' in namespace '{}' as it has "
          "more than one data keys",
          secret_name, ns);
    }
    if (secret["data"].size() == 1) key = secret["data"].begin().key();
  }
  const std::string& bytes = values_bytes();
  secret["data"] = secret_data({{key, bytes}});
  try {
    secrets->update(secret);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Updating Secret resource: {}");
  }
}

// A missing Secret also counts as dropped and returns true. A Secret with a foreign ownership mark
// or a failed request throws instead.
bool CreatedResources::drop_values_secret(kube::CoreClientset& core) {
  const std::string name = names_.values_secret_name();
  auto secrets = core.core_v1().secrets(names_.namespace_);
  if (!secret_to_drop(*secrets, name, names_,
                      {"values", "Secret was not created by trisk", Ownership::kEither},
                      status_ui_)) {
    return true;
  }
  status_ui_.print_message(fmt::format("Deleting values secret '{}'", name));
  secrets->remove(name);
  return true;
}

// Changes only the object in memory; the caller has to save it. References to other Secrets stay.
void CreatedResources::remove_values_secret_reference(apis::PackageInstall& p) const {
  auto& values = p.spec.values;
  const std::string own = names_.values_secret_name();
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it->secret_ref && it->secret_ref->name == own) {
      values.erase(it);
      // Returning at once is required, since erase invalidates the iterator that the loop would
      // advance.
      return;
    }
  }
}

// Returns the Secret as the server answered, or nullopt when there are no overlay files. It does
// not go through create_or_update because it needs that answer and prints its own message before
// updating. `p` may be null, which skips the check for manual overlays.
std::optional<Json> CreatedResources::create_or_update_zub_overlay_secrets(
    const apis::PackageInstall* p, kube::CoreClientset& core) {
  if (settings_.zub_overlay_files.empty()) return std::nullopt;
  status_ui_.print_message("Creating overlay secrets");
  if (p != nullptr) {
    for (const auto& [k, v] : p->metadata.annotations) {
      // Any other suffix after the prefix means someone else attached overlays. This is tested
      // before the Secret is written, so a refusal leaves the cluster as it was.
      if (k.starts_with(kZubOverlaysAnnotationPrefix) && k != kZubOverlaysAnnotation) {
        throw base::Error("Package install has manually supplied overlays");
      }
    }
  }
  Json secret = overlays_secret_object(names_, overlay_data());
  const std::string& ns = names_.namespace_;
  auto secrets = core.core_v1().secrets(ns);
  Json result;
  try {
    result = secrets->create(secret);
  } catch (const base::Error& e) {
    if (!kube::is_already_exists(e)) throw base::wrap(e, "Creating overlays secret: {}");
    status_ui_.print_message(fmt::format("Updating existing overlay secret '{}' in namespace '{}'",
                                         names_.overlays_secret_name(), ns));
    try {
      result = secrets->update(secret);
    } catch (const base::Error& u) {
      throw base::wrap(u, "Updating overlays secret: {}");
    }
  }
  made_.push_back(fmt::format("secret '{}' in namespace '{}'", names_.overlays_secret_name(), ns));
  return result;
}

void CreatedResources::drop_zub_overlay_secrets(const apis::PackageInstall& p,
                                                kube::CoreClientset& core) {
  status_ui_.print_message("Dropping overlay secrets");
  std::string name = annotation(p.metadata.annotations, kZubOverlaysAnnotation);
  // Tests the key itself, because annotation() returns an empty string both for an absent key and
  // for an empty value.
  if (!p.metadata.annotations.contains(std::string(kZubOverlaysAnnotation))) return;
  auto secrets = core.core_v1().secrets(names_.namespace_);
  if (!secret_to_drop(
          *secrets, name, names_,
          {"overlay", "Overlay secret was not created by trisk", Ownership::kCurrentOnly},
          status_ui_)) {
    return;
  }
  try {
    secrets->remove(name);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Deleting overlays secret: {}");
  }
}

// Finds what to delete from the PackageInstall's annotations. The kind is the end of the key and
// the name is the value, so "packaging.ostrim.dev/package-Secret" with "web-apps-values" deletes
// that Secret.
void delete_install_created_resources(const apis::PackageInstall& p,
                                      const CreatedResourceAnnotations& names,
                                      kube::DynamicClient& dynamic,
                                      core::StatusLoggingUI& status_ui) {
  std::vector<std::string> handled;
  for (const auto& [key, value] : p.metadata.annotations) {
    auto slash = key.find('/');
    if (slash == std::string::npos) continue;
    std::string part = key.substr(slash + 1);
    part = part.substr(0, part.find('/'));
    // Strips 8 characters for "package-" or 14 for "orvin-package-", so both forms of a key come
    // down to the same kind word.
    if (part.starts_with("package-")) part = part.substr(8);
    if (part.starts_with("orvin-package-")) part = part.substr(14);
    CreatedResourceKind kind{part};
    // Skips unrelated annotations, including the bare "package" key and the overlays key, whose
    // remaining text is no known kind.
    if (kind.resource().empty()) continue;
    // Each kind is normally recorded under two keys. Without this check the second would ask to
    // delete a resource that the first has just removed.
    if (std::find(handled.begin(), handled.end(), part) != handled.end()) continue;
    handled.push_back(part);
    status_ui.print_message(fmt::format("Deleting '{}': {}", part, value));
    delete_resource_using_gvr(kind.gvr(), value, kind.cluster_scoped() ? "" : names.namespace_,
                              dynamic);
  }
  // The overlays annotation holds a Secret's name but no kind in its key, so the loop cannot
  // handle it.
  auto it = p.metadata.annotations.find(std::string(kZubOverlaysAnnotation));
  if (it != p.metadata.annotations.end()) {
    delete_resource_using_gvr(kSecretKind.gvr(), it->second, names.namespace_, dynamic);
  }
}

// With no PackageInstall there are no annotations to follow, so the names are rebuilt from the
// installation's name and namespace. Each object is then checked for ownership, as something
// unrelated could have the same name.
void clean_up_if_install_not_found(const CreatedResourceAnnotations& names,
                                   kube::DynamicClient& dynamic, plugin::ui::UI& ui) {
  const std::string& ns = names.namespace_;
  delete_if_exists_and_owned(kServiceAccountKind.gvr(), names.service_account_name(), ns, names,
                             dynamic, ui);
  delete_if_exists_and_owned(kClusterRoleKind.gvr(), names.cluster_role_name(), "", names, dynamic,
                             ui);
  delete_if_exists_and_owned(kClusterRoleBindingKind.gvr(), names.cluster_role_binding_name(), "",
                             names, dynamic, ui);
  delete_if_exists_and_owned(kSecretKind.gvr(), names.overlays_secret_name(), ns, names, dynamic,
                             ui);
  // The values Secret holds the user's configuration; one this installation made goes too.
  delete_if_exists_and_owned(kSecretKind.gvr(), names.values_secret_name(), ns, names, dynamic, ui);
}

void delete_if_exists_and_owned(const kube::GroupVersionResource& gvr, const std::string& name,
                                const std::string& ns, const CreatedResourceAnnotations& names,
                                kube::DynamicClient& dynamic, plugin::ui::UI& ui) {
  Json object;
  try {
    object = dynamic.resource(gvr, ns)->get(name);
  } catch (const base::Error& e) {
    if (kube::is_not_found(e)) return;
    throw;
  }
  // A current key with another installation's value settles it, even if the older key matches, and
  // the object is left alone without a message.
  if (!owned_by(object, names, Ownership::kCurrentElseOld)) return;
  ui.print_line(fmt::format("Deleting '{}': {}", gvr.resource, name));
  delete_resource_using_gvr(gvr, name, ns, dynamic);
}

// An empty `ns` addresses a cluster-scoped resource. Errors are not caught here, so one ends the
// caller's run through its remaining resources.
void delete_resource_using_gvr(const kube::GroupVersionResource& gvr, const std::string& name,
                               const std::string& ns, kube::DynamicClient& dynamic) {
  dynamic.resource(gvr, ns)->remove(name);
}

}  // namespace trisk::cmd::package::installed::resources
