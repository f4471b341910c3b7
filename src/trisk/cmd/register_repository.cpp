// Registration of the repository commands of the package tree; each command module adds its
// constructor call here, and the completion of their names follows.

#include "kube/typed.h"
#include "trisk/cmd/core/completion_sources.h"
#include "trisk/cmd/package/release/repository_release.h"
#include "trisk/cmd/package/repository/repository.h"
#include "trisk/cmd/package_commands.h"
#include "trisk/cmd/tree.h"

namespace trisk::cmd {

// The root's help lists these names before the commands exist, so the list must agree with the
// `add_command` calls below. A command added there and not here would be missing from that help.
std::vector<std::string> repository_command_names() {
  return {"add", "delete", "get", "kick", "list", "release", "update"};
}

void register_repository_commands(cli::Command& group, const core::PackageCommandTreeOpts& opts,
                                  core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  namespace r = package::repository;
  const auto& deps = flags_factory.deps_factory();
  const auto& columns = options.ui_flags.columns;
  group.add_command(r::new_list_cmd(r::new_options<r::ListOptions>(options.ui, deps, opts, columns),
                                    flags_factory));
  group.add_command(r::new_get_cmd(r::new_options<r::GetOptions>(options.ui, deps, opts, columns),
                                   flags_factory));
  group.add_command(r::new_delete_cmd(
      r::new_options<r::DeleteOptions>(options.ui, deps, opts, columns), flags_factory));
  // `add` and `update` share one options type, but each gets a record of its own.
  group.add_command(r::new_add_cmd(
      r::new_options<r::AddOrUpdateOptions>(options.ui, deps, opts, columns), flags_factory));
  group.add_command(r::new_update_cmd(
      r::new_options<r::AddOrUpdateOptions>(options.ui, deps, opts, columns), flags_factory));
  group.add_command(r::new_kick_cmd(r::new_options<r::KickOptions>(options.ui, deps, opts, columns),
                                    flags_factory));
  // Unlike the commands above, this one gets no dependencies factory, tree options or columns in
  // its options; only the UI is set here, wrapped in the authoring UI.
  auto release = std::make_shared<package::release::RepositoryReleaseOptions>();
  release->ui = std::make_shared<core::AuthoringUIImpl>(options.ui);
  group.add_command(package::release::new_repository_release_cmd(release, flags_factory));

  // Comes after the commands are added, since it picks them by name under the group. `add`, `list`
  // and `release` get no argument completion here.
  core::complete_args_of(group, {"get", "update", "delete", "kick"},
                         core::CompletionSources(options.config_factory)
                             .object_names(kube::gvrs::kPackageRepositories));
}

}  // namespace trisk::cmd
