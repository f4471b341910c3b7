// Registration of the available commands of the package tree; each command module adds its
// constructor call here.

#include "trisk/cmd/package/available/available.h"
#include "trisk/cmd/package_commands.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

void register_available_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                                 core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  namespace available = package::available;
  group.add_command(
      available::new_list_cmd(available::new_list_options(options.ui, flags_factory.deps_factory(),
                                                          opts, options.ui_flags.columns),
                              flags_factory));
  group.add_command(
      available::new_get_cmd(available::new_get_options(options.ui, flags_factory.deps_factory(),
                                                        opts, options.ui_flags.columns),
                             flags_factory));
}

}  // namespace trisk::cmd
