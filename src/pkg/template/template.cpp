/*
 * Turns an App's directory into rendered output by running external tools one after another.
 * run_chain builds one step per template entry and carries a single result through the chain:
 * steps read the directory until one returns its output as content, and from then on each step
 * gets the previous standard output as input. The steps turn their options into command-line
 * arguments, write referenced secrets, config maps and App metadata to private temporary files,
 * and hand the command to the shared runner. Helpers report trouble by throwing base::Error, and
 * the steps catch it at their edge and return it as a failed result. The temporary directories
 * belong to objects that must stay alive until the tool has finished.
 */
#include "pkg/template/template.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "pkg/fetch/scoped_path.h"
#include "pkg/pgp/pgp.h"
#include "yaml/yaml.h"

namespace pkg::template_ {

namespace fs = std::filesystem;
using exec::CmdRunResult;
using Json = nlohmann::json;

constexpr std::string_view kStdinUnavailable =
    "Expected stdin to be available when using it as path, but was not";

// --- temporary directories ---

base::TempDir new_temp_dir(std::string_view identity) {
  // The variable is read on each call, so a changed value applies to the next directory. When it
  // is unset, TempDir receives an empty root.
  const std::string root = base::get_env("PLONCTRL_MEM_TMP_DIR").value_or("");
  return base::TempDir("plon-controller-" + std::string(identity), root);
}

namespace {

// --- helpers ---

void write_private_file(const std::string& path, std::string_view content) {
  // Mode 0600 leaves the file readable and writable by its owner alone, which matters because
  // secret values and private keys are written through here.
  base::write_file_atomic(path, content, 0600);
}

// Bridges the two error styles: code inside a step throws, while callers of a step look at the
// result's Error.
CmdRunResult failed(const base::Error& e) { return exec::new_cmd_run_result_with_err(e); }

// The process run shared by the streaming tools.
CmdRunResult run_tool(exec::CmdRunner& runner, proc::Command command, std::stop_token cancel,
                      std::string_view error_prefix) {
  CmdRunResult result;
  // Both streams are collected straight into the result that is returned, so what the tool printed
  // before failing is kept next to the error.
  command.stdout_writer = proc::append_to(result.Stdout);
  command.stderr_writer = proc::append_to(result.Stderr);
  auto err = runner.run_with_cancel(command, std::move(cancel));
  result.attach_errorf(error_prefix, err);
  return result;
}

// "-f" pairs for zub and brek.
std::vector<std::string> path_args(const std::vector<std::string>& paths, const std::string& dir,
                                   bool streaming) {
  std::vector<std::string> args;
  // With no paths given, the whole input is used: "-f -" when streaming, otherwise "-f" with the
  // directory itself.
  if (paths.empty()) {
    args = {"-f", streaming ? "-" : dir};
    return args;
  }
  // Once paths are listed, the previous step's output is no longer added by itself. When streaming
  // with paths {"config"} the arguments name just that path under `dir`, and the piped text is
  // named only if "-" is in the list too.
  for (const auto& p : paths) {
    if (p == "-") {
      if (!streaming) throw base::Error(std::string(kStdinUnavailable));
      args.insert(args.end(), {"-f", "-"});
      continue;
    }
    try {
      args.insert(args.end(), {"-f", fetch::scoped_path(dir, p)});
    } catch (const base::Error& e) {
      throw base::wrap(e, "Checking path: {}");
    }
  }
  return args;
}

// --- values ---

struct Values {
  // Paths in the order the tool will receive them. An entry may also be "-", which stands for
  // standard input and has no file behind it.
  std::vector<std::string> files;
  // Holds the directories that contain the generated files, so a Values has to outlive the tool
  // run that reads `files`.
  std::vector<base::TempDir> dirs;
};

// "a.b", ".a.b", "{a.b}" and "{.a.b}" as "{.a.b}".
std::string normalize_field_path(std::string_view path) {
  std::string_view body = path;
  bool braced = !body.empty() && body.front() == '{';
  // An opening brace needs its closing partner. For "{a.b" the body is emptied here, which leads
  // to the error below instead of a half-stripped path.
  if (braced) {
    if (body.size() < 2 || body.back() != '}')
      body = {};
    else
      body = body.substr(1, body.size() - 2);
  }
  // One leading dot is dropped so that both spellings meet: "{.a.b}" and "a.b" each leave "a.b",
  // and the format string then puts "{." and "}" around it. Braces left inside the body are
  // refused.
  if (!body.empty() && body.front() == '.') body.remove_prefix(1);
  if (body.empty() || body.find_first_of("{}") != std::string_view::npos) {
    throw base::Error(
        "unexpected path string, expected a 'name1.name2' or '.name1.name2' or '{name1.name2}' "
        "or '{.name1.name2}'");
  }
  return fmt::format("{{.{}}}", body);
}

// One step of a field path: a key, or every child.
struct PathStep {
  std::string key;
  bool wildcard = false;
};

// The steps of a field path's body ("metadata.labels.team"). A key that holds dots is named the two
// ways JSONPath has: with each dot escaped by a backslash (a backslash makes the next character
// literal: "labels.app\.kubernetes\.io/name"), or quoted in brackets, where only a backslash is
// special ("labels['app.kubernetes.io/name']", also with double quotes). "*" and "[*]" take every
// child.
std::vector<PathStep> parse_field_path(std::string_view body) {
  std::vector<PathStep> steps;
  std::size_t i = 0;
  // Reads a key up to the next unescaped dot or bracket. In "app\.io.x" the backslash is dropped
  // and the dot after it kept, giving the key "app.io"; a backslash at the very end stays as an
  // ordinary character.
  auto dotted = [&] {
    PathStep step;
    bool escaped = false;
    while (i < body.size() && body[i] != '.' && body[i] != '[') {
      if (body[i] == '\\' && i + 1 < body.size()) {
        ++i;
        escaped = true;
      }
      step.key.push_back(body[i++]);
    }
    // An escaped star is a plain key: "*" takes the children, while "\*" looks up a key whose name
    // is a star.
    step.wildcard = step.key == "*" && !escaped;
    steps.push_back(std::move(step));
  };
  auto bracketed = [&] {
    const auto invalid = [&] {
      return base::Error(fmt::format(
          "invalid field path '{}': a key in brackets is written ['key'], [\"key\"] or [*]", body));
    };
    // Reached when something other than a dot or a bracket follows a closed bracket, as in
    // "['a']b".
    if (body[i] != '[') throw invalid();
    ++i;
    if (body.substr(i).starts_with("*]")) {
      i += 2;
      steps.push_back({.key = "", .wildcard = true});
      return;
    }
    if (i >= body.size() || (body[i] != '\'' && body[i] != '"')) throw invalid();
    const char quote = body[i++];
    PathStep step;
    while (i < body.size() && body[i] != quote) {
      if (body[i] == '\\' && i + 1 < body.size()) ++i;
      step.key.push_back(body[i++]);
    }
    // Covers an unterminated quote as well as a missing bracket. For "['a" the loop stops with i
    // equal to the size, 3, so the first half of the test already rejects it.
    if (i + 1 >= body.size() || body[i + 1] != ']') throw invalid();
    i += 2;
    steps.push_back(std::move(step));
  };
  // A path may open with a bracket, such as "['metadata'].name". Without this test an empty key
  // would be read first and the lookup would fail.
  if (body.empty() || body.front() != '[') dotted();
  while (i < body.size()) {
    if (body[i] == '.') {
      ++i;
      dotted();
    } else {
      bracketed();
    }
  }
  return steps;
}

// Evaluates a braced field path ("{.metadata.labels.app}") with missing keys an error.
std::vector<Json> eval_field_path(const std::string& expr, const Json& object) {
  std::string_view body(expr);
  // Relies on the form normalize_field_path returns. For "{.a}", size 4, this takes one character
  // from offset 2, which is "a".
  body = body.substr(2, body.size() - 3);  // "{." ... "}"
  // The set of values matched so far, starting with the whole object. A key step replaces each
  // value by one child, and a wildcard step replaces it by its children, so the set can grow, or
  // shrink to nothing.
  std::vector<Json> current{object};
  for (const PathStep& step : parse_field_path(body)) {
    std::vector<Json> next;
    for (const auto& value : current) {
      if (step.wildcard) {
        // A scalar has no children and drops out silently here, unlike a missing key in the step
        // below, which is an error.
        if (value.is_object() || value.is_array()) {
          for (const auto& child : value) next.push_back(child);
        }
        continue;
      }
      if (!value.is_object() || !value.contains(step.key)) {
        throw base::Error(fmt::format("{} is not found", step.key));
      }
      next.push_back(value.at(step.key));
    }
    current = std::move(next);
  }
  return current;
}

// Builds the object that field paths are evaluated against, nested under "metadata" so paths start
// with that key. Empty fields are omitted rather than set to "", so asking for an unset one ends
// in "is not found" instead of yielding an empty value.
Json metadata_object(const apis::ObjectMeta& m) {
  Json meta = Json::object();
  if (!m.name.empty()) meta["name"] = m.name;
  if (!m.namespace_.empty()) meta["namespace"] = m.namespace_;
  if (!m.uid.empty()) meta["uid"] = m.uid;
  if (!m.labels.empty()) meta["labels"] = m.labels;
  if (!m.annotations.empty()) meta["annotations"] = m.annotations;
  return Json{{"metadata", meta}};
}

// Turns the sources into file paths, keeping the order of the sources because a tool may let later
// values override earlier ones, as helm does. A reference or downward API source gets a temporary
// directory of its own; a plain path is resolved inside `dir`. A source with none of these set is
// an error.
Values prepare_values(const Factory::Deps& deps,
                      const std::vector<apis::AppTemplateValuesSource>& sources,
                      const AppContext& app, const std::string& dir, bool stdin_available,
                      bool stdin_required) {
  Values values;
  try {
    for (const auto& source : sources) {
      if (source.secret_ref || source.config_map_ref) {
        // If both references are set, the secret is used and the config map is ignored.
        bool is_secret = source.secret_ref.has_value();
        const auto& name = is_secret ? source.secret_ref->name : source.config_map_ref->name;
        Json object = is_secret ? deps.core.core_v1().secrets(app.namespace_)->get(name)
                                : deps.core.core_v1().config_maps(app.namespace_)->get(name);
        base::TempDir tmp = new_temp_dir("template-values");
        std::vector<std::string> files;
        for (const auto& [key, value] : fetch::object_data(object, is_secret)) {
          // The key comes from the cluster object and becomes a file name, so it is resolved
          // through scoped_path like other outside paths.
          std::string path = fetch::scoped_path(tmp.path(), key);
          try {
            write_private_file(path, value);
          } catch (const base::Error& e) {
            throw base::wrap(e, "Writing file '{}': {}", path);
          }
          files.push_back(path);
        }
        // Sorting fixes the order within one object whatever order its entries were visited in. It
        // covers this source's files alone, so files from earlier sources stay in front.
        std::sort(files.begin(), files.end());
        values.files.insert(values.files.end(), files.begin(), files.end());
        values.dirs.push_back(std::move(tmp));
      } else if (source.downward_api) {
        base::TempDir tmp = new_temp_dir("template-values");
        for (std::size_t i = 0; i < source.downward_api->items.size(); ++i) {
          std::string doc =
              downward_api_document(source.downward_api->items[i], app.metadata, deps.providers);
          // Files are named by position and appended in item order without sorting. By name,
          // "downwardapi_10.yaml" would come before "downwardapi_2.yaml".
          std::string path =
              (fs::path(tmp.path()) / fmt::format("downwardapi_{}.yaml", i)).string();
          try {
            write_private_file(path, doc);
          } catch (const base::Error& e) {
            throw base::wrap(e, "Writing file '{}': {}", path);
          }
          values.files.push_back(path);
        }
        values.dirs.push_back(std::move(tmp));
      } else if (!source.path.empty()) {
        if (source.path == "-") {
          if (stdin_required && !stdin_available) throw base::Error(std::string(kStdinUnavailable));
          values.files.push_back("-");
          continue;
        }
        try {
          values.files.push_back(fetch::scoped_path(dir, source.path));
        } catch (const base::Error&) {
          // A values path outside the directory is left out.
        }
      } else {
        throw base::Error(
            "Expected one of secretRef, configMapRef, downwardAPI, or path as a source");
      }
    }
  } catch (const base::Error& e) {
    throw base::wrap(e, "Preparing template values: {}");
  }
  return values;
}

// --- the tool steps ---

// What every tool step is built from: the factory's dependencies, the step's entry of the App's
// template list and the App it runs for.
template <class Opts>
class ToolStep : public Template {
 public:
  ToolStep(std::shared_ptr<const Factory::Deps> deps, Opts opts, AppContext app)
      : deps_(std::move(deps)), opts_(std::move(opts)), app_(std::move(app)) {}

