#pragma once
// End-to-end test support: the built programs (build/bin/jex-package, jex) run as a user runs them
// against a sandbox API server over HTTPS that the test starts on a free loopback port, and the
// packaging controller played by the test through the API.
//
//   e2e::Sandbox cluster({.namespace_name = "team"});
//   e2e::Result r = cluster.jex_package({"available", "list"});
//   EXPECT_EQ(r.status, 0) << r.describe();
//
//   // A command that waits for the controller: answer in the background.
//   e2e::Reactor controller(cluster.client()->resource(kube::gvrs::kPackageRepositories, "team"),
//                           "repo", [](kube::ResourceInterface& r, const kube::Json& object) {
//                             e2e::set_reconcile_succeeded(r, object);
//                             return true;
//                           });

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "kube/client.h"
#include "sandbox/server.h"

namespace e2e {

// A built program: <build dir>/bin/<name>.
std::string bin(std::string_view name);

// In a forked child: replaces the process with `argv` (its first word a path) under exactly the
// environment `env`; exits 127 when that cannot be done.
[[noreturn]] void exec_with_environment(std::vector<std::string> argv,
                                        std::vector<std::string> env);

// An App as the controller makes it for a PackageInstall: the same name and namespace, owned by
// it, with an empty spec.
kube::Json app_for_install(const kube::Json& install);

// Polls `ok` every 100 ms until it is true or `limit` has passed; a base::Error from it counts as
// not yet (a controller still catching up). True when `ok` became true.
bool eventually(const std::function<bool()>& ok,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

struct Result {
  int status = -1;  // exit status; 128 + signal when killed by one
  std::string out;
  std::string err;
  bool timed_out = false;  // killed after RunOptions::timeout
  // Status and both streams, for failure messages.
  std::string describe() const;
};

struct RunOptions {
  // "KEY=value" entries added to the environment (replacing a variable of the same name).
  std::vector<std::string> env{};
  // Variables removed from the environment.
  std::vector<std::string> unset{};
  // Working directory; empty means the test's.
  std::string cwd{};
  // Standard input bytes; absent means /dev/null.
  std::optional<std::string> stdin_data{};
  // The program is killed after this long and the result marked timed_out.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// Runs `program` with `args` through the project's process runner, with the test's environment
// minus the variables that would make the run depend on the machine (the host's JEX_CLI_* context,
// colour switches, kubeconfig and namespace variables, in-cluster service variables), plus
// `options.env`.
Result run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options = {});

struct SandboxOptions {
  // The namespace of the kubeconfig's context.
  std::string namespace_name = "default";
  sandbox::FaultOptions faults{};
  // Serve the API under this path, as behind a cluster manager's proxy (sandbox::Options).
  std::string path_prefix{};
};

// A sandbox API server for one test (or one suite): a private temporary directory with HOME and the
// kubeconfig, removed when the object goes.
class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The kubeconfig file written by the server.
  const std::string& kubeconfig() const { return kubeconfig_; }
  // A private home directory (HOME of every program run through this object).
  const std::string& home() const { return home_; }
  // The temporary directory holding both; free for the test's own files.
  const std::string& dir() const { return dir_.path(); }
  std::string url() const { return server_->url(); }
  const std::string& token() const { return server_->token(); }
  sandbox::Server& server() { return *server_; }

  // An HTTPS client with the kubeconfig's credentials: for seeding objects and for playing the
  // controller, through the API as a controller would.
  std::shared_ptr<kube::Client> client();

  // Runs build/bin/jex-package with HOME and JEX_KUBECONFIG pointing here (options.env can
  // override either, options.unset remove them).
  Result jex_package(const std::vector<std::string>& args, RunOptions options = {}) const;
  // The same through the launcher: build/bin/jex with `args` as given ("package", ...).
  Result jex(const std::vector<std::string>& args, RunOptions options = {}) const;

 private:
  RunOptions with_cluster(RunOptions options) const;

  base::TempDir dir_;  // declared first: removed after the server has gone
  std::string home_, kubeconfig_;
  std::unique_ptr<sandbox::Server> server_;
  std::shared_ptr<kube::Client> client_;
};

// Status writes a controller makes, through the status sub-resource. Each sets
// status.observedGeneration to the object's metadata.generation, the one condition (status "True")
// and the friendly description, keeping other status fields (plus `extra`, merged into status).
kube::Json set_reconciling(kube::ResourceInterface& resource, const kube::Json& object,
                           const kube::Json& extra = kube::Json::object());
kube::Json set_reconcile_succeeded(kube::ResourceInterface& resource, const kube::Json& object,
                                   const kube::Json& extra = kube::Json::object());
// With usefulErrorMessage `message` and the description "Reconcile failed: <message>".
kube::Json set_reconcile_failed(kube::ResourceInterface& resource, const kube::Json& object,
                                const std::string& message,
                                const kube::Json& extra = kube::Json::object());

// Plays the controller for one object on a background thread while the test runs a command: polls
// the object (every 20 ms) and, each time it exists, calls `react` with its current state, until
// `react` returns true. Stopped and joined when destroyed. An API error other than not-found or
// conflict (from the read or from `react`) is kept in error() and the polling goes on, as a
// controller retries; any other exception ends it.
class Reactor {
 public:
  using React = std::function<bool(kube::ResourceInterface& resource, const kube::Json& object)>;
  Reactor(std::shared_ptr<kube::ResourceInterface> resource, std::string name, React react);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // `react` returned true.
  bool done() const { return done_; }
  // The text of the last API error since the last successful read, or of the exception that ended
  // the polling; "" when there is none.
  std::string error() const;

 private:
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::string error_;
  std::jthread thread_;
};

}  // namespace e2e
