#pragma once
// Local reconciliation: the packaging controller's own reconcile logic (the App pass, and for a
// PackageInstall its conversion into an App) run in this process against in-memory API clients
// seeded from documents on disk, so a package's fetch and template steps can be tried on a
// workstation without a cluster. Fetch entries can be pointed at local directories with the
// annotations "trisk.ostrim.dev/local-fetch-<index>". Every reconcile starts from fresh clients,
// metrics, trackers and cache folder.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "kube/client.h"
#include "kube/typed.h"
#include "pkg/app/logger.h"
#include "pkg/exec/cmd_runner.h"
#include "tolvan/config/config.h"
#include "trisk/authoring/resources.h"
#include "trisk/cmd/core/factories.h"

namespace trisk::local {

inline constexpr std::string_view kLocalFetchAnnotationPrefix = "trisk.ostrim.dev/local-fetch-";

// Called with the in-memory App API client and a copy of the App; throws base::Error to fail.
using ReconcileHook =
    std::function<void(const std::shared_ptr<kube::Client>& app_client, const apis::App& app)>;

struct LocalReconcileOptions {
  bool local_fetch = false;        // apply the local-fetch annotations
  bool allow_image_build = false;  // let brek build images
  bool delete_ = false;            // reconcile as a deletion
  bool debug = false;              // show the controller logic's log on standard error
  bool use_cluster = false;        // give the pipeline the target cluster's core client
  ReconcileHook pre_reconcile_hook{};
  // Called with the App as it was before reconciling; read the result through the client.
  ReconcileHook post_reconcile_hook{};
};

// Fetch index -> absolute local directory.
class LocalTolvanConf {
 public:
  LocalTolvanConf() = default;
  explicit LocalTolvanConf(std::map<int, std::string> dirs) : dirs_(std::move(dirs)) {}

  // From the local-fetch annotations, each path joined to `cwd`. Throws
  // "Calculating local tolvan changes: %s" for an index that is not a decimal number.
  static LocalTolvanConf from_annotations(const std::map<std::string, std::string>& annotations,
                                          const std::string& cwd);

  // The first content of every mapped directory replaced by a `directory` source of the local
  // path (keeping its `path`); indexes beyond the configuration are ignored.
  tolvan::config::Config adjust(tolvan::config::Config config) const;

  const std::map<int, std::string>& dirs() const { return dirs_; }

 private:
  std::map<int, std::string> dirs_;
};

// The core client the local pipeline gets: Secrets and ConfigMaps from the documents (falling
// back to a real client when there is one), ServiceAccounts and tokens from the real client (empty
// ones without it), a fixed server version, no API groups, and "Not implemented" for everything
// else.
class MinCoreClient : public kube::Client {
 public:
  MinCoreClient(std::shared_ptr<kube::Client> real, std::vector<nlohmann::json> secrets,
                std::vector<nlohmann::json> config_maps);

  std::shared_ptr<kube::ResourceInterface> resource(const kube::GroupVersionResource& gvr,
                                                    std::string_view namespace_name) override;
  // Major "1", minor "30.0-invalid", git version "1.30.0-invalid".
  kube::ServerVersion server_version() override;
  // An empty APIGroupList.
  kube::Json server_groups() override;
  kube::Json server_resources(std::string_view group_version) override;
  std::string host() const override;

  // The Secrets created through this client are appended here.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Reconciler {
 public:
  Reconciler(std::shared_ptr<trisk::cmd::core::DepsFactory> deps_factory,
             std::shared_ptr<pkg::exec::CmdRunner> cmd_runner, pkg::app::Logger logger);

  // Reconciles the first App (or PackageInstall and the App made from it) of `configs`. Pipeline
  // failures are recorded in the App's status (see the post-reconcile hook), not thrown; setup
  // failures and the hooks' errors are thrown as base::Error.
  void reconcile(const trisk::authoring::Configs& configs, const LocalReconcileOptions& options);

 private:
  std::shared_ptr<trisk::cmd::core::DepsFactory> deps_factory_;
  std::shared_ptr<pkg::exec::CmdRunner> cmd_runner_;
  pkg::app::Logger logger_;
};

std::unique_ptr<Reconciler> new_reconciler(
    std::shared_ptr<trisk::cmd::core::DepsFactory> deps_factory,
    std::shared_ptr<pkg::exec::CmdRunner> cmd_runner, pkg::app::Logger logger);

}  // namespace trisk::local