 protected:
  // Shared with the factory, so a step remains usable after the factory that made it is gone.
  std::shared_ptr<const Factory::Deps> deps_;
  Opts opts_;
  AppContext app_;
};

// A tool that reads the directory, or the previous step's output on standard input, the same way
// and prints the new content.
template <class Opts>
class StreamingTool : public ToolStep<Opts> {
 public:
  using ToolStep<Opts>::ToolStep;

  TemplateDirResult template_dir(const std::string& dir) final {
    // nullopt means "read the directory". It differs from an empty string: a previous step that
    // printed nothing still counts as streamed input.
    return {.result = run(dir, std::nullopt), .output_is_content = true};
  }
  CmdRunResult template_stream(std::string_view input, const std::string& dir) final {
    return run(dir, std::string(input));
  }

 private:
  // `input` is the previous step's output when streaming.
  virtual CmdRunResult run(const std::string& dir, const std::optional<std::string>& input) = 0;
};

// --- zub ---

class Zub : public StreamingTool<apis::AppTemplateZub> {
 public:
  using StreamingTool::StreamingTool;

 private:
  CmdRunResult run(const std::string& dir, const std::optional<std::string>& input) override {
    bool streaming = input.has_value();
    // Declared outside the try block, together with `inline_dir`, because the files they own are
    // read by the process started after it.
    Values values;
    std::optional<base::TempDir> inline_dir;
    std::vector<std::string> args;
    try {
      values = prepare_values(*deps_, opts_.values_from, app_, dir, streaming, false);
      if (opts_.ignore_unknown_comments) args.push_back("--ignore-unknown-comments");
      auto paths = path_args(opts_.paths, dir, streaming);
      args.insert(args.end(), paths.begin(), paths.end());
      if (opts_.inline_) {
        inline_dir.emplace(new_temp_dir("template-zub-inline"));
        deps_->fetch_factory.new_inline(*opts_.inline_, app_.namespace_)
            .retrieve(inline_dir->path());
        // Inline files are added to the other paths, not used in their place. With no paths and no
        // stream the arguments are "-f" with `dir`, then "-f" with the inline directory.
        args.insert(args.end(), {"-f", inline_dir->path()});
      }
      for (const auto& mark : opts_.file_marks) args.insert(args.end(), {"--file-mark", mark});
      for (const auto& file : values.files) args.insert(args.end(), {"--data-values-file", file});
    } catch (const base::Error& e) {
      return failed(e);
    }
    proc::Command command{.name = "zub", .args = std::move(args), .stdin_data = input};
    return run_tool(*deps_->runner, std::move(command), app_.cancel, "Templating dir: {}");
  }
};

// --- brek ---

class Brek : public StreamingTool<apis::AppTemplateBrek> {
 public:
  using StreamingTool::StreamingTool;

