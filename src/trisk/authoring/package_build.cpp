#include "trisk/authoring/package_build.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "trisk/authoring/decode.h"
#include "yaml/yaml.h"

namespace trisk::authoring {

using namespace detail;

namespace {

// Lists of records: each element decoded by `decode(element, path)`.
template <typename T, typename F>
std::vector<T> get_list(const json& j, std::string_view key, std::string_view parent, F decode) {
  std::vector<T> out;
  const json* v = member(j, key);
  if (v == nullptr) return out;
  std::string path = key_path(parent, key);
  if (!v->is_array()) type_error(path, "a list", *v);
  for (size_t i = 0; i < v->size(); ++i)
    out.push_back(decode((*v)[i], fmt::format("{}[{}]", path, i)));
  return out;
}

HurlexBundle decode_bundle(const json& j, std::string_view path) {
  expect_object(j, path);
  HurlexBundle b;
  b.image = get_string(j, "image", path);
  b.use_brek_images_lock = get_bool(j, "useBrekImagesLock", path);
  return b;
}

Export decode_export(const json& j, std::string_view path) {
  expect_object(j, path);
  Export e;
  if (const json* b = member(j, "hurlexBundle")) {
    e.hurlex_bundle = decode_bundle(*b, key_path(path, "hurlexBundle"));
  }
  e.include_paths = get_strings(j, "includePaths", path);
  return e;
}

Release decode_release(const json& j, std::string_view path) {
  expect_object(j, path);
  Release r;
  if (const json* v = member(j, "resource")) {
    expect_object(*v, key_path(path, "resource"));
    r.resource = ReleaseResource{};
  }
  if (const json* v = member(j, "yaml")) {
    expect_object(*v, key_path(path, "yaml"));
    r.yaml = ReleaseYAML{};
  }
  return r;
}

Spec decode_spec(const json& j, std::string_view path) {
  expect_object(j, path);
  Spec s;
  if (const json* app = member(j, "app")) {
    apis::AppTemplateSpec t;
    decode_foreign(*app, key_path(path, "app"), t);
    s.app = std::move(t);
  }
  s.export_ = get_list<Export>(j, "export", path, decode_export);
  s.release = get_list<Release>(j, "release", path, decode_release);
  return s;
}

Template decode_template(const json& j, std::string_view path) {
  expect_object(j, path);
  Template t;
  if (const json* s = member(j, "spec")) t.spec = decode_spec(*s, key_path(path, "spec"));
  return t;
}

PackageBuildSpec decode_build_spec(const json& j, std::string_view path) {
  expect_object(j, path);
  PackageBuildSpec s;
  if (const json* t = member(j, "template")) {
    s.template_ = decode_template(*t, key_path(path, "template"));
  }
  s.release = get_list<Release>(j, "release", path, decode_release);
  return s;
}

PackageBuild decode_build(const json& j) {
  if (!j.is_object() && !j.is_null()) {
    throw base::errorf("a PackageBuild must be an object, not {}", j.type_name());
  }
  PackageBuild b;
  b.api_version = get_string(j, "apiVersion", "");
  b.kind = get_string(j, "kind", "");
  if (const json* m = member(j, "metadata")) decode_foreign(*m, "metadata", b.metadata);
  if (const json* s = member(j, "spec")) b.spec = decode_build_spec(*s, "spec");
  return b;
}

template <typename T>
json list_json(const std::vector<T>& items) {
  json a = json::array();
  for (const auto& i : items) {
    json e;
    to_json(e, i);
    a.push_back(std::move(e));
  }
  return a;
}

}  // namespace

void to_json(json& j, const HurlexBundle& v) {
  j = json::object();
  if (!v.image.empty()) j["image"] = v.image;
  if (v.use_brek_images_lock) j["useBrekImagesLock"] = true;
}
void from_json(const json& j, HurlexBundle& v) { v = decode_bundle(j, "hurlexBundle"); }

void to_json(json& j, const Export& v) {
  j = json::object();
  if (v.hurlex_bundle) to_json(j["hurlexBundle"], *v.hurlex_bundle);
  if (!v.include_paths.empty()) j["includePaths"] = v.include_paths;
}
void from_json(const json& j, Export& v) { v = decode_export(j, "export"); }

void to_json(json& j, const Release& v) {
  j = json::object();
  if (v.resource) j["resource"] = json::object();
  if (v.yaml) j["yaml"] = json::object();
}
void from_json(const json& j, Release& v) { v = decode_release(j, "release"); }

void to_json(json& j, const Spec& v) {
  j = json::object();
  if (v.app) j["app"] = apis::encode(*v.app);
  if (!v.export_.empty()) j["export"] = list_json(v.export_);
  if (!v.release.empty()) j["release"] = list_json(v.release);
}
void from_json(const json& j, Spec& v) { v = decode_spec(j, "spec"); }

void to_json(json& j, const Template& v) {
  j = json::object();
  to_json(j["spec"], v.spec);
}
void from_json(const json& j, Template& v) { v = decode_template(j, "template"); }

void to_json(json& j, const PackageBuildSpec& v) {
  j = json::object();
  to_json(j["template"], v.template_);
  if (!v.release.empty()) j["release"] = list_json(v.release);
}
void from_json(const json& j, PackageBuildSpec& v) { v = decode_build_spec(j, "spec"); }

void to_json(json& j, const PackageBuild& v) {
  j = json::object();
  if (!v.api_version.empty()) j["apiVersion"] = v.api_version;
  if (!v.kind.empty()) j["kind"] = v.kind;
  j["metadata"] = apis::encode(v.metadata);
  to_json(j["spec"], v.spec);
}
void from_json(const json& j, PackageBuild& v) { v = decode_build(j); }

std::optional<apis::AppSpec> PackageBuild::get_app_spec() const {
  const auto& app = spec.template_.spec.app;
  if (!app || !app->spec) return std::nullopt;
  return app->spec;
}

void PackageBuild::set_app_spec(const apis::AppSpec& app_spec) {
  auto& app = spec.template_.spec.app;
  if (!app) app = apis::AppTemplateSpec{};
  app->spec = app_spec;
}

bool PackageBuild::has_helm_template() const {
  auto app_spec = get_app_spec();
  if (!app_spec) return false;
  for (const auto& step : app_spec->template_) {
    if (step.helm_template) return true;
  }
  return false;
}

void PackageBuild::initialize_or_keep_deploy_section() {
  apis::AppSpec app_spec = get_app_spec().value_or(apis::AppSpec{});
  if (!app_spec.deploy.empty()) return;
  app_spec.deploy = {apis::AppDeploy{.plon = apis::AppDeployPlon{}}};
  set_app_spec(app_spec);
}

void PackageBuild::save(const std::string& dir) const {
  std::string path = dir.empty() ? std::string(kPackageBuildFileName)
                                 : dir + "/" + std::string(kPackageBuildFileName);
  base::write_file_atomic(path, encode_package_build(*this), 0777);
}

PackageBuild new_package_build() {
  PackageBuild b;
  b.api_version = std::string(kPackageBuildApiVersion);
  b.kind = std::string(kPackageBuildKind);
  return b;
}

PackageBuild decode_package_build(std::string_view yaml_text) {
  return decode_build(yaml::parse(yaml_text));
}

std::string encode_package_build(const PackageBuild& build) {
  json j;
  to_json(j, build);
  return yaml::emit(j);
}

PackageBuild new_package_build_from_file(const std::string& path) {
  std::string text = base::read_file(path);
  try {
    return decode_package_build(text);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Parsing PackageBuild '{}': {}", path, e.message()), e);
  }
}

void configure_export_section(PackageBuild& build, bool is_local_directory,
                              std::string_view fetch_dir) {
  std::vector<Export> exports = build.get_export();
  if (!exports.empty() && !is_local_directory) return;

  std::vector<std::string> include_paths;
  if (auto app_spec = build.get_app_spec()) {
    for (const auto& step : app_spec->template_) {
      if (step.helm_template) include_paths.emplace_back(fetch_dir);
      if (step.zub) {
        for (const auto& p : step.zub->paths) {
          if (p != "-") include_paths.push_back(p);
        }
      }
    }
  }
  if (exports.empty()) exports.emplace_back();
  exports.front().include_paths = std::move(include_paths);
  build.set_export(std::move(exports));
}

}  // namespace trisk::authoring
