/*
 * Runs the project's programs as child processes against a private sandbox server, and lets a test
 * play the part of the cluster's controllers. A Sandbox starts the server in its own directory,
 * and its command methods go through with_cluster to run, which removes the machine's own
 * settings, captures both outputs and enforces a time limit. The status setters share one builder,
 * and a Reactor repeats a test's callback on its own thread until it reports that it is done. That
 * callback and the command under test may write the same object at once, so conflicts are expected
 * and tried again.
 */
#include "support/e2e.h"

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "proc/process.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

// Variables that would make a run depend on the machine or the developer's own cluster.
bool machine_specific(std::string_view key) {
  static constexpr std::string_view kNames[] = {"KUBECONFIG",
                                                "JEX_KUBECONFIG",
                                                "JEX_KUBECONFIG_CONTEXT",
                                                "JEX_KUBECONFIG_YAML",
                                                "JEX_NAMESPACE",
                                                "TRISK_NAMESPACE",
                                                "NO_COLOR",
                                                "FORCE_COLOR",
                                                "KUBERNETES_SERVICE_HOST",
                                                "KUBERNETES_SERVICE_PORT"};
  // This one is matched by its prefix; the names in the table have to match in full.
  if (key.starts_with("JEX_CLI_")) return true;
  for (std::string_view name : kNames) {
    if (key == name) return true;
  }
  return false;
}

// For an entry without "=", find returns npos and the whole entry is the key.
std::string key_of(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// Returns a copy of the object with a new status. The old status is kept, extra is laid over it,
// and the fields set afterwards win over both. A null useful_error means no failure, and then the
// message of an earlier failure is removed, so an object that has recovered does not still show
// it.
kube::Json with_status(const kube::Json& object, const kube::Json& extra, std::string_view type,
                       const std::string& friendly, const std::string* useful_error) {
  kube::Json updated = object;
  kube::Json status = object.contains("status") && object["status"].is_object()
                          ? object["status"]
                          : kube::Json::object();
  status.update(extra);
  status["observedGeneration"] = object["metadata"].value("generation", 0);
  kube::Json condition = {{"type", type}, {"status", "True"}};
  if (useful_error != nullptr) condition["message"] = *useful_error;
  // Replaces the list instead of adding to it, so the object is in one state at a time.
  status["conditions"] = kube::Json::array({condition});
  status["friendlyDescription"] = friendly;
  if (useful_error != nullptr) {
    status["usefulErrorMessage"] = *useful_error;
  } else {
    status.erase("usefulErrorMessage");
  }
  updated["status"] = std::move(status);
  return updated;
}

}  // namespace

// The parameters are copies because execve wants pointers to writable strings. argv[0] is used as
// the path, with no search through PATH, so argv must not be empty. Returns in no case: a failed
// exec ends the process with 127.
void exec_with_environment(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> a;
  std::vector<char*> e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  execve(a[0], a.data(), e.data());
  _exit(127);
}

// The owner's uid is copied from the install, so pass the object as the server returned it, not
// the one that was sent.
kube::Json app_for_install(const kube::Json& install) {
  const auto& m = install["metadata"];
  return {{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
          {"kind", "App"},
          {"metadata",
           {{"name", m["name"]},
            {"namespace", m["namespace"]},
            {"ownerReferences", kube::Json::array({{{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                                                    {"kind", "PackageInstall"},
                                                    {"name", m["name"]},
                                                    {"uid", m["uid"]}}})}}},
          {"spec", kube::Json::object()}};
}

// A base::Error counts as "not yet", while other exceptions reach the caller. The deadline is
// checked only between tries, so a slow call and the 100 ms sleep can overrun the limit, and with
// a limit of zero ok is never called.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (ok()) return true;
    } catch (const base::Error&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string bin(std::string_view name) {
  return std::string(JEX_BINARY_DIR) + "/bin/" + std::string(name);
}

std::string Result::describe() const {
  std::string text = timed_out ? "timed out" : "exit status " + std::to_string(status);
  return text + "\n--- stdout\n" + out + "--- stderr\n" + err;
}

Result run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options) {
  std::vector<std::string> env;
  for (const std::string& entry : proc::inherit_env()) {
    std::string key = key_of(entry);
    bool drop = machine_specific(key);
    for (const auto& name : options.unset) drop = drop || key == name;
    if (!drop) env.push_back(entry);
  }
  // Added after the filter, so a test can still set a variable that would be dropped if inherited,
  // as with_cluster does with JEX_KUBECONFIG.
  env = proc::extend_env(std::move(env), options.env);
  // Second pass over the names to unset: they win over options.env too, so a test can take out
  // what with_cluster added.
  for (const auto& name : options.unset) {
    std::erase_if(env, [&](const std::string& e) { return key_of(e) == name; });
  }

  Result result;
  proc::Command command{.name = program,
                        .args = args,
                        .dir = options.cwd,
                        .env = std::move(env),
                        .stdin_data = options.stdin_data};
  command.stdout_writer = proc::append_to(result.out);
  command.stderr_writer = proc::append_to(result.err);

  std::stop_source kill;
  std::atomic<bool> fired{false};
  proc::ExitState state;
  {
    // Sleeps until the time limit or until the command has ended, whichever is first. The
    // predicate is always false, so a spurious wake-up does not end the wait. Leaving the block
    // asks the thread to stop and joins it, so fired is settled before it is read below.
    std::jthread watchdog([&, timeout = options.timeout](std::stop_token finished) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait_for(lock, finished, timeout, [] { return false; });
      if (!finished.stop_requested()) {
        fired = true;
        kill.request_stop();
      }
    });
    state = proc::run(command, kill.get_token());
  }
  result.timed_out = fired;
  // The shell's convention for a death by signal: SIGTERM, 15, gives 143.
  result.status = state.signal != 0 ? 128 + state.signal : state.exit_code;
  return result;
}