 private:
  CmdRunResult run(const std::string& dir, const std::optional<std::string>& input) override {
    std::vector<std::string> args;
    try {
      args = path_args(opts_.paths, dir, input.has_value());
    } catch (const base::Error& e) {
      return failed(e);
    }
    // Building is turned off by an explicit flag unless the factory was set up to allow it.
    if (!deps_->brek_allow_build) args.push_back("--build=false");
    proc::Command command{.name = "brek", .args = std::move(args), .stdin_data = input};
    return run_tool(*deps_->runner, std::move(command), app_.cancel, "Templating dir: {}");
  }
};

// --- helm template ---

class HelmTemplate : public StreamingTool<apis::AppTemplateHelmTemplate> {
 public:
  using StreamingTool::StreamingTool;

 private:
  CmdRunResult run(const std::string& dir, const std::optional<std::string>& input) override {
    std::vector<std::string> args;
    Values values;
    try {
      std::string chart = dir;
      // The chart comes from the directory even when streaming. The previous step's output reaches
      // helm as a values file, through a source whose path is "-".
      if (!opts_.path.empty()) chart = fetch::scoped_path(dir, opts_.path);
      args = {"template",
              opts_.name.empty() ? app_.name : opts_.name,
              chart,
              "--namespace",
              opts_.namespace_.empty() ? app_.namespace_ : opts_.namespace_,
              "--include-crds"};
      if (opts_.kubernetes_version) {
        std::string version;
        try {
          version = deps_->providers.kubernetes_version();
        } catch (const base::Error& e) {
          throw base::wrap(e, "Unable to get kubernetes version during helm template: {}");
        }
        args.insert(args.end(), {"--kube-version", version});
      }
      if (opts_.kubernetes_apis) {
        std::vector<std::string> group_versions;
        try {
          group_versions = deps_->providers.kubernetes_apis();
        } catch (const base::Error& e) {
          throw base::wrap(e, "Unable to get kubernetes APIs during helm template: {}");
        }
        args.insert(args.end(), {"--api-versions", base::join(group_versions, ",")});
      }
      // The last argument makes "-" an error when there is no previous output, so helm is not
      // started to read values from an input that was not supplied.
      values = prepare_values(*deps_, opts_.values_from, app_, dir, input.has_value(), true);
      for (const auto& file : values.files) args.insert(args.end(), {"--values", file});
    } catch (const base::Error& e) {
      return failed(e);
    }
    proc::Command command{
        .name = "helm",
        .args = std::move(args),
        .env = proc::extend_env(proc::inherit_env(), {"KUBERNETES_SERVICE_HOST=not-real",
                                                      "KUBERNETES_SERVICE_PORT=not-real"}),
        .stdin_data = input,
    };
    return run_tool(*deps_->runner, std::move(command), app_.cancel, "Templating helm chart: {}");
  }
};

// --- sops ---

bool has_sops_suffix(const std::string& name) {
  auto ends = [&](std::string_view s) {
    // The name must be longer than the suffix, so a file called just ".sops.yml" does not match.
    // Its decrypted name would have no stem left.
    return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".sops.yaml") || ends(".sops.yml");
}

// "app.sops.yml" -> "app.yml".
std::string without_sops(const std::string& path) {
  // Expects a path that has_sops_suffix accepted. Searching from the end leaves a directory such
  // as "d.sops.d" alone, and skipping 5 characters removes ".sops" but keeps the dot before the
  // extension.
  auto pos = path.rfind(".sops.");
  return path.substr(0, pos) + path.substr(pos + 5);
}

// Decrypts files in place, so its outcome is the changed directory and not printed text. That is
// why the next step reads the directory again, and why a sops step cannot follow one that has
// produced content.
class Sops : public ToolStep<apis::AppTemplateSops> {
 public:
  using ToolStep::ToolStep;

