#pragma once
// Creation, rewriting and removal of what an installation owns besides its PackageInstall: the
// service account, the cluster role allowing everything and its binding, the values Secret and the
// overlays Secret. Creation is create-or-update (an existing resource of that name is replaced
// whole); removal and rewriting check the ownership annotations first. Status lines go through the
// status UI, plain lines through the UI.
//
//   CreatedResources r({"web", "apps"}, settings, status_ui, ui, inputs);
//   r.load_inputs(true);                       // files checked before anything is written
//   auto made = r.create_related_resources(core);

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/packaging.h"
#include "kube/typed.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/installed/resources/annotations.h"
#include "trisk/cmd/package/installed/resources/inputs.h"

namespace trisk::cmd::package::installed::resources {

// What the command was asked for.
struct Settings {
  std::string service_account_name{};  // --service-account-name: use this one, create none
  std::string values_file{};           // --values-file ("-" is standard input)
  bool values = true;                  // --values
  bool zub_overlays = true;            // --zub-overlays
  std::vector<std::string> zub_overlay_files{};  // --zub-overlay-file
};

struct RelatedResources {
  bool service_account_created = false;
  bool secret_created = false;
};

// Where the update path stores a new values file.
struct ValuesSecretWrite {
  enum class Action {
    kUpdateReferenced,  // the Secret the installation references (its own or a hand-made one)
    kUpdateOwn,         // its own Secret, named by the annotation but not referenced
    kCreateOwn,         // its own Secret, made now
  };
  Action action = Action::kCreateOwn;
  std::string name;
  // The installation's values entries afterwards: unchanged when it references the Secret already,
  // else the one reference to its own Secret (an entry without a Secret reference carries no
  // values, so replacing it loses nothing).
  bool references_own() const { return action != Action::kUpdateReferenced; }
};
// Throws "Expected package install to have one or no value references while updating..." when the
// installation has more than one values entry.
ValuesSecretWrite values_secret_write(const apis::PackageInstall& p,
                                      const CreatedResourceAnnotations& names);

// The documents of the created kinds (JSON forms, as sent to the API server).
kube::Json service_account_object(const CreatedResourceAnnotations& a);
kube::Json cluster_role_object(const CreatedResourceAnnotations& a);
kube::Json cluster_role_binding_object(const CreatedResourceAnnotations& a);
// The values Secret with `data` {"values.yaml": bytes}.
kube::Json values_secret_object(const CreatedResourceAnnotations& a, const std::string& bytes);
// The overlays Secret holding `files` (key to bytes) under `data`.
kube::Json overlays_secret_object(const CreatedResourceAnnotations& a,
                                  const std::map<std::string, std::string>& files);

class CreatedResources {
 public:
  CreatedResources(CreatedResourceAnnotations names, Settings settings,
                   core::StatusLoggingUI status_ui, std::shared_ptr<plugin::ui::UI> ui,
                   std::shared_ptr<Inputs> inputs);

  const CreatedResourceAnnotations& names() const { return names_; }
  const Settings& settings() const { return settings_; }
  // The status lines of the run go here.
  core::StatusLoggingUI& status_ui() { return status_ui_; }

  // Reads and checks the files the run will store: the values file when given (only when
  // `--values` is on and `for_create`), the overlay files when `--zub-overlays` is on. Throws the
  // reading errors, before anything is written.
  void load_inputs(bool for_create);
  // The values file's bytes (read on first use).
  const std::string& values_bytes();

  // Service account, cluster role and binding unless `--service-account-name` names an account
  // (which is checked instead), then the values Secret when a values file is given and `--values`
  // is on. The first failure ends it; what was made before stays (see made()).
  RelatedResources create_related_resources(kube::CoreClientset& core);
  void create_or_update_service_account(kube::CoreClientset& core);
  void create_or_update_cluster_admin_role(kube::CoreClientset& core);
  void create_or_update_cluster_role_binding(kube::CoreClientset& core);
  bool create_or_update_data_values_secret(kube::CoreClientset& core);

  // Update path: stores the values file as `w` says, printing what it does.
  void write_values_secret(const ValuesSecretWrite& w, kube::CoreClientset& core);
  void update_data_values_secret(kube::CoreClientset& core, const std::string& secret_name);
  // Deletes the plugin's values Secret; a missing one counts as dropped.
  bool drop_values_secret(kube::CoreClientset& core);
  void remove_values_secret_reference(apis::PackageInstall& p) const;

  // Creates (or updates) the overlays Secret when overlay files were given; answers the Secret.
  // `p` is the existing PackageInstall on the update path.
  std::optional<kube::Json> create_or_update_zub_overlay_secrets(const apis::PackageInstall* p,
                                                                 kube::CoreClientset& core);
  void drop_zub_overlay_secrets(const apis::PackageInstall& p, kube::CoreClientset& core);

  // Descriptions of the resources this run created or took over ("service account 'web-apps-sa'
  // in namespace 'apps'"), in order, for errors that tell what a failed run left behind.
  const std::vector<std::string>& made() const { return made_; }

 private:
  void create_or_update(const kube::ResourcePtr& resource, const kube::Json& object,
                        std::string description);
  const std::map<std::string, std::string>& overlay_data();

  CreatedResourceAnnotations names_;
  Settings settings_;
  core::StatusLoggingUI status_ui_;
  std::shared_ptr<plugin::ui::UI> ui_;
  std::shared_ptr<Inputs> inputs_;
  std::optional<std::string> values_;
  std::optional<std::map<std::string, std::string>> overlays_;
  std::vector<std::string> made_;
};

// Removal after the PackageInstall `p` is gone: each created kind named by its annotations (either
// form, once per kind), then the overlays Secret it names. The first delete error ends it.
void delete_install_created_resources(const apis::PackageInstall& p,
                                      const CreatedResourceAnnotations& names,
                                      kube::DynamicClient& dynamic,
                                      core::StatusLoggingUI& status_ui);
// Removal when the PackageInstall is already gone: the service account, cluster role, binding,
// overlays Secret and values Secret of the conventional names, each only when it carries this
// installation's ownership annotation.
void clean_up_if_install_not_found(const CreatedResourceAnnotations& names,
                                   kube::DynamicClient& dynamic, plugin::ui::UI& ui);
// Deletes the resource when it exists and is this installation's; foreign ones are left alone.
void delete_if_exists_and_owned(const kube::GroupVersionResource& gvr, const std::string& name,
                                const std::string& ns, const CreatedResourceAnnotations& names,
                                kube::DynamicClient& dynamic, plugin::ui::UI& ui);
void delete_resource_using_gvr(const kube::GroupVersionResource& gvr, const std::string& name,
                               const std::string& ns, kube::DynamicClient& dynamic);

}  // namespace trisk::cmd::package::installed::resources
