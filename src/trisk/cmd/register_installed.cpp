// Registration of the installed commands of the package tree; each command module adds its
// constructor call here.

#include "trisk/cmd/package/installed/commands.h"
#include "trisk/cmd/package_commands.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

void register_installed_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  package::installed::add_installed_commands(group, opts, options, flags_factory);
}

}  // namespace trisk::cmd
