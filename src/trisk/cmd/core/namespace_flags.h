#pragma once
// The namespace flag (`--namespace`/`-n`, falling back to an environment variable and then to the
// kubeconfig context's namespace), the guard that refuses shared namespaces, and the wait flags.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cli/flags.h"
#include "trisk/cmd/core/factories.h"

namespace cli {
class Command;
}

namespace trisk::cmd::core {

struct PackageCommandTreeOpts;

struct NamespaceFlags {
  std::string name;

  // `--namespace`/`-n` with the variable TRISK_NAMESPACE.
  void set(cli::Command& command, const FlagsFactory& flags_factory);
  // The same with the variable <BINARYNAME>_NAMESPACE.
  void set_with_package_command_tree_opts(cli::Command& command, const FlagsFactory& flags_factory,
                                          const PackageCommandTreeOpts& opts);
  // Declares the flag with a chosen variable name (both forms above end here).
  void set_with_env(cli::Command& command, const FlagsFactory& flags_factory,
                    const std::string& env_variable_key);
};

// Fills `NamespaceFlags::name` when resolved: the flag's value, else the variable, else the default
// namespace of the kubeconfig; "Expected to non-empty namespace name" when all are empty.
class NamespaceNameFlag : public cli::FlagValue {
 public:
  NamespaceNameFlag(std::string& name, std::shared_ptr<ConfigFactory> config,
                    std::string env_variable_key)
      : name_(name), config_(std::move(config)), env_key_(std::move(env_variable_key)) {}

  std::string type() const override { return "string"; }
  std::string string() const override { return ""; }
  void set(std::string_view text) override { name_ = std::string(text); }
  bool resolvable() const override { return true; }
  void resolve() override;
  // The name as given on the command line, or as resolve() filled it in.
  const std::string& name() const { return name_; }

 private:
  std::string& name_;
  std::shared_ptr<ConfigFactory> config_;
  std::string env_key_;
};

// The namespaces that sensitive resources are never created in without the override flag.
inline constexpr std::string_view kSharedNamespaces[] = {"default", "kube-public"};

struct SecureNamespaceFlags {
  bool allowed_shared_namespaces = false;

  // `--dangerous-allow-use-of-shared-namespace`.
  void set(cli::Command& command);
  // Throws the shared-namespace message for "default" and "kube-public" unless allowed.
  void check_for_disallowed_shared_namespaces(std::string_view ns) const;
};

struct WaitFlagsOpts {
  bool allow_disable_wait = false;
  std::chrono::nanoseconds default_interval{0};
  std::chrono::nanoseconds default_timeout{0};
};

// The same meaning for every waiting command (the polling in trisk/cmd/app/poll.h): checks at most
// `check_interval` apart (at least 100 ms, also for 0s) and at once on a change of what is waited
// for; a zero `timeout` is no time limit.
struct WaitFlags {
  bool enabled = true;
  std::chrono::nanoseconds check_interval{0};
  std::chrono::nanoseconds timeout{0};

  // `--wait` (only when disabling is allowed), `--wait-check-interval`, `--wait-timeout`.
  void set(cli::Command& command, const FlagsFactory& flags_factory, const WaitFlagsOpts& opts);
};

}  // namespace trisk::cmd::core
