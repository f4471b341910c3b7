// The command constructors of the repository group: use lines, aliases, help, examples, flags and
// annotations. What the commands do is in the files named after them.

#include <chrono>

#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

namespace {

using namespace std::chrono_literals;

constexpr const char* kGroupAnnotation = "trisk-group";
constexpr const char* kPackageManagement = "package-management";
constexpr const char* kTTYByDefault = "cli.ostrim.dev/tty-by-default";
constexpr const char* kTable = "table";

const core::WaitFlagsOpts kWaitOpts{true, 1s, 5min};

cli::CommandPtr base_command(const char* use, const char* short_help, bool tty_by_default,
                             bool table) {
  auto cmd = cli::make_command(use);
  cmd->short_help = short_help;
  cmd->silence_usage = true;
  cmd->annotations[kGroupAnnotation] = kPackageManagement;
  if (tty_by_default) cmd->annotations[kTTYByDefault] = "";
  if (table) cmd->annotations[kTable] = "";
  return cmd;
}

std::string example(const char* description, std::vector<std::string> args,
                    const core::PackageCommandTreeOpts& opts) {
  return core::Examples{{{description, std::move(args)}}}.description("-r", opts);
}

void add_url_flags(AddOrUpdateOptions& o, cli::Command& cmd) {
  cmd.flags().string_var(o.URL, "url", "", "",
                         "OCI registry url for package repository bundle (required)");
  cmd.flags().string_var(o.SemverTagConstraints, "semver-tag-constraints", "", "",
                         "tag/semver constraint when tag is not present in URL (If both tags and "
                         "semver are present, then tag gets precedence)");
  cmd.flags().string_var(o.SecretRef, "secret-ref", "", "",
                         "SecretRef name for hurlexbundle, optional");
}

}  // namespace

cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> o, const core::FlagsFactory& flags) {
  auto cmd = base_command("list", "List package repositories in a namespace", false, true);
  cmd->aliases = {"l", "ls"};
  cmd->example = core::Examples{
      {
          {"List package repositories", {"package", "repository", "list"}},
          {"List package repositories in all namespaces", {"package", "repository", "list", "-A"}},
      }}.description("", o->tree_opts);
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  cmd->flags().bool_var(o->AllNamespaces, "all-namespaces", "A", false,
                        "List repositories in all namespaces");
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o, const core::FlagsFactory& flags) {
  auto cmd =
      base_command("get REPOSITORY_NAME", "Get details for a package repository", false, true);
  cmd->aliases = {"g"};
  cmd->args = cli::exact_args(1);
  cmd->example = example("Get details for a package repository",
                         {"package", "repository", "get", "-r", "sample-repo"}, o->tree_opts);
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

cli::CommandPtr new_delete_cmd(std::shared_ptr<DeleteOptions> o, const core::FlagsFactory& flags) {
  auto cmd = base_command("delete REPOSITORY_NAME", "Delete a package repository", true, false);
  cmd->args = cli::exact_args(1);
  cmd->example = example("Delete a package repository",
                         {"package", "repository", "delete", "-r", "sample-repo"}, o->tree_opts);
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  o->WaitFlags.set(*cmd, flags, kWaitOpts);
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

cli::CommandPtr new_add_cmd(std::shared_ptr<AddOrUpdateOptions> o,
                            const core::FlagsFactory& flags) {
  auto cmd = base_command("add REPOSITORY_NAME --url REPOSITORY_URL", "Add a package repository",
                          true, false);
  cmd->args = cli::exact_args(1);
  cmd->example =
      example("Add a package repository",
              {"package", "repository", "add", "-r", "sample-repo", "--url", kExampleRepositoryURL},
              o->tree_opts);
  o->CreateRepository = true;
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  o->SecureNamespaceFlags.set(*cmd);
  add_url_flags(*o, *cmd);
  cmd->flags().bool_var(o->DryRun, "dry-run", "", false,
                        "Print YAML for resources being applied to the cluster without applying "
                        "them, optional");
  cmd->flags().bool_var(o->CreateNamespace, "create-namespace", "", false,
                        "Create the package repository namespace if not present (default false)");
  o->WaitFlags.set(*cmd, flags, kWaitOpts);
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

cli::CommandPtr new_update_cmd(std::shared_ptr<AddOrUpdateOptions> o,
                               const core::FlagsFactory& flags) {
  auto cmd = base_command("update REPOSITORY_NAME --url REPOSITORY_URL",
                          "Update a package repository", true, false);
  cmd->args = cli::exact_args(1);
  cmd->example = example(
      "Update a package repository with a new URL",
      {"package", "repository", "update", "-r", "sample-repo", "--url", kExampleRepositoryURL},
      o->tree_opts);
  o->CreateRepository = false;
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, flags, o->tree_opts);
  o->SecureNamespaceFlags.set(*cmd);
  add_url_flags(*o, *cmd);
  o->WaitFlags.set(*cmd, flags, kWaitOpts);
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

cli::CommandPtr new_kick_cmd(std::shared_ptr<KickOptions> o, const core::FlagsFactory& flags) {
  auto cmd =
      base_command("kick REPOSITORY_NAME", "Trigger reconciliation for repository", true, false);
  cmd->args = cli::exact_args(1);
  cmd->example = example("Trigger reconciliation for repository",
                         {"package", "repository", "kick", "-r", "sample-repo"}, o->tree_opts);
  // This command's namespace variable is the fixed TRISK_NAMESPACE.
  o->NamespaceFlags.set(*cmd, flags);
  o->WaitFlags.set(*cmd, flags, kWaitOpts);
  cmd->run = [o](cli::Command&, const cli::Args& args) { o->run(args); };
  return cmd;
}

}  // namespace trisk::cmd::package::repository
