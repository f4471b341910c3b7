#pragma once
// PackageRepository reconciliation: the repository's bundle (or other fetch source) is fetched
// through the App pipeline's fetch step, the Package and PackageMetadata documents under its
// "packages" folder are read, checked and created or updated in the repository's namespace, and
// the ones this repository made earlier that the bundle no longer holds are removed. Progress is
// recorded in the repository's status with the App's fetch, template and deploy records; a
// finalizer keeps the repository until its Packages are gone. Timing follows the App's: a change of
// generation is handled at once, otherwise the sync period (back-off after failures).

#include <chrono>
#include <memory>
#include <string>

#include "apis/packaging.h"
#include "kube/client.h"
#include "pkg/app/logger.h"
#include "pkg/fetch/fetch.h"

namespace sandbox::controller {

inline constexpr std::string_view kRepositoryFinalizer =
    "finalizers.packaging.ostrim.dev/package-repository";
// Set on every Package and PackageMetadata a repository made: the repository's name.
inline constexpr std::string_view kRepositoryLabel = "packaging.ostrim.dev/package-repository";

class RepositoryReconciler {
 public:
  RepositoryReconciler(std::shared_ptr<kube::Client> client, pkg::fetch::Factory fetch_factory,
                       std::string work_folder, pkg::app::Logger log);

  // One pass over namespace/name; returns when to come back (zero: only on the next change).
  std::chrono::nanoseconds reconcile(const std::string& ns, const std::string& name);

 private:
  std::chrono::nanoseconds reconcile_install(apis::PackageRepository& repo);
  void reconcile_delete(apis::PackageRepository& repo);
  // Writes `repo.status`, retrying on conflicts; returns the stored object.
  void write_status(apis::PackageRepository& repo);
  void set_finalizer(apis::PackageRepository& repo, bool present);
  // Removes the Packages and PackageMetadatas labelled with this repository that `keep` (names by
  // resource) does not name; returns one line per removal.
  std::string remove_stale(const apis::PackageRepository& repo,
                           const std::map<std::string, std::set<std::string>>& keep);

  std::shared_ptr<kube::Client> client_;
  pkg::fetch::Factory fetch_factory_;
  std::string work_folder_;
  pkg::app::Logger log_;
};

// The Package and PackageMetadata documents of a fetched repository folder: every .yml/.yaml file
// under its "packages" folder (the folder itself when there is none), in path order. Throws
// base::Error naming the file for a document of another kind, without a name, or given twice.
std::vector<kube::Json> read_repository_documents(const std::string& dir);

}  // namespace sandbox::controller
