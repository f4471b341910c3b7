// sandbox: a local Kubernetes API server for one machine. See tools/sandbox/server.h.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "apis/meta.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "sandbox/controller/controller.h"
#include "sandbox/registry.h"
#include "sandbox/server.h"

namespace {

// Turns the environment and the command line into sandbox::Options, runs one server in this
// process and holds the main thread until SIGINT or SIGTERM. run() reads the fault variables first
// and the flags second, so a flag wins over its variable. The optional registry and controller are
// handed to the server as extensions, which it starts and stops itself. Bad input is reported by
// throwing, and main() turns the exception into a message and exit code 1.
constexpr std::string_view kUsage =
    "Usage: sandbox --kubeconfig PATH [--port N] [--state FILE] [--namespace NS]\n"
    "               [--path-prefix PATH] [--seed-packageinstalls N] [--watch-history N]\n"
    "               [--fault-error-rate F] [--fault-latency DURATION]\n"
    "               [--fault-watch-max-events N] [--fault-watch-max-duration DURATION]\n"
    "               [--registry [--registry-storage DIR]] [--controller]\n"
    "\n"
    "Serves a Kubernetes API on https://127.0.0.1 (port 0 picks a free one), writes a kubeconfig\n"
    "for it and runs until interrupted. With --path-prefix the API is served under that path\n"
    "(\"/k8s/clusters/c-1\", as behind a cluster manager's proxy) and the kubeconfig names it.\n"
    "With --registry it also runs an OCI registry on a free\n"
    "loopback port (plain HTTP), prints its address on a second line (\"registry: HOST:PORT\") "
    "and\n"
    "writes it to the file registry-address beside the kubeconfig; blobs are kept in\n"
    "--registry-storage, else in a temporary folder. Fault switches may also come from the\n"
    "environment:\n"
    "SANDBOX_FAULT_ERROR_RATE, SANDBOX_FAULT_LATENCY, SANDBOX_FAULT_WATCH_MAX_EVENTS,\n"
    "SANDBOX_FAULT_WATCH_MAX_DURATION.\n"
    "With --controller it also runs the packaging controller: PackageRepositories become Packages\n"
    "and PackageMetadatas, PackageInstalls become Apps, and Apps are fetched, templated and\n"
    "deployed with the tools tolvan, zub, brek and plon found on PATH; its log goes to standard\n"
    "error.\n";

// stoll stops at the first character it cannot use, so comparing `used` with the length rejects
// trailing text: "80x" gives used 2 of 3. A negative number, or one too large for long long,
// reaches the same catch and gets the same message naming `flag`.
std::int64_t to_int(std::string_view flag, const std::string& v) {
  try {
    std::size_t used = 0;
    long long n = std::stoll(v, &used);
    if (used != v.size() || n < 0) throw std::invalid_argument(v);
    return n;
  } catch (const std::exception&) {
    throw base::errorf("invalid value \"{}\" for {}: want a non-negative integer", v, flag);
  }
}

// Works as to_int does: "50%" parses as 50 with one character unread and is refused. Both ends of
// the range, 0 and 1, are accepted.
double to_rate(std::string_view flag, const std::string& v) {
  try {
    std::size_t used = 0;
    double d = std::stod(v, &used);
    if (used != v.size() || d < 0 || d > 1) throw std::invalid_argument(v);
    return d;
  } catch (const std::exception&) {
    throw base::errorf("invalid value \"{}\" for {}: want a fraction between 0 and 1", v, flag);
  }
}

// The cast to milliseconds truncates toward zero, so any part below one millisecond is dropped.
// The inner throw only serves to reach the catch, which words the error for the user.
std::chrono::milliseconds to_duration(std::string_view flag, const std::string& v) {
  try {
    auto d = apis::Duration::parse(v).value;
    if (d.count() < 0) throw base::Error("negative");
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  } catch (const base::Error&) {
    throw base::errorf("invalid value \"{}\" for {}: want a duration such as 250ms or 5s", v, flag);
  }
}

// A variable that is set but empty counts as unset and leaves the default in `f`. The variable's
// name is passed as the flag name, so an error points at the environment and not at a command-line
// switch.
void apply_env(sandbox::FaultOptions& f) {
  if (const char* v = std::getenv("SANDBOX_FAULT_ERROR_RATE"); v && *v) {
    f.error_rate = to_rate("SANDBOX_FAULT_ERROR_RATE", v);
  }
  if (const char* v = std::getenv("SANDBOX_FAULT_LATENCY"); v && *v) {
    f.latency = to_duration("SANDBOX_FAULT_LATENCY", v);
  }
  if (const char* v = std::getenv("SANDBOX_FAULT_WATCH_MAX_EVENTS"); v && *v) {
    f.watch_max_events = to_int("SANDBOX_FAULT_WATCH_MAX_EVENTS", v);
  }
  if (const char* v = std::getenv("SANDBOX_FAULT_WATCH_MAX_DURATION"); v && *v) {
    f.watch_max_duration = to_duration("SANDBOX_FAULT_WATCH_MAX_DURATION", v);
  }
}

int run(int argc, char** argv) {
  sandbox::Options options;
  // Must stay ahead of the flag loop, because both write the same fields and the later write wins.
  // A malformed variable therefore fails even when a flag would replace it.
  apply_env(options.faults);
  bool with_registry = false;
  bool with_controller = false;
  sandbox::RegistryOptions registry_options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--registry") {
      with_registry = true;
      continue;
    }
    if (arg == "--controller") {
      with_controller = true;
      continue;
    }
    // From here on a flag takes a value, either attached ("--port=0") or as the next argument
    // ("--port 0"). Only the first '=' splits, so a value may contain more of them. The next
    // argument is taken as it is, even when it starts with "--". Switches without a value have to
    // be handled above this point.
    std::string value;
    auto eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw base::errorf("flag needs an argument: {}", arg);
    }
    if (arg == "--kubeconfig") {
      options.kubeconfig_path = value;
    } else if (arg == "--port") {
      std::int64_t p = to_int(arg, value);
      // Checked on the 64-bit value, before the cast to int could change a larger number.
      if (p > 65535) throw base::errorf("invalid value \"{}\" for --port", value);
      options.port = static_cast<int>(p);
    } else if (arg == "--state") {
      options.state_path = value;
    } else if (arg == "--namespace") {
      // An empty value can arrive through "--namespace=" or a quoted empty argument.
      if (value.empty()) throw base::Error("--namespace must not be empty");
      options.namespace_name = value;
    } else if (arg == "--path-prefix") {
      if (!value.starts_with("/") || value.find_first_of("?#") != std::string::npos) {
        throw base::errorf("invalid value \"{}\" for --path-prefix: want a path such as /k8s/c-1",
                           value);
      }
      options.path_prefix = value;
    } else if (arg == "--seed-packageinstalls") {
      options.seed_packageinstalls = to_int(arg, value);
    } else if (arg == "--watch-history") {
      options.watch_history = static_cast<std::size_t>(to_int(arg, value));
    } else if (arg == "--fault-error-rate") {
      options.faults.error_rate = to_rate(arg, value);
    } else if (arg == "--fault-latency") {
      options.faults.latency = to_duration(arg, value);
    } else if (arg == "--fault-watch-max-events") {
      options.faults.watch_max_events = to_int(arg, value);
    } else if (arg == "--registry-storage") {
      registry_options.storage_dir = value;
    } else if (arg == "--fault-watch-max-duration") {
      options.faults.watch_max_duration = to_duration(arg, value);
    } else {
      throw base::errorf("unknown flag: {}\n\n{}", arg, kUsage);
    }
  }
  // Checked after the loop, so the flags may come in any order.
  if (options.kubeconfig_path.empty()) throw base::errorf("--kubeconfig is required\n\n{}", kUsage);

  // Block the stop signals before any thread starts so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this one call also covers the
  // ones started later.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Without this, writing to a connection that the peer has closed could end the whole process;
  // ignored, the write just fails with an error.
  signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<sandbox::Registry> registry;
  if (with_registry) {
    // Derived from the kubeconfig path, which is only known once all flags are read.
    registry_options.address_file = sandbox::registry_address_file(options.kubeconfig_path);
    registry = std::make_shared<sandbox::Registry>(registry_options);
    options.extensions.push_back(registry);
  }
  // After the registry, so that bundles can be fetched from it as soon as the controller runs.
  if (with_controller)
    options.extensions.push_back(std::make_shared<sandbox::controller::Controller>());
  // The server takes its options by value, so the extensions must be in the list before this line.
  sandbox::Server server(options);
  server.start();
  // With --port 0 the port is known only after start(). endl flushes, so a program reading this
  // output through a pipe sees the address while the process waits below.
  std::cout << server.url() << std::endl;
  if (registry) std::cout << "registry: " << registry->address() << std::endl;
  int sig = 0;
  // A stop signal that arrived during start() is still pending because it is blocked, and makes
  // this return at once.
  sigwait(&stop_signals, &sig);
  // Called here rather than left to the destructor, which swallows exceptions: a failed write of
  // the state file then reaches main() and gives exit code 1.
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the server's and the controller's threads start.
  base::init_time_zone();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
