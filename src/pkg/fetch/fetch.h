#pragma once
// The App pipeline's fetch step: an App's fetch entries become one fetch configuration document
// (one directory per entry) that is handed, behind the Secrets and ConfigMaps it refers to, to the
// fetch tool `tolvan`, which fills the target directory. Also the inline fetcher that writes files
// given in a resource (and the data of Secrets and ConfigMaps) straight into a directory.

#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/app.h"
#include "kube/typed.h"
#include "pkg/exec/cmd_runner.h"
#include "tolvan/config/config.h"

namespace pkg::fetch {

// Rewrites the generated configuration just before it is serialised (the local reconciler's hook).
using ConfigHook = std::function<tolvan::config::Config(tolvan::config::Config)>;
// Whether TLS verification is to be skipped for a registry authority ("registry.io:5000").
using SkipTLSConfig = std::function<bool(std::string_view authority)>;

// Writes the files of an inline source into a directory.
class Inline {
 public:
  Inline(apis::AppFetchInline source, std::string ns, kube::CoreClientset core);

  // Writes every `paths` entry, then the data of every `pathsFrom` Secret or ConfigMap (under its
  // directoryPath). Paths stay inside `dir`; directories are made 0700, files 0600.
  void retrieve(const std::string& dir) const;

 private:
  void write_file(const std::string& dir, const std::string& path, std::string_view content) const;

  apis::AppFetchInline source_;
  std::string ns_;
  kube::CoreClientset core_;
};

// One fetch for one App.
class Tolvan {
 public:
  Tolvan(std::string ns, kube::CoreClientset core, ConfigHook hook, SkipTLSConfig skip_tls,
         std::string base_cache_folder, std::shared_ptr<exec::CmdRunner> runner);

  // Adds one App fetch entry as the directory `dir_path` of the configuration. Throws
  // "Unsupported way to fetch templates" for an entry without a source.
  void add_dir(const apis::AppFetch& fetch, const std::string& dir_path);

  // The Kubernetes documents the configuration refers to (Secrets, ConfigMaps, read from the App's
  // namespace), then the configuration, joined by "---\n". Throws the read errors unchanged.
  std::string config_bytes() const;

  // Runs `tolvan sync` in `dst_path` with the document on standard input and an environment that
  // holds only TOLVAN_CACHE_DIR. `cancel` ends a run early (the result then carries the error).
  exec::CmdRunResult run(const std::string& document, const std::string& dst_path,
                         const std::string& cache_id, std::stop_token cancel = {}) const;

  // Removes the cache of one App; false when there was none.
  bool clear_cache(const std::string& cache_id) const;

  const tolvan::config::Config& config() const { return config_; }

 private:
  std::string cache_dir(const std::string& cache_id) const;

  std::string ns_;
  kube::CoreClientset core_;
  ConfigHook hook_;
  SkipTLSConfig skip_tls_;
  std::string base_cache_folder_;
  std::shared_ptr<exec::CmdRunner> runner_;
  tolvan::config::Config config_;
};

// The data of a Secret (base64-decoded) or a ConfigMap, by key in sorted order; a value that is
// not a string counts as empty. Shared by the inline fetcher and the template step's values.
std::vector<std::pair<std::string, std::string>> object_data(const kube::Json& object,
                                                             bool is_secret);

// The directory an App fetch entry is placed in: its `path`, or its index in decimal.
std::string directory_name(const apis::AppFetch& fetch, std::size_t index);
// The directory the template steps start from: `fetched`, or its sub-directory "0" when the App has
// exactly one fetch entry and that entry has no `path`.
std::string template_input_dir(const std::vector<apis::AppFetch>& fetches,
                               const std::string& fetched);

class Factory {
 public:
  // A null hook is the identity; a null TLS answerer never skips.
  Factory(kube::CoreClientset core, ConfigHook hook, SkipTLSConfig skip_tls,
          std::string base_cache_folder, std::shared_ptr<exec::CmdRunner> runner);

  Tolvan new_tolvan(std::string ns) const;
  Inline new_inline(const apis::AppFetchInline& source, std::string ns) const;

  // Removes the cache folders below the base folder whose names (App uids) are not in `keep`, and
  // returns their names; files beside them stay. Throws base::Error when the base folder cannot be
  // read or a folder cannot be removed (the ones before it are gone then).
  std::vector<std::string> clear_caches_except(const std::set<std::string>& keep) const;

 private:
  kube::CoreClientset core_;
  ConfigHook hook_;
  SkipTLSConfig skip_tls_;
  std::string base_cache_folder_;
  std::shared_ptr<exec::CmdRunner> runner_;
};

}  // namespace pkg::fetch
