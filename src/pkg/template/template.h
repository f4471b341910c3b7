#pragma once
// The App pipeline's template steps: `zub`, `brek`, `helm template`, `sops` decryption and `cue
// export`, each run by its outside tool on the fetched directory or on the previous step's output,
// with the values files (Secrets, ConfigMaps, paths, downward-API documents) and key material the
// tools need prepared in temporary directories that are removed when the step ends; and the chain
// that runs an App's template list.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/app.h"
#include "base/temp_dir.h"
#include "kube/typed.h"
#include "pkg/exec/cmd_runner.h"
#include "pkg/fetch/fetch.h"

namespace pkg::template_ {

// The App a step runs for.
struct AppContext {
  std::string name{};
  std::string namespace_{};
  // name, namespace, uid, labels and annotations are what the downward API can read.
  apis::ObjectMeta metadata{};
  // Ends a running tool early (the reconcile was canceled).
  std::stop_token cancel{};
};

// Values from the cluster and the controller; each throws base::Error when it cannot answer.
struct ValueProviders {
  std::function<std::string()> kubernetes_version{};
  std::function<std::string()> plon_controller_version{};
  std::function<std::vector<std::string>()> kubernetes_apis{};
};

// What a step run on a directory gives.
struct TemplateDirResult {
  exec::CmdRunResult result{};
  // Whether `result`'s standard output is the new content, which the next step of a chain reads
  // instead of the directory (false for sops, which decrypts in place).
  bool output_is_content = true;
};

class Template {
 public:
  virtual ~Template() = default;
  // Runs on a directory.
  virtual TemplateDirResult template_dir(const std::string& dir) = 0;
  // Runs with the previous step's output on standard input.
  virtual exec::CmdRunResult template_stream(std::string_view input, const std::string& dir) = 0;
};

class Factory {
 public:
  Factory(kube::CoreClientset core, fetch::Factory fetch_factory,
          std::shared_ptr<exec::CmdRunner> runner, bool brek_allow_build, ValueProviders providers);

  std::unique_ptr<Template> new_zub(const apis::AppTemplateZub& opts, const AppContext& app) const;
  std::unique_ptr<Template> new_brek(const apis::AppTemplateBrek& opts,
                                     const AppContext& app) const;
  std::unique_ptr<Template> new_helm_template(const apis::AppTemplateHelmTemplate& opts,
                                              const AppContext& app) const;
  std::unique_ptr<Template> new_sops(const apis::AppTemplateSops& opts,
                                     const AppContext& app) const;
  std::unique_ptr<Template> new_cue(const apis::AppTemplateCue& opts, const AppContext& app) const;

  // Runs the steps in order: on `dir` until a step has streamed output, then each on the previous
  // output. The last step's result is the template result; the first failure ends the chain (its
  // partial standard output is dropped). "Expected at least one template option" for an empty
  // list, "Unsupported way to template" for an entry of no supported kind.
  exec::CmdRunResult run_chain(const std::vector<apis::AppTemplate>& steps, const AppContext& app,
                               const std::string& dir) const;

  struct Deps {
    kube::CoreClientset core;
    fetch::Factory fetch_factory;
    std::shared_ptr<exec::CmdRunner> runner;
    bool brek_allow_build = false;
    ValueProviders providers;
  };

 private:
  std::shared_ptr<const Deps> deps_;
};

// A temporary directory "plon-controller-<identity><random>" under PLONCTRL_MEM_TMP_DIR (when set)
// or the system's temporary-files location, mode 0700, removed with everything in it when the
// object goes away. Throws base::Error when it cannot be made.
base::TempDir new_temp_dir(std::string_view identity);

// One downward-API item as a YAML document (exposed for tests and the release's values schema).
std::string downward_api_document(const apis::AppTemplateValuesDownwardAPIItem& item,
                                  const apis::ObjectMeta& metadata,
                                  const ValueProviders& providers);

// Splits a dotted name at each "." not escaped by a backslash ("a\.b.c" -> "a.b", "c").
std::vector<std::string> split_escaped_name(std::string_view name);

}  // namespace pkg::template_
