#include "tolvan/config/config.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "yaml/yaml.h"

namespace tolvan::config {

using nlohmann::json;

namespace {

// ---- writing ----

// Keys whose Written rule is "if not empty".
void omit(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void omit(json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void omit(json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
void omit(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
void omit(json& j, const char* key, const std::map<std::string, std::string>& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void omit(json& j, const char* key, const std::vector<T>& v);
// Records given by reference: written when set, even when empty.
template <typename T>
void omit(json& j, const char* key, const std::optional<T>& v);

json write(const DirectoryContentsLocalRef& v) {
  json j = json::object();
  omit(j, "name", v.name);
  return j;
}
json write(const DirectoryContentsGitVerification& v) {
  json j = json::object();
  omit(j, "publicKeysSecretRef", v.public_keys_secret_ref);
  return j;
}
json write(const VersionSelection& v) { return json(v); }
json write(const FileMode& v) { return json(v); }
json write(const std::vector<std::string>& v) { return json(v); }
json write(const DirectoryContentsGit& v) {
  json j = json::object();
  omit(j, "url", v.url);
  omit(j, "ref", v.ref);
  omit(j, "refSelection", v.ref_selection);
  omit(j, "verification", v.verification);
  omit(j, "secretRef", v.secret_ref);
  omit(j, "lfsSkipSmudge", v.lfs_skip_smudge);
  omit(j, "skipInitSubmodules", v.skip_init_submodules);
  omit(j, "depth", v.depth);
  return j;
}
json write(const DirectoryContentsHg& v) {
  json j = json::object();
  omit(j, "url", v.url);
  omit(j, "ref", v.ref);
  omit(j, "evolve", v.evolve);
  omit(j, "secretRef", v.secret_ref);
  return j;
}
json write(const DirectoryContentsHTTP& v) {
  json j = json::object();
  omit(j, "url", v.url);
  omit(j, "sha256", v.sha256);
  omit(j, "secretRef", v.secret_ref);
  omit(j, "disableUnpack", v.disable_unpack);
  return j;
}
json write(const DirectoryContentsImage& v) {
  json j = json::object();
  omit(j, "url", v.url);
  omit(j, "tagSelection", v.tag_selection);
  omit(j, "secretRef", v.secret_ref);
  omit(j, "dangerousSkipTLSVerify", v.dangerous_skip_tls_verify);
  return j;
}
json write(const DirectoryContentsHurlexBundle& v) {
  json j = json::object();
  omit(j, "image", v.image);
  omit(j, "tagSelection", v.tag_selection);
  omit(j, "secretRef", v.secret_ref);
  omit(j, "dangerousSkipTLSVerify", v.dangerous_skip_tls_verify);
  omit(j, "recursive", v.recursive);
  return j;
}
json write(const DirectoryContentsUnpackArchive& v) { return json{{"path", v.path}}; }
json write(const DirectoryContentsGithubRelease& v) {
  json j = json::object();
  j["slug"] = v.slug;
  j["tag"] = v.tag;
  omit(j, "tagSelection", v.tag_selection);
  omit(j, "latest", v.latest);
  omit(j, "url", v.url);
  omit(j, "checksums", v.checksums);
  omit(j, "disableAutoChecksumValidation", v.disable_auto_checksum_validation);
  omit(j, "assetNames", v.asset_names);
  omit(j, "unpackArchive", v.unpack_archive);
  omit(j, "secretRef", v.secret_ref);
  omit(j, "http", v.http);
  return j;
}
json write(const DirectoryContentsHelmChartRepo& v) {
  json j = json::object();
  omit(j, "url", v.url);
  omit(j, "secretRef", v.secret_ref);
  return j;
}
json write(const DirectoryContentsHelmChart& v) {
  json j = json::object();
  omit(j, "name", v.name);
  omit(j, "version", v.version);
  omit(j, "repository", v.repository);
  omit(j, "helmVersion", v.helm_version);
  return j;
}
json write(const DirectoryContentsManual&) { return json::object(); }
json write(const DirectoryContentsDirectory& v) { return json{{"path", v.path}}; }
json write(const DirectoryContentsInlineSourceRef& v) {
  json j = json::object();
  omit(j, "directoryPath", v.directory_path);
  omit(j, "name", v.name);
  return j;
}
json write(const DirectoryContentsInlineSource& v) {
  json j = json::object();
  omit(j, "secretRef", v.secret_ref);
  omit(j, "configMapRef", v.config_map_ref);
  return j;
}
json write(const DirectoryContentsInline& v) {
  json j = json::object();
  omit(j, "paths", v.paths);
  omit(j, "pathsFrom", v.paths_from);
  return j;
}
json write(const DirectoryContents& v) {
  json j = json::object();
  j["path"] = v.path;
  omit(j, "git", v.git);
  omit(j, "hg", v.hg);
  omit(j, "http", v.http);
  omit(j, "image", v.image);
  omit(j, "hurlexBundle", v.hurlex_bundle);
  omit(j, "githubRelease", v.github_release);
  omit(j, "helmChart", v.helm_chart);
  omit(j, "manual", v.manual);
  omit(j, "directory", v.directory);
  omit(j, "inline", v.inline_);
  omit(j, "includePaths", v.include_paths);
  omit(j, "excludePaths", v.exclude_paths);
  omit(j, "ignorePaths", v.ignore_paths);
  omit(j, "legalPaths", v.legal_paths);  // set but empty is still written
  omit(j, "newRootPath", v.new_root_path);
  omit(j, "permissions", v.permissions);
  return j;
}
json write(const Directory& v) {
  json j = json::object();
  j["path"] = v.path;
  omit(j, "contents", v.contents);
  omit(j, "permissions", v.permissions);
  return j;
}

template <typename T>
void omit(json& j, const char* key, const std::vector<T>& v) {
  if (v.empty()) return;
  json arr = json::array();
  for (const auto& e : v) arr.push_back(write(e));
  j[key] = std::move(arr);
}
template <typename T>
void omit(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = write(*v);
}

// ---- reading ----

std::string describe(const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      return "a mapping";
    case json::value_t::array:
      return "a list";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "null";
  }
}

[[noreturn]] void wrong_type(const std::string& path, const char* want, const json& got) {
  if (path.empty()) throw base::errorf("expected {}, got {}", want, describe(got));
  throw base::errorf("{}: expected {}, got {}", path, want, describe(got));
}

// One JSON object being read; absent and null keys leave the field at its zero value.
class Obj {
 public:
  Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object() && !j_.is_null()) wrong_type(path_, "a mapping", j_);
  }

  const json* find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string at(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  template <typename T>
  void get(const char* key, T& out) const;

 private:
  const json& j_;
  std::string path_;
};

// Readers of the records, declared ahead of the generic readers that call them.
void read(const json& j, const std::string& path, DirectoryContentsLocalRef& out);
void read(const json& j, const std::string& path, DirectoryContentsGitVerification& out);
void read(const json& j, const std::string& path, DirectoryContentsGit& out);
void read(const json& j, const std::string& path, DirectoryContentsHg& out);
void read(const json& j, const std::string& path, DirectoryContentsHTTP& out);
void read(const json& j, const std::string& path, DirectoryContentsImage& out);
void read(const json& j, const std::string& path, DirectoryContentsHurlexBundle& out);
void read(const json& j, const std::string& path, DirectoryContentsUnpackArchive& out);
void read(const json& j, const std::string& path, DirectoryContentsGithubRelease& out);
void read(const json& j, const std::string& path, DirectoryContentsHelmChartRepo& out);
void read(const json& j, const std::string& path, DirectoryContentsHelmChart& out);
void read(const json& j, const std::string& path, DirectoryContentsManual& out);
void read(const json& j, const std::string& path, DirectoryContentsDirectory& out);
void read(const json& j, const std::string& path, DirectoryContentsInlineSourceRef& out);
void read(const json& j, const std::string& path, DirectoryContentsInlineSource& out);
void read(const json& j, const std::string& path, DirectoryContentsInline& out);
void read(const json& j, const std::string& path, DirectoryContents& out);
void read(const json& j, const std::string& path, Directory& out);
void read(const json& j, const std::string& path, Config& out);

void read(const json& j, const std::string& path, std::string& out) {
  if (!j.is_string()) wrong_type(path, "a string", j);
  out = j.get<std::string>();
}
void read(const json& j, const std::string& path, bool& out) {
  if (!j.is_boolean()) wrong_type(path, "a boolean", j);
  out = j.get<bool>();
}
void read(const json& j, const std::string& path, std::int64_t& out) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw base::errorf("{}: number out of range", path);
    out = j.get<std::int64_t>();
    return;
  }
  wrong_type(path, "an integer", j);
}
void read(const json& j, const std::string& path, FileMode& out) {
  if (j.is_number_unsigned() || j.is_number_integer()) {
    const bool fits = j.is_number_unsigned() ? j.get<std::uint64_t>() <= UINT32_MAX
                                             : j.get<std::int64_t>() >= 0 &&
                                                   j.get<std::int64_t>() <= INT64_C(0xFFFFFFFF);
    if (!fits) throw base::errorf("{}: file mode out of range", path);
    out = static_cast<FileMode>(j.get<std::uint64_t>());
    return;
  }
  wrong_type(path, "a file mode number", j);
}
void read(const json& j, const std::string& path, VersionSelection& out) {
  if (!j.is_object()) wrong_type(path, "a mapping", j);
  try {
    j.get_to(out);
  } catch (const json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
      if (size_t close = text.find("] "); close != std::string_view::npos)
        text.remove_prefix(close + 2);
    }
    throw base::errorf("{}: {}", path, text);
  }
}
template <typename T>
void read(const json& j, const std::string& path, std::vector<T>& out) {
  if (!j.is_array()) wrong_type(path, "a list", j);
  out.clear();
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T value{};
    if (!j[i].is_null()) read(j[i], path + "[" + std::to_string(i) + "]", value);
    out.push_back(std::move(value));
  }
}
void read(const json& j, const std::string& path, std::map<std::string, std::string>& out) {
  if (!j.is_object()) wrong_type(path, "a mapping", j);
  out.clear();
  for (const auto& [k, v] : j.items()) {
    std::string value;
    if (!v.is_null()) read(v, path + "." + k, value);
    out.emplace(k, std::move(value));
  }
}
template <typename T>
void read(const json& j, const std::string& path, std::optional<T>& out) {
  T value{};
  read(j, path, value);
  out = std::move(value);
}

template <typename T>
void Obj::get(const char* key, T& out) const {
  const json* v = find(key);
  if (v == nullptr) {
    out = T{};
    return;
  }
  read(*v, at(key), out);
}

void read(const json& j, const std::string& path, DirectoryContentsLocalRef& out) {
  Obj o(j, path);
  o.get("name", out.name);
}
void read(const json& j, const std::string& path, DirectoryContentsGitVerification& out) {
  Obj o(j, path);
  o.get("publicKeysSecretRef", out.public_keys_secret_ref);
}
void read(const json& j, const std::string& path, DirectoryContentsGit& out) {
  Obj o(j, path);
  o.get("url", out.url);
  o.get("ref", out.ref);
  o.get("refSelection", out.ref_selection);
  o.get("verification", out.verification);
  o.get("secretRef", out.secret_ref);
  o.get("lfsSkipSmudge", out.lfs_skip_smudge);
  o.get("skipInitSubmodules", out.skip_init_submodules);
  o.get("depth", out.depth);
}
void read(const json& j, const std::string& path, DirectoryContentsHg& out) {
  Obj o(j, path);
  o.get("url", out.url);
  o.get("ref", out.ref);
  o.get("evolve", out.evolve);
  o.get("secretRef", out.secret_ref);
}
void read(const json& j, const std::string& path, DirectoryContentsHTTP& out) {
  Obj o(j, path);
  o.get("url", out.url);
  o.get("sha256", out.sha256);
  o.get("secretRef", out.secret_ref);
  o.get("disableUnpack", out.disable_unpack);
}
void read(const json& j, const std::string& path, DirectoryContentsImage& out) {
  Obj o(j, path);
  o.get("url", out.url);
  o.get("tagSelection", out.tag_selection);
  o.get("secretRef", out.secret_ref);
  o.get("dangerousSkipTLSVerify", out.dangerous_skip_tls_verify);
}
void read(const json& j, const std::string& path, DirectoryContentsHurlexBundle& out) {
  Obj o(j, path);
  o.get("image", out.image);
  o.get("tagSelection", out.tag_selection);
  o.get("secretRef", out.secret_ref);
  o.get("dangerousSkipTLSVerify", out.dangerous_skip_tls_verify);
  o.get("recursive", out.recursive);
}
void read(const json& j, const std::string& path, DirectoryContentsUnpackArchive& out) {
  Obj o(j, path);
  o.get("path", out.path);
}
void read(const json& j, const std::string& path, DirectoryContentsGithubRelease& out) {
  Obj o(j, path);
  o.get("slug", out.slug);
  o.get("tag", out.tag);
  o.get("tagSelection", out.tag_selection);
  o.get("latest", out.latest);
  o.get("url", out.url);
  o.get("checksums", out.checksums);
  o.get("disableAutoChecksumValidation", out.disable_auto_checksum_validation);
  o.get("assetNames", out.asset_names);
  o.get("unpackArchive", out.unpack_archive);
  o.get("secretRef", out.secret_ref);
  o.get("http", out.http);
}
void read(const json& j, const std::string& path, DirectoryContentsHelmChartRepo& out) {
  Obj o(j, path);
  o.get("url", out.url);
  o.get("secretRef", out.secret_ref);
}
void read(const json& j, const std::string& path, DirectoryContentsHelmChart& out) {
  Obj o(j, path);
  o.get("name", out.name);
  o.get("version", out.version);
  o.get("repository", out.repository);
  o.get("helmVersion", out.helm_version);
}
void read(const json& j, const std::string& path, DirectoryContentsManual&) { Obj o(j, path); }
void read(const json& j, const std::string& path, DirectoryContentsDirectory& out) {
  Obj o(j, path);
  o.get("path", out.path);
}
void read(const json& j, const std::string& path, DirectoryContentsInlineSourceRef& out) {
  Obj o(j, path);
  o.get("directoryPath", out.directory_path);
  o.get("name", out.name);
}
void read(const json& j, const std::string& path, DirectoryContentsInlineSource& out) {
  Obj o(j, path);
  o.get("secretRef", out.secret_ref);
  o.get("configMapRef", out.config_map_ref);
}
void read(const json& j, const std::string& path, DirectoryContentsInline& out) {
  Obj o(j, path);
  o.get("paths", out.paths);
  o.get("pathsFrom", out.paths_from);
}
void read(const json& j, const std::string& path, DirectoryContents& out) {
  Obj o(j, path);
  o.get("path", out.path);
  o.get("git", out.git);
  o.get("hg", out.hg);
  o.get("http", out.http);
  o.get("image", out.image);
  o.get("hurlexBundle", out.hurlex_bundle);
  o.get("githubRelease", out.github_release);
  o.get("helmChart", out.helm_chart);
  o.get("manual", out.manual);
  o.get("directory", out.directory);
  o.get("inline", out.inline_);
  o.get("includePaths", out.include_paths);
  o.get("excludePaths", out.exclude_paths);
  o.get("ignorePaths", out.ignore_paths);
  o.get("legalPaths", out.legal_paths);
  o.get("newRootPath", out.new_root_path);
  o.get("permissions", out.permissions);
}
void read(const json& j, const std::string& path, Directory& out) {
  Obj o(j, path);
  o.get("path", out.path);
  o.get("contents", out.contents);
  o.get("permissions", out.permissions);
}
void read(const json& j, const std::string& path, Config& out) {
  Obj o(j, path);
  o.get("apiVersion", out.api_version);
  o.get("kind", out.kind);
  o.get("minimumRequiredVersion", out.minimum_required_version);
  o.get("directories", out.directories);
}

}  // namespace

