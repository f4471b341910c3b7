#pragma once
// The options every package command constructor receives: how the tree is built for this host.

#include <string>

namespace trisk::cmd::core {

struct PackageCommandTreeOpts {
  // The host's command word; used in environment-variable names and examples ("jex").
  std::string BinaryName;
  // Names are given as positional arguments (else by flags).
  bool PositionalArgs = false;
  // Offer `--color`.
  bool Color = false;
  // Offer `--json`.
  bool JSON = false;
  // Offer `--wait` on every waiting command.
  bool AlwaysAllowTogglingWait = false;
};

}  // namespace trisk::cmd::core
