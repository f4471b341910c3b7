/*
 * Checks the runner against real child processes and the result record against hand-made errors,
 * then covers text normalisation and flag parsing. The process tests mostly go through one helper
 * that captures output, runs the command and attaches the error, so they exercise the runner and
 * the error rules together. Cancellation is tested on the runner directly, because there the raw
 * error matters. The process tests need a Unix-like system with sh and common command line tools.
 */
#include "pkg/exec/cmd_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace pkg::exec {
namespace {

// Runs like a pipeline step does: capture, then attach the runner's error.
CmdRunResult step(CmdRunner& runner, proc::Command cmd, std::string_view format,
                  std::optional<std::stop_token> cancel = std::nullopt) {
  CmdRunResult r;
  cmd.stdout_writer = proc::append_to(r.Stdout);
  cmd.stderr_writer = proc::append_to(r.Stderr);
  // The error is attached only after the run returns, since attaching also marks the result
  // finished.
  auto err = cancel ? runner.run_with_cancel(cmd, *cancel) : runner.run(cmd);
  r.attach_errorf(format, err);
  return r;
}

TEST(CmdRunResult, RealProcessesExitStatusOneTwoAndMissingProgram) {
  PlainCmdRunner runner;
  auto ok =
      step(runner, {.name = "sh", .args = {"-c", "echo out; echo err >&2"}}, "Templating dir: {}");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_FALSE(ok.Error);
  EXPECT_TRUE(ok.Finished);
  EXPECT_EQ(ok.Stdout, "out\n");
  EXPECT_EQ(ok.Stderr, "err\n");
  EXPECT_EQ(ok.error_str(), "");

  // The hint replaces only the message: the exit code stays 1 and the tool's own words remain in
  // Stderr.
  auto one =
      step(runner, {.name = "sh", .args = {"-c", "echo bad >&2; exit 1"}}, "Templating dir: {}");
  EXPECT_EQ(one.ExitCode, 1);
  EXPECT_EQ(one.error_str(), "Templating dir: Error (see .status.usefulErrorMessage for details)");
  EXPECT_EQ(one.Stderr, "bad\n");

  auto two = step(runner, {.name = "sh", .args = {"-c", "exit 2"}}, "Templating dir: {}");
  EXPECT_EQ(two.ExitCode, 2);
  EXPECT_EQ(two.error_str(), "Templating dir: exit status 2");

  // The program never starts, so the error has no exit code and the result falls back to -1.
  auto missing = step(runner, {.name = "zub-missing-tool"}, "Templating dir: {}");
  EXPECT_EQ(missing.ExitCode, -1);
  EXPECT_EQ(missing.error_str(),
            "Templating dir: exec: \"zub-missing-tool\": executable file not found in $PATH");
  EXPECT_TRUE(missing.Finished);

  // The shell expands $$ to its own process id and so kills itself, which takes the signal path
  // instead of the exit code path.
  auto killed = step(runner, {.name = "sh", .args = {"-c", "kill -KILL $$"}}, "Deploying: {}");
  EXPECT_EQ(killed.ExitCode, -1);
  EXPECT_EQ(killed.error_str(), "Deploying: signal: killed");
}

TEST(CmdRunResult, AttachErrorfRules) {
  CmdRunResult none;
  // A null error still finishes the result, but leaves the exit code at 0 and the format unused.
  none.attach_errorf("X: {}", nullptr);
  EXPECT_TRUE(none.Finished);
  EXPECT_EQ(none.ExitCode, 0);
  EXPECT_FALSE(none.Error);

  // Only the exact text "exit status 1" becomes the hint; a plain error gets -1.
  CmdRunResult plain;
  plain.attach_errorf("Fetching: {}", base::Error("exit status 1"));
  EXPECT_EQ(plain.error_str(), "Fetching: Error (see .status.usefulErrorMessage for details)");
  EXPECT_EQ(plain.ExitCode, -1);
  CmdRunResult longer;
  longer.attach_errorf("Fetching: {}", base::Error("exit status 12"));
  EXPECT_EQ(longer.error_str(), "Fetching: exit status 12");

  // The cause chain stays reachable.
  CmdRunResult tagged;
  tagged.attach_errorf("{}", base::Error("gone").with_tag("NotFound"));
  ASSERT_TRUE(tagged.Error);
  EXPECT_TRUE(base::has_reason(*tagged.Error, "NotFound"));

  auto with_err = new_cmd_run_result_with_err(base::Error("boom"));
  EXPECT_EQ(with_err.error_str(), "boom");
  EXPECT_EQ(with_err.ExitCode, -1);
  EXPECT_TRUE(with_err.Finished);
  // The ProcessError travels as a base::Error reference, yet its code 1 is found, where the plain
  // error above gave -1.
  EXPECT_EQ(new_cmd_run_result_with_err(ProcessError("exit status 1", 1)).error_str(),
            "Error (see .status.usefulErrorMessage for details)");
  EXPECT_EQ(new_cmd_run_result_with_err(ProcessError("exit status 1", 1)).ExitCode, 1);
}

// Each of the five fields is set alone on an otherwise default result, so dropping one from the
// check would fail here.
TEST(CmdRunResult, is_empty) {
  EXPECT_TRUE(CmdRunResult{}.is_empty());
  EXPECT_FALSE(CmdRunResult{.Stdout = "x"}.is_empty());
  EXPECT_FALSE(CmdRunResult{.Stderr = "x"}.is_empty());
  EXPECT_FALSE(CmdRunResult{.ExitCode = -1}.is_empty());
  EXPECT_FALSE(CmdRunResult{.Finished = true}.is_empty());
  CmdRunResult with_error;
  with_error.Error = base::Error("x");
  EXPECT_FALSE(with_error.is_empty());
}

// In "a \r\n\r\nb" the run from the blank to the second line break becomes a single break, so the
// carriage returns vanish too. In the nested key case the two blanks after the last break are the
// indentation of the next line and must stay, or the YAML would change its meaning.
TEST(CmdRunResult, with_friendly_yaml_strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a  \n\n\nb\n", "a\nb"},
      {"  \n\t lead\ntrail  \t\n", "lead\ntrail"},
      {"key:\n  nested: 1  \n\n  other: 2\n", "key:\n  nested: 1\n  other: 2"},
      {"a \r\n\r\nb", "a\nb"},
      {"no change", "no change"},
      {"in  line  blanks\n", "in  line  blanks"},
      {"", ""},
      {" \n \n ", ""},
  };
  for (const auto& c : cases) {
    // Non-default values in the other fields show that the copy carries them over and does not
    // start from an empty result.
    CmdRunResult r{.Stdout = c.in, .Stderr = c.in, .ExitCode = 3, .Finished = true};
    r.Error = base::Error("kept");
    auto got = r.with_friendly_yaml_strings();
    EXPECT_EQ(got.Stdout, c.want) << c.in;
    EXPECT_EQ(got.Stderr, c.want) << c.in;
    EXPECT_EQ(got.ExitCode, 3);
    EXPECT_TRUE(got.Finished);
    EXPECT_EQ(got.error_str(), "kept");
    EXPECT_EQ(r.Stdout, c.in) << "the original is unchanged";
  }
}

