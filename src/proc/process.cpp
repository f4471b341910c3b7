#include "proc/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/error.h"
#include "base/text.h"

extern char** environ;

namespace proc {

namespace {

std::string signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

bool is_executable(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// Moves `fd` to a number above the standard streams, close-on-exec.
int high_fd(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw base::errorf("creating pipe: {}", base::errno_text(errno));
  Pipe p{high_fd(fds[0]), high_fd(fds[1])};
  if (p.read < 0 || p.write < 0) {
    if (p.read >= 0) ::close(p.read);
    if (p.write >= 0) ::close(p.write);
    throw base::errorf("creating pipe: {}", base::errno_text(errno));
  }
  return p;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Everything a running child holds; the destructor kills and reaps a child that is still there, so
// no exit path leaves a zombie or a stray process behind.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  int in = -1, out = -1, err = -1, pidfd = -1;
  bool group = false;  // leads a process group of its own: signals go to the group
  Pipe wake;

  // 0, or the errno of a failed kill.
  int signal(int sig) const { return ::kill(group ? -pid : pid, sig) == 0 ? 0 : errno; }

  void reap_blocking() {
    if (pid <= 0 || reaped) return;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  bool reap_nonblocking() {
    if (reaped) return true;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || r < 0) reaped = true;
    return reaped;
  }
  ~Child() {
    if (pid > 0 && !reaped) {
      signal(SIGKILL);
      reap_blocking();
    }
    close_fd(in);
    close_fd(out);
    close_fd(err);
    close_fd(pidfd);
    close_fd(wake.read);
    close_fd(wake.write);
  }
};

// Blocks SIGPIPE on this thread for the run so that writing to a child that stopped reading gives
// EPIPE instead of killing us; a SIGPIPE raised meanwhile is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

// Reads what is available; returns false at end of stream.
bool drain(int fd, const Writer& writer) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (writer) writer(std::string_view(buf, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

}  // namespace

Writer append_to(std::string& out) {
  return [&out](std::string_view chunk) { out.append(chunk); };
}

std::vector<std::string> inherit_env() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> extend_env(std::vector<std::string> base,
                                    const std::vector<std::string>& extra) {
  auto key_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (const auto& entry : extra) {
    bool replaced = false;
    for (auto& existing : base) {
      if (key_of(existing) == key_of(entry)) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) base.push_back(entry);
  }
  return base;
}

std::string ExitState::string() const {
  if (signal != 0) return "signal: " + signal_name(signal);
  return fmt::format("exit status {}", exit_code);
}

std::string look_path(const std::string& name) {
  int err = 0;
  if (name.empty()) throw base::Error("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (is_executable(name, &err)) return name;
    if (err == ENOENT) {
      throw base::errorf("exec: \"{}\": stat {}: {}", name, name, base::errno_text(err));
    }
    throw base::errorf("exec: \"{}\": {}", name, base::errno_text(err));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable(candidate, &err)) {
      // A program found through a relative PATH entry would depend on the current directory.
      if (dir[0] != '/') {
        throw base::errorf(
            "exec: \"{}\": cannot run executable found relative to current directory", name);
      }
      return candidate;
    }
  }
  throw base::errorf("exec: \"{}\": executable file not found in $PATH", name);
}

namespace {

// A working directory that does not exist fails before anything is started.
void check_dir(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw base::errorf("chdir {}: {}", dir, base::errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw base::errorf("chdir {}: {}", dir, base::errno_text(ENOTDIR));
}

// The child's ends of the pipes, closed in the parent once the child has them (or on failure).
struct ChildEnds {
  int in = -1, out = -1, err = -1;
  ChildEnds() = default;
  ChildEnds(const ChildEnds&) = delete;
  ChildEnds& operator=(const ChildEnds&) = delete;
  ~ChildEnds() { close_all(); }
  void close_all() {
    close_fd(in);
    close_fd(out);
    close_fd(err);
  }
};

// The pipes of the child's streams: the parent's ends go to `child`, the child's to `ends`.
// Standard input without data to send is /dev/null unless the parent's is inherited.
void open_streams(const Command& command, Child& child, ChildEnds& ends) {
  Pipe out = make_pipe();
  child.out = out.read;
  ends.out = out.write;
  if (!command.inherit_stderr) {
    Pipe err = make_pipe();
    child.err = err.read;
    ends.err = err.write;
  }
  if (command.stdin_data) {
    Pipe in = make_pipe();
    child.in = in.write;
    ends.in = in.read;
  } else if (!command.inherit_stdin) {
    ends.in = high_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (ends.in < 0) throw base::errorf("open /dev/null: {}", base::errno_text(errno));
  }
}

// Starts `path` with the child's ends as its streams, in the command's directory and environment,
// with no signal blocked and every signal at its default; the parent's copies of the ends are
// closed.
pid_t spawn(const Command& command, const std::string& path, ChildEnds& ends) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An inherited stream needs no action: descriptors 0 and 2 are not close-on-exec.
  if (ends.in >= 0) posix_spawn_file_actions_adddup2(&actions, ends.in, 0);
  posix_spawn_file_actions_adddup2(&actions, ends.out, 1);
  if (ends.err >= 0) posix_spawn_file_actions_adddup2(&actions, ends.err, 2);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, named by the child's pid
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.name.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (command.env) {
    for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp_ptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ends.close_all();
  if (rc != 0) throw base::errorf("fork/exec {}: {}", path, base::errno_text(rc));
  return pid;
}

// The descriptors one poll waits on; an index is -1 for a descriptor not in the set.
struct PollSet {
  pollfd fds[5];
  int n = 0;
  int out = -1, err = -1, in = -1, wake = -1, pid = -1;

  int add(int fd, short events) {
    fds[n] = {fd, events, 0};
    return n++;
  }
  bool ready(int idx) const { return idx >= 0 && fds[idx].revents != 0; }
};

PollSet poll_set(const Child& child, bool canceled) {
  PollSet set;
  if (child.out >= 0) set.out = set.add(child.out, POLLIN);
  if (child.err >= 0) set.err = set.add(child.err, POLLIN);
  if (child.in >= 0) set.in = set.add(child.in, POLLOUT);
  if (!canceled) set.wake = set.add(child.wake.read, POLLIN);
  if (!child.reaped && child.pidfd >= 0) set.pid = set.add(child.pidfd, POLLIN);
  return set;
}

// Writes the next piece of the child's input; the pipe is closed once all is written or the child
// stopped reading.
void feed_input(Child& child, short revents, std::string_view& input) {
  if (revents & (POLLERR | POLLHUP)) {
    close_fd(child.in);
    return;
  }
  ssize_t w = ::write(child.in, input.data(), std::min<size_t>(input.size(), 65536));
  if (w > 0) {
    input.remove_prefix(static_cast<size_t>(w));
    if (input.empty()) close_fd(child.in);
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    close_fd(child.in);  // the child stopped reading (EPIPE)
  }
}

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` (0 when it has passed), for poll.
int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// A run's stop: the stop signal when the token fires, SIGKILL after the grace for any other, and
// then a short grace for whatever still holds the pipes (a grandchild).
struct PumpResult {
  bool canceled = false;
  std::string kill_error;
  std::optional<Clock::time_point> kill_deadline, drain_deadline;

  void begin(const Command& command, Child& child) {
    canceled = true;
    close_fd(child.in);
    if (child.reaped) return;
    const int sig = command.stop_signal ? command.stop_signal() : SIGKILL;
    send(child, sig);
    if (sig != SIGKILL) kill_deadline = Clock::now() + command.stop_grace;
  }
  // Sends SIGKILL once the grace of a gentler signal has passed.
  void escalate(const Child& child) {
    if (!kill_deadline || child.reaped || Clock::now() < *kill_deadline) return;
    kill_deadline.reset();
    send(child, SIGKILL);
  }
  // Whether the reading ends: the stopped child is reaped and the pipes' grace is over.
  bool drained(const Child& child) {
    if (!child.reaped || !canceled) return false;
    if (!drain_deadline) drain_deadline = Clock::now() + std::chrono::milliseconds(200);
    return Clock::now() >= *drain_deadline;
  }
  // The poll timeout: -1 (none), or until the next thing to do.
  int timeout(const Child& child) const {
    if (drain_deadline) return millis_until(*drain_deadline);
    int ms = !child.reaped && child.pidfd < 0 ? 20 : -1;
    if (kill_deadline && !child.reaped) {
      const int left = millis_until(*kill_deadline);
      ms = ms < 0 ? left : std::min(ms, left);
    }
    return ms;
  }

 private:
  // Keeps the first failure's text.
  void send(const Child& child, int sig) {
    if (int err = child.signal(sig); err != 0 && kill_error.empty()) {
      kill_error = base::errno_text(err);
    }
  }
};

// Moves the streams until the child has exited and closed its pipes; a wake (the stop token) stops
// it (PumpResult).
PumpResult pump(const Command& command, Child& child, std::string_view input) {
  PumpResult result;
  while (child.out >= 0 || child.err >= 0 || !child.reaped) {
    if (result.drained(child)) break;
    result.escalate(child);
    PollSet set = poll_set(child, result.canceled);
    int ready = ::poll(set.fds, static_cast<nfds_t>(set.n), result.timeout(child));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw base::errorf("waiting for {}: {}", command.name, base::errno_text(errno));
    }
    if (set.ready(set.out) && !drain(child.out, command.stdout_writer)) close_fd(child.out);
    if (set.ready(set.err) && !drain(child.err, command.stderr_writer)) close_fd(child.err);
    if (set.ready(set.in)) feed_input(child, set.fds[set.in].revents, input);
    if (set.ready(set.wake)) result.begin(command, child);
    if (set.ready(set.pid)) {
      child.reap_blocking();
    } else if (child.pidfd < 0 && !child.reaped) {
      child.reap_nonblocking();
    }
  }
  return result;
}

ExitState exit_state(int status, PumpResult pumped) {
  ExitState state;
  state.canceled = pumped.canceled;
  state.kill_error = std::move(pumped.kill_error);
  if (WIFSIGNALED(status)) {
    state.signal = WTERMSIG(status);
    state.exit_code = -1;
  } else if (WIFEXITED(status)) {
    state.exit_code = WEXITSTATUS(status);
  }
  return state;
}

}  // namespace

ExitState run(const Command& command, std::stop_token stop) {
  if (command.inherit_stdin && command.stdin_data) {
    throw base::errorf("exec: \"{}\": both stdin bytes and the parent's standard input given",
                       command.name);
  }
  if (command.inherit_stdin && command.own_process_group) {
    throw base::errorf(
        "exec: \"{}\": a process group of its own cannot read the parent's standard input",
        command.name);
  }
  std::string path = look_path(command.name);
  check_dir(command.dir);

  SigpipeGuard sigpipe_guard;
  Child child;
  {
    ChildEnds ends;
    open_streams(command, child, ends);
    child.pid = spawn(command, path, ends);
    child.group = command.own_process_group;
  }

#if defined(SYS_pidfd_open) && !defined(JEX_EXEC_NO_PIDFD)
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (child.pidfd >= 0) ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
#endif

  set_nonblocking(child.out);
  if (child.err >= 0) set_nonblocking(child.err);
  std::string_view input;
  if (command.stdin_data) {
    input = *command.stdin_data;
    if (input.empty()) {
      close_fd(child.in);
    } else {
      set_nonblocking(child.in);
    }
  }

  child.wake = make_pipe();
  set_nonblocking(child.wake.read);
  set_nonblocking(child.wake.write);
  int wake_write = child.wake.write;
  std::stop_callback on_stop(stop, [wake_write] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write, &b, 1);
  });

  PumpResult pumped = pump(command, child, input);
  child.reap_blocking();
  // What the stopped program started and left running goes with it.
  if (pumped.canceled && child.group) ::kill(-child.pid, SIGKILL);
  return exit_state(child.status, std::move(pumped));
}

}  // namespace proc
