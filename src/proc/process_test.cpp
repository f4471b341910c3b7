#include "proc/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace proc {
namespace {

struct Captured {
  std::string out, err;
  ExitState state;
};

Captured run_captured(Command cmd, std::stop_token stop = {}) {
  Captured c;
  cmd.stdout_writer = append_to(c.out);
  cmd.stderr_writer = append_to(c.err);
  c.state = run(cmd, stop);
  return c;
}

TEST(ProcessRun, ExitCodesSignalsAndTexts) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 1", 1, 0, "exit status 1"},
      {"exit 2", 2, 0, "exit status 2"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto got = run_captured({.name = "sh", .args = {"-c", c.script}});
    EXPECT_EQ(got.state.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(got.state.signal, c.signal) << c.script;
    EXPECT_EQ(got.state.string(), c.text) << c.script;
    EXPECT_EQ(got.state.success(), c.exit_code == 0) << c.script;
    EXPECT_FALSE(got.state.canceled);
  }
}

TEST(ProcessRun, ArgumentsAreNotInterpretedByAShell) {
  auto got = run_captured({.name = "printf", .args = {"%s|", "a b", "$HOME", "*", "'q'"}});
  EXPECT_EQ(got.out, "a b|$HOME|*|'q'|");
  EXPECT_TRUE(got.state.success());
}

TEST(ProcessRun, StartFailuresNameTheProgram) {
  try {
    run({.name = "zub-not-installed-anywhere"});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(),
                 "exec: \"zub-not-installed-anywhere\": executable file not found in $PATH");
  }
  try {
    run({.name = "/nonexistent/tool"});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(),
                 "exec: \"/nonexistent/tool\": stat /nonexistent/tool: no such file or directory");
  }
  try {
    run({.name = "true", .dir = "/nonexistent-dir"});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "chdir /nonexistent-dir: no such file or directory");
  }
}

TEST(ProcessRun, WorkingDirectoryAndEnvironment) {
  auto dir = std::filesystem::temp_directory_path() / ("exec-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto got = run_captured({.name = "pwd", .dir = dir.string()});
  EXPECT_EQ(got.out, std::filesystem::canonical(dir).string() + "\n");
  std::filesystem::remove_all(dir);

  // Replaced: only what is given.
  got = run_captured({.name = "env", .env = std::vector<std::string>{"A=1", "B=two words"}});
  EXPECT_EQ(got.out, "A=1\nB=two words\n");

  // Inherited (absent) and extended.
  ::setenv("JEX_EXEC_TEST_VAR", "parent", 1);
  got = run_captured({.name = "sh", .args = {"-c", "printf %s \"$JEX_EXEC_TEST_VAR\""}});
  EXPECT_EQ(got.out, "parent");
  got = run_captured(
      {.name = "sh",
       .args = {"-c", "printf %s-%s \"$JEX_EXEC_TEST_VAR\" \"$JEX_EXEC_EXTRA\""},
       .env = extend_env(inherit_env(), {"JEX_EXEC_TEST_VAR=child", "JEX_EXEC_EXTRA=x"})});
  EXPECT_EQ(got.out, "child-x");
  ::unsetenv("JEX_EXEC_TEST_VAR");
}

TEST(ProcessRun, ExtendEnvReplacesInPlaceAndAppends) {
  EXPECT_EQ(extend_env({"A=1", "B=2"}, {"B=3", "C=4", "A=0"}),
            (std::vector<std::string>{"A=0", "B=3", "C=4"}));
}

TEST(ProcessRun, StdinBytesOrNone) {
  auto got = run_captured({.name = "cat", .stdin_data = std::string("hello\0world", 11)});
  EXPECT_EQ(got.out, std::string("hello\0world", 11));
  // No stdin: the child reads end of file at once instead of hanging.
  got = run_captured({.name = "cat"});
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.state.success());
  // A child that does not read its input must not block or kill the parent.
  got = run_captured({.name = "true", .stdin_data = std::string(4 << 20, 'x')});
  EXPECT_TRUE(got.state.success());
}

// Puts `fd` in place of the standard stream `target` for the scope, restoring the original after.
class ScopedStream {
 public:
  ScopedStream(int target, int fd) : target_(target), saved_(::dup(target)) { ::dup2(fd, target); }
  ~ScopedStream() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_, saved_;
};

// A pseudo-terminal: the parent writes to `master`, `slave` is what a program sees as its terminal.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

