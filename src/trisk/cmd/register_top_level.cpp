// Registration of the top-level commands of the package tree; each command module adds its
// constructor call here.

#include "trisk/cmd/package/init/init.h"
#include "trisk/cmd/package/installed/commands.h"
#include "trisk/cmd/package/release/release.h"
#include "trisk/cmd/package_commands.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

void register_top_level_commands(cli::Command& root, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  package::installed::add_install_command(root, opts, options, flags_factory);
  package::init::add_init_command(root, opts, options, flags_factory);
  package::release::add_release_command(root, opts, options, flags_factory);
}

}  // namespace trisk::cmd
