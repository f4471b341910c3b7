/*
 * Builds the installation commands and attaches them to their parents, the `installed` group or
 * the root. The dependencies are gathered once from the tree's options, and each command then gets
 * an options record of its own, so flags of one command cannot change another's values. `create`
 * and `install` use the same record type but separate records.
 */
#include "trisk/cmd/package/installed/commands.h"

#include "trisk/cmd/package/installed/create_or_update.h"
#include "trisk/cmd/package/installed/read_commands.h"
#include "trisk/cmd/package/installed/steer_commands.h"

namespace trisk::cmd::package::installed {
namespace {

// The columns are passed as a pointer into `options`, so names parsed after registration are still
// seen; `options` must therefore outlive the commands.
CommandDeps deps_of(const core::PackageCommandTreeOpts& opts, core::TriskOptions& options) {
  return {options.ui, options.deps_factory, options.logger, opts, &options.ui_flags.columns};
}

}  // namespace

void add_installed_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                            core::TriskOptions& options, core::FlagsFactory& f) {
  const CommandDeps d = deps_of(opts, options);
  group.add_command(new_list_cmd(new_options<ListOptions>(d), f));
  group.add_command(new_get_cmd(new_options<GetOptions>(d), f));
  group.add_command(new_create_cmd(new_install_options(d), f));
  group.add_command(new_update_cmd(new_update_options(d), f));
  group.add_command(new_delete_cmd(new_options<DeleteOptions>(d), f));
  group.add_command(new_pause_cmd(new_options<PauseOptions>(d), f));
  group.add_command(new_kick_cmd(new_options<KickOptions>(d), f));
  group.add_command(new_status_cmd(new_options<StatusOptions>(d), f));
}

void add_install_command(cli::Command& root, const core::PackageCommandTreeOpts& opts,
                         core::TriskOptions& options, core::FlagsFactory& f) {
  root.add_command(new_install_cmd(new_install_options(deps_of(opts, options)), f));
}

}  // namespace trisk::cmd::package::installed
