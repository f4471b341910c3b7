// The built jex-package and jex, run as a user runs them: argument vectors, environment, standard
// streams and exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "support/e2e.h"
#include "support/help_texts.h"

namespace {

namespace fs = std::filesystem;

// The other two paths are built from this one, so it must stay above them: globals in one file are
// initialised in the order they are written.
const std::string kBin = std::string(JEX_BINARY_DIR) + "/bin";
const std::string kPlugin = kBin + "/jex-package";
const std::string kJex = kBin + "/jex";

using e2e::Result;

// Runs `argv` (the program first) through the shared runner, as a user runs it.
Result run(const std::vector<std::string>& argv, const e2e::RunOptions& options = {}) {
  // The list must not be empty, as its first element is the program. For example, {kJex,
  // "package"} runs kJex with the single argument "package".
  return e2e::run(argv.front(), {argv.begin() + 1, argv.end()}, options);
}

// A file that cannot be opened gives an empty string, so a missing page shows up as a failed text
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decided when the test is compiled, so it matches the program under test as long as both are
// built for the same machine. Other architectures give an empty string.
const char* build_arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "";
#endif
}

// The root help of the whole tree, byte for byte.
const std::string kRootUsage =
    "Usage:\n"
    "  jex package [flags]\n"
    "\n"
    "  jex package [command]\n"
    "\n"
    "Available Commands:\n"
    "  available     Manage available packages (get, list)\n"
    "  init          Initialize Package (experimental)\n"
    "  install       Install package\n"
    "  installed     Manage installed packages (create, delete, get, kick, list, pause, status, "
    "update)\n"
    "  release       Release package (experimental)\n"
    "  repository    Manage package repositories (add, delete, get, kick, list, release, update)\n"
    "\n"
    "Flags:\n" +
    help_texts::kRootFlags +
    "\n"
    "Use \"jex package [command] --help\" for more information about a command.\n";

// Three spellings must print the same text. It says "jex package" even when the plugin is started
// directly, since the help describes the command as users type it.
TEST(PluginE2E, RootHelpThroughTheLauncher) {
  for (const auto& argv :
       {std::vector<std::string>{kJex, "package", "--help"},
        std::vector<std::string>{kPlugin, "--help"}, std::vector<std::string>{kPlugin, "help"}}) {
    Result r = run(argv);
    EXPECT_EQ(r.status, 0) << argv.back();
    EXPECT_EQ(
        r.out,
        "JEX Package management (available, init, install, installed, release, repository)\n\n" +
            kRootUsage)
        << argv.back();
    EXPECT_EQ(r.err, "");
  }
}

