#pragma once
// Helpers for the App pipeline's step tests: temporary folders, a recording command runner, an
// in-memory core client seeded with Secrets and ConfigMaps, and the stand-in tools on PATH.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "base/text.h"
#include "kube/memstore/store.h"
#include "kube/typed.h"
#include "pkg/exec/cmd_runner.h"

namespace pkg::testing {

namespace fs = std::filesystem;

// A base::TempDir named `prefix` and six random characters, with helpers for the files in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pipeline-test-") : dir_(prefix) {}
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& rel) const { return (fs::path(path()) / rel).string(); }
  std::string write(const std::string& rel, const std::string& content) const {
    std::string p = file(rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  base::TempDir dir_;
};

// A record of type T read from its JSON text.
template <typename T>
T record(const std::string& text) {
  T value;
  from_json(nlohmann::json::parse(text), value);
  return value;
}

inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Records every command and answers with a fixed outcome (or hands it to a real runner).
class RecordingRunner : public exec::CmdRunner {
 public:
  explicit RecordingRunner(std::shared_ptr<exec::CmdRunner> next = nullptr)
      : next_(std::move(next)) {}
  std::optional<exec::ProcessError> run(const proc::Command& command) override {
    return run_with_cancel(command, {});
  }
  std::optional<exec::ProcessError> run_with_cancel(const proc::Command& command,
                                                    std::stop_token cancel) override {
    {
      std::lock_guard lock(mu_);
      commands.push_back(command);
    }
    if (on_run) on_run(command);
    if (next_) return next_->run_with_cancel(command, std::move(cancel));
    if (command.stdout_writer && !stdout_text.empty()) command.stdout_writer(stdout_text);
    return std::nullopt;
  }

  std::vector<proc::Command> commands;
  std::string stdout_text;
  std::function<void(const proc::Command&)> on_run;

 private:
  std::mutex mu_;
  std::shared_ptr<exec::CmdRunner> next_;
};

// An in-memory cluster with the namespace "apps".
struct Cluster {
  std::shared_ptr<kube::memstore::Store> store = kube::memstore::new_seeded_store();
  kube::CoreClientset core{kube::memstore::new_client(store)};

  Cluster() {
    core.core_v1().namespaces()->create(
        {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  }
  void secret(const std::string& name, const std::map<std::string, std::string>& data) {
    kube::Json d = kube::Json::object();
    for (const auto& [k, v] : data) d[k] = base::base64_encode(v);
    core.core_v1().secrets("apps")->create({{"apiVersion", "v1"},
                                            {"kind", "Secret"},
                                            {"metadata", {{"name", name}, {"namespace", "apps"}}},
                                            {"data", d}});
  }
  void config_map(const std::string& name, const std::map<std::string, std::string>& data) {
    core.core_v1().config_maps("apps")->create(
        {{"apiVersion", "v1"},
         {"kind", "ConfigMap"},
         {"metadata", {{"name", name}, {"namespace", "apps"}}},
         {"data", data}});
  }
};

// The stand-in tools' folder.
inline std::string standin_bin() { return std::string(JEX_BINARY_DIR) + "/tests/tools/bin"; }

// Puts `dirs` (then /usr/bin:/bin) on PATH for the scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::vector<std::string>& dirs) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", (base::join(dirs, ":") + ":/usr/bin:/bin").c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace pkg::testing