  TemplateDirResult template_dir(const std::string& dir) override {
    return {.result = run(dir), .output_is_content = false};
  }
  CmdRunResult template_stream(std::string_view, const std::string&) override {
    return failed(base::Error("Templating data is not supported"));
  }

 private:
  struct Config {
    // Holds the key material and the config file that the two strings below point into, so it has
    // to live until the last file is decrypted.
    base::TempDir dir;
    std::string config_path;
    std::string key_env;
  };

  // Prepares what sops needs for one run: the keys from the secret, laid out as the chosen
  // strategy expects, and a config file. If both strategies are set, pgp is used.
  Config build_config() {
    const apis::AppTemplateSopsPrivateKeysSecretRef* ref = nullptr;
    if (opts_.pgp) {
      if (opts_.pgp->private_keys_secret_ref) ref = &*opts_.pgp->private_keys_secret_ref;
    } else if (opts_.age) {
      if (opts_.age->private_keys_secret_ref) ref = &*opts_.age->private_keys_secret_ref;
    } else {
      throw base::Error("Unsupported SOPS strategy");
    }
    Config config{.dir = new_temp_dir("template-sops-config"), .config_path = {}, .key_env = {}};
    try {
      if (ref == nullptr || ref->name.empty()) {
        throw base::Error("Expected private keys secret reference to be specified");
      }
      std::string keys;
      try {
        Json secret = deps_->core.core_v1().secrets(app_.namespace_)->get(ref->name);
        // Entries of the secret are joined into one text. The added newline keeps the last line of
        // one key from running into the first line of the next.
        for (const auto& [key, value] : fetch::object_data(secret, true)) keys += value + "\n";
      } catch (const base::Error& e) {
        throw base::wrap(e, "Getting private keys secret: {}");
      }
      if (opts_.pgp) {
        std::vector<pgp::PrivateKey> ring;
        try {
          ring = pgp::read_armored_key_ring(keys);
        } catch (const base::Error& e) {
          throw base::wrap(e, "Reading private keys: {}");
        }
        if (ring.empty()) throw base::Error("Expected to find at least one private key");
        try {
          pgp::write_secring((fs::path(config.dir.path()) / "secring.gpg").string(), ring);
        } catch (const base::Error& e) {
          throw base::wrap(e, "Generating secring.gpg: {}");
        }
        // GnuPG takes a directory here, in which it looks for secring.gpg, whereas the age
        // variable below names the key file itself.
        config.key_env = "GNUPGHOME=" + config.dir.path();
      } else {
        std::string path = (fs::path(config.dir.path()) / "key.txt").string();
        try {
          write_private_file(path, keys);
        } catch (const base::Error& e) {
          throw base::wrap(e, "Creating key.txt file: {}");
        }
        config.key_env = "SOPS_AGE_KEY_FILE=" + path;
      }
      config.config_path = (fs::path(config.dir.path()) / ".sops.yml").string();
      try {
        // Naming an empty config explicitly keeps sops from searching for a config file among the
        // App's own files.
        write_private_file(config.config_path, "{}");
      } catch (const base::Error& e) {
        throw base::wrap(e, "Generating config file: {}");
      }
    } catch (const base::Error& e) {
      throw base::wrap(e, "Building config: {}");
    }
    return config;
  }

