/*
 * Turns the package document into YAML and back, and edits the App spec and export parts inside
 * it. Loading runs from file text through the YAML parser and the codec to the structs; saving
 * runs the other way and ends in an atomic write. The App spec sits behind two optional levels, so
 * edits take a copy, change it and store it whole. The export rule reads the template steps, so
 * these must be in place before it runs.
 */
#include "trisk/authoring/package_build.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "codec/codec.h"
#include "yaml/yaml.h"

namespace trisk::authoring {

using codec::always;
using codec::omit_empty;

// Keys given with omit_empty vanish when their field is empty; those given with always stay, so a
// new document still shows "metadata" and "spec: template: spec: {}".
CODEC_JSON(HurlexBundle, omit_empty("image", &Self::image),
           omit_empty("useBrekImagesLock", &Self::use_brek_images_lock))
CODEC_JSON(Export, omit_empty("hurlexBundle", &Self::hurlex_bundle),
           omit_empty("includePaths", &Self::include_paths))
CODEC_JSON(ReleaseResource)
CODEC_JSON(ReleaseYAML)
CODEC_JSON(Release, omit_empty("resource", &Self::resource), omit_empty("yaml", &Self::yaml))
CODEC_JSON(Spec, omit_empty("app", &Self::app), omit_empty("export", &Self::export_),
           omit_empty("release", &Self::release))
CODEC_JSON(Template, always("spec", &Self::spec))
CODEC_JSON(PackageBuildSpec, always("template", &Self::template_),
           omit_empty("release", &Self::release))
CODEC_JSON(PackageBuild, omit_empty("apiVersion", &Self::api_version),
           omit_empty("kind", &Self::kind), always("metadata", &Self::metadata),
           always("spec", &Self::spec))

std::optional<apis::AppSpec> PackageBuild::get_app_spec() const {
  const auto& app = spec.template_.spec.app;
  if (!app || !app->spec) return std::nullopt;
  // A copy: changes to it reach the document only through set_app_spec.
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
  // Returning before the store leaves a document with a deploy list untouched.
  if (!app_spec.deploy.empty()) return;
  app_spec.deploy = {apis::AppDeploy{.plon = apis::AppDeployPlon{}}};
  set_app_spec(app_spec);
}

void PackageBuild::save(const std::string& dir) const {
  // An empty `dir` must give the bare name, as joining it would point at the root directory.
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
  return codec::decode<PackageBuild>(yaml::parse(yaml_text));
}

std::string encode_package_build(const PackageBuild& build) {
  return yaml::emit(codec::encode(build));
}

PackageBuild new_package_build_from_file(const std::string& path) {
  // Read outside the try, so a read error keeps its own text without the "Parsing" prefix.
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
      // The step's own path is not used here, only `fetch_dir`. Paths keep step order and are not
      // deduplicated.
      if (step.helm_template) include_paths.emplace_back(fetch_dir);
      if (step.zub) {
        for (const auto& p : step.zub->paths) {
          if (p != "-") include_paths.push_back(p);
        }
      }
    }
  }
  if (exports.empty()) exports.emplace_back();
  // Replaces only this list: the first export's bundle and any later exports stay, and old paths
  // go even when nothing was collected.
  exports.front().include_paths = std::move(include_paths);
  build.set_export(std::move(exports));
}

}  // namespace trisk::authoring
