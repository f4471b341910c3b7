#pragma once
// Options that change how the package command tree is built; every command constructor receives them.

#include <string>

namespace trisk::cmd {

struct PackageCommandTreeOpts {
  std::string BinaryName;  // the host's command word: environment-variable names and examples
  bool PositionalArgs = false;  // names are given as positional arguments (else by flags)
  bool Color = false;           // offer --color
  bool JSON = false;            // offer --json
  bool AlwaysAllowTogglingWait = false;  // offer --wait on every waiting command
};

}  // namespace trisk::cmd