  // Replaces one encrypted file by its plain version under the shorter name. The output is held in
  // memory, and the encrypted file is removed only after sops has succeeded, so a failed
  // decryption leaves it in place.
  void decrypt_file(const Config& config, const std::string& path) {
    std::string out;
    std::string err_text;
    proc::Command command{
        .name = "sops",
        .args = {"--config=" + config.config_path, "--decrypt", path},
        .env = proc::extend_env(proc::inherit_env(), {config.key_env}),
        .stdout_writer = proc::append_to(out),
        .stderr_writer = proc::append_to(err_text),
    };
    auto err = deps_->runner->run_with_cancel(command, app_.cancel);
    if (err) throw base::Error(fmt::format("Running sops: {}, {}", err_text, err->message()));
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
      throw base::Error(fmt::format("Removing encrypted file: {}",
                                    ec ? ec.message() : std::string("no such file")));
    }
    try {
      write_private_file(without_sops(path), out);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Writing decrypted file: {}");
    }
  }

  void decrypt_dir(const Config& config, const std::string& root) {
    std::vector<std::string> files;
    std::error_code ec;
    // The root is looked at without following links, so a root that is itself a link is neither
    // file nor directory and yields nothing to decrypt.
    auto status = fs::symlink_status(root, ec);
    if (ec || !fs::exists(status)) {
      throw base::Error(fmt::format("Checking path: stat {}: no such file or directory", root));
    }
    if (fs::is_regular_file(status)) {
      if (has_sops_suffix(fs::path(root).filename().string())) files.push_back(root);
    } else if (fs::is_directory(status)) {
      // Links are not followed: a link may point outside the directory.
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink() || !it->is_regular_file()) continue;
        if (has_sops_suffix(it->path().filename().string())) files.push_back(it->path().string());
      }
      if (ec) throw base::Error(fmt::format("walking {}: {}", root, ec.message()));
      // A sorted list makes the order of work, and so the first file to be reported on failure,
      // the same from run to run.
      std::sort(files.begin(), files.end());
    }
    for (const auto& file : files) {
      try {
        decrypt_file(config, file);
      } catch (const base::Error& e) {
        throw base::wrap(e, "Decrypting file '{}': {}", file);
      }
    }
  }

  CmdRunResult run(const std::string& dir) {
    try {
      Config config = build_config();
      std::vector<std::string> roots;
      for (const auto& p : opts_.paths) {
        try {
          roots.push_back(fetch::scoped_path(dir, p));
        } catch (const base::Error& e) {
          throw base::wrap(e, "Checking path: {}");
        }
      }
      if (opts_.paths.empty()) roots.push_back(dir);
      try {
        // Roots are handled in turn and see each other's changes. A directory listed twice has
        // nothing left the second time, but a file listed twice fails, because the first pass
        // removed it.
        for (const auto& root : roots) decrypt_dir(config, root);
      } catch (const base::Error& e) {
        throw base::wrap(e, "Decrypting dir: {}");
      }
    } catch (const base::Error& e) {
      return failed(e);
    }
    CmdRunResult result;
    result.attach_errorf("{}", nullptr);
    return result;
  }
};

