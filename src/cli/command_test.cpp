/*
 * Exercises the command library from outside: it builds small trees, feeds them argument lists and
 * compares exit status, both output streams and a log written by the callbacks. Most expected
 * texts are compared in full, so a change of spacing or order in help, errors or Markdown shows up
 * as a failure. The first fixture builds its commands at once, while the one near the end hands
 * over factories and records when they are called. Callbacks write into members of the fixture,
 * which is how a test sees what ran and in which order. A tree keeps state between runs, such as
 * which flags were set, so table tests build a new one for each case.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "cli/docs.h"

namespace cli {
namespace {

// A small tree shaped like the real one:
//   jex (--debug, -y/--yes persistent)
//     package
//       repository (repo, r)
//         list (l, ls)  -n/--namespace
//         add NAME      exactly one argument
//     version
//     generate-docs (hidden)
struct Tree {
  // Keeps the whole tree alive. The raw pointers below only borrow commands that the tree holds,
  // so they are valid as long as those commands stay attached.
  CommandPtr root = make_command("jex");
  Command* package = nullptr;
  Command* repository = nullptr;
  Command* list = nullptr;
  Command* add = nullptr;
  // Filled by run functions and hooks in the order they fire. Tests compare the whole list, so a
  // callback that should have stayed quiet is caught as well as a missing one.
  std::vector<std::string> calls;
  // The parser writes the value of -n/--namespace here, and the run function of list reads it
  // back. Without the flag it holds "default".
  std::string namespace_name;
  bool yes = false;

  // The flags are bound to members and the run functions capture this, so a Tree has to stay at
  // the address where it was constructed; a copy or move would leave them pointing at the old
  // object.
  Tree() {
    root->short_help = "Demo tool";
    root->persistent_flags().bool_flag("debug", "", false, "Include debug output");
    root->persistent_flags().bool_var(yes, "yes", "y", false, "Assume yes for any prompt");

    package = &root->add_command(make_command("package"));
    package->short_help = "Package management";

    repository = &package->add_command(make_command("repository"));
    repository->aliases = {"repo", "r"};
    repository->short_help = "Manage package repositories";

    list = &repository->add_command(make_command("list"));
    list->aliases = {"l", "ls"};
    list->short_help = "List package repositories";
    list->long_help = "List all repositories.\n";
    list->example = "  jex package repository list -n prod";
    list->args = no_args();
    list->flags().string_var(namespace_name, "namespace", "n", "default", "Namespace");
    // Reads namespace_name when the command runs, not when the lambda is made, so it sees the
    // parsed value: "-n prod" logs "list ns=prod".
    list->run = [this](Command&, const Args&) { calls.push_back("list ns=" + namespace_name); };

    add = &repository->add_command(make_command("add NAME"));
    add->short_help = "Add a package repository";
    // This rule is what makes a[0] in the run function valid: with no argument the command is
    // refused before run is called.
    add->args = exact_args(1);
    add->run = [this](Command&, const Args& a) { calls.push_back("add " + a[0]); };

    auto version = make_command("version");
    version->short_help = "Print the version";
    // Writes to the stream given to execute, not to standard output, so the text ends up in
    // Result::out.
    version->run = [](Command& c, const Args&) { c.out() << "v1.2.3\n"; };
    root->add_command(version);

    auto docs = make_command("generate-docs");
    docs->short_help = "Generate documentation";
    docs->hidden = true;
    // Does nothing, but having a run function makes the command runnable. Without one, executing
    // it would print help, as it does for the package and repository groups.
    docs->run = [](Command&, const Args&) {};
    root->add_command(docs);
  }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  // Uses new streams for each call, so a result holds the text of that run alone. The tree itself
  // is not reset: calls and the flags keep what earlier runs left in them.
  Result run(const Args& argv) {
    std::ostringstream out, err;
    int status = root->execute(argv, out, err);
    return {status, out.str(), err.str()};
  }
};

// The completion and help entries come from the library, as the fixture adds neither. The hidden
// generate-docs is not listed, yet its 13 letters still set the column: names are padded to 13
// plus one space, where trees with shorter names get 11 plus one.
const char* const kRootHelp =
    "Demo tool\n"
    "\n"
    "Usage:\n"
    "  jex [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion    Generate the autocompletion script for the specified shell\n"
    "  help          Help about any command\n"
    "  package       Package management\n"
    "  version       Print the version\n"
    "\n"
    "Flags:\n"
    "      --debug   Include debug output\n"
    "  -h, --help    help for jex\n"
    "  -y, --yes     Assume yes for any prompt\n"
    "\n"
    "Use \"jex [command] --help\" for more information about a command.\n";

// The long help takes the place of the short one, and its trailing newline is dropped, leaving one
// blank line before the usage. Flags declared on the root appear in their own block, which is
// aligned separately from the local flags. A default is shown for the string flag but not for a
// bool that defaults to false.
const char* const kListHelp =
    "List all repositories.\n"
    "\n"
    "Usage:\n"
    "  jex package repository list [flags]\n"
    "\n"
    "Aliases:\n"
    "  list, l, ls\n"
    "\n"
    "Examples:\n"
    "  jex package repository list -n prod\n"
    "\n"
    "Flags:\n"
    "  -h, --help               help for list\n"
    "  -n, --namespace string   Namespace (default \"default\")\n"
    "\n"
    "Global Flags:\n"
    "      --debug   Include debug output\n"
    "  -y, --yes     Assume yes for any prompt\n";

// A group without a run function gets only the "[command]" usage line. Its children are listed by
// name, add before list, although list was added first.
const char* const kRepositoryHelp =
    "Manage package repositories\n"
    "\n"
    "Usage:\n"
    "  jex package repository [command]\n"
    "\n"
    "Aliases:\n"
    "  repository, repo, r\n"
    "\n"
    "Available Commands:\n"
    "  add         Add a package repository\n"
    "  list        List package repositories\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for repository\n"
    "\n"
    "Global Flags:\n"
    "      --debug   Include debug output\n"
    "  -y, --yes     Assume yes for any prompt\n"
    "\n"
    "Use \"jex package repository [command] --help\" for more information about a command.\n";

// The usage text alone, without the description that help puts above it. This is what follows an
// error message.
const char* const kAddUsage =
    "Usage:\n"
    "  jex package repository add NAME [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for add\n"
    "\n"
    "Global Flags:\n"
    "      --debug   Include debug output\n"
    "  -y, --yes     Assume yes for any prompt\n";

TEST(Help, LayoutIsByteExact) {
  struct Case {
    Args argv;
    std::string out;
  };
  // The cases reach the same pages by flag, by the help command, through aliases, and with --help
  // placed before the command words. The one with "-n x" also shows that the printed default stays
  // "default" when the command line sets another value.
  const std::vector<Case> cases = {
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{}, kRootHelp},  // not runnable: help, status 0
      {{"help"}, kRootHelp},
      {{"package", "repository", "list", "--help"}, kListHelp},
      {{"package", "repo", "ls", "-n", "x", "-h"}, kListHelp},
      {{"help", "package", "r", "l"}, kListHelp},
      {{"package", "repository", "--help"}, kRepositoryHelp},
      {{"--help", "package", "repository"}, kRepositoryHelp},
      {{"package", "repository"}, kRepositoryHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Tree t;
    auto r = t.run(c.argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // list has a run function, so an empty log proves that asking for help keeps it from being
    // called.
    EXPECT_TRUE(t.calls.empty());
  }
}

TEST(Help, RunnableGroupAndHelpTopics) {
  auto root = make_command("tool");
  root->short_help = "Tool";
  // An empty run function is enough to make the root runnable, which adds the "tool [flags]" line
  // above "tool [command]".
  root->run = [](Command&, const Args&) {};
  // Has neither a run function nor children, so it is listed under the additional help topics and
  // not among the available commands.
  auto& topic = root->add_command(make_command("topic"));
  topic.short_help = "About topics";
  auto& run = root->add_command(make_command("run"));
  run.short_help = "Run it";
  run.run = [](Command&, const Args&) {};
  std::ostringstream out, err;
  EXPECT_EQ(root->execute({"-h"}, out, err), 0);
  EXPECT_EQ(out.str(),
            "Tool\n"
            "\n"
            "Usage:\n"
            "  tool [flags]\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  run         Run it\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n"
            "\n"
            "Additional help topics:\n"
            "  tool topic      About topics\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  // A help topic's own help is its text alone.
  std::ostringstream out2;
  // Runs the same root a second time. It gets a new output stream but shares err with the first
  // run, so the check on err below covers both.
  EXPECT_EQ(root->execute({"help", "topic"}, out2, err), 0);
  EXPECT_EQ(out2.str(), "About topics\n\n");
  EXPECT_EQ(err.str(), "");
}

TEST(Execute, RunsCommandsAndReportsErrors) {
  struct Case {
    Args argv;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> calls;
  };
  // After an error the usage text is followed by one more newline, which the help output does not
  // have.
  const std::string add_usage = std::string(kAddUsage) + "\n";
  // Some cases work in pairs. After "--" the word "-x" is a plain argument, while without it the
  // same word is an unknown shorthand. "pakage" is close enough to package to get a suggestion,
  // while "frob" gets none. For list the expected usage is cut out of its help page from "Usage:"
  // onwards, because errors leave out the description. An unknown help topic is reported on the
  // normal output with status 0.
  const std::vector<Case> cases = {
      {{"version"}, 0, "v1.2.3\n", "", {}},
      {{"package", "repository", "list"}, 0, "", "", {"list ns=default"}},
      {{"package", "r", "l", "-n", "prod"}, 0, "", "", {"list ns=prod"}},
      {{"-y", "package", "--namespace=a", "repo", "ls"}, 0, "", "", {"list ns=a"}},
      {{"package", "repository", "add", "--debug", "main"}, 0, "", "", {"add main"}},
      {{"package", "repository", "add", "--", "-x"}, 0, "", "", {"add -x"}},
      {{"generate-docs"}, 0, "", "", {}},  // hidden commands still run
      {{"package", "repository", "add"},
       1,
       "",
       "Error: accepts 1 arg(s), received 0\n" + add_usage,
       {}},
      {{"package", "repository", "add", "a", "b"},
       1,
       "",
       "Error: accepts 1 arg(s), received 2\n" + add_usage,
       {}},
      {{"package", "repository", "add", "--color", "a"},
       1,
       "",
       "Error: unknown flag: --color\n" + add_usage,
       {}},
      {{"package", "repository", "add", "-x", "a"},
       1,
       "",
       "Error: unknown shorthand flag: 'x' in -x\n" + add_usage,
       {}},
      {{"package", "repository", "list", "extra"},
       1,
       "",
       "Error: unknown command \"extra\" for \"jex package repository list\"\n" +
           std::string(kListHelp).substr(std::string(kListHelp).find("Usage:")) + "\n",
       {}},
      {{"frob"},
       1,
       "",
       "Error: unknown command \"frob\" for \"jex\"\nRun 'jex --help' for usage.\n",
       {}},
      {{"pakage"},
       1,
       "",
       "Error: unknown command \"pakage\" for \"jex\"\n\nDid you mean this?\n\tpackage\n\n"
       "Run 'jex --help' for usage.\n",
       {}},
      // A group below the root takes unknown words as arguments: not runnable, so help.
      {{"package", "repository", "frob"}, 0, kRepositoryHelp, "", {}},
      {{"help", "nothing"},
       0,
       "",
       std::string("Unknown help topic [`nothing`]\n") +
           std::string(kRootHelp).substr(std::string(kRootHelp).find("Usage:")),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Tree t;
    auto r = t.run(c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Compared for the failing cases too: there the list is empty, which shows that a refused
    // command line never reaches the run function.
    EXPECT_EQ(t.calls, c.calls);
  }
}

TEST(Execute, ArgumentRules) {
  struct Case {
    // A rule accepts by returning and refuses by throwing; the message of the exception becomes
    // the error text. The lambda at the end of the table shows that a custom rule works the same
    // way as the supplied ones.
    ArgsRule rule;
    Args args;
    std::string error;  // empty: accepted
  };
  // Bounds are inclusive: maximum 1 accepts none and refuses two, and range 1 to 2 refuses three.
  // Messages that name the command use its full path, "jex run", which is why the rule is tested
  // on a child and not on the root.
  const std::vector<Case> cases = {
      {exact_args(1), {}, "accepts 1 arg(s), received 0"},
      {exact_args(1), {"a"}, ""},
      {maximum_n_args(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {maximum_n_args(1), {}, ""},
      {minimum_n_args(2), {"a"}, "requires at least 2 arg(s), only received 1"},
      {range_args(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {no_args(), {"x"}, "unknown command \"x\" for \"jex run\""},
      {arbitrary_args(), {"x", "y"}, ""},
      {only_valid_args(), {"blue"}, "invalid argument \"blue\" for \"jex run\""},
      {match_all({minimum_n_args(1), only_valid_args()}), {"red"}, ""},
      {[](const Command&, const Args& a) {
         // The check for an empty list has to come first, since a rule is also called when there
         // are no arguments and a[0] would then not exist.
         if (!a.empty() && a[0].find('/') != std::string::npos)
           throw base::Error("names have no slashes");
       },
       {"a/b"},
       "names have no slashes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto root = make_command("jex");
    auto& run = root->add_command(make_command("run"));
    bool ran = false;
    run.valid_args = {"red", "green\tThe colour of grass"};
    run.args = c.rule;
    // Keeps the usage text out of err, so the error line can be compared exactly.
    run.silence_usage = true;
    run.run = [&](Command&, const Args&) { ran = true; };
    Args argv = {"run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    int status = root->execute(argv, out, err);
    if (c.error.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(ran);
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_FALSE(ran);
      EXPECT_EQ(err.str(), "Error: " + c.error + "\n");
    }
  }
}

TEST(Execute, HookOrderAndPersistentHooksOfTheNearestAncestor) {
  Tree t;
  // Makes a callback that logs its label, the command it was given and the number of arguments.
  // The label is captured by value because the parameter is gone by the time the hook fires; the
  // tree outlives its hooks, so a reference will do.
  auto hook = [&t](std::string name) {
    return [&t, name](Command& c, const Args& a) {
      t.calls.push_back(name + ":" + c.name() + ":" + std::to_string(a.size()));
    };
  };
  t.root->persistent_pre_run = hook("root-ppre");
  t.root->persistent_post_run = hook("root-ppost");
  t.repository->persistent_pre_run = hook("repo-ppre");
  t.add->pre_run = hook("pre");
  t.add->run = hook("run");
  t.add->post_run = hook("post");
  EXPECT_EQ(t.run({"package", "repository", "add", "x"}).status, 0);
  // The persistent hooks are looked up separately. The pre hook on repository replaces the one on
  // the root, so "root-ppre" is missing, while repository has no post hook and the search goes on
  // up to the root. Each hook is given the command being executed, add, and not the command it was
  // set on.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"repo-ppre:add:1", "pre:add:1", "run:add:1",
                                               "post:add:1", "root-ppost:add:1"}));

  // A failing run stops the post hooks and its error is printed.
  t.calls.clear();
  t.add->run = [](Command&, const Args&) { throw base::Error("Creating repository: boom"); };
  t.add->silence_usage = true;
  auto r = t.run({"package", "repository", "add", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Creating repository: boom\n");
  // The log ends at the pre hook: neither the command's own post hook nor the persistent one on
  // the root is called after the throw.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"repo-ppre:add:1", "pre:add:1"}));
}

TEST(Execute, SilencingAndDeprecation) {
  {
    Tree t;
    // Set on the root but effective for add below it. It removes only the "Error:" line: the usage
    // is still printed and the status is still 1.
    t.root->silence_errors = true;
    auto r = t.run({"package", "repository", "add"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kAddUsage) + "\n");
  }
  {
    Tree t;
    // Usage silenced from inside the hook, as commands do once their arguments are fine.
    t.add->run = [](Command& c, const Args&) {
      // Takes effect although it is set in the middle of the run, so the flag must be read after
      // the run function has thrown and not before it starts.
      c.silence_usage = true;
      throw base::Error("no access");
    };
    auto r = t.run({"package", "repository", "add", "x"});
    EXPECT_EQ(r.err, "Error: no access\n");
  }
  {
    Tree t;
    t.add->deprecated = "use \"create\" instead";
    auto r = t.run({"package", "repository", "add", "x"});
    EXPECT_EQ(r.status, 0);
    // The notice goes to the error stream, but the command still runs and succeeds.
    EXPECT_EQ(r.err, "Command \"add\" is deprecated, use \"create\" instead\n");
    EXPECT_EQ(t.calls, (std::vector<std::string>{"add x"}));
    // Deprecated commands leave the listing.
    EXPECT_EQ(t.run({"package", "repository", "-h"}).out.find("  add "), std::string::npos);
  }
  {
    Tree t;
    t.list->mark_flag_required("namespace");
    // Declared on the root but marked as required through list, so marking has to find inherited
    // flags as well as local ones.
    t.root->persistent_flags().string_flag("url", "", "", "URL");
    t.list->mark_flag_required("url");
    auto r = t.run({"package", "repository", "list"});
    EXPECT_EQ(r.status, 1);
    // Only the start is compared, because the usage text follows. Both missing flags are named in
    // a single error.
    EXPECT_TRUE(r.err.starts_with("Error: required flag(s) \"namespace\", \"url\" not set\n"))
        << r.err;
  }
}

TEST(Execute, SurvivesReparentingDuringRun) {
  // A documentation run attaches the tree under a temporary root that is gone when the hook
  // returns; the post hooks and the error report still find their way.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Tree t;
    t.root->persistent_post_run = [&t](Command& c, const Args&) {
      t.calls.push_back("post " + c.command_path());
    };
    t.list->silence_usage = true;
    t.list->run = [&t, fail](Command&, const Args&) {
      auto docs = make_command("docs");
      // While docs exists it is the parent of the root, so the path logged next starts with
      // "docs". The local pointer goes away when the lambda ends, also when it ends by the throw,
      // and that happens before execute calls the post hook or reports the error.
      docs->add_command(t.root);
      t.calls.push_back(t.list->command_path());
      if (fail) throw base::Error("generation failed");
    };
    auto r = t.run({"package", "repository", "list"});
    EXPECT_EQ(r.status, fail ? 1 : 0);
    EXPECT_EQ(r.err, fail ? "Error: generation failed\n" : "");
    // The temporary parent must clear the link when it is destroyed; otherwise the root would
    // point at a dead command and command_path would follow it.
    EXPECT_EQ(t.root->parent(), nullptr);
    std::vector<std::string> expected = {"docs jex package repository list"};
    if (!fail) expected.push_back("post jex package repository list");
    EXPECT_EQ(t.calls, expected);
  }
}

TEST(Execute, CompletionRequestsRunNoHooks) {
  Tree t;
  t.root->persistent_pre_run = [&t](Command&, const Args&) { t.calls.push_back("ppre"); };
  t.root->persistent_post_run = [&t](Command&, const Args&) { t.calls.push_back("ppost"); };
  // The empty last word asks for everything that can follow repository, and this variant of the
  // request returns names without descriptions.
  auto r = t.run({"__completeNoDesc", "package", "repository", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "add\nlist\n:4\n");
  EXPECT_TRUE(t.calls.empty());
  // The entry point is gone from the tree afterwards, and a malformed request is an error
  // without usage.
  EXPECT_EQ(t.root->find_child("__complete"), nullptr);
  // The error comes from the argument rule and does not say that the command is unknown, so the
  // entry point is put back for each request even though the previous run removed it.
  r = t.run({"__complete"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: requires at least 1 arg(s), only received 0\n");
}

TEST(Tree, NamesPathsAndLookup) {
  Tree t;
  // The annotation replaces the root's name wherever a path is built, so it also shows up in the
  // paths and use lines of commands below the root.
  t.root->annotations[std::string(kCommandDisplayNameAnnotation)] = "jex pkg";
  EXPECT_EQ(t.list->command_path(), "jex pkg package repository list");
  EXPECT_EQ(t.add->use_line(), "jex pkg package repository add NAME [flags]");
  EXPECT_EQ(t.root->use_line(), "jex [flags]");  // the root keeps its own name
  EXPECT_EQ(t.repository->name_and_aliases(), "repository, repo, r");
  EXPECT_EQ(t.package->find_child("r"), t.repository);
  EXPECT_EQ(t.repository->find_child("ls"), t.list);
  EXPECT_EQ(t.repository->find_child("nope"), nullptr);
  // Command words are taken out and everything else is returned in its original order, with flags
  // left unparsed. As -y takes no value, the "repo" after it is still matched as a command.
  auto [found, rest] = t.root->find({"package", "-y", "repo", "add", "--debug", "x"});
  EXPECT_EQ(found, t.add);
  EXPECT_EQ(rest, (Args{"-y", "--debug", "x"}));
  // An unknown word at the root throws here, whereas find_child answers a missing name with a null
  // pointer.
  EXPECT_THROW(t.root->find({"nope"}), base::Error);

  std::vector<std::string> visited;
  // Visits a parent before its children, and children in the order they were added, so list comes
  // before add, unlike in the help. Hidden commands are included. The help and completion commands
  // are absent because this tree has not been executed yet.
  t.root->visit([&](Command& c) { visited.push_back(c.name()); });
  EXPECT_EQ(visited, (std::vector<std::string>{"jex", "package", "repository", "list", "add",
                                               "version", "generate-docs"}));
  std::vector<std::string> parents;
  // Starts at the nearest parent and ends at the root; the command itself is not visited.
  t.list->visit_parents([&](Command& c) { parents.push_back(c.name()); });
  EXPECT_EQ(parents, (std::vector<std::string>{"repository", "package", "jex"}));

  // Flags by name across the levels; "changed" after parsing.
  EXPECT_NE(t.list->flag("namespace"), nullptr);
  EXPECT_NE(t.list->flag("debug"), nullptr);
  // The search for a flag goes up to the ancestors and never down, so a group does not see the
  // flags of its children.
  EXPECT_EQ(t.repository->flag("namespace"), nullptr);
  EXPECT_EQ(t.run({"package", "repository", "list", "--debug"}).status, 0);
  // Given on the command line of list but declared on the root: the change is visible from both
  // ends.
  EXPECT_TRUE(t.list->flag_changed("debug"));
  EXPECT_FALSE(t.list->flag_changed("namespace"));
  EXPECT_TRUE(t.root->persistent_flags().changed("debug"));
}

TEST(Tree, LocalFlagShadowsInherited) {
  Tree t;
  bool local_yes = false;
  // Takes the name of the root's --yes but declares no shorthand, which is what the last check of
  // this test relies on.
  t.add->flags().bool_var(local_yes, "yes", "", false, "Local yes");
  EXPECT_EQ(t.run({"package", "repository", "add", "--yes", "x"}).status, 0);
  EXPECT_TRUE(local_yes);
  // The parser wrote to the local variable only; the flag of the same name on the root was not
  // touched.
  EXPECT_FALSE(t.yes);
  EXPECT_EQ(t.add->inherited_flags().lookup("yes"), nullptr);
  // The inherited shorthand is dropped where the local flag takes the name.
  EXPECT_NE(t.run({"package", "repository", "add", "-y", "x"}).status, 0);
}

TEST(Tree, DeepCopySharesNothingStructural) {
  Tree t;
  // Added by hand because the tree is not executed here. The copy then has a help command to carry
  // over, and that pointer must lead to the copied command, not back into the original tree.
  t.root->init_default_help_cmd();
  CommandPtr copy = t.root->deep_copy();
  EXPECT_EQ(copy->parent(), nullptr);
  ASSERT_NE(copy->help_command(), nullptr);
  EXPECT_NE(copy->help_command(), t.root->help_command());
  Command* copied_list = copy->find({"package", "repository", "list"}).first;
  ASSERT_NE(copied_list, t.list);
  EXPECT_EQ(copied_list->command_path(), "jex package repository list");
  copied_list->use = "renamed";
  EXPECT_EQ(t.list->name(), "list");
  EXPECT_EQ(t.list->parent(), t.repository);
  // Flags are shared objects.
  EXPECT_EQ(copied_list->flags().lookup("namespace"), t.list->flags().lookup("namespace"));
}

TEST(Templates, UsageTemplatesFunctionsAndCallbacks) {
  // Registered through a free function, so the name is not tied to one tree. In the template
  // below, ".Name | shout" passes the piped value as the first argument.
  add_template_func("shout", [](const std::vector<TemplateValue>& a) -> TemplateValue {
    std::string s = std::get<std::string>(a.at(0));
    // toupper needs a value that fits an unsigned char, and a plain char can be negative; hence
    // the cast before the call.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  });
  add_template_func("pathOf", [](const std::vector<TemplateValue>& a) -> TemplateValue {
    // The dot in a template stands for the command being rendered and arrives as a pointer to it.
    return std::get<const Command*>(a.at(0))->command_path();
  });
  Tree t;
  // For add, rpad fills the name up to six characters, giving "[add   ]". The "{{-" removes the
  // newline before it, so the two spaces follow directly on the same line. A name longer than the
  // width is not cut: "version" has seven letters and stays as it is.
  t.root->set_usage_template(
      "Usage of {{ pathOf . }}: {{ .Name | shout }} [{{rpad .Name 6}}]\n{{- \"  \" }}|\n");
  EXPECT_EQ(t.add->usage_string(), "Usage of jex package repository add: ADD [add   ]  |\n");
  // Help frame around the template's usage text.
  auto r = t.run({"package", "repository", "add", "--help"});
  EXPECT_EQ(r.out,
            "Add a package repository\n\nUsage of jex package repository add: ADD [add   ]  |\n");
  // The nearest override wins: a callback on the group covers its children.
  t.repository->set_usage_func([](Command& c) { return "group usage of " + c.name() + "\n"; });
  r = t.run({"package", "repository", "add"});
  // The callback's text ends with its own newline, and the error report adds another after it.
  EXPECT_EQ(r.err, "Error: accepts 1 arg(s), received 0\ngroup usage of add\n\n");
  // version is not below repository, so the callback does not cover it and the root's template
  // still applies.
  EXPECT_EQ(t.root->find({"version"}).first->usage_string(),
            "Usage of jex version: VERSION [version]  |\n");
  t.root->set_help_func([](Command& c) { return "custom help for " + c.name() + "\n"; });
  EXPECT_EQ(t.run({"version", "-h"}).out, "custom help for version\n");

  // Setting a faulty template does not throw; the error appears when the text is rendered. The two
  // templates further down, with an unknown field and an unclosed action, behave the same.
  t.root->set_usage_template("{{ nosuch . }}");
  EXPECT_THROW(t.root->usage_string(), base::Error);
  // The usage is rendered while an error is being reported. The first error is already printed by
  // then, so the template's own error follows as a second line, and the exception does not leave
  // execute.
  auto broken = t.run({"--bogus"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err,
            "Error: unknown flag: --bogus\nError: template: function \"nosuch\" not "
            "defined\n");
  t.root->set_usage_template("{{ .Nope }}");
  EXPECT_THROW(t.root->usage_string(), base::Error);
  t.root->set_usage_template("{{ .Name ");
  EXPECT_THROW(t.root->usage_string(), base::Error);
}

// A flag value filled after parsing; fails when asked to.
class Resolving : public FlagValue {
 public:
  // Keeps a reference to the caller's log, which must live as long as this value is resolved. In
  // the tests it is the calls list of the Tree that owns the flag, so resolving and hooks share
  // one sequence.
  Resolving(std::vector<std::string>& log, std::string fail) : log_(log), fail_(std::move(fail)) {}
  std::string type() const override { return "string"; }
  std::string string() const override { return value_; }
  void set(std::string_view text) override { value_ = text; }
  // Opts in to the step after parsing in which execute calls resolve.
  bool resolvable() const override { return true; }
  // Logs before it can throw, so a failed attempt is recorded too. The log shows the text from
  // before the change: a value that was never set gives "resolve " with nothing after the space,
  // and then becomes "resolved".
  void resolve() override {
    log_.push_back("resolve " + value_);
    if (value_ == fail_) throw base::errorf("cannot resolve {}", value_);
    if (value_.empty()) value_ = "resolved";
  }

 private:
  std::vector<std::string>& log_;
  std::string fail_;
  std::string value_;
};

TEST(Execute, ResolvesFlagValuesBeforeTheHooks) {
  Tree t;
  t.root->persistent_flags().add(std::make_shared<Resolving>(t.calls, "bad-a"), "a-config", "",
                                 "A");
  t.list->flags().add(std::make_shared<Resolving>(t.calls, "bad-b"), "b-config", "", "B");
  t.list->pre_run = [&t](Command&, const Args&) { t.calls.push_back("pre"); };
  EXPECT_EQ(t.run({"package", "repository", "list", "--b-config=x"}).status, 0);
  // The first entry is a-config, which the command line did not set; it is resolved all the same.
  // Both values are ready before pre_run, so hooks can rely on them.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"resolve ", "resolve x", "pre", "list ns=default"}));
  EXPECT_EQ(t.list->flag("a-config")->value->string(), "resolved");

  // Every resolvable flag is tried; the last failure is the command's error.
  Tree u;
  u.root->persistent_flags().add(std::make_shared<Resolving>(u.calls, "bad-a"), "a-config", "",
                                 "A");
  u.list->flags().add(std::make_shared<Resolving>(u.calls, "bad-b"), "b-config", "", "B");
  u.list->silence_usage = true;
  // Both values match their fail text, so both throw. The failure of a-config does not stop
  // b-config from being tried, and neither pre hooks nor run follow.
  auto r = u.run({"package", "repository", "list", "--a-config=bad-a", "--b-config=bad-b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot resolve bad-b\n");
  EXPECT_EQ(u.calls, (std::vector<std::string>{"resolve bad-a", "resolve bad-b"}));

  // Switched off, nothing is resolved by the parser.
  Tree v;
  v.root->resolve_flags_before_run = false;
  // The value given below equals the fail text, so a call to resolve would make the command fail;
  // status 0 shows that it was left out.
  v.list->flags().add(std::make_shared<Resolving>(v.calls, "bad"), "b-config", "", "B");
  EXPECT_EQ(v.run({"package", "repository", "list", "--b-config=bad"}).status, 0);
  EXPECT_EQ(v.calls, (std::vector<std::string>{"list ns=default"}));
}

TEST(Markdown, PageLayout) {
  Tree t;
  // The generated line at the foot of a page would otherwise be part of the exact text compared
  // here. Set on the root, the switch holds for the page of list as well.
  t.root->disable_auto_gen_tag = true;
  t.list->flags().string_list_flag("column", "", {}, "Columns");
  // Unlike the help output, the page keeps the trailing newline of the long help, hence the two
  // blank lines before the usage block. Links point to files named after the command path, with
  // underscores for spaces and ".md" at the end.
  const std::string expected =
      "## jex package repository list\n"
      "\n"
      "List package repositories\n"
      "\n"
      "### Synopsis\n"
      "\n"
      "List all repositories.\n"
      "\n"
      "\n"
      "```\n"
      "jex package repository list [flags]\n"
      "```\n"
      "\n"
      "### Examples\n"
      "\n"
      "```\n"
      "  jex package repository list -n prod\n"
      "```\n"
      "\n"
      "### Options\n"
      "\n"
      "```\n"
      "      --column strings     Columns\n"
      "  -h, --help               help for list\n"
      "  -n, --namespace string   Namespace (default \"default\")\n"
      "```\n"
      "\n"
      "### Options inherited from parent commands\n"
      "\n"
      "```\n"
      "      --debug   Include debug output\n"
      "  -y, --yes     Assume yes for any prompt\n"
      "```\n"
      "\n"
      "### SEE ALSO\n"
      "\n"
      "* [jex package repository](jex_package_repository.md)\t - Manage package repositories\n"
      "\n";
  EXPECT_EQ(gen_markdown(*t.list), expected);

  // The function maps the file name of each link. In this tree the names already begin with "jex",
  // so it returns them unchanged, and the links can be compared with the plain file names.
  const std::string group = gen_markdown(
      *t.repository, [](const std::string& f) { return f.starts_with("jex") ? f : "jex_" + f; });
  EXPECT_NE(group.find("* [jex package](jex_package.md)\t - Package management\n"
                       "* [jex package repository add](jex_package_repository_add.md)\t - Add a "
                       "package repository\n"
                       "* [jex package repository list](jex_package_repository_list.md)\t - List "
                       "package repositories\n\n"),
            std::string::npos)
      << group;
  EXPECT_EQ(group.find("```\njex package repository"), std::string::npos);  // not runnable

  Tree u;
  EXPECT_NE(gen_markdown(*u.list).find("###### Auto generated on "), std::string::npos);
}

TEST(Markdown, TreeFiles) {
  Tree t;
  t.root->disable_auto_gen_tag = true;
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("cli-docs-" + std::to_string(::getpid()));
  // Needed because the generator does not create its target directory: the call with "missing"
  // further down throws.
  std::filesystem::create_directories(dir);
  // The text returned by the callback is put in front of each page, as the check on jex.md shows.
  gen_markdown_tree(*t.root, dir.string(), [](const std::string&) { return "---\n"; });
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename());
  // A directory iterator gives its entries in no particular order.
  std::sort(files.begin(), files.end());
  // Hidden commands get no page; help and completion pages are those of available commands.
  EXPECT_EQ(files,
            (std::vector<std::string>{"jex.md", "jex_package.md", "jex_package_repository.md",
                                      "jex_package_repository_add.md",
                                      "jex_package_repository_list.md", "jex_version.md"}));
  std::ifstream f(dir / "jex.md");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_TRUE(text.str().starts_with("---\n## jex\n\nDemo tool\n\n")) << text.str();
  EXPECT_THROW(gen_markdown_tree(*t.root, (dir / "missing").string()), base::Error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cli

namespace cli {
namespace {

// A root with a lazy group `tools` (two leaves) and a lazy leaf `run`; `made` counts the builds.
struct LazyTree {
  CommandPtr root = make_command("app");
  std::vector<std::string> made;
  // Names passed to the for_each_command callback, in the order the commands reached it.
  std::vector<std::string> decorated;
  // Shared by all calls to execute, so text adds up until a test clears it. The leaves write to
  // out directly through the captured this.
  std::ostringstream out, err;

  LazyTree() {
    root->short_help = "App";
    root->run = [](Command&, const Args&) {};
    // Alias and short help are given here as well as on the command the factory returns, because
    // listings and alias lookup have to work before the factory has been called.
    root->add_lazy_command(
        {.use = "tools", .aliases = {"t"}, .short_help = "Tools (a, b)", .make = [this] {
           made.push_back("tools");
           auto group = make_command("tools [command]");
           group->aliases = {"t"};
           group->short_help = "Tools (a, b)";
           for (const char* name : {"b", "a"}) {
             auto leaf = make_command(name);
             leaf->short_help = std::string("Leaf ") + name;
             // Capturing name copies only the pointer. That is enough, since it points to a string
             // literal that outlives the loop.
             leaf->run = [this, name](Command&, const Args&) { out << "ran " << name << "\n"; };
             group->add_command(leaf);
           }
           return group;
         }});
    root->add_lazy_command({.use = "run", .short_help = "Run it", .make = [this] {
                              made.push_back("run");
                              auto leaf = make_command("run NAME");
                              leaf->short_help = "Run it";
                              leaf->flags().bool_flag("fast", "f", false, "Go fast");
                              leaf->run = [this](Command&, const Args& args) {
                                out << "run " << args.size() << "\n";
                              };
                              return leaf;
                            }});
    // Registered before either lazy command is built. It is applied to the root at once and to a
    // lazy command and its children when they are built, without itself causing a build.
    root->for_each_command([this](Command& c) { decorated.push_back(c.name()); });
  }
  int execute(const Args& args) { return root->execute(args, out, err); }
};

TEST(LazyCommand, ListingsReadTheStandInAndAWalkBuildsOnlyItsPath) {
  LazyTree t;
  // The root's help lists the stand-ins (sorted) and builds nothing.
  ASSERT_EQ(t.execute({"--help"}), 0);
  EXPECT_EQ(t.out.str(),
            "App\n\nUsage:\n  app [flags]\n  app [command]\n\nAvailable Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  run         Run it\n"
            "  tools       Tools (a, b)\n\nFlags:\n  -h, --help   help for app\n\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_TRUE(t.made.empty());
  // So do the suggestions for an unknown command.
  EXPECT_EQ(t.execute({"tool"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"tool\" for \"app\"\n\nDid you mean this?\n\ttools\n\n"
            "Run 'app --help' for usage.\n");
  EXPECT_TRUE(t.made.empty());

  // An alias on the command line builds that one command; the tree's decoration follows it.
  const Command* stand_in = t.root->listed_children()[0].get();
  EXPECT_FALSE(stand_in->built());
  // Drops the help text printed by the first run, so the next check sees only what the leaf wrote.
  t.out.str("");
  ASSERT_EQ(t.execute({"t", "a"}), 0) << t.err.str();
  EXPECT_EQ(t.out.str(), "ran a\n");
  EXPECT_EQ(t.made, (std::vector<std::string>{"tools"}));
  // The two leaves are decorated along with their group. The help and completion commands that
  // execute added are not passed to the callback.
  EXPECT_EQ(t.decorated, (std::vector<std::string>{"app", "tools", "b", "a"}));
  EXPECT_EQ(stand_in->name(), "tools");  // what a listing handed out stays valid
  Command* tools = t.root->find_child("tools");
  ASSERT_NE(tools, nullptr);
  EXPECT_TRUE(tools->built());
  EXPECT_EQ(tools->parent(), t.root.get());
  EXPECT_EQ(tools->use, "tools [command]");
  EXPECT_FALSE(t.root->listed_children()[1]->built());  // `run` is still a stand-in

  // A walker of the tree builds the rest, each once.
  std::vector<std::string> visited;
  // A visit needs real children, so it builds run, while tools is not made again. Help and
  // completion with its three shells are there because the earlier runs added them.
  t.root->visit([&](Command& c) { visited.push_back(c.name()); });
  EXPECT_EQ(t.made, (std::vector<std::string>{"tools", "run"}));
  EXPECT_EQ(visited, (std::vector<std::string>{"app", "tools", "b", "a", "run", "help",
                                               "completion", "bash", "zsh", "fish"}));
  ASSERT_EQ(t.execute({"run", "-f", "x"}), 0) << t.err.str();
  // Executing run after the visit uses the command already built and does not call the factory
  // again.
  EXPECT_EQ(t.made.size(), 2u);
}

TEST(LazyCommand, CopiesAndCompletionSeeTheBuiltCommands) {
  LazyTree t;
  // Copying builds each lazy command in the original first, so the copy holds real commands. The
  // lookup of "fast" confirms it, as that flag is declared inside the factory.
  CommandPtr copy = t.root->deep_copy();
  EXPECT_EQ(t.made, (std::vector<std::string>{"tools", "run"}));
  ASSERT_NE(copy->find_child("run"), nullptr);
  EXPECT_NE(copy->find_child("run")->flags().lookup("fast"), nullptr);

  LazyTree c;
  ASSERT_EQ(c.execute({"__complete", "run", "--f"}), 0) << c.err.str();
  EXPECT_EQ(c.out.str(), "--fast\tGo fast\n:4\n");
  // Completing flags needs the real command, but only the one on the path: tools stays unbuilt.
  EXPECT_EQ(c.made, (std::vector<std::string>{"run"}));
}

TEST(LazyCommand, AFactoryThatBuildsNothingIsAnError) {
  CommandPtr root = make_command("app");
  // An empty result from a factory is noticed only when the command is first looked up, whereas
  // leaving out the factory altogether is refused as soon as the command is added.
  root->add_lazy_command({.use = "broken", .make = [] { return CommandPtr(); }});
  EXPECT_THROW(root->find_child("broken"), base::Error);
  EXPECT_THROW(root->add_lazy_command({.use = "no-factory"}), base::Error);
}

}  // namespace
}  // namespace cli
