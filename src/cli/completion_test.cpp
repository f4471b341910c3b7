/*
 * Checks shell completion from the answer of one completion request up to a tab key pressed in a
 * real shell. The first tests compare the text printed by the test program, or the result of an
 * in-process call, with exact expected strings. The later ones share a scratch directory, made
 * anew for each test, in which the program is linked as `jex` and its generated scripts are
 * written. Those scripts are then run by bash, fish and zsh, first through single non-interactive
 * calls and then on a pseudo-terminal. Failures in starting a shell come back as text, so they
 * show up as mismatches in the assertions.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cli {
namespace {

namespace fs = std::filesystem;

// The macro is a string literal supplied by the build, so the tests run the program from the build
// tree and not one found on PATH.
const std::string kProgram = std::string(JEX_BINARY_DIR) + "/bin/cli_testprog";

// Wraps a string so that a POSIX shell reads it back as exactly one word, even when it is empty or
// holds blanks, `$` or newlines.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote is
      // added and a new one is opened: `it's` becomes `'it'\''s'`.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command line and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // The failure text matches no expected output, so a test that compares the result fails and
  // shows the reason.
  if (!p) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose comes after the read loop has reached end of file. Closing earlier could stop a command
  // that is still writing.
  int status = ::pclose(p);
  // The raw wait status is appended, not the exit code: a command that exits with 1 adds "<exit
  // 256>" on the usual platforms. Each exact comparison therefore also checks for a zero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += "<exit " + std::to_string(status) + ">";
  return out;
}

// Every argument is quoted on its own, so an empty last argument, which stands for a word not yet
// begun, reaches the program. Standard error is dropped and does not enter the comparison.
std::string run_program(const std::vector<std::string>& args) {
  std::string cmd = shell_quote(kProgram);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  return capture(cmd + " 2>/dev/null");
}

TEST(DynamicCompletion, Candidates) {
  // `args` follows the program name, and `out` is the whole of standard output: one candidate per
  // line, with a tab before its description if it has one, then a colon and the directive number.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"__complete", "package", "repo"}, "repository\tManage package repositories\n:4\n"},
      {{"__complete", "package", "r"},
       "release\tRelease package\nrepository\tManage package repositories\n:4\n"},
      // An alias is offered when no name fits.
      {{"__complete", "package", "rm"}, "rm\tUninstall a package\n:4\n"},
      // Hidden commands (reindex, completion) are not offered.
      {{"__complete", "package", "repository", ""},
       "get\tGet a package repository\nlist\tList package repositories\n:4\n"},
      {{"__complete", ""}, "help\tHelp about any command\npackage\tPackage management\n:4\n"},
      {{"__complete", "package", "repo", "ls", "-n", ""}, "default\ndev\nkube-system\n:4\n"},
      {{"__complete", "package", "repository", "list", "--namespace", "d"}, "default\ndev\n:4\n"},
      {{"__complete", "package", "repository", "list", "--output=j"}, "--output=json\n:4\n"},
      {{"__complete", "package", "repository", "list", "--"},
       "--column\tFilter to show only given columns\n--debug\tInclude debug output\n"
       "--help\thelp for list\n--namespace\tNamespace\n--output\tOutput format\n:4\n"},
      {{"__complete", "package", "repository", "list", "-"},
       "--column\tFilter to show only given columns\n--debug\tInclude debug output\n"
       "--help\thelp for list\n-h\thelp for list\n--namespace\tNamespace\n-n\tNamespace\n"
       "--output\tOutput format\n-o\tOutput format\n:4\n"},
      // Flags already given are not offered again, except lists.
      {{"__complete", "package", "repository", "list", "--debug", "--de"}, ":4\n"},
      {{"__complete", "package", "repository", "list", "--column", "a", "--co"},
       "--column\tFilter to show only given columns\n:4\n"},
      {{"__complete", "package", "repository", "get", "m"},
       "main\tThe main repository\nmirror\tA mirror\n:4\n"},
      {{"__completeNoDesc", "package", "repository", "get", "m"}, "main\nmirror\n:4\n"},
      {{"__complete", "package", "repository", "get", "main", ""}, ":4\n"},
      {{"__complete", "package", "release", "--chdir", ""}, ":16\n"},
      {{"__complete", "package", "release", "-f", ""}, "yml\nyaml\n:8\n"},
      {{"__complete", "package", "release", ""}, ":0\n"},
      {{"__complete", "nope", ""}, ":1\n"},
  };
  for (const auto& c : cases) {
    // The trace adds the arguments to a failure message. Without it, a mismatch in this loop would
    // not tell which case failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run_program(c.args), c.out);
  }
}

TEST(DynamicCompletion, EntryPointStaysOutOfTheTree) {
  // Listing and padding are unaffected by the hidden entry point and the hidden completion
  // command, which still runs when named.
  std::string help = run_program({"--help"});
  // Neither hidden name may show in the help text, while the runs below prove that `completion`
  // can still be called by name.
  EXPECT_EQ(help.find("__complete"), std::string::npos);
  EXPECT_EQ(help.find("completion"), std::string::npos);
  // The exact run of blanks is part of the check: a longer hidden command name that took part in
  // the padding would widen this column.
  EXPECT_NE(help.find("\n  help        Help about any command\n"), std::string::npos) << help;
  EXPECT_NE(run_program({"completion", "bash"}).find("complete -F __jex_complete jex"),
            std::string::npos);
  EXPECT_NE(run_program({"completion", "zsh"}).find("compdef _jex jex"), std::string::npos);
  EXPECT_NE(run_program({"completion", "fish"}).find("complete -c jex -f -a '(__jex_complete)'"),
            std::string::npos);
  EXPECT_NE(run_program({"completion", "bash", "--no-descriptions"}).find("__completeNoDesc"),
            std::string::npos);
}

// The building blocks of completion functions, as the `__complete` lines print them.
TEST(CompletionFunctions, FixedValuesFileNamesAndNothing) {
  // The tree is built in memory and completed without a child process, so this test covers the
  // library functions apart from the test program.
  auto root = make_command("prog");
  auto run = make_command("run");
  run->run = [](Command&, const Args&) {};
  run->flags().string_flag("mode", "m", "warn", "what to do");
  run->flags().string_flag("file", "f", "", "a file");
  run->flags().string_flag("label", "", "", "free text");
  run->register_flag_completion("mode", fixed_values({"strict", "warn", "ignore"}));
  run->register_flag_completion("file", file_names());
  run->register_flag_completion("label", no_candidates());
  // Once a first argument is present the prefix is replaced by "none", which begins no candidate.
  // So `run al` offers alpha and alps, while `run alpha a` offers nothing.
  run->valid_args_function = [](Command&, const Args& args, std::string_view prefix) {
    return matching({"alpha", "beta", "alps"}, args.empty() ? prefix : "none");
  };
  root->add_command(run);
  struct Case {
    Args words;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The words in their order, those that start with what is typed; no file names.
      {{"run", "--mode", ""}, "strict\nwarn\nignore\n:4\n"},
      {{"run", "-m", "i"}, "ignore\n:4\n"},
      {{"run", "--mode=s"}, "--mode=strict\n:4\n"},
      {{"run", "--mode", "x"}, ":4\n"},
      // A path: the shell's own file completion.
      {{"run", "--file", ""}, ":0\n"},
      {{"run", "--file=./"}, ":0\n"},
      {{"run", "--label", ""}, ":4\n"},
      {{"run", "al"}, "alpha\nalps\n:4\n"},
      {{"run", "alpha", "a"}, ":4\n"},
  };
  for (const auto& c : cases) {
    // Inside this test `complete` is the library function. The fixture further down has a method
    // of the same name that goes through bash instead.
    Completions got = complete(*root, c.words, false);
    std::string out;
    // Rebuilds the printed form, with the directive on the last line, so that the expected strings
    // read like those of the tests that run the program.
    for (const auto& v : got.values) out += v + "\n";
    out += ":" + std::to_string(got.directive) + "\n";
    EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.words);
  }
}

// Runs the bash script's completion function the way bash does on <TAB>, with `words` as the
// shell's words (the last being the current one) and `line` as the text before the cursor, and
// returns COMPREPLY one per line.
class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process use the same path in turn, so TearDown has to remove it: creating the link again
    // over an existing one would throw.
    dir_ = fs::temp_directory_path() / ("cli-bash-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    // The generated scripts complete a command called `jex`, so the test program has to be
    // reachable under that name.
    fs::create_symlink(kProgram, dir_ / "bin" / "jex");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before a shell reads it.
    std::ofstream(dir_ / "jex.bash") << run_program({"completion", "bash"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `words` must not be empty, because the index of the current word is its size minus one. When
  // COMPREPLY is empty, printf still prints one newline, so "no candidates" comes back as "\n" and
  // not as an empty string.
  std::string complete(const std::vector<std::string>& words, const std::string& line) {
    std::string array = "(";
    // Quoting keeps an empty word as an array element of its own. Unquoted, it would vanish and
    // COMP_CWORD would point past the end.
    for (const auto& w : words) array += shell_quote(w) + " ";
    array += ")";
    std::string script =
        "source " + shell_quote((dir_ / "jex.bash").string()) + "; COMP_WORDS=" + array +
        "; COMP_CWORD=" + std::to_string(words.size() - 1) + "; COMP_LINE=" + shell_quote(line) +
        "; COMP_POINT=${#COMP_LINE}; __jex_complete;"
        " printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The script is quoted a second time as a whole, since the outer shell parses this line before
    // bash sees it. Changing directory first makes file completion look at the files the test
    // created, and the PATH prefix lets the script find `jex`.
    return capture("cd " + shell_quote(dir_.string()) +
                   " && PATH=" + shell_quote((dir_ / "bin").string()) +
                   ":\"$PATH\" bash --norc -c " + shell_quote(script));
  }

  // Scratch directory of the running test. It holds `bin/jex`, the generated scripts and whatever
  // files a test adds.
  fs::path dir_;
};

TEST_F(BashCompletion, CompletesInARealShell) {
  // `words` and `line` are given separately because one cannot be derived from the other by
  // splitting at blanks: bash also breaks words at "=".
  struct Case {
    std::vector<std::string> words;
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{"jex", "package", "repo"}, "jex package repo", "repository\n"},
      {{"jex", "package", "r"}, "jex package r", "release\nrepository\n"},
      {{"jex", "package", "rm"}, "jex package rm", "rm\n"},
      {{"jex", "package", ""}, "jex package ", "release\nrepository\nuninstall\n"},
      {{"jex", "package", "repository", "get", "m"},
       "jex package repository get m",
       "main\nmirror\n"},
      {{"jex", "package", "repository", "list", "-n", "d"},
       "jex package repository list -n d",
       "default\ndev\n"},
      // The shell splits "--output=j" at "="; the reply completes the shell's current word.
      {{"jex", "package", "repository", "list", "--output", "=", "j"},
       "jex package repository list --output=j",
       "json\n"},
      {{"jex", "package", "repository", "list", "--output", "="},
       "jex package repository list --output=",
       "json\nyaml\ntable\n"},
      {{"jex", "package", "repository", "list", "--na"},
       "jex package repository list --na",
       "--namespace\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(complete(c.words, c.line), c.reply);
  }
}

TEST_F(BashCompletion, FileAndDirectoryDirectives) {
  // The directory and the two files give each directive something to accept and something to leave
  // out.
  fs::create_directories(dir_ / "charts");
  std::ofstream(dir_ / "values.yml") << "a: 1\n";
  std::ofstream(dir_ / "notes.txt") << "x\n";
  EXPECT_EQ(
      complete({"jex", "package", "release", "--chdir", "c"}, "jex package release --chdir c"),
      "charts\n");
  // Only the named extensions, and directories to descend into.
  std::string reply = complete({"jex", "package", "release", "-f", ""}, "jex package release -f ");
  // These are searches and not an exact comparison, because the scratch directory also contains
  // `bin`, which may be offered as a directory.
  EXPECT_NE(reply.find("values.yml\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("charts\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("notes.txt"), std::string::npos) << reply;
}

// An interactive shell on a terminal: `setup` runs (it ends by printing a marker), `typed` and
// `keys` are typed, and what the terminal shows afterwards is returned once it contains `until`
// (or after a few seconds).
std::string interactive_shell(const fs::path& dir, const std::vector<const char*>& shell,
                              const std::string& setup, const std::string& typed,
                              const std::string& keys, const std::string& until) {
  int fd = -1;
  // The child gets the new terminal as its standard streams and controlling terminal, so the shell
  // turns on line editing and reacts to the tab key. The parent keeps the other end in `fd`.
  pid_t pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
  if (pid < 0) return "<forkpty failed>";
  if (pid == 0) {
    std::string path =
        (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("PS1", "$ ", 1);
    ::setenv("TERM", "dumb", 1);
    ::setenv("INPUTRC", "/dev/null", 1);
    // _exit ends the child without running the exit handlers and stream flushes it inherited from
    // the test process. Going on after a failed chdir would run the shell in the wrong directory.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // execvp wants an array of non-const pointers that ends in a null pointer. It does not modify
    // the strings, which is why the cast is acceptable.
    std::vector<char*> argv;
    for (const char* a : shell) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Reads until `marker` has been seen after `from` (an offset into everything read so far).
  std::string seen;
  // Returns the offset just past the marker, or npos on timeout or when the terminal closes.
  // Output piles up in `seen`, so a marker split over two reads is still found, and a later wait
  // can start where the previous one ended.
  auto read_until = [&](const std::string& marker, size_t from, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto at = seen.find(marker, from);
      if (at != std::string::npos) return at + marker.size();
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 50 ms brings control back to the deadline check even when the shell
      // prints nothing.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Once the shell has exited, a read returns zero or an error, and waiting longer would be
      // pointless.
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return std::string::npos;
  };
  auto write_all = [&](const std::string& s) {
    // A short write counts as failure, since half a command line would leave the shell waiting for
    // the rest.
    return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  };
  // Stays empty when the marker or the prompt after it does not arrive, so a search for expected
  // text fails.
  std::string result;
  const std::string ready = "__ready__";
  // The marker is typed split by quotes, so that the echo of the typed line does not match it.
  if (write_all(setup + "; echo __rea\"\"dy__\n")) {
    // Shells may print a partial-line mark between the output and the prompt.
    size_t at = read_until(ready + "\r\n", 0, std::chrono::seconds(10));
    // The keys are sent after the next prompt has appeared, when the shell is reading a line
    // again. Typed earlier, they could arrive before the completion is set up.
    if (at != std::string::npos) at = read_until("$ ", at, std::chrono::seconds(5));
    if (at != std::string::npos && write_all(typed + keys)) {
      read_until(until, at, std::chrono::seconds(5));
      // The result is taken whether or not `until` was seen, so a timed-out case still has its
      // screen text for the failure message. It starts after the prompt and leaves the setup line
      // out.
      result = seen.substr(at);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fd);
  return result;
}

std::string interactive_bash(const fs::path& dir, const std::string& typed, const std::string& keys,
                             const std::string& until) {
  // Startup files are skipped because they could change the prompt that is waited for or the
  // completion settings. The relative script name works because the child has changed into `dir`.
  return interactive_shell(dir, {"bash", "--norc", "--noprofile", "-i"}, "source jex.bash", typed,
                           keys, until);
}

TEST_F(BashCompletion, CompletesOnTabInAnInteractiveShell) {
  // One candidate: the word is completed in place, with a blank after it.
  std::string shown = interactive_bash(dir_, "jex package repo", "\t", "repository ");
  EXPECT_NE(shown.find("jex package repository "), std::string::npos) << shown;
  // Several: a second tab lists them.
  shown = interactive_bash(dir_, "jex package repository list --output=", "\t\t", "yaml");
  // Readline lists its matches in sorted order, so by the time "yaml" appears, "json" and "table"
  // are on the screen too.
  EXPECT_NE(shown.find("json"), std::string::npos) << shown;
  EXPECT_NE(shown.find("table"), std::string::npos) << shown;
  EXPECT_NE(shown.find("yaml"), std::string::npos) << shown;
  // The three values share no first letter, so nothing may be inserted after "=", and the list
  // shows the bare values without the flag in front.
  EXPECT_EQ(shown.find("=json"), std::string::npos) << shown;
  shown = interactive_bash(dir_, "jex package repository list --output=j", "\t", "json ");
  EXPECT_NE(shown.find("--output=json "), std::string::npos) << shown;
}

// `tool` goes into the command unquoted and must be a plain word. For a missing tool the exit
// status is appended to the output, so the comparison is false.
bool have(const std::string& tool) {
  return capture("command -v " + tool + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Fish's own completion engine (`complete -C`) over the generated script.
TEST_F(BashCompletion, FishScriptCompletes) {
  // The skip returns from the test at once. The bash fixture is used here for its directory and
  // its `jex` link.
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  std::ofstream(dir_ / "jex.fish") << run_program({"completion", "fish"});
  // The line is quoted for fish and the whole script again for the outer shell. Candidates come
  // back one per line, with a tab before the description.
  auto fish = [&](const std::string& line) {
    std::string script = "source " + shell_quote((dir_ / "jex.fish").string()) + "; complete -C " +
                         shell_quote(line);
    return capture("PATH=" + shell_quote((dir_ / "bin").string()) + ":\"$PATH\" fish -c " +
                   shell_quote(script));
  };
  EXPECT_EQ(fish("jex package repo"), "repository\tManage package repositories\n");
  EXPECT_EQ(fish("jex package rm"), "rm\tUninstall a package\n");
  EXPECT_EQ(fish("jex package repository get m"), "main\tThe main repository\nmirror\tA mirror\n");
  EXPECT_EQ(fish("jex package repository list -n de"), "default\ndev\n");
}

// The zsh function with the completion system's _describe and _files replaced by printers, so the
// candidates and the file requests can be read.
TEST_F(BashCompletion, ZshScriptCompletes) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::ofstream(dir_ / "jex.zsh") << run_program({"completion", "zsh"});
  // `zsh -n` parses the script without running it, so a syntax error is reported apart from a
  // wrong candidate.
  EXPECT_EQ(capture("zsh -n " + shell_quote((dir_ / "jex.zsh").string()) + " && echo ok"), "ok\n");
  auto zsh = [&](const std::vector<std::string>& words) {
    std::string array = "(";
    for (const auto& w : words) array += shell_quote(w) + " ";
    array += ")";
    std::string script =
        "compdef() {}; "
        "_describe() { local a; for a in \"$@\"; do [[ $a == -* || $a == completions ]] && "
        "continue; print -rl -- \"${(@P)a}\"; break; done }; "
        "_files() { print -r -- \"files $*\" }; "
        "source " +
        shell_quote((dir_ / "jex.zsh").string()) + "; words=" + array +
        "; CURRENT=" + std::to_string(words.size()) + "; _jex";
    return capture("PATH=" + shell_quote((dir_ / "bin").string()) + ":\"$PATH\" zsh -f -c " +
                   shell_quote(script));
  };
  EXPECT_EQ(zsh({"jex", "package", "repo"}), "repository:Manage package repositories\n");
  EXPECT_EQ(zsh({"jex", "package", "repository", "get", "m"}),
            "main:The main repository\nmirror:A mirror\n");
  // `-/` asks zsh for directories and `-g` for names that match a pattern. The plain request has
  // no arguments, which leaves the blank after "files" in the last expectation.
  EXPECT_EQ(zsh({"jex", "package", "release", "--chdir", ""}), "files -/\n");
  EXPECT_EQ(zsh({"jex", "package", "release", "-f", ""}), "files -g (*.yml|*.yaml)\n");
  EXPECT_EQ(zsh({"jex", "package", "release", ""}), "files \n");
}

// The zsh script under zsh's own completion system.
TEST_F(BashCompletion, ZshCompletesOnTabInAnInteractiveShell) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::ofstream(dir_ / "jex.zsh") << run_program({"completion", "zsh"});
  auto zsh = [&](const std::string& typed, const std::string& until) {
    // compinit has to run before the script is sourced, since it defines the real compdef. `-u`
    // keeps it from stopping with a question and `-D` from writing a dump file. The prompt is set
    // here to the text that interactive_shell waits for.
    return interactive_shell(dir_, {"zsh", "-f", "-i"},
                             "PS1='$ '; autoload -U compinit; compinit -u -D; source jex.zsh",
                             typed, "\t", until);
  };
  std::string shown = zsh("jex package repo", "repository ");
  EXPECT_NE(shown.find("jex package repository "), std::string::npos) << shown;
  shown = zsh("jex package rm", "rm ");
  EXPECT_NE(shown.find("jex package rm "), std::string::npos) << shown;
  // Several candidates are listed with their descriptions.
  shown = zsh("jex package repository get m", "A mirror");
  // zsh pads the names to the longest one plus two blanks: "main" gets four and "mirror" two, so
  // both separators start at the ninth column.
  EXPECT_NE(shown.find("main    -- The main repository"), std::string::npos) << shown;
  EXPECT_NE(shown.find("mirror  -- A mirror"), std::string::npos) << shown;
}

}  // namespace
}  // namespace cli