// --- cue ---

class Cue : public ToolStep<apis::AppTemplateCue> {
 public:
  using ToolStep::ToolStep;

  TemplateDirResult template_dir(const std::string& dir) override {
    return {.result = run(dir), .output_is_content = true};
  }
  // Cue works on the directory alone, so in a chain it has to come before any step that yields
  // content.
  CmdRunResult template_stream(std::string_view, const std::string&) override {
    return failed(base::Error("Templating stream is not supported"));
  }

 private:
  CmdRunResult run(const std::string& dir) {
    std::vector<std::string> args = {"export", "--out", "yaml"};
    Values values;
    try {
      for (const auto& p : opts_.paths) {
        try {
          fetch::scoped_path(dir, p);
        } catch (const base::Error& e) {
          throw base::wrap(e, "Checking path: {}");
        }
        args.push_back(p);
      }
      if (opts_.paths.empty()) args.push_back(".");
      if (!opts_.input_expression.empty()) {
        args.insert(args.end(), {"--path", opts_.input_expression});
      }
      values = prepare_values(*deps_, opts_.values_from, app_, dir, false, false);
      args.insert(args.end(), values.files.begin(), values.files.end());
      if (!opts_.output_expression.empty()) {
        args.insert(args.end(), {"--expression", opts_.output_expression});
      }
    } catch (const base::Error& e) {
      return failed(e);
    }
    // The listed paths are passed as written and "." stands for the App's directory, so the
    // command has to run with `dir` as its working directory.
    proc::Command command{.name = "cue", .args = std::move(args), .dir = dir};
    return run_tool(*deps_->runner, std::move(command), app_.cancel, "Templating dir: {}");
  }
};

}  // namespace

