#include "trisk/cmd/package/installed/commands.h"

#include "trisk/cmd/package/installed/create_or_update.h"
#include "trisk/cmd/package/installed/read_commands.h"
#include "trisk/cmd/package/installed/steer_commands.h"

namespace trisk::cmd::package::installed {
namespace {

CommandDeps deps_of(const core::PackageCommandTreeOpts& opts, core::TriskOptions& options) {
  return {options.ui, options.deps_factory, options.logger, opts, &options.ui_flags.columns};
}

}  // namespace

void add_installed_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                            core::TriskOptions& options, core::FlagsFactory& f) {
  const CommandDeps d = deps_of(opts, options);
  group.add_command(new_list_cmd(std::make_shared<ListOptions>(d), f));
  group.add_command(new_get_cmd(std::make_shared<GetOptions>(d), f));
  group.add_command(new_create_cmd(std::make_shared<CreateOrUpdateOptions>(d), f));
  group.add_command(new_update_cmd(std::make_shared<CreateOrUpdateOptions>(d), f));
  group.add_command(new_delete_cmd(std::make_shared<DeleteOptions>(d), f));
  group.add_command(new_pause_cmd(std::make_shared<PauseOrKickOptions>(d), f));
  group.add_command(new_kick_cmd(std::make_shared<PauseOrKickOptions>(d), f));
  group.add_command(new_status_cmd(std::make_shared<StatusOptions>(d), f));
}

void add_install_command(cli::Command& root, const core::PackageCommandTreeOpts& opts,
                         core::TriskOptions& options, core::FlagsFactory& f) {
  root.add_command(
      new_install_cmd(std::make_shared<CreateOrUpdateOptions>(deps_of(opts, options)), f));
}

}  // namespace trisk::cmd::package::installed
