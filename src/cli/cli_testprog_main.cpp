// A small program on the parser for tests that need a real process (shell completion): a tree
// shaped like the package commands, with flag and argument completions.

#include <iostream>

#include "cli/command.h"

namespace {

// Builds the tree top down. add_command returns a reference to the child that the parent now
// holds, so the local references stay usable while the root is alive.
cli::CommandPtr build() {
  auto root = cli::make_command("jex");
  root->short_help = "Test tool";
  // Execution still adds the completion command, but passes this setting on so that it is created
  // hidden.
  root->completion_options.hidden_default_cmd = true;
  // Persistent flags are also accepted by the commands below the root, so completion can offer
  // them at every level.
  root->persistent_flags().bool_flag("debug", "", false, "Include debug output");
  root->persistent_flags().string_list_flag("column", "", {}, "Filter to show only given columns");

  auto& package = root->add_command(cli::make_command("package"));
  package.short_help = "Package management";

  auto& repository = package.add_command(cli::make_command("repository"));
  repository.aliases = {"repo", "r"};
  repository.short_help = "Manage package repositories";

  auto& release = package.add_command(cli::make_command("release"));
  release.short_help = "Release package";
  // An empty body is enough to make the command runnable. Without it, executing the command would
  // print its help instead.
  release.run = [](cli::Command&, const cli::Args&) {};
  release.flags().string_flag("chdir", "", "", "Working directory");
  // The flag has to be defined first, because register_flag_completion throws for an unknown name.
  release.register_flag_completion("chdir", [](cli::Command&, const cli::Args&, std::string_view) {
    // No candidates are listed; the directive leaves it to the shell to offer directories.
    return cli::Completions{{}, cli::kCompFilterDirs};
  });
  release.flags().string_flag("values-file", "f", "", "Values file");
  release.register_flag_completion(
      "values-file", [](cli::Command&, const cli::Args&, std::string_view) {
        // With this directive the values are file extensions to filter by, not candidates.
        return cli::Completions{{"yml", "yaml"}, cli::kCompFilterFileExt};
      });

  auto& remove = package.add_command(cli::make_command("uninstall"));
  remove.aliases = {"rm"};
  remove.short_help = "Uninstall a package";
  remove.run = [](cli::Command&, const cli::Args&) {};

  auto& list = repository.add_command(cli::make_command("list"));
  list.aliases = {"ls"};
  list.short_help = "List package repositories";
  list.run = [](cli::Command&, const cli::Args&) {};
  list.flags().string_flag("namespace", "n", "default", "Namespace");
  list.flags().string_flag("output", "o", "", "Output format");
  list.register_flag_completion("namespace",
                                [](cli::Command&, const cli::Args&, std::string_view prefix) {
                                  // The directive keeps the shell from falling back to file names
                                  // when no candidate matches.
                                  cli::Completions c{{}, cli::kCompNoFileComp};
                                  for (const char* ns : {"default", "dev", "kube-system"}) {
                                    // The prefix "de" leaves "default" and "dev", while an empty
                                    // prefix keeps all three.
                                    if (std::string_view(ns).starts_with(prefix))
                                      c.values.push_back(ns);
                                  }
                                  return c;
                                });
  list.register_flag_completion("output",
                                [](cli::Command&, const cli::Args&, std::string_view prefix) {
                                  cli::Completions c{{}, cli::kCompNoFileComp};
                                  for (const char* o : {"json", "yaml", "table"}) {
                                    if (std::string_view(o).starts_with(prefix))
                                      c.values.push_back(o);
                                  }
                                  return c;
                                });

  auto& get = repository.add_command(cli::make_command("get NAME"));
  get.short_help = "Get a package repository";
  get.args = cli::exact_args(1);
  get.run = [](cli::Command&, const cli::Args&) {};
  get.valid_args_function = [](cli::Command&, const cli::Args& args, std::string_view prefix) {
    cli::Completions c{{}, cli::kCompNoFileComp};
    // The command takes exactly one argument, so nothing is offered once one is present.
    if (!args.empty()) return c;
    // The text after the tab is a description. The value comes first, so the prefix test works on
    // the whole entry: "ma" matches only the first.
    for (const char* n : {"main\tThe main repository", "mirror\tA mirror"}) {
      if (std::string_view(n).starts_with(prefix)) c.values.push_back(n);
    }
    return c;
  };

  auto& hidden = repository.add_command(cli::make_command("reindex"));
  // Kept out of listings, although it can still be called by name.
  hidden.hidden = true;
  hidden.run = [](cli::Command&, const cli::Args&) {};
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  auto root = build();
  // Skips the program name, which is not part of the words to parse. The result, 0 or 1, becomes
  // the exit status.
  return root->execute(cli::Args(argv + 1, argv + argc), std::cout, std::cerr);
}