void to_json(json& j, const Config& v) {
  j = json::object();
  j["apiVersion"] = v.api_version;
  j["kind"] = v.kind;
  j["minimumRequiredVersion"] = v.minimum_required_version;
  omit(j, "directories", v.directories);
}
void from_json(const json& j, Config& v) { read(j, "", v); }
void to_json(json& j, const Directory& v) { j = write(v); }
void from_json(const json& j, Directory& v) { read(j, "", v); }
void to_json(json& j, const DirectoryContents& v) { j = write(v); }
void from_json(const json& j, DirectoryContents& v) { read(j, "", v); }

std::string Config::as_bytes() const {
  try {
    return yaml::emit(json(*this));
  } catch (const base::Error& e) {
    throw base::wrap("Marshaling config: %s", e);
  } catch (const std::exception& e) {
    throw base::wrap("Marshaling config: %s", e);
  }
}

Config new_config_from_bytes(std::string_view text) {
  json j;
  Config c;
  try {
    j = yaml::parse(text);
    // An empty document reads as a document with every key absent.
    c.api_version.clear();
    c.kind.clear();
    read(j, "", c);
  } catch (const base::Error& e) {
    throw base::wrap("Unmarshaling config: %s", e);
  }
  return c;
}

Config read_config_file(const std::string& path) {
  try {
    return new_config_from_bytes(base::read_file(path));
  } catch (const base::Error& e) {
    // The path is data, not part of the format: a "%s" in it must stay as written.
    throw base::Error(fmt::format("Reading config file '{}': {}", path, e.message()), e);
  }
}