// Unlike a request for help, this is an error: the usage goes to the error stream after the
// message, standard output stays empty and the status is 1.
TEST(PluginE2E, RootWithoutSubcommandFails) {
  Result r = run({kJex, "package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Use one of available subcommands: available, init, install, installed, "
            "release, repository\n" +
                kRootUsage + "\n");
}

TEST(PluginE2E, SelfDescription) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The second and third rows put global flags before and after the subcommand; both must be
  // accepted without changing the output. The last two rows are commands that succeed silently.
  const Case cases[] = {
      {{"version"}, "v3.6.2\n"},
      {{"--verbose", "7", "version"}, "v3.6.2\n"},
      {{"version", "--tty=false", "-y", "--column", "a"}, "v3.6.2\n"},
      {{"describe"}, "JEX Package management\n"},
      {{"info"},
       std::string("{\"name\":\"package\",\"description\":\"JEX Package management\",\"version\":"
                   "\"v3.6.2\",\"buildSHA\":\"") +
           JEX_BUILD_SHA +
           "\",\"digest\":\"\",\"group\":\"Run\",\"docURL\":\"\",\"completionType\":0,"
           "\"pluginRuntimeVersion\":\"v1.0.1\",\"binaryArch\":\"" +
           build_arch() + "\"}\n"},
      {{"lint"}, ""},
      {{"post-install"}, ""},
  };
  for (const auto& c : cases) {
    // Each row goes through the launcher, so it covers the hand-over to the plugin as well as the
    // plugin's own answer.
    std::vector<std::string> argv{kJex, "package"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST(PluginE2E, LogThresholdIsReadAtStart) {
  Result r = run({kPlugin, "version"}, {.env = {"JEX_CLI_LOG_LEVEL=abc"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "v3.6.2\n");
  // A bad level is reported but does not stop the command, which still prints its version and
  // succeeds.
  EXPECT_EQ(r.err, "invalid value \"abc\" for JEX_CLI_LOG_LEVEL\n");
  // A numeric level is accepted without a message.
  EXPECT_EQ(run({kPlugin, "version"}, {.env = {"JEX_CLI_LOG_LEVEL=9"}}).err, "");
}

TEST(PluginE2E, DebugTrace) {
  Result r = run({kPlugin, "--debug", "version"});
  EXPECT_EQ(r.status, 0);
  // A 12-hour clock time such as "03:04:05PM: ", with hours from 01 to 12.
  const std::string t = "(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9][AP]M: ";
  // The whole output must match, so the version line has to stand between the start and end lines
  // with nothing else around them. The end line carries a duration, for example "(1.25ms)".
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(t + "debug: CommandRun: start\nv3\\.6\\.2\n" + t +
                                         "debug: CommandRun: end \\([0-9.]+(ns|µs|ms|s)\\)\n")))
      << r.out;
  // Without the flag none of the trace lines may appear.
  EXPECT_EQ(run({kPlugin, "version"}).out, "v3.6.2\n");
}

TEST(PluginE2E, UnknownFlagsAndHiddenCompletion) {
  for (const char* flag : {"--color", "--json"}) {
    Result r = run({kJex, "package", flag, "version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the beginning of the error text is fixed here, so whatever follows the first line may
    // change without breaking this test.
    EXPECT_THAT(r.err, testing::StartsWith(std::string("Error: unknown flag: ") + flag + "\n"));
  }
  // The command works when called by name but must stay out of the help listing, which the last
  // check of this test covers.
  Result completion = run({kPlugin, "completion", "bash"});
  EXPECT_EQ(completion.status, 0) << completion.err;
  EXPECT_FALSE(completion.out.empty());
  EXPECT_THAT(run({kPlugin, "--help"}).out, testing::Not(testing::HasSubstr("completion")));
}

TEST(PluginE2E, GenerateDocs) {
  const base::TempDir tmp("jex_e2e_");
  const fs::path dir = tmp.path();
  // With no folder given, the default path is looked up relative to the working directory. The
  // fresh temporary folder does not contain it, so the lookup must fail.
  Result missing = run({kPlugin, "generate-docs"}, {.cwd = dir.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err,
              testing::StartsWith(
                  "Error: error reading docs output directory 'docs/cli/commands', make sure "
                  "directory exists or provide docs output directory as input value to "
                  "'--docs-dir' flag: stat docs/cli/commands: no such file or directory\n"));

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command below looks at it.
  std::ofstream(dir / "plain") << "x";
  // Here the path exists but is not a folder. The message therefore ends after the flag name,
  // without the "no such file or directory" part of the previous case.
  Result file = run({kPlugin, "generate-docs", "-d", "plain"}, {.cwd = dir.string()});
  EXPECT_EQ(file.status, 1);
  EXPECT_THAT(file.err, testing::StartsWith(
                            "Error: error reading docs output directory 'plain', make sure "
                            "directory exists or provide docs output directory as input value to "
                            "'--docs-dir' flag\n"));

  fs::create_directories(dir / "out");
  Result ok = run({kPlugin, "generate-docs", "-d", "out"}, {.cwd = dir.string()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  const std::string jex_page = read_file(dir / "out" / "jex.md");
  EXPECT_THAT(jex_page, testing::StartsWith("## jex\n\nThe main JEX CLI\n"));
  const std::string link = "* [jex package](jex_package.md)\t - JEX Package management";
  ASSERT_NE(jex_page.find(link), std::string::npos) << jex_page;
  // Searching again from one character past the first match must find nothing, so the link to the
  // package page appears exactly once.
  EXPECT_EQ(jex_page.find(link, jex_page.find(link) + 1), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "out" / "jex_package.md"));
  EXPECT_TRUE(fs::exists(dir / "out" / "jex_package_repository.md"));
  EXPECT_FALSE(fs::exists(dir / "out" / "jex_package_version.md"));  // hidden
}

TEST(LauncherE2E, FindsThePluginBesideItselfOrOnPath) {
  // Beside: the build's bin directory, whatever PATH says.
  Result beside = run({kJex, "package", "version"}, {.env = {"PATH=/nonexistent"}});
  EXPECT_EQ(beside.status, 0);
  EXPECT_EQ(beside.out, "v3.6.2\n");

  // On PATH: a lone copy of jex elsewhere.
  const base::TempDir tmp("jex_e2e_");
  const fs::path dir = tmp.path();
  // The copy leaves the plugin behind, so this launcher finds none in its own folder and depends
  // on PATH.
  fs::copy_file(kJex, dir / "jex");
  const std::string lone = (dir / "jex").string();
  Result on_path = run({lone, "package", "describe"}, {.env = {"PATH=" + kBin + ":/usr/bin"}});
  EXPECT_EQ(on_path.status, 0) << on_path.err;
  EXPECT_EQ(on_path.out, "JEX Package management\n");

  // The same lone copy with a PATH that leads nowhere: both lookups fail, and the launcher itself
  // must report the error.
  Result nowhere = run({lone, "package", "version"}, {.env = {"PATH=/nonexistent"}});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err,
            "Error: plugin executable \"jex-package\" not found beside jex or on PATH\n");
}

TEST(LauncherE2E, PassesStatusAndStreamsThrough) {
  // The same failing command is run through the launcher and directly. Comparing the two results
  // shows that nothing is added or lost on the way, without fixing the message text here.
  Result failed = run({kJex, "package", "generate-docs", "-d", "/nonexistent/dir"});
  Result direct = run({kPlugin, "generate-docs", "-d", "/nonexistent/dir"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, direct.err);
  EXPECT_EQ(failed.out, direct.out);

  // The plugin's environment reaches it unchanged (the invocation context is read from it).
  Result mapped = run({kJex, "package", "--help"},
                      {.env = {"JEX_CLI_INVOKED_GROUP=pkg", "JEX_CLI_INVOKED_COMMAND=mgr",
                               "JEX_CLI_COMMAND_MAPPED_FROM= "}});
  // The group "pkg" and the command "mgr" from the environment take the place of "package" in the
  // usage line, which can only happen if the variables got through the launcher.
  EXPECT_THAT(mapped.out, testing::HasSubstr("\n  jex pkg mgr [command]\n"));

  // The launcher without arguments shows its usage and succeeds, whereas an unknown word, tried
  // next, is an error with status 1.
  Result usage = run({kJex});
  EXPECT_EQ(usage.status, 0);
  EXPECT_THAT(usage.out, testing::HasSubstr("  package     JEX Package management\n"));
  Result unknown = run({kJex, "frob"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "Error: unknown command \"frob\" for \"jex\"\nRun 'jex --help' for usage.\n");
}

TEST(LauncherE2E, CompletionEntryPointsAndScripts) {
  // Below "package" the plugin answers; the launcher answers for its own words.
  EXPECT_EQ(run({kJex, "__completeNoDesc", "package", "repository", "l"}).out, "list\n:4\n");
  // The launcher takes away the word "package" and passes the rest on, so the answer must equal
  // that of the plugin asked to complete "repo" directly.
  Result described = run({kJex, "__complete", "package", "repo"});
  EXPECT_EQ(described.status, 0);
  EXPECT_EQ(described.out, run({kPlugin, "__complete", "repo"}).out);
  // An empty last word matches everything, so all the launcher's own words are listed. In the form
  // with descriptions, checked next, a tab separates the word from its text.
  EXPECT_EQ(run({kJex, "__completeNoDesc", ""}).out, "completion\nhelp\npackage\n:4\n");
  EXPECT_EQ(run({kJex, "__complete", "pa"}).out, "package\tJEX Package management\n:4\n");
  EXPECT_EQ(run({kJex, "__completeNoDesc", "completion", "f"}).out, "fish\n:4\n");

  // Both scripts complete the launcher's command line.
  for (const auto& script :
       {run({kJex, "completion", "bash"}), run({kJex, "package", "completion", "bash"})}) {
    // The script printed by the plugin must register for "jex" as well, because that is the
    // command users type.
    EXPECT_EQ(script.status, 0) << script.err;
    EXPECT_THAT(script.out, testing::HasSubstr("complete -F __jex_complete jex\n"));
  }
  // A shell it has no script for: the completion command's help with the shells it has.
  Result unknown = run({kJex, "completion", "tcsh"});
  // An unknown shell is not treated as an error here: the status is 0 and the help text goes to
  // standard output.
  EXPECT_EQ(unknown.status, 0);
  EXPECT_THAT(unknown.out, testing::HasSubstr("Available Commands:\n  bash        Generate the "
                                              "autocompletion script for bash\n"));
}

}  // namespace
