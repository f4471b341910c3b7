#pragma once
// PackageRepository reconciliation: the repository's bundle (or other fetch source) is fetched
// through the App pipeline's fetch step, the Package and PackageMetadata documents under its
// "packages" folder are read, checked and created or updated in the repository's namespace, and
// the ones this repository made earlier that the bundle no longer holds are removed. Progress is
// recorded in the repository's status with the App's fetch, template and deploy records; a
// finalizer keeps the repository until its Packages are gone. Timing follows the App's: a change of
// generation is handled at once, otherwise the sync period (back-off after failures).

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apis/packaging.h"
#include "base/error.h"
#include "kube/client.h"
#include "pkg/app/logger.h"
#include "pkg/exec/cmd_runner.h"
#include "pkg/fetch/fetch.h"
#include "pkg/packageinstall/status.h"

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
  // Why a pass failed: the error it ends with and the status's useful error message.
  struct Failure {
    base::Error error;
    std::string useful_message;
  };

  // The pass of a repository that is not being deleted: fetch, read, apply, each step recorded in
  // the status.
  std::chrono::nanoseconds reconcile_install(apis::PackageRepository& repo);
  void record_paused(apis::PackageRepository& repo);
  std::optional<Failure> fetch_read_apply(apis::PackageRepository& repo);
  pkg::exec::CmdRunResult run_fetch(const apis::PackageRepository& repo,
                                    const std::filesystem::path& dir);
  std::optional<Failure> fetch(apis::PackageRepository& repo, const std::filesystem::path& dir);
  // Reads the bundle's documents (see read_repository_documents) from the fetched folder `dir`.
  std::optional<Failure> read(apis::PackageRepository& repo, const std::filesystem::path& dir,
                              std::vector<kube::Json>& docs);
  // Creates or updates the documents and removes the stale ones.
  std::optional<Failure> apply(apis::PackageRepository& repo, const std::vector<kube::Json>& docs);
  // Creates or updates one document in the repository's namespace; returns its line of the deploy
  // output (empty when the stored one is the same).
  std::string apply_document(const apis::PackageRepository& repo, kube::Json doc);
  void record_completed(apis::PackageRepository& repo, pkg::packageinstall::Status& status,
                        const std::optional<Failure>& failure);

  void reconcile_delete(apis::PackageRepository& repo);
  // Writes `repo.status` over a fresh read (nothing when the stored one is the same).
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

// The time left until a repository that is not paused is due again at `now`, or none when it is
// due now: a new generation is due at once, and so is a pass that ended before its outcome was
// written (still "Reconciling"); otherwise the sync period (at least 30 seconds; after failures a
// back-off doubling from 2 seconds up to it) counts from the last step's record.
std::optional<std::chrono::nanoseconds> time_until_due(const apis::PackageRepository& repo,
                                                       std::chrono::system_clock::time_point now);

// The Package and PackageMetadata documents of a fetched repository folder: every .yml/.yaml file
// under its "packages" folder (the folder itself when there is none), in path order. Throws
// base::Error naming the file for a document of another kind, without a name, or given twice.
std::vector<kube::Json> read_repository_documents(const std::string& dir);

}  // namespace sandbox::controller
