#include "cmd/package/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "base/error.h"
#include "plugin/lint/lint.h"
#include "support/help_texts.h"

namespace cmd::package {
namespace {

using plugin::ui::new_value_string;
using plugin::ui::Table;

// The `true` marks the namespace column as hidden: the rows carry a value for it, yet no expected
// output shows it. Cells follow the order of the header. Without rows only the header is left,
// which is how the tests get an empty list.
Table repos(bool with_rows = true) {
  Table t;
  t.header = {
      {"namespace", "Namespace", true}, {"name", "Name", false}, {"status", "Status", false}};
  if (with_rows) {
    t.rows = {
        {new_value_string("default"), new_value_string("repo-a"),
         new_value_string("Reconcile succeeded")},
        {new_value_string("default"), new_value_string("repo-b"), new_value_string("Reconciling")}};
  }
  return t;
}

// The key `released_at` comes out as `released-at` in JSON and YAML and as RELEASED-AT in the
// table heading, so the expected texts differ from what is written here.
Table releases() {
  Table t;
  t.header = {{"version", "Version", false}, {"released_at", "Released at", false}};
  t.rows = {{new_value_string("1.0.0"), new_value_string("2026-01-01")},
            {new_value_string("1.1.0"), new_value_string("2026-02-01")}};
  return t;
}

// `run` may be empty; the repository group below gives such leaves a hook that does nothing.
cli::CommandPtr leaf(const std::string& use, const std::string& short_help, const char* group,
                     cli::Hook run) {
  auto c = cli::make_command(use);
  c->short_help = short_help;
  c->annotations["trisk-group"] = group;
  c->run = std::move(run);
  return c;
}

// A tree with the real groups and stand-in leaves, so the tree mechanics can be seen end to end.
trisk::cmd::PackageCommandRegistry test_registry() {
  trisk::cmd::PackageCommandRegistry r;
  r.repository = [](cli::Command& group, const trisk::cmd::core::PackageCommandTreeOpts&,
                    trisk::cmd::core::TriskOptions& o, trisk::cmd::core::FlagsFactory&) {
    // The pointer is copied because the hooks run later, when the reference `o` from this
    // registration call may no longer be used.
    auto ui = o.ui;
    auto list = leaf("list", "List package repositories in a namespace", "package-management",
                     [ui](cli::Command&, const cli::Args&) {
                       // The adapter drops this line, but the padding layer above it has already
                       // counted it. That is why the expected output of `repository list` begins
                       // with a blank line, while `repository get`, which prints no notice, begins
                       // with its table.
                       ui->print_line("Target cluster 'https://127.0.0.1:6443' (nodes: n1)");
                       ui->print_table(repos());
                     });
    list->aliases = {"l", "ls"};
    // The key alone earns the command its `-o` flag. Any value other than "several" means one
    // table, whose JSON is written at once.
    list->annotations["table"] = "";
    auto get = leaf("get", "Get details for a package repository", "package-management",
                    [ui](cli::Command&, const cli::Args&) {
                      // Cut to a single row and transposed, so it prints as "NAME: repo-a" lines.
                      // In JSON that one row becomes the outer object.
                      Table first = repos();
                      first.rows.resize(1);
                      first.transpose = true;
                      ui->print_table(first);
                      ui->print_table(releases());
                    });
    // Makes the adapter hold both tables until the post-run hook, which can then nest the second
    // one under "releases".
    get->annotations["table"] = "several";
    // Left without the "table" annotation on purpose: OutputFlagOnlyOnTableCommands relies on `-o`
    // being refused here.
    auto add = leaf("add", "Add a package repository", "package-management",
                    [ui](cli::Command&, const cli::Args&) {
                      // No result is looked at, so a refusal has to end the command by itself;
                      // otherwise "added" would still be printed.
                      ui->ask_for_confirmation();
                      ui->print_line("added");
                    });
    group.add_commands(
        list, get, add, leaf("delete", "Delete a package repository", "package-management", {}),
        leaf("update", "Update a package repository", "package-management", {}),
        leaf("kick", "Trigger reconciliation for repository", "package-management", {}),
        leaf("release", "Build and create a package repository (experimental)", "package-authoring",
             {}));
    // Fills in the leaves that were made with an empty hook. `list`, `get` and `add` already have
    // theirs and are left alone.
    for (const auto& c : group.children()) {
      if (!c->run) c->run = [](cli::Command&, const cli::Args&) {};
    }
  };
  r.installed = [](cli::Command& group, const trisk::cmd::core::PackageCommandTreeOpts&,
                   trisk::cmd::core::TriskOptions& o, trisk::cmd::core::FlagsFactory&) {
    auto ui = o.ui;
    // Prints a table without rows and no notice, so `-o json` gives a bare "[]" with no blank line
    // before it.
    auto list = leaf("list", "List installed packages in a namespace", "package-management",
                     [ui](cli::Command&, const cli::Args&) { ui->print_table(repos(false)); });
    list->annotations["table"] = "";
    // As the real `installed get`: the read fails before any table is printed.
    auto get = leaf("get", "Get details for installed package", "package-management",
                    [](cli::Command&, const cli::Args&) {
                      throw base::Error("Getting package install: not found");
                    });
    get->annotations["table"] = "";
    group.add_commands(list, get);
  };
  r.available = [](cli::Command& group, const trisk::cmd::core::PackageCommandTreeOpts&,
                   trisk::cmd::core::TriskOptions&, trisk::cmd::core::FlagsFactory&) {
    group.add_commands(leaf("list", "List available packages in a namespace", "package-management",
                            [](cli::Command&, const cli::Args&) {}),
                       leaf("get", "Get details for an available package", "package-management",
                            [](cli::Command&, const cli::Args&) {}));
  };
  r.top_level = [](cli::Command& root, const trisk::cmd::core::PackageCommandTreeOpts&,
                   trisk::cmd::core::TriskOptions&, trisk::cmd::core::FlagsFactory&) {
    auto install =
        leaf("install INSTALLED_PACKAGE_NAME --package PACKAGE_NAME --version VERSION",
             "Install package", "package-management", [](cli::Command&, const cli::Args&) {});
    install->example =
        "# Install package version\njex package install sample -p pkg.test --version 1.0.0";
    // The flag writes into this string during parsing. The hook captures the pointer without using
    // it, only to keep the string alive, and replaces the hook passed to `leaf` above.
    auto pkg = std::make_shared<std::string>();
    install->flags().string_var(*pkg, "package", "p", "", "Name of package install");
    install->run = [pkg](cli::Command&, const cli::Args&) {};
    root.add_commands(install,
                      leaf("init", "Initialize Package (experimental)", "package-authoring",
                           [](cli::Command&, const cli::Args&) {}),
                      leaf("release", "Release package (experimental)", "package-authoring",
                           [](cli::Command&, const cli::Args&) {}));
  };
  return r;
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

// One process-like run: a fresh plugin, stack and tree.
Result run(const cli::Args& args, const std::string& input = "",
           const trisk::cmd::PackageCommandRegistry& registry = test_registry()) {
  // The streams are declared before the adapter, which refers to them, so they are destroyed after
  // it.
  std::ostringstream out, err;
  // Holds what the user would type. With the default empty input a prompt meets end of file at
  // once.
  std::istringstream in(input);
  auto p = plugin::new_plugin(descriptor());
  auto adapter = std::make_shared<AdapterUI>(out, err, in);
  Invocation inv = invoke(*p, adapter, registry);
  int status = p->execute(args, out, err);
  return {status, out.str(), err.str()};
}

class AdapterTest : public testing::Test {
 protected:
  // TopLevelCommandHelpAsInvoked sets these variables for the whole process. Clearing them before
  // each test keeps the usage lines independent of the order in which tests run.
  void SetUp() override {
    unsetenv("JEX_CLI_INVOKED_GROUP");
    unsetenv("JEX_CLI_INVOKED_COMMAND");
    unsetenv("JEX_CLI_COMMAND_MAPPED_FROM");
  }
};

TEST_F(AdapterTest, OutputFormats) {
  struct Case {
    cli::Args args;
    const char* want;
  };
  // Columns are padded to their widest cell plus two blanks, the last column included:
  // "Reconciling" has 11 characters and "Reconcile succeeded" 19, so ten blanks follow the shorter
  // one. An unknown format such as `xml` gives the aligned table, `--column` also removes keys
  // from the JSON, and `--tty` changes nothing in these tables.
  const Case cases[] = {
      {{"repository", "list"},
       "\n  NAME    STATUS               \n  repo-a  Reconcile succeeded  \n  repo-b  Reconciling  "
       "        \n"},
      {{"repository", "list", "-o", "xml"},
       "\n  NAME    STATUS               \n  repo-a  Reconcile succeeded  \n  repo-b  Reconciling  "
       "        \n"},
      {{"repository", "list", "-o", "json"},
       "\n[\n  {\n    \"name\": \"repo-a\",\n    \"status\": \"Reconcile succeeded\"\n  },\n  {\n"
       "    \"name\": \"repo-b\",\n    \"status\": \"Reconciling\"\n  }\n]\n"},
      {{"repository", "list", "--output=yaml"},
       "\n- name: repo-a\n  status: Reconcile succeeded\n- name: repo-b\n  status: Reconciling\n"},
      {{"repo", "ls", "--column", "name"}, "\n  NAME    \n  repo-a  \n  repo-b  \n"},
      {{"repository", "list", "--column", "Status", "-o", "json"},
       "\n[\n  {\n    \"status\": \"Reconcile succeeded\"\n  },\n  {\n    \"status\": "
       "\"Reconciling\"\n  }\n]\n"},
      {{"repository", "get"},
       "  NAME:        repo-a\n  STATUS:      Reconcile succeeded\n\n  VERSION  RELEASED-AT  \n"
       "  1.0.0    2026-01-01   \n  1.1.0    2026-02-01   \n"},
      {{"repository", "get", "-o", "json"},
       "\n{\n  \"name\": \"repo-a\",\n  \"releases\": [\n    {\n      \"released-at\": "
       "\"2026-01-01\",\n      \"version\": \"1.0.0\"\n    },\n    {\n      \"released-at\": "
       "\"2026-02-01\",\n      \"version\": \"1.1.0\"\n    }\n  ],\n  \"status\": \"Reconcile "
       "succeeded\"\n}\n"},
      {{"repository", "get", "-o", "yaml"},
       "- name: repo-a\n  status: Reconcile succeeded\n\n- released-at: \"2026-01-01\"\n  "
       "version: 1.0.0\n- released-at: \"2026-02-01\"\n  version: 1.1.0\n"},
      {{"installed", "list", "-o", "json"}, "[]\n"},
      {{"repository", "list", "--tty=false"},
       "\n  NAME    STATUS               \n  repo-a  Reconcile succeeded  \n  repo-b  Reconciling  "
       "        \n"},
      {{"repository", "list", "--tty=true"},
       "\n  NAME    STATUS               \n  repo-a  Reconcile succeeded  \n  repo-b  Reconciling  "
       "        \n"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    std::string name = testing::PrintToString(c.args);
    // The error text is added to the message, so an unexpected failure shows its cause.
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, c.want) << name;
    // Also shows that the dropped cluster notice is not moved to the error stream.
    EXPECT_EQ(r.err, "") << name;
  }
}

TEST_F(AdapterTest, FailingCommandPrintsNoJSON) {
  Result r = run({"installed", "get", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  // Empty rather than "[]": the post-run hook that would flush the JSON is not reached after an
  // error. A script can thus tell a failed read from an empty result.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, testing::StartsWith("Error: Getting package install: not found\nUsage:\n"));
}

TEST_F(AdapterTest, UnknownColumnEndsTheCommand) {
  // An unknown column ends the process itself instead of coming back as a status, so `run` does
  // not return here and the check needs a child process.
  EXPECT_EXIT(run({"repository", "list", "--column", "age"}), testing::ExitedWithCode(1),
              "^Failed to find header: age\n$");
}

TEST_F(AdapterTest, OutputFlagOnlyOnTableCommands) {
  Result r = run({"repository", "add", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Error: unknown shorthand flag: 'o' in -o\n"));
}

TEST_F(AdapterTest, GroupWithoutSubcommand) {
  // A bare group and an unknown word below it give the same error. The names are listed
  // alphabetically, not in the order of registration, which began with list, get, add.
  for (const cli::Args& args : {cli::Args{"repository"}, cli::Args{"repository", "frob"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::StartsWith("Error: Use one of available subcommands: add, delete, "
                                           "get, kick, list, release, update\nUsage:\n"));
    // The usage text that follows the error closes with one extra blank line.
    EXPECT_THAT(r.err, testing::EndsWith(" for more information about a command.\n\n"));
  }
  // With no arguments the root answers like a group. Its list mixes groups and top-level commands
  // but leaves out built-in ones such as `version` and `lint`.
  Result root = run({});
  EXPECT_EQ(root.status, 1);
  EXPECT_THAT(root.err,
              testing::StartsWith("Error: Use one of available subcommands: available, init, "
                                  "install, installed, release, repository\n"));
}

using help_texts::kGlobalFlags;

TEST_F(AdapterTest, RootHelp) {
  Result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // The names in brackets after a description are the subcommands of that command in alphabetical
  // order. A command added to the test registry changes these lines and the error lists in
  // GroupWithoutSubcommand.
  const std::string want =
      "JEX Package management (available, init, install, installed, release, repository)\n"
      "\n"
      "Usage:\n"
      "  jex package [flags]\n"
      "\n"
      "  jex package [command]\n"
      "\n"
      "Available Commands:\n"
      "  available     Manage available packages (get, list)\n"
      "  init          Initialize Package (experimental)\n"
      "  install       Install package\n"
      "  installed     Manage installed packages (get, list)\n"
      "  release       Release package (experimental)\n"
      "  repository    Manage package repositories (add, delete, get, kick, list, release, "
      "update)\n"
      "\n"
      "Flags:\n" +
      help_texts::kRootFlags +
      "\n"
      "Use \"jex package [command] --help\" for more information about a command.\n";
  EXPECT_EQ(r.out, want);
  // The help command says the same.
  EXPECT_EQ(run({"help"}).out, want);
}

TEST_F(AdapterTest, GroupHelpHasSectionsNotAvailableCommands) {
  Result r = run({"repository", "--help"});
  EXPECT_EQ(r.status, 0);
  // Groups and their commands print their path from `package`, whereas the root and the top-level
  // commands start with `jex package`. Both forms are expected as they stand.
  EXPECT_EQ(r.out, std::string(help_texts::kRepositoryHelpHead) + kGlobalFlags +
                       "\n"
                       "Use \"package repository [command] --help\" for more information about a "
                       "command.\n");

  // The `-o` line is the one added by set_output_format_flag. The help of `install`, which is not
  // annotated, lacks it.
  Result leaf_help = run({"repository", "list", "--help"});
  EXPECT_EQ(leaf_help.out,
            "List package repositories in a namespace\n"
            "\n"
            "Usage:\n"
            "  package repository list [flags]\n"
            "\n"
            "Aliases:\n"
            "  list, l, ls\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for list\n"
            "  -o, --output string   Output format (yaml|json|table), optional\n"
            "      --tty             Force TTY-like output\n"
            "\n"
            "Global Flags:\n" +
                kGlobalFlags);
}

TEST_F(AdapterTest, TopLevelCommandHelpAsInvoked) {
  Result r = run({"install", "--help"});
  // Only the first line of the example is indented by the help text; the second keeps the form it
  // has in the registration.
  EXPECT_EQ(r.out,
            "Install package\n"
            "\n"
            "Usage:\n"
            "  jex package install INSTALLED_PACKAGE_NAME --package PACKAGE_NAME --version VERSION "
            "[flags]\n"
            "\n"
            "Examples:\n"
            "  # Install package version\n"
            "jex package install sample -p pkg.test --version 1.0.0\n"
            "\n"
            "Flags:\n"
            "  -h, --help             help for install\n"
            "  -p, --package string   Name of package install\n"
            "      --tty              Force TTY-like output\n"
            "\n"
            "Global Flags:\n" +
                kGlobalFlags);

  // With these set, the usage names the group as `pkg` instead of `package`. The mapped-from text
  // `install` matches the start of the command's own usage line, so its arguments are kept, here
  // without the closing "[flags]".
  setenv("JEX_CLI_INVOKED_GROUP", "pkg", 1);
  setenv("JEX_CLI_INVOKED_COMMAND", "install", 1);
  setenv("JEX_CLI_COMMAND_MAPPED_FROM", "install", 1);
  Result mapped = run({"install", "--help"});
  EXPECT_THAT(mapped.out,
              testing::HasSubstr("Usage:\n  jex pkg install INSTALLED_PACKAGE_NAME --package "
                                 "PACKAGE_NAME --version VERSION\n\nExamples:"));
  // This text does not occur in the usage line, so the arguments are not carried over and just
  // `jex pkg install` remains.
  setenv("JEX_CLI_COMMAND_MAPPED_FROM", "nothing here", 1);
  Result unmapped = run({"install", "--help"});
  EXPECT_THAT(unmapped.out, testing::HasSubstr("Usage:\n  jex pkg install\n\nExamples:"));
}

TEST_F(AdapterTest, DebugTraceAroundTheCommand) {
  Result r = run({"--debug", "repository", "list", "--column", "name"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The clock time and the duration vary between runs, hence a pattern. regex_match has to cover
  // the whole output, so stray text before or after fails. `µs` stands in an alternation because
  // it is more than one byte in UTF-8 and would not work as a single character in a class.
  const std::regex want(
      "(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9][AP]M: debug: CommandRun: start\n"
      // the suppressed notice still counts as a line: two blank lines before the table
      "\n\n  NAME    \n  repo-a  \n  repo-b  \n"
      "\n(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9][AP]M: debug: CommandRun: end "
      "\\([0-9.]+(ns|µs|ms|s)\\)\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  // The same command without the trace: no debug line comes before the table, so there is one
  // blank line instead of two, and none after it.
  EXPECT_EQ(run({"repository", "list", "--column", "name"}).out,
            "\n  NAME    \n  repo-a  \n  repo-b  \n");
}

TEST_F(AdapterTest, ConfirmationAndYes) {
  // The typed "y" is missing from the expected text because a string stream echoes nothing; the
  // line break after the prompt comes from the UI.
  Result asked = run({"repository", "add"}, "y\n");
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(asked.out, "Continue? [yN]: \nadded\n");
  Result refused = run({"repository", "add"}, "n\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, testing::StartsWith("Error: Stopped\n"));
  // No input is given, so this passes only if the question is never asked.
  Result yes = run({"repository", "add", "--yes"});
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.out, "added\n");
  // The flag is global and is accepted before the command word as well.
  EXPECT_EQ(run({"-y", "repository", "add"}).out, "added\n");
}

TEST_F(AdapterTest, BuiltinsAndGlobalFlags) {
  // This text comes from the build-stamped version through descriptor(), so it has to change
  // together with that stamp.
  EXPECT_EQ(run({"version"}).out, "v3.6.2\n");
  EXPECT_EQ(run({"describe"}).out, "JEX Package management\n");
  EXPECT_EQ(run({"--verbose", "7", "version"}).out, "v3.6.2\n");
  // Global flags are accepted even where they have no effect. The column `x` exists nowhere, but
  // no table is printed that could be searched for it.
  EXPECT_EQ(run({"version", "--column", "x", "-y", "--tty"}).out, "v3.6.2\n");
  // tree_opts() switches the color and JSON flags off, so both must be unknown to the parser.
  Result color = run({"--color", "version"});
  EXPECT_EQ(color.status, 1);
  EXPECT_THAT(color.err, testing::StartsWith("Error: unknown flag: --color\n"));
  EXPECT_THAT(run({"--json", "version"}).err, testing::StartsWith("Error: unknown flag: --json\n"));
}

TEST_F(AdapterTest, LintOfTheTree) {
  Result clean = run({"lint"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "");
  EXPECT_EQ(clean.err, "");

  auto registry = test_registry();
  // Copied before the entry is replaced, so that the wrapper calls the original function and not
  // itself.
  auto top = registry.top_level;
  registry.top_level = [top](cli::Command& root,
                             const trisk::cmd::core::PackageCommandTreeOpts& opts,
                             trisk::cmd::core::TriskOptions& o, trisk::cmd::core::FlagsFactory& f) {
    top(root, opts, o, f);
    // First planted finding: a command word that is not among the standard terms. The second is
    // the flag `shiny` on `install`.
    auto frob = cli::make_command("frobnicate");
    frob->run = [](cli::Command&, const cli::Args&) {};
    root.add_command(frob);
    cli::Command* install = root.find_child("install");
    auto shiny = std::make_shared<bool>();
    install->flags().bool_var(*shiny, "shiny", "", false, "Shiny");
    install->flags().bool_var(*shiny, "quiet-ok", "", false, "Skipped");
    // Exempts this flag, so only `shiny` may show up in the findings.
    install->flags().set_annotation("quiet-ok", "no-lint", {"true"});
  };
  Result bad = run({"lint"}, "", registry);
  EXPECT_EQ(bad.status, 1);
  // The unknown word is reported against its parent `package`, not against `frobnicate`. The
  // findings go to the output, while the error stream gets just the summary line.
  EXPECT_EQ(bad.out,
            "  COMMAND                                                                  LINT      "
            "                                                  \n"
            "  install INSTALLED_PACKAGE_NAME --package PACKAGE_NAME --version VERSION  unexpected "
            "flag shiny, expected standard flag               \n"
            "  package                                                                  unknown "
            "subcommand term frobnicate, expected standard term  \n"
            "---\n");
  EXPECT_EQ(bad.err, "Error: cli command tree linting failed\n");
}

// A run over the real tree (default_registry) as it starts, or with every command built first.
struct TreeRun {
  Result result;
  std::set<std::string> built;  // the root's children that the run built
};
// The streams belong to this call, so the two runs that are compared share no output.
TreeRun run_real_tree(const cli::Args& args, bool built_whole) {
  std::ostringstream out, err;
  std::istringstream in;
  auto p = plugin::new_plugin(descriptor());
  Invocation inv =
      invoke(*p, std::make_shared<AdapterUI>(out, err, in), trisk::cmd::default_registry());
  // The empty callback is enough, since visiting a command builds it. for_each_command, in
  // contrast, leaves lazy commands to be handled when they are built.
  if (built_whole) p->cmd().visit([](cli::Command&) {});
  int status = p->execute(args, out, err);
  TreeRun r{{status, out.str(), err.str()}, {}};
  // Read after the run, because commands are built while it goes on. Listing the children must not
  // build them, or the set would say nothing about the run.
  for (const auto& child : p->cmd().listed_children()) {
    if (child->built()) r.built.insert(child->name());
  }
  return r;
}

// A run builds the groups and top-level commands it reaches and no others, and prints what it
// prints over the tree built whole, byte for byte: the root's listings read what the registration
// table says of the commands not built.
TEST_F(AdapterTest, RealTreeBuildsOnlyWhatARunReaches) {
  // These are expected as built in each case, whatever the command line asks for.
  const std::set<std::string> builtins = {"describe", "generate-docs", "info",
                                          "lint",     "post-install",  "version"};
  const std::set<std::string> everything = {"available", "init",       "install",    "installed",
                                            "release",   "repository", "completion", "help"};
  struct Case {
    cli::Args args;
    std::set<std::string> built;  // besides the built-in commands
  };
  // An alias builds the group it stands for: `i` gives `installed`, `repo` gives `repository`. A
  // misspelt word below a group (`lisst`) still builds that group, while a misspelt one at the
  // root (`instal`) builds no further command.
  const Case cases[] = {
      {{"version"}, {"help", "completion"}},
      {{"--help"}, {"help", "completion"}},
      {{"help"}, {"help", "completion"}},
      {{"instal"}, {"help", "completion"}},  // the root lists its commands
      {{"--kubeconfig", "/nonexistent", "version"}, {"help", "completion"}},
      {{"installed", "list", "--help"}, {"help", "completion", "installed"}},
      {{"i", "lisst"}, {"help", "completion", "installed"}},
      {{"repository", "--help"}, {"help", "completion", "repository"}},
      {{"repo", "release", "--help"}, {"help", "completion", "repository"}},
      {{"install", "--help"}, {"help", "completion", "install"}},
      {{"help", "available", "get"}, {"help", "completion", "available"}},
      {{"release", "--nonsense"}, {"help", "completion", "release"}},
      {{"__complete", "installed", "l"}, {"help", "completion", "installed"}},
      {{"__complete", "install", "--values-validation", ""},
       {"help", "completion", "install", "__complete"}},
      // Completing a command word, linting and the documentation walk the whole tree.
      {{"__complete", ""}, everything},
      {{"lint"}, everything},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const TreeRun lazy = run_real_tree(c.args, false);
    const TreeRun whole = run_real_tree(c.args, true);
    // The two runs are compared only with each other, so command lines that fail, such as `release
    // --nonsense`, can be used as well.
    EXPECT_EQ(lazy.result.status, whole.result.status);
    EXPECT_EQ(lazy.result.out, whole.result.out);
    EXPECT_EQ(lazy.result.err, whole.result.err);
    std::set<std::string> want = builtins;
    want.insert(c.built.begin(), c.built.end());
    want.erase("__complete");  // the completion entry is detached after its run
    // The sets must be equal, so a command built without need fails the test just like one that is
    // missing.
    EXPECT_EQ(lazy.built, want);
  }
}

TEST(AdapterUI, WriteFailuresAndUnserialisableJSON) {
  // With no buffer behind it the stream stays bad even after clear(), so the adapter's recovery
  // cannot make a later write succeed.
  std::ostream broken(nullptr);  // every write fails
  std::ostringstream err;
  std::istringstream in;
  AdapterUI failing(broken, err, in);
  failing.print_line("hello");
  failing.print_line("Target cluster 'x'");  // dropped before any write
  // Exactly one message: the notice is recognised before the write and therefore causes no
  // failure.
  EXPECT_EQ(err.str(), "UI.PrintLinef failed (message='hello')\n");

  // One table takes the array branch of flush_json and two take the object branch; each has its
  // own fallback text.
  for (int tables : {1, 2}) {
    std::ostringstream out;
    AdapterUI adapter(out, err, in);
    // The second argument defaults to collecting, so the tables wait for flush_json.
    adapter.set_output_format("json");
    Table t;
    t.header = {{"name", "Name", false}};
    // These bytes are not valid UTF-8, which makes the JSON library throw when it writes the text.
    t.rows = {{new_value_string("\xff\xfe")}};
    for (int i = 0; i < tables; ++i) adapter.print_table(t);
    adapter.flush_json();
    EXPECT_EQ(out.str(), tables == 1 ? "[]\n" : "{}\n");
  }

  std::ostringstream out;
  AdapterUI adapter(out, err, in);
  adapter.set_output_format("json");
  // The row count is 0 + 2 = 2, so the "[]" shortcut does not apply, and two tables select the
  // object form.
  adapter.print_table(repos(false));
  adapter.print_table(releases());
  adapter.flush_json();  // the first table has no rows: the object starts empty
  EXPECT_EQ(out.str(),
            "{\n  \"releases\": [\n    {\n      \"released-at\": \"2026-01-01\",\n      "
            "\"version\": \"1.0.0\"\n    },\n    {\n      \"released-at\": \"2026-02-01\",\n  "
            "    \"version\": \"1.1.0\"\n    }\n  ]\n}\n");
}

// A one-table command's array is on the output as soon as the table is printed (a later failure
// does not take it back, as with the aligned table); flushing adds nothing, and a command that
// printed no table still gives "[]".
TEST(AdapterUI, OneTableCommandWritesItsArrayAsItGoes) {
  std::ostringstream err;
  std::istringstream in;
  std::ostringstream out;
  AdapterUI adapter(out, err, in);
  adapter.set_output_format("json", /*several_tables=*/false);
  adapter.print_table(releases());
  const std::string want =
      "[\n  {\n    \"released-at\": \"2026-01-01\",\n    \"version\": \"1.0.0\"\n  },\n  {\n    "
      "\"released-at\": \"2026-02-01\",\n    \"version\": \"1.1.0\"\n  }\n]\n";
  // Checked before the flush, to show that the array is written by print_table itself.
  EXPECT_EQ(out.str(), want);
  adapter.flush_json();
  EXPECT_EQ(out.str(), want);
  // Nothing was collected, so flush_json had nothing to print a second time.
  EXPECT_TRUE(adapter.tables().empty());

  std::ostringstream none;
  AdapterUI quiet(none, err, in);
  quiet.set_output_format("json", false);
  // No table was printed, so the flush itself has to supply the empty array.
  quiet.flush_json();
  EXPECT_EQ(none.str(), "[]\n");
}

TEST(RunMainDeathTest, InvalidDescriptorIsOneFatalLine) {
  // descriptor() makes a new object on each call, so the changes below do not reach other tests.
  auto d = descriptor();
  // The leading `v` is missing, which makes the version invalid. Together with the empty group
  // there are two faults, and the message must name both on one line, joined by a semicolon.
  d->version = "3.6.2";
  d->group = "";
  // The fatal log call ends the process, so this needs a child process, and the `version` command
  // is never run.
  EXPECT_EXIT(run_main(d, {"version"}), testing::ExitedWithCode(1),
              "^\\[x\\] : invalid PluginDescriptor specified: plugin \"package\": version "
              "\"3.6.2\" is not a valid semantic version; plugin \"package\": group cannot be "
              "empty\n$");
}

}  // namespace
}  // namespace cmd::package