// --- downward API ---

std::vector<std::string> split_escaped_name(std::string_view name) {
  // Starts with one empty part, so the result is never empty. The name "a\.b.c" gives "a.b" and
  // "c", and a backslash at the end is kept as it is.
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      parts.back().push_back(name[++i]);
    } else if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// Produces one YAML document for one item. The first kind set wins, in the order field path,
// Kubernetes version, controller version, API list; an item with none of them is an error.
std::string downward_api_document(const apis::AppTemplateValuesDownwardAPIItem& item,
                                  const apis::ObjectMeta& metadata,
                                  const ValueProviders& providers) {
  const std::string& name = item.name;
  if (name.starts_with(".") || name.ends_with(".") || name.find("..") != std::string::npos) {
    throw base::Error(fmt::format(
        "Invalid name was provided '{}' (hint: separate paths should only use a single '.' "
        "character)",
        name));
  }
  Json doc;
  if (!item.field_path.empty()) {
    std::string expr = normalize_field_path(item.field_path);
    std::vector<Json> found = eval_field_path(expr, metadata_object(metadata));
    // A wildcard can match any number of values. "metadata.labels.*" passes with exactly one label
    // and fails with two, while "metadata.labels" is a single object and passes.
    if (found.size() != 1) {
      throw base::Error(
          "Invalid field spec provided to DownwardAPI. Only single supported fields are allowed");
    }
    Json value = found.front();
    auto keys = split_escaped_name(name);
    // Wraps from the innermost key outwards: for the name "a.b" and value 1 it makes {"b": 1},
    // then {"a": {"b": 1}}. The other kinds below use the name as one flat key, dots included.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) value = Json{{*it, value}};
    doc = value;
  } else if (item.kubernetes_version) {
    std::string v = item.kubernetes_version->version;
    // A version given in the item takes precedence, and the provider is asked only when it is
    // empty.
    if (v.empty()) v = providers.kubernetes_version();
    doc = Json{{name, v}};
  } else if (item.plon_controller_version) {
    std::string v = item.plon_controller_version->version;
    if (v.empty()) v = providers.plon_controller_version();
    doc = Json{{name, v}};
  } else if (item.kubernetes_apis) {
    // A given list counts even when empty; the record carries no "absent" for it, so an empty list
    // means the cluster's only when the record itself is empty.
    std::vector<std::string> group_versions = item.kubernetes_apis->group_versions;
    if (group_versions.empty()) group_versions = providers.kubernetes_apis();
    doc = Json{{name, group_versions}};
  } else {
    throw base::Error("Invalid downward API item given");
  }
  return yaml::emit(doc);
}

