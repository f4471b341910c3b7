// Registration of the installed commands of the package tree; each command module adds its
// constructor call here.

#include "trisk/cmd/package_commands.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

void register_installed_commands(cli::Command&, const core::PackageCommandTreeOpts&,
                                 core::TriskOptions&, core::FlagsFactory&) {}

}  // namespace trisk::cmd
