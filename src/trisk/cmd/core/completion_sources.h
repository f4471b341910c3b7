#pragma once
// Shell completion of names from the cluster: installations, repositories, packages and their
// versions, namespaces, and the kubeconfig's contexts. Each look-up is one list request with a
// short deadline and no retry, against the cluster and namespace the command line names
// (`--kubeconfig`, `--kubeconfig-context`, `--kubeconfig-yaml`, `-n`, `-A`, and their variables,
// resolved as the command itself would resolve them). Any failure (no kubeconfig, no server, no
// rights, a malformed answer) gives no candidates and prints nothing: completion never shows an
// error.
//
//   core::CompletionSources sources(options.config_factory);
//   cmd.valid_args_function = sources.object_names(kube::gvrs::kPackageInstalls);
//   cmd.register_flag_completion("package", sources.package_names());

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/completion.h"
#include "kube/client.h"
#include "trisk/cmd/core/factories.h"

namespace trisk::cmd::core {

// How long one look-up may take, connection included.
inline constexpr std::chrono::milliseconds kCompletionDeadline{2000};

class CompletionSources {
 public:
  explicit CompletionSources(std::shared_ptr<ConfigFactory> config,
                             ClientBuilder builder = http_client_builder(),
                             std::chrono::milliseconds deadline = kCompletionDeadline);

  // ---- Look-ups: sorted, without repeats, empty on any failure. ----
  // Names of the objects of `gvr` in `ns` ("" for every namespace, or a cluster-wide kind).
  std::vector<std::string> names(const kube::GroupVersionResource& gvr,
                                 const std::string& ns) const;
  // The packages (spec.refName of the Packages) in `ns`.
  std::vector<std::string> packages(const std::string& ns) const;
  // The versions (spec.version) of the Packages of `package` in `ns`.
  std::vector<std::string> versions(const std::string& package, const std::string& ns) const;
  // The kubeconfig's contexts.
  std::vector<std::string> contexts() const;

  // The namespace the command on the line would work in: "" with `-A`, else its `-n`, else the
  // variable, else the kubeconfig context's; none when the command has no namespace flag or
  // it cannot be told.
  static std::optional<std::string> target_namespace(cli::Command& cmd);

  // ---- Completion functions (they keep a copy of this object). ----
  // Names of `gvr` in the command's namespace.
  cli::CompletionFunc object_names(kube::GroupVersionResource gvr) const;
  // A package name.
  cli::CompletionFunc package_names() const;
  // A package name or, once "NAME/" is typed, `NAME/VERSION`.
  cli::CompletionFunc package_names_or_versions() const;
  // A version of the package given with `package_flag` on the line; nothing without it.
  cli::CompletionFunc package_versions(std::string package_flag) const;
  // Namespaces of the cluster.
  cli::CompletionFunc namespace_names() const;
  // Contexts of the kubeconfig.
  cli::CompletionFunc context_names() const;

 private:
  // One list request; `pick` gives an item's candidate ("" to leave it out).
  std::vector<std::string> list(const kube::GroupVersionResource& gvr, const std::string& ns,
                                const kube::ListOptions& options,
                                const std::function<std::string(const kube::Json&)>& pick) const;

  std::shared_ptr<ConfigFactory> config_;
  ClientBuilder builder_;
  std::chrono::milliseconds deadline_;
};

// `fn` for the first positional argument; nothing once it is given.
cli::CompletionFunc first_argument(cli::CompletionFunc fn);
// Sets `fn` as the completion of the first positional argument of the children of `group` named
// in `names` (those that exist).
void complete_args_of(cli::Command& group, std::initializer_list<std::string_view> names,
                      const cli::CompletionFunc& fn);
// Registers `fn` for the flag `flag` of the children of `group` named in `names` (those that exist
// and have the flag).
void complete_flag_of(cli::Command& group, std::initializer_list<std::string_view> names,
                      const std::string& flag, const cli::CompletionFunc& fn);

}  // namespace trisk::cmd::core
