/*
 * Declares the namespace, shared-namespace and wait flags on a command, each bound to a field of
 * the caller's flag struct. The namespace is settled in two stages: parsing may store a name, then
 * `resolve` fills in a missing one. The shared-namespace check reads the name it is given, so it
 * belongs after that resolution.
 */
#include "trisk/cmd/core/namespace_flags.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "trisk/cmd/core/tree_opts.h"

namespace trisk::cmd::core {

// The first non-empty source wins, and an environment variable set to an empty string counts as
// unset. With the flag absent and the variable holding "team", the name becomes "team" and the
// kubeconfig is not consulted.
void NamespaceNameFlag::resolve() {
  if (!name_.empty()) return;
  std::string from_env = base::get_env(env_key_).value_or("");
  if (!from_env.empty()) {
    name_ = from_env;
    return;
  }
  try {
    name_ = config_->default_namespace();
  } catch (const std::exception&) {
    // Without a usable kubeconfig the name stays empty; commands then fail building their clients.
    name_.clear();
    return;
  }
  // Reached only when the lookup succeeded but returned an empty name; a failed lookup has already
  // returned. It stands outside the try block, so the catch above cannot swallow it.
  if (name_.empty()) throw base::Error("Expected to non-empty namespace name");
}

void NamespaceFlags::set_with_env(cli::Command& command, const FlagsFactory& flags_factory,
                                  const std::string& env_variable_key) {
  // The value keeps a reference to `name`, not a copy, so this struct must outlive the command's
  // use of the flag.
  auto value =
      std::make_shared<NamespaceNameFlag>(name, flags_factory.config_factory(), env_variable_key);
  command.flags().add(
      value, "namespace", "n",
      fmt::format("Specified namespace (${} or default from kubeconfig)", env_variable_key));
}

void NamespaceFlags::set(cli::Command& command, const FlagsFactory& flags_factory) {
  set_with_env(command, flags_factory, "TRISK_NAMESPACE");
}

void NamespaceFlags::set_with_package_command_tree_opts(cli::Command& command,
                                                        const FlagsFactory& flags_factory,
                                                        const PackageCommandTreeOpts& opts) {
  // A binary name of "jex" gives the variable JEX_NAMESPACE.
  set_with_env(command, flags_factory, base::to_upper(opts.binary_name) + "_NAMESPACE");
}

void SecureNamespaceFlags::set(cli::Command& command) {
  command.flags().bool_var(allowed_shared_namespaces, "dangerous-allow-use-of-shared-namespace", "",
                           false, "Allow use of shared namespaces");
}

void SecureNamespaceFlags::check_for_disallowed_shared_namespaces(std::string_view ns) const {
  if (allowed_shared_namespaces) return;
  for (auto shared : kSharedNamespaces) {
    // Whole names are compared, so "default-team" passes.
    if (ns == shared) {
      throw base::errorf(
          "Creating sensitive resources in a shared namespace ({})(hint: Specify a namespace using "
          "the '-n' flag or use kubeconfig to change default namespace 'kubectl config set-context "
          "--current --namespace=private-namespace'.Or use "
          "'--dangerous-allow-use-of-shared-namespace' to allow use of shared namespace)",
          ns);
    }
  }
}

void WaitFlags::set(cli::Command& command, const FlagsFactory&, const WaitFlagsOpts& opts) {
  if (opts.allow_disable_wait) {
    command.flags().bool_var(enabled, "wait", "", true, "Wait for reconciliation to complete");
  } else {
    // With no `--wait` flag to set it, the field is forced on, overriding whatever the caller left
    // there.
    enabled = true;
  }
  command.flags().duration_var(check_interval, "wait-check-interval", "", opts.default_interval,
                               "Amount of time to sleep between checks while waiting");
  command.flags().duration_var(timeout, "wait-timeout", "", opts.default_timeout,
                               "Maximum amount of time to wait in wait phase");
}

}  // namespace trisk::cmd::core