TEST(PlainCmdRunner, CancelBeforeAndDuringRun) {
  PlainCmdRunner runner;
  std::stop_source already;
  already.request_stop();
  auto t0 = std::chrono::steady_clock::now();
  // A program that would leave a trace if it were started.
  auto marker = std::filesystem::temp_directory_path() / "jex-exec-cancel-marker";
  // A marker left by an earlier run would make the existence check below fail although nothing was
  // started.
  std::filesystem::remove(marker);
  auto before =
      runner.run_with_cancel({.name = "touch", .args = {marker.string()}}, already.get_token());
  ASSERT_TRUE(before);
  EXPECT_STREQ(before->what(), "Already canceled");
  EXPECT_FALSE(std::filesystem::exists(marker));

  std::stop_source during;
  // The thread is declared after the stop source it captures by reference, so it is joined before
  // the source is destroyed, even when an assertion leaves the test early. The delay lets the run
  // get past its initial check; a stop before that would give "Already canceled" instead.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    during.request_stop();
  });
  auto err = runner.run_with_cancel({.name = "sleep", .args = {"30"}}, during.get_token());
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->what(), "Process was canceled");
  EXPECT_FALSE(err->exit_code());
  // The child would sleep for 30 seconds, so finishing within 5 shows that it was stopped and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // Not canceled: the process result.
  std::stop_source never;
  EXPECT_FALSE(runner.run_with_cancel({.name = "true"}, never.get_token()));
  auto two = runner.run_with_cancel({.name = "sh", .args = {"-c", "exit 2"}}, never.get_token());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->exit_code(), 2);
}

// Five million bytes per stream are far more than a pipe normally buffers. A runner that read
// stdout to its end before touching stderr would hang, with the child blocked on its stderr
// writes. The format has no placeholder, which does not matter here because it is used only when
// there is an error.
TEST(PlainCmdRunner, MegabytesOnBothStreams) {
  auto r = step(
      *new_plain_cmd_runner(),
      {.name = "sh", .args = {"-c", "yes | head -c 5000000; yes e | head -c 5000000 >&2"}}, "%s");
  EXPECT_FALSE(r.Error) << r.error_str();
  EXPECT_EQ(r.Stdout.size(), 5000000u);
  EXPECT_EQ(r.Stderr.size(), 5000000u);
  // The second pipeline prints "e" lines and the first "y" lines, so this also shows that the
  // streams were not swapped.
  EXPECT_EQ(r.Stderr.substr(0, 4), "e\ne\n");
}

TEST(Flags, new_flag_from_string) {
  auto [name, value] = new_flag_from_string("--app-changes-max-to-keep=5");
  EXPECT_EQ(name, "--app-changes-max-to-keep");
  EXPECT_EQ(value, "5");
  // The split is at the first equals sign, so later ones and blanks belong to the value.
  auto [n2, v2] = new_flag_from_string("--diff=a=b c");
  EXPECT_EQ(n2, "--diff");
  EXPECT_EQ(v2, "a=b c");

  // The inputs break the rules one at a time, for example an upper-case letter, a single leading
  // dash, an empty value, a missing equals sign, a doubled or trailing dash, a digit in the name
  // and a line break in the value.
  for (std::string bad : {"--App-changes=5", "-app=5", "--app=", "--app", "app=5", "---app=5",
                          "--app--x=5", "--app-=5", "--=5", "--ap1=5", "--a=b\nc", ""}) {
    try {
      new_flag_from_string(bad);
      // This records a failure without leaving the test, so the remaining inputs are still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "Expected flag '" + bad + "' to be in '--name=val' format");
    }
  }
}

TEST(Flags, FlagSetIncludes) {
  // The lists are merged into one set, and the empty one adds nothing. Names are stored with their
  // dashes, which is why "a" is not found below.
  auto set = new_flag_set({{"--a", "--b"}, {"--c"}, {}});
  EXPECT_TRUE(set.includes("--a"));
  EXPECT_TRUE(set.includes("--c"));
  EXPECT_FALSE(set.includes("--d"));
  EXPECT_FALSE(set.includes("a"));
  EXPECT_FALSE(FlagSet{}.includes("--a"));
}

}  // namespace
}  // namespace pkg::exec
