// The command constructors of the repository group: use lines, aliases, help, examples and flags.
// What the commands do is in the files named after them.

#include <chrono>

#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

namespace {

using namespace std::chrono_literals;

// Shared by delete, add, update and kick, so a change here reaches all four. The list and get
// commands register no wait flags.
const core::WaitFlagsOpts kWaitOpts{true, 1s, 5min};

// Formats the single example of a command that takes a repository name. `args` is the command line
// from "package" on, and "-r" is the flag that stands before the name in it.
std::string example(const char* description, std::vector<std::string> args,
                    const core::PackageCommandTreeOpts& opts) {
  return core::Examples{{{description, std::move(args)}}}.description("-r", opts);
}

// Registers the flags that add and update have in common, so that their names and help texts
// cannot drift apart. Parsing writes into the fields of `o`, so the options must still be alive
// when the flags are parsed.
void add_url_flags(AddOrUpdateOptions& o, cli::Command& cmd) {
  cmd.flags().string_var(o.url, "url", "", "",
                         "OCI registry url for package repository bundle (required)");
  cmd.flags().string_var(o.semver_tag_constraints, "semver-tag-constraints", "", "",
                         "tag/semver constraint when tag is not present in URL (If both tags and "
                         "semver are present, then tag gets precedence)");
  cmd.flags().string_var(o.secret_ref, "secret-ref", "", "",
                         "SecretRef name for hurlexbundle, optional");
}

}  // namespace

// The only command of the group that takes no repository name, which is why it sets no argument
// count.
cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> o, const core::FlagsFactory& flags) {
  auto cmd = core::new_leaf_command({.use = "list",
                                     .aliases = {"l", "ls"},
                                     .short_help = "List package repositories in a namespace",
                                     .table = true});
  // Built directly and not through `example`, because there are two entries and neither has a
  // repository name; the flag passed to `description` is therefore empty.
  cmd->example = core::Examples{
      {
          {"List package repositories", {"package", "repository", "list"}},
          {"List package repositories in all namespaces", {"package", "repository", "list", "-A"}},
      }}.description("", o->tree_opts);
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  cmd->flags().bool_var(o->all_namespaces, "all-namespaces", "A", false,
                        "List repositories in all namespaces");
  core::bind_steps(*cmd, o);
  return cmd;
}

// Takes exactly one name. Like list it asks for table output, and it does not set `tty_by_default`
// as the commands that change something do.
cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o, const core::FlagsFactory& flags) {
  auto cmd = core::new_leaf_command({.use = "get REPOSITORY_NAME",
                                     .aliases = {"g"},
                                     .short_help = "Get details for a package repository",
                                     .table = true,
                                     .args = cli::exact_args(1)});
  cmd->example = example("Get details for a package repository",
                         {"package", "repository", "get", "-r", "sample-repo"}, o->tree_opts);
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  core::bind_steps(*cmd, o);
  return cmd;
}

// Needs only the name, the namespace and the wait flags. The secure namespace flags of add and
// update are not registered here.
cli::CommandPtr new_delete_cmd(std::shared_ptr<DeleteOptions> o, const core::FlagsFactory& flags) {
  auto cmd = core::new_leaf_command({.use = "delete REPOSITORY_NAME",
                                     .short_help = "Delete a package repository",
                                     .tty_by_default = true,
                                     .args = cli::exact_args(1)});
  cmd->example = example("Delete a package repository",
                         {"package", "repository", "delete", "-r", "sample-repo"}, o->tree_opts);
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  o->wait_flags.set(*cmd, flags, kWaitOpts);
  core::bind_steps(*cmd, o);
  return cmd;
}

// Uses the same options type as update. Besides the shared URL flags it registers --dry-run and
// --create-namespace, which update does not offer.
cli::CommandPtr new_add_cmd(std::shared_ptr<AddOrUpdateOptions> o,
                            const core::FlagsFactory& flags) {
  auto cmd = core::new_leaf_command({.use = "add REPOSITORY_NAME --url REPOSITORY_URL",
                                     .short_help = "Add a package repository",
                                     .tty_by_default = true,
                                     .args = cli::exact_args(1)});
  cmd->example =
      example("Add a package repository",
              {"package", "repository", "add", "-r", "sample-repo", "--url", kExampleRepositoryURL},
              o->tree_opts);
  // Set by the constructor and not by a flag: it marks the shared options as belonging to an add,
  // so the user cannot switch it.
  o->create_repository = true;
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  o->secure_namespace_flags.set(*cmd);
  add_url_flags(*o, *cmd);
  // Binds to a field that update never exposes, so code running for both commands finds it at its
  // initial value in an update.
  cmd->flags().bool_var(o->dry_run, "dry-run", "", false,
                        "Print YAML for resources being applied to the cluster without applying "
                        "them, optional");
  cmd->flags().bool_var(o->create_namespace, "create-namespace", "", false,
                        "Create the package repository namespace if not present (default false)");
  o->wait_flags.set(*cmd, flags, kWaitOpts);
  core::bind_steps(*cmd, o);
  return cmd;
}

// Differs from add in its texts, in `create_repository` and in the two flags it leaves out. A flag
// meant for both commands belongs in `add_url_flags`.
cli::CommandPtr new_update_cmd(std::shared_ptr<AddOrUpdateOptions> o,
                               const core::FlagsFactory& flags) {
  auto cmd = core::new_leaf_command({.use = "update REPOSITORY_NAME --url REPOSITORY_URL",
                                     .short_help = "Update a package repository",
                                     .tty_by_default = true,
                                     .args = cli::exact_args(1)});
  cmd->example = example(
      "Update a package repository with a new URL",
      {"package", "repository", "update", "-r", "sample-repo", "--url", kExampleRepositoryURL},
      o->tree_opts);
  // Set explicitly, so that the command does not depend on the field's default or on what the
  // options held before.
  o->create_repository = false;
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  o->secure_namespace_flags.set(*cmd);
  add_url_flags(*o, *cmd);
  o->wait_flags.set(*cmd, flags, kWaitOpts);
  core::bind_steps(*cmd, o);
  return cmd;
}

// Takes one name and the wait flags, but sets up its namespace flags differently from the other
// commands of the group.
cli::CommandPtr new_kick_cmd(std::shared_ptr<KickOptions> o, const core::FlagsFactory& flags) {
  auto cmd = core::new_leaf_command({.use = "kick REPOSITORY_NAME",
                                     .short_help = "Trigger reconciliation for repository",
                                     .tty_by_default = true,
                                     .args = cli::exact_args(1)});
  // The example still follows `tree_opts`, although the namespace flags below are set without
  // them.
  cmd->example = example("Trigger reconciliation for repository",
                         {"package", "repository", "kick", "-r", "sample-repo"}, o->tree_opts);
  // This command's namespace variable is the fixed TRISK_NAMESPACE.
  o->namespace_flags.set(*cmd, flags);
  o->wait_flags.set(*cmd, flags, kWaitOpts);
  core::bind_steps(*cmd, o);
  return cmd;
}

}  // namespace trisk::cmd::package::repository