void write_config_file(const std::string& path, const Config& config) {
  const std::string bytes = config.as_bytes();
  try {
    base::write_file_atomic(path, bytes, 0777);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Writing config file '{}': {}", path, e.message()), e);
  }
}

// ---- version selection ----

RelaxedSemver new_relaxed_semver(std::string_view text) {
  std::string_view parseable = text;
  if (!parseable.empty() && parseable[0] == 'v') parseable.remove_prefix(1);
  return RelaxedSemver{std::string(text), semver::parse(parseable)};
}

std::string highest_constrained_version_with_additional_constraints(
    const std::vector<std::string>& versions, const VersionSelection& selection,
    const std::vector<VersionCheck>& checks) {
  if (!selection.semver) {
    throw base::Error("Unsupported version selection type (currently supported: semver)");
  }
  const apis::VersionSelectionSemver& sel = *selection.semver;

  std::vector<RelaxedSemver> candidates;
  candidates.reserve(versions.size());
  for (const auto& text : versions) {
    try {
      candidates.push_back(new_relaxed_semver(text));
    } catch (const base::Error&) {
      // Texts that are not versions ("latest") are not candidates.
    }
  }
  std::vector<std::string> details = {fmt::format("all={}", candidates.size())};

  auto keep = [&](auto&& pred) {
    std::erase_if(candidates, [&](const RelaxedSemver& v) { return !pred(v); });
  };

  keep([&](const RelaxedSemver& v) {
    if (v.version.pre.empty()) return true;
    if (!sel.prereleases) return false;
    const auto& wanted = sel.prereleases->identifiers;
    if (wanted.empty()) return true;
    for (const auto& id : v.version.pre) {
      if (id.is_num) continue;
      if (std::find(wanted.begin(), wanted.end(), id.version_str) != wanted.end()) return true;
    }
    return false;
  });
  details.push_back(fmt::format("after-prereleases-filter={}", candidates.size()));

  for (const auto& check : checks) {
    keep([&](const RelaxedSemver& v) { return check.test && check.test(v.original); });
    details.push_back(fmt::format("after-{}={}", check.name, candidates.size()));
  }

  if (!sel.constraints.empty()) {
    std::optional<semver::Range> range;
    try {
      range = semver::parse_range(sel.constraints);
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("Selecting versions: Parsing version constraint '{}': {}",
                                    sel.constraints, e.message()),
                        e);
    }
    keep([&](const RelaxedSemver& v) { return (*range)(v.version); });
    details.push_back(fmt::format("after-constraints-filter={}", candidates.size()));
  }

  if (candidates.empty()) {
    throw base::errorf("Expected to find at least one version, but did not (details: {})",
                       base::join(details, " -> "));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RelaxedSemver& a, const RelaxedSemver& b) {
                     return a.version.compare(b.version) < 0;
                   });
  return candidates.back().original;
}

}  // namespace tolvan::config
