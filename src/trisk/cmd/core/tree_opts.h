#pragma once
// The options every package command constructor receives: how the tree is built for this host.

#include <string>

namespace trisk::cmd::core {

struct PackageCommandTreeOpts {
  // The host's command word; used in environment-variable names and examples ("jex").
  std::string binary_name;
  // Names are given as positional arguments (else by flags).
  bool positional_args = false;
  // Offer `--color`.
  bool color = false;
  // Offer `--json`.
  bool json = false;
  // Offer `--wait` on every waiting command.
  bool always_allow_toggling_wait = false;
};

}  // namespace trisk::cmd::core
