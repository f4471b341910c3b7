#pragma once
// The one way this program starts child processes, on posix_spawn: a program found on PATH with an
// argument vector (never a shell), an explicit environment and working directory, optional stdin
// bytes or the parent's own standard input (for programs that talk to the user at the terminal),
// stdout and stderr read concurrently and handed to writers as chunks arrive, the exit code or
// terminating signal, and cancellation through a std::stop_token that kills the child (SIGKILL, or
// a signal of the caller's choice first, to the child's own process group on request) and reaps it.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

// Receives output chunks in arrival order, on the thread that runs the process.
using Writer = std::function<void(std::string_view chunk)>;

// A writer that appends to `out` (which must outlive the run).
Writer append_to(std::string& out);

// What to run.
struct Command {
  // Program: looked up on the parent's PATH unless it contains a "/".
  std::string name{};
  // Arguments after the program name.
  std::vector<std::string> args{};
  // Working directory; empty means the parent's.
  std::string dir{};
  // Environment as "KEY=value" entries; absent means the parent's. See inherit_env / extend_env.
  std::optional<std::vector<std::string>> env{};
  // Bytes for standard input; absent means standard input is /dev/null (or the parent's, below).
  std::optional<std::string> stdin_data{};
  // The child reads the parent's standard input itself (a terminal stays a terminal to it), as an
  // interactive credential prompt needs. Not together with stdin_data.
  bool inherit_stdin = false;
  // The child writes to the parent's standard error itself instead of a pipe; stderr_writer is not
  // used then. Lets a program that prompts on standard error see the terminal.
  bool inherit_stderr = false;
  // Output writers; an empty writer discards that stream.
  Writer stdout_writer{};
  Writer stderr_writer{};
  // The program leads a process group of its own, and a stop signals the whole group, so what the
  // program started ends with it. Such a program does not get the terminal's Ctrl-C itself (the
  // caller forwards it), and cannot read the terminal: not together with inherit_stdin.
  bool own_process_group = false;
  // The signal a stop sends first, asked for when the stop comes (so a caller can pass on the
  // signal it caught); empty means SIGKILL. For any other than SIGKILL, SIGKILL follows once
  // `stop_grace` has passed without the program ending.
  std::function<int()> stop_signal{};
  std::chrono::milliseconds stop_grace{2000};
};

// The parent's environment as "KEY=value" entries.
std::vector<std::string> inherit_env();
// `base` with `extra` applied: an entry of `extra` replaces the entry of `base` with the same key
// (keeping its position), other entries are appended.
std::vector<std::string> extend_env(std::vector<std::string> base,
                                    const std::vector<std::string>& extra);

// How a process ended.
struct ExitState {
  int exit_code = -1;     // exit status; -1 when killed by a signal
  int signal = 0;         // terminating signal, 0 when it exited
  bool canceled = false;  // the stop token fired and the child was killed
  // Set when killing the child on cancel failed; the run then waited for the child to end.
  std::string kill_error{};
  bool success() const { return signal == 0 && exit_code == 0; }
  // "exit status 2", "signal: killed".
  std::string string() const;
};

// The program's path as found on PATH. Throws base::Error
// `exec: "zub": executable file not found in $PATH` when absent.
std::string look_path(const std::string& name);

// Starts the command and waits for it, delivering output to the writers. Throws base::Error when
// the process cannot be started (the text names the program) or the command asks for both stdin
// bytes and the parent's standard input, or for its own process group and the parent's standard
// input. When `stop` fires, the child (its group with own_process_group) gets `stop_signal` (then
// SIGKILL after the grace), is reaped, and the result has `canceled` set (and `kill_error` when
// the kill failed). Writers are called on this thread; an exception from a writer kills and reaps
// the child and is rethrown.
ExitState run(const Command& command, std::stop_token stop = {});

}  // namespace proc