namespace {

base::TempDir sandbox_dir() {
  try {
    return base::TempDir("jex-e2e-");
  } catch (const base::Error& e) {
    throw base::wrap(e, "creating the sandbox directory: {}");
  }
}

}  // namespace

Sandbox::Sandbox(SandboxOptions options) : dir_(sandbox_dir()) {
  home_ = dir() + "/home";
  kubeconfig_ = dir() + "/kubeconfig";
  fs::create_directories(home_);
  sandbox::Options server_options;
  server_options.kubeconfig_path = kubeconfig_;
  server_options.namespace_name = options.namespace_name;
  server_options.faults = options.faults;
  server_options.path_prefix = options.path_prefix;
  server_ = std::make_unique<sandbox::Server>(server_options);
  server_->start();  // on failure the members go, dir_ with its contents
}

Sandbox::~Sandbox() {
  // The client goes first and its idle connections are closed, so that none is still open when the
  // server stops.
  client_.reset();
  kube::close_idle_connections();
  server_->stop();
}

std::shared_ptr<kube::Client> Sandbox::client() {
  // Built on the first call and shared after that. Nothing locks client_, so the first call should
  // come before other threads use the Sandbox.
  if (!client_) {
    client_ =
        kube::new_http_client(kube::ClientConfig::from_text(server_->kubeconfig()).rest_config());
  }
  return client_;
}

RunOptions Sandbox::with_cluster(RunOptions options) const {
  options.env.insert(options.env.begin(), {"HOME=" + home_, "JEX_KUBECONFIG=" + kubeconfig_});
  return options;
}

Result Sandbox::jex_package(const std::vector<std::string>& args, RunOptions options) const {
  return run(bin("jex-package"), args, with_cluster(std::move(options)));
}

Result Sandbox::jex(const std::vector<std::string>& args, RunOptions options) const {
  return run(bin("jex"), args, with_cluster(std::move(options)));
}

kube::Json set_reconciling(kube::ResourceInterface& resource, const kube::Json& object,
                           const kube::Json& extra) {
  return resource.update_status(with_status(object, extra, "Reconciling", "Reconciling", nullptr));
}

kube::Json set_reconcile_succeeded(kube::ResourceInterface& resource, const kube::Json& object,
                                   const kube::Json& extra) {
  return resource.update_status(
      with_status(object, extra, "ReconcileSucceeded", "Reconcile succeeded", nullptr));
}

kube::Json set_reconcile_failed(kube::ResourceInterface& resource, const kube::Json& object,
                                const std::string& message, const kube::Json& extra) {
  return resource.update_status(
      with_status(object, extra, "ReconcileFailed", "Reconcile failed: " + message, &message));
}

// The thread takes over the resource, the name and the callback, but reaches error_ and done_
// through this, so the Reactor must stay where it is while the thread runs.
Reactor::Reactor(std::shared_ptr<kube::ResourceInterface> resource, std::string name, React react)
    : thread_([this, resource = std::move(resource), name = std::move(name),
               react = std::move(react)](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
          try {
            // Read anew on every round, so that after a conflict the callback works on the current
            // version.
            kube::Json object = resource->get(name);
            {
              std::lock_guard lock(mutex_);
              // A successful read clears the error of an earlier round; error() thus tells of the
              // latest trouble only.
              error_.clear();
            }
            if (react(*resource, object)) {
              done_ = true;
              return;
            }
          } catch (const base::Error& e) {
            // Not there yet, or written meanwhile by the command: look again. Other errors (a
            // loaded machine's time-out, say) are kept for error() and tried again, as a
            // controller would.
            if (!kube::is_not_found(e) && !kube::is_conflict(e)) {
              std::lock_guard lock(mutex_);
              error_ = e.message();
            }
          } catch (const std::exception& e) {
            // Anything but a base::Error, a failed JSON access for instance, ends the thread
            // without setting done_, and the message stays for error().
            std::lock_guard lock(mutex_);
            error_ = e.what();
            return;
          }
          std::unique_lock lock(mutex);
          // A pause of 20 ms between rounds that a stop request cuts short.
          wake.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
        }
      }) {}

Reactor::~Reactor() {
  // A callback that is under way is not interrupted; the join waits for it to return.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string Reactor::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace e2e
