#pragma once
// The authoring documents of a package under construction: the `PackageBuild` document
// ("package-build.yml": the App spec that builds the package, where its bundle is exported and what
// a release writes) with the operations the authoring commands use, and the export-section rule
// shared by init and release. Documents go through their JSON form (omit-if-empty keys left out,
// keys sorted, unknown keys ignored when reading); files are written atomically with mode 0777
// before the umask.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "apis/datapackaging.h"
#include "apis/meta.h"

namespace trisk::authoring {

using json = nlohmann::json;

inline constexpr std::string_view kPackageBuildApiVersion = "trisk.ostrim.dev/v1alpha1";
inline constexpr std::string_view kPackageBuildKind = "PackageBuild";
inline constexpr std::string_view kPackageBuildFileName = "package-build.yml";

struct HurlexBundle {
  std::string image{};                // without tag; omitted when empty
  bool use_brek_images_lock = false;  // useBrekImagesLock; omitted when false
  friend bool operator==(const HurlexBundle&, const HurlexBundle&) = default;
};

struct Export {
  std::optional<HurlexBundle> hurlex_bundle{};  // hurlexBundle
  std::vector<std::string> include_paths{};     // includePaths; omitted when empty
  friend bool operator==(const Export&, const Export&) = default;
};

// `resource: {}` and `yaml: {}` entries: present or not.
struct ReleaseResource {
  friend bool operator==(const ReleaseResource&, const ReleaseResource&) = default;
};
struct ReleaseYAML {
  friend bool operator==(const ReleaseYAML&, const ReleaseYAML&) = default;
};
struct Release {
  std::optional<ReleaseResource> resource{};
  std::optional<ReleaseYAML> yaml{};
  friend bool operator==(const Release&, const Release&) = default;
};

// spec.template.spec
struct Spec {
  std::optional<apis::AppTemplateSpec> app{};  // App template holding the AppSpec
  std::vector<Export> export_{};               // export
  std::vector<Release> release{};              // kept as read, never acted on
  friend bool operator==(const Spec&, const Spec&) = default;
};
// spec.template (always written)
struct Template {
  Spec spec{};  // always written
  friend bool operator==(const Template&, const Template&) = default;
};
struct PackageBuildSpec {
  Template template_{};            // template, always written
  std::vector<Release> release{};  // the outputs of a release
  friend bool operator==(const PackageBuildSpec&, const PackageBuildSpec&) = default;
};

struct PackageBuild {
  std::string api_version{};  // apiVersion; omitted when empty
  std::string kind{};         // omitted when empty
  apis::ObjectMeta metadata{};
  PackageBuildSpec spec{};

  // The App spec under spec.template.spec.app.spec; absent when either level is missing.
  std::optional<apis::AppSpec> get_app_spec() const;
  // Stores the App spec, creating the app level when missing.
  void set_app_spec(const apis::AppSpec& app_spec);
  std::vector<Export> get_export() const { return spec.template_.spec.export_; }
  void set_export(std::vector<Export> exports) { spec.template_.spec.export_ = std::move(exports); }
  apis::ObjectMeta get_object_meta() const { return metadata; }
  void set_object_meta(apis::ObjectMeta meta) { metadata = std::move(meta); }
  // Whether any template step of the App spec has helmTemplate.
  bool has_helm_template() const;
  // Gives the App spec one plon deploy step with no settings when it has no deploy list (creating
  // the App spec when absent); an existing list is kept.
  void initialize_or_keep_deploy_section();
  // Writes "package-build.yml" in `dir` (the working directory by default). Throws base::Error.
  void save(const std::string& dir = ".") const;

  friend bool operator==(const PackageBuild&, const PackageBuild&) = default;
};

// A new document with kind "PackageBuild" and apiVersion "trisk.ostrim.dev/v1alpha1".
PackageBuild new_package_build();

// Reads and decodes one PackageBuild. Throws base::Error: the read error as it is ("open PATH: no
// such file or directory"), or "Parsing PackageBuild 'PATH': " and the decoder's error. An empty
// file gives an empty PackageBuild (no kind, no App spec, no exports).
PackageBuild new_package_build_from_file(const std::string& path);

// Decodes a PackageBuild from YAML text; throws base::Error with the decoder's message.
PackageBuild decode_package_build(std::string_view yaml_text);
// The YAML form.
std::string encode_package_build(const PackageBuild& build);

// The export rule: unless the build already has an export and the content is not a local directory,
// the first export's include paths become the paths the template steps read (`fetch_dir` for a
// helmTemplate step, a zub step's paths except "-"), creating an empty export when there is none.
void configure_export_section(PackageBuild& build, bool is_local_directory,
                              std::string_view fetch_dir);

// JSON forms; reading failures name the key path ("spec.template.spec.export[0].includePaths[0]:
// expected a string, got a number").
void to_json(json& j, const HurlexBundle& v);
void from_json(const json& j, HurlexBundle& v);
void to_json(json& j, const Export& v);
void from_json(const json& j, Export& v);
void to_json(json& j, const ReleaseResource& v);
void from_json(const json& j, ReleaseResource& v);
void to_json(json& j, const ReleaseYAML& v);
void from_json(const json& j, ReleaseYAML& v);
void to_json(json& j, const Release& v);
void from_json(const json& j, Release& v);
void to_json(json& j, const Spec& v);
void from_json(const json& j, Spec& v);
void to_json(json& j, const Template& v);
void from_json(const json& j, Template& v);
void to_json(json& j, const PackageBuildSpec& v);
void from_json(const json& j, PackageBuildSpec& v);
void to_json(json& j, const PackageBuild& v);
void from_json(const json& j, PackageBuild& v);

}  // namespace trisk::authoring
