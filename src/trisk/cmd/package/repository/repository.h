#pragma once
// `package repository list | get | delete | add | update | kick`: PackageRepository resources that
// fetch an OCI bundle (`spec.fetch.hurlexBundle`), and the packaging controller's progress while
// it reconciles them, followed through a watch (RepoTailer) and printed by the App status diff.
// The commands are options records (complete → validate → run) over the work modules apply.h,
// kick_flow.h and delete_flow.h; Ctrl-C ends a wait with an error saying what state is left.
//
//   group.add_command(new_list_cmd(new_list_options(ui, deps, opts, columns), flags_factory));

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/app.h"
#include "apis/packaging.h"
#include "cli/command.h"
#include "kube/client.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/core/tree_opts.h"

namespace trisk::cmd::package::repository {

// The example bundle reference of the help texts.
inline constexpr const char* kExampleRepositoryURL =
    "registry.example.com/packages/sample-repo:1.0.0";

// What every repository command holds besides its own flags.
struct CommonOptions {
  std::shared_ptr<plugin::ui::UI> ui;
  std::shared_ptr<core::DepsFactory> deps_factory;
  core::PackageCommandTreeOpts tree_opts;
  const std::vector<std::string>* columns = nullptr;  // the shared `--column` list
};

// A command on the one repository its argument names.
struct NamedOptions : CommonOptions {
  std::string name;
  core::NamespaceFlags namespace_flags;

  void complete(const cli::Args& args) { name = args.empty() ? "" : args[0]; }
};

// A command on one named repository that then waits for the controller.
struct NamedWaitOptions : NamedOptions {
  core::WaitFlags wait_flags;
};

// `add` and `update`: write the repository (apply.h), then follow the controller.
struct AddOrUpdateOptions : NamedWaitOptions {
  std::string url;
  std::string semver_tag_constraints;
  bool create_namespace = false;
  std::string secret_ref;
  bool dry_run = false;
  bool create_repository = false;  // add: a missing repository is created
  core::SecureNamespaceFlags secure_namespace_flags;

  void validate() const;
  void run();

 private:
  void print_dry_run();
  // Follows the repository (the state it was left in: `written`) until the controller is done.
  void follow(const kube::Json& written, bool print_current_state,
              const core::InterruptScope& interrupt);
};

// `delete`: delete, then wait until the repository is gone (delete_flow.h).
struct DeleteOptions : NamedWaitOptions {
  void validate() const;
  void run();
};

// `kick`: pause and resume (kick_flow.h), then follow the controller.
struct KickOptions : NamedWaitOptions {
  void validate() const;
  void run();
};

struct GetOptions : NamedOptions {
  void validate() const;
  void run();
};

struct ListOptions : CommonOptions {
  core::NamespaceFlags namespace_flags;
  bool all_namespaces = false;

  void complete(const cli::Args&) {}  // no positional arguments
  void validate() const {}            // every flag combination is valid
  void run();
};

template <typename T>
std::shared_ptr<T> new_options(std::shared_ptr<plugin::ui::UI> ui,
                               std::shared_ptr<core::DepsFactory> deps_factory,
                               const core::PackageCommandTreeOpts& tree_opts,
                               const std::vector<std::string>& columns) {
  auto o = std::make_shared<T>();
  o->ui = std::move(ui);
  o->deps_factory = std::move(deps_factory);
  o->tree_opts = tree_opts;
  o->columns = &columns;
  return o;
}

cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> o, const core::FlagsFactory& flags);
cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o, const core::FlagsFactory& flags);
cli::CommandPtr new_delete_cmd(std::shared_ptr<DeleteOptions> o, const core::FlagsFactory& flags);
// `add` sets create_repository; `update` leaves it unset and has no --create-namespace/--dry-run.
cli::CommandPtr new_add_cmd(std::shared_ptr<AddOrUpdateOptions> o, const core::FlagsFactory& flags);
cli::CommandPtr new_update_cmd(std::shared_ptr<AddOrUpdateOptions> o,
                               const core::FlagsFactory& flags);
cli::CommandPtr new_kick_cmd(std::shared_ptr<KickOptions> o, const core::FlagsFactory& flags);

// ---- Shared pieces (tested on their own). ----

// Replaces `spec.fetch` of a copy of `repo` with a bundle fetch of `url`, keeping the old bundle's
// secretRef unless `secret_ref` is given; a URL without tag or digest gets
// `tagSelection.semver.constraints` (even when empty). Throws "Parsing OCI registry URL: %s".
apis::PackageRepository build_spec(const apis::PackageRepository& repo, const std::string& url,
                                   const std::string& secret_ref,
                                   const std::string& semver_tag_constraints);

// The JSON document of a repository as written to files and printed by dry runs: an empty status
// is written out (conditions null, friendlyDescription "", observedGeneration 0).
nlohmann::json repository_document(const apis::PackageRepository& repo);

// "(hurlex) [(version) ]image[ (constraints)]", or "(unknown)" without a bundle fetch.
std::string source_text(const apis::PackageRepository& repo);

// The App status the status diff is run on: fetch, template, deploy, the conditions and the
// useful error message (so that a failure names its reason); nothing else.
apis::AppStatus app_status_from(const apis::PackageRepositoryStatus& status);

// "packagerepository/NAME (packaging.ostrim.dev/v1alpha1) namespace: NS" (" cluster" without one).
std::string repository_description(const std::string& name, const std::string& ns);

// Runs `wait` within `interrupt`; once a signal has arrived, its failure becomes the error
// `interrupted` (what state is left and how to go on), which wraps the interruption.
void explain_interruption(const core::InterruptScope& interrupt, const std::function<void()>& wait,
                          const std::string& interrupted);

// Decodes a repository read from the cluster. A part that does not decode (a status that is not
// an object, a spec of the wrong shape) is left empty so that the rest can be shown; when even the
// metadata does not decode, the error names the object.
apis::PackageRepository decode_repository_leniently(const kube::Json& object);
// Decodes strictly; a malformed object gives an error naming it.
apis::PackageRepository decode_repository(const kube::Json& object);

}  // namespace trisk::cmd::package::repository