TEST(ProcessRun, InheritedStandardInputStaysTheParentsTerminal) {
  Pty pty;
  ASSERT_GE(pty.slave, 0) << "no pseudo-terminal";
  std::string line = "typed at the terminal\n";
  ASSERT_EQ(::write(pty.master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  Captured got;
  {
    ScopedStream in(0, pty.slave);
    got = run_captured({.name = "sh",
                        .args = {"-c", "[ -t 0 ] && echo tty; read -r l; printf '%s|' \"$l\""},
                        .inherit_stdin = true});
  }
  EXPECT_TRUE(got.state.success()) << got.err;
  EXPECT_EQ(got.out, "tty\ntyped at the terminal|");

  // Without it the child reads nothing, even with a terminal on the parent's input.
  {
    ScopedStream in(0, pty.slave);
    got = run_captured({.name = "sh", .args = {"-c", "[ -t 0 ] || echo not-a-tty; cat"}});
  }
  EXPECT_EQ(got.out, "not-a-tty\n");

  EXPECT_THROW(run({.name = "cat", .stdin_data = "x", .inherit_stdin = true}), base::Error);
}

TEST(ProcessRun, InheritedStandardErrorBypassesTheWriter) {
  auto file = std::filesystem::temp_directory_path() / ("exec-stderr-" + std::to_string(getpid()));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Captured got;
  {
    ScopedStream err(2, fd);
    got = run_captured(
        {.name = "sh", .args = {"-c", "echo out; echo straight >&2"}, .inherit_stderr = true});
  }
  ::close(fd);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  EXPECT_TRUE(got.state.success());
  EXPECT_EQ(got.out, "out\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(text, "straight\n");
}

TEST(ProcessRun, MegabytesOnBothStreamsAtOnce) {
  // Both streams fill well past the pipe buffers, interleaved, while stdin is fed: a sequential
  // reader would deadlock here.
  const size_t n = 8 << 20;
  auto got =
      run_captured({.name = "sh",
                    .args = {"-c", "cat; head -c 8388608 /dev/zero >&2; yes | head -c 8388608"},
                    .stdin_data = std::string(n, 'i')});
  EXPECT_TRUE(got.state.success()) << got.state.string();
  ASSERT_EQ(got.out.size(), 2 * n);
  EXPECT_EQ(got.out.substr(0, n), std::string(n, 'i'));
  EXPECT_EQ(got.out.substr(n, 4), "y\ny\n");
  EXPECT_EQ(got.err, std::string(n, '\0'));
}

TEST(ProcessRun, StreamingWriterSeesOutputWhileRunning) {
  // The child only prints its second line once the writer has seen the first one (the writer
  // creates the marker file), so this passes only when chunks are delivered while it runs.
  auto marker =
      std::filesystem::temp_directory_path() / ("exec-stream-" + std::to_string(getpid()));
  std::filesystem::remove(marker);
  std::vector<std::string> chunks;
  Command cmd{.name = "sh",
              .args = {"-c",
                       "echo first; i=0; while [ ! -e \"$1\" ] && [ $i -lt 500 ]; do sleep 0.01; "
                       "i=$((i+1)); done; [ -e \"$1\" ] && echo second || echo timeout",
                       "sh", marker.string()}};
  cmd.stdout_writer = [&](std::string_view c) {
    chunks.emplace_back(c);
    std::ofstream(marker).put('x');
  };
  auto state = run(cmd);
  std::filesystem::remove(marker);
  EXPECT_TRUE(state.success());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "first\n");
  EXPECT_EQ(chunks[1], "second\n");
}

TEST(ProcessRun, CancelKillsAndReapsTheChild) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got =
      run_captured({.name = "sh", .args = {"-c", "echo started; exec sleep 30"}}, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(got.state.canceled);
  EXPECT_EQ(got.state.signal, SIGKILL);
  EXPECT_EQ(got.out, "started\n");
}

TEST(ProcessRun, CancelDoesNotWaitForGrandchildrenHoldingThePipes) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got =
      run_captured({.name = "sh", .args = {"-c", "sleep 3 & sleep 3; wait"}}, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(got.state.canceled);
}

// Whether process `pid` has ended (gone, or a zombie that nobody has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Waits (bounded) for `pid` to end; a process that a signal reached ends within moments.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && !ended(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended(pid);
}

// A stop of a program in a process group of its own signals the whole group with the chosen
// signal: the shell and the sleep it started both get it. SIGKILL follows for a group that ignores
// the signal.
TEST(ProcessRun, StopSignalsTheProcessGroup) {
  struct Case {
    std::string script;
    int stop_signal;
    int want_signal;  // the shell's end
  } cases[] = {
      {"sleep 30 & echo $!; wait", SIGTERM, SIGTERM},
      // The shell ends by SIGINT; its background job ignores SIGINT and goes with the group.
      {"sleep 30 & echo $!; wait", SIGINT, SIGINT},
      {"trap '' TERM; sleep 30 & echo $!; wait", SIGTERM, SIGKILL},
      {"sleep 30 & echo $!; wait", SIGKILL, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " / " + std::to_string(c.stop_signal));
    std::stop_source stop;
    std::string out;
    std::mutex lock;
    Command cmd{.name = "sh",
                .args = {"-c", c.script},
                .own_process_group = true,
                .stop_signal = [sig = c.stop_signal] { return sig; },
                .stop_grace = std::chrono::milliseconds(200)};
    // Stopped once the shell has said which process it started.
    cmd.stdout_writer = [&](std::string_view chunk) {
      std::lock_guard guard(lock);
      out += chunk;
      if (out.find('\n') != std::string::npos) stop.request_stop();
    };
    ExitState state = run(cmd, stop.get_token());
    EXPECT_TRUE(state.canceled);
    EXPECT_EQ(state.signal, c.want_signal);
    EXPECT_EQ(state.kill_error, "");
    const pid_t grandchild = std::atoi(out.c_str());
    ASSERT_GT(grandchild, 0) << out;
    EXPECT_TRUE(ends_soon(grandchild));
  }
}

// Without a group of its own only the program gets the stop; what it started is left alone.
TEST(ProcessRun, StopWithoutOwnGroupSignalsTheProgramOnly) {
  std::stop_source stop;
  std::string out;
  Command cmd{.name = "sh", .args = {"-c", "sleep 30 & echo $!; wait"}};
  cmd.stdout_writer = [&](std::string_view chunk) {
    out += chunk;
    if (out.find('\n') != std::string::npos) stop.request_stop();
  };
  ExitState state = run(cmd, stop.get_token());
  EXPECT_TRUE(state.canceled);
  EXPECT_EQ(state.signal, SIGKILL);
  const pid_t grandchild = std::atoi(out.c_str());
  ASSERT_GT(grandchild, 0) << out;
  EXPECT_FALSE(ended(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessRun, OwnGroupCannotReadTheTerminal) {
  try {
    run({.name = "true", .inherit_stdin = true, .own_process_group = true});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "exec: \"true\": a process group of its own cannot read the parent's standard input");
  }
}

TEST(ProcessRun, ConcurrentRunsDoNotShareDescriptors) {
  // If one child inherited another run's stdin pipe, that `cat` would never see end of input.
  std::vector<std::jthread> threads;
  std::vector<std::string> outs(8);
  std::vector<int> ok(8, 0);  // not vector<bool>: threads write neighbouring elements
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string input(256 * 1024, static_cast<char>('a' + i));
      Command cmd{.name = "cat", .stdin_data = input};
      cmd.stdout_writer = append_to(outs[i]);
      ok[i] = run(cmd).success() && outs[i] == input;
    });
  }
  threads.clear();
  for (size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << i;
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ProcessRun, NoDescriptorLeaksOnAnyPath) {
  size_t before = open_descriptors();
  run_captured({.name = "sh", .args = {"-c", "echo x; echo y >&2"}, .stdin_data = "in"});
  EXPECT_THROW(run({.name = "zub-not-installed-anywhere"}), base::Error);
  EXPECT_THROW(run({.name = "true", .dir = "/nonexistent-dir"}), base::Error);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(run({.name = "sleep", .args = {"5"}}, stop.get_token()).canceled);
  Command throwing{.name = "yes"};
  throwing.stdout_writer = [](std::string_view) { throw base::Error("stop"); };
  EXPECT_THROW(run(throwing), base::Error);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ProcessRun, WriterExceptionKillsChildAndPropagates) {
  Command cmd{.name = "yes"};
  cmd.stdout_writer = [](std::string_view) { throw base::Error("disk full"); };
  EXPECT_THROW(run(cmd), base::Error);
}

}  // namespace
}  // namespace proc