// --- factory and chain ---

Factory::Factory(kube::CoreClientset core, fetch::Factory fetch_factory,
                 std::shared_ptr<exec::CmdRunner> runner, bool brek_allow_build,
                 ValueProviders providers)
    : deps_(std::make_shared<const Deps>(Deps{std::move(core), std::move(fetch_factory),
                                              std::move(runner), brek_allow_build,
                                              std::move(providers)})) {}

std::unique_ptr<Template> Factory::new_zub(const apis::AppTemplateZub& opts,
                                           const AppContext& app) const {
  return std::make_unique<Zub>(deps_, opts, app);
}
std::unique_ptr<Template> Factory::new_brek(const apis::AppTemplateBrek& opts,
                                            const AppContext& app) const {
  return std::make_unique<Brek>(deps_, opts, app);
}
std::unique_ptr<Template> Factory::new_helm_template(const apis::AppTemplateHelmTemplate& opts,
                                                     const AppContext& app) const {
  return std::make_unique<HelmTemplate>(deps_, opts, app);
}
std::unique_ptr<Template> Factory::new_sops(const apis::AppTemplateSops& opts,
                                            const AppContext& app) const {
  return std::make_unique<Sops>(deps_, opts, app);
}
std::unique_ptr<Template> Factory::new_cue(const apis::AppTemplateCue& opts,
                                           const AppContext& app) const {
  return std::make_unique<Cue>(deps_, opts, app);
}

// Runs the steps in order and stops at the first failure. For sops, zub, brek: sops changes the
// directory, zub reads it and prints, and brek gets that text as input. Steps are built just
// before they run, so an unsupported entry is noticed after the earlier ones have already done
// their work.
exec::CmdRunResult Factory::run_chain(const std::vector<apis::AppTemplate>& steps,
                                      const AppContext& app, const std::string& dir) const {
  if (steps.empty()) return failed(base::Error("Expected at least one template option"));
  CmdRunResult result;
  // Once true it stays true, as a later step must not go back to the directory and lose the
  // content produced so far.
  bool streamed = false;
  for (const auto& step : steps) {
    std::unique_ptr<Template> t;
    if (step.zub)
      t = new_zub(*step.zub, app);
    else if (step.brek)
      t = new_brek(*step.brek, app);
    else if (step.helm_template)
      t = new_helm_template(*step.helm_template, app);
    else if (step.sops)
      t = new_sops(*step.sops, app);
    else if (step.cue)
      t = new_cue(*step.cue, app);
    else
      return failed(base::Error("Unsupported way to template"));
    if (streamed) {
      // The view points into the result being replaced. This works because the call finishes, with
      // StreamingTool having copied the input, before the assignment overwrites it.
      result = t->template_stream(result.Stdout, dir);
    } else {
      TemplateDirResult r = t->template_dir(dir);
      result = std::move(r.result);
      streamed = r.output_is_content;
    }
    if (result.Error) {
      // Partial output is dropped so that a caller cannot take it for a finished rendering; the
      // rest of the result is returned as it is.
      result.Stdout.clear();
      return result;
    }
  }
  return result;
}

}  // namespace pkg::template_
