#pragma once
// `package repository release`: turns the `packages` folder of Package and PackageMetadata
// documents in the working directory into a package repository. The answers (repository name and
// registry) are kept in "pkgrepo-build.yml"; image references are locked with `brek`, the folder is
// pushed as a bundle with `hurlex`, and "package-repository.yml" points at the pushed bundle.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "apis/meta.h"
#include "apis/packaging.h"
#include "cli/command.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/work_dir.h"

namespace trisk::cmd::package::release {

inline constexpr std::string_view kPackageRepoBuildFileName = "pkgrepo-build.yml";
inline constexpr std::string_view kPackageRepositoryFileName = "package-repository.yml";

struct PackageRepoBuildExportHurlexBundle {
  std::string image{};  // omitted when empty
  friend bool operator==(const PackageRepoBuildExportHurlexBundle&,
                         const PackageRepoBuildExportHurlexBundle&) = default;
};
struct PackageRepoBuildExport {
  std::optional<PackageRepoBuildExportHurlexBundle> hurlex_bundle{};  // hurlexBundle
  friend bool operator==(const PackageRepoBuildExport&, const PackageRepoBuildExport&) = default;
};
struct PackageRepoBuildSpec {
  std::optional<PackageRepoBuildExport> export_{};  // export
  friend bool operator==(const PackageRepoBuildSpec&, const PackageRepoBuildSpec&) = default;
};
// "pkgrepo-build.yml".
struct PackageRepoBuild {
  std::string api_version{};  // apiVersion
  std::string kind{};
  apis::ObjectMeta metadata{};  // always written
  PackageRepoBuildSpec spec{};  // omitted when empty
  friend bool operator==(const PackageRepoBuild&, const PackageRepoBuild&) = default;
};

void to_json(nlohmann::json& j, const PackageRepoBuildExportHurlexBundle& v);
void from_json(const nlohmann::json& j, PackageRepoBuildExportHurlexBundle& v);
void to_json(nlohmann::json& j, const PackageRepoBuildExport& v);
void from_json(const nlohmann::json& j, PackageRepoBuildExport& v);
void to_json(nlohmann::json& j, const PackageRepoBuildSpec& v);
void from_json(const nlohmann::json& j, PackageRepoBuildSpec& v);
void to_json(nlohmann::json& j, const PackageRepoBuild& v);
void from_json(const nlohmann::json& j, PackageRepoBuild& v);

// A new document: kind "PackageRepositoryBuild", apiVersion "trisk.ostrim.dev/v1alpha1", created
// now, with an empty spec.export.hurlexBundle.
PackageRepoBuild new_package_repo_build();
// The YAML text and back; decoding errors name the key path.
std::string encode_package_repo_build(const PackageRepoBuild& build);
PackageRepoBuild decode_package_repo_build(std::string_view text);

// The PackageRepository document written to "package-repository.yml": `name`, created now, the
// repository-version annotation, fetching the bundle `location`; the empty status written out.
apis::PackageRepository released_repository(const std::string& name, const std::string& location,
                                            const std::string& version);

struct RepositoryReleaseOptions {
  std::shared_ptr<core::AuthoringUI> ui;

  std::string version;
  std::string chdir;            // the folder holding `packages`; "" the current directory
  std::string output_location;  // --copy-to: accepted, no effect
  bool debug = false;           // accepted, no effect
  std::string tag;

  // Without --version: "0.0.0-build.<unix seconds>".
  void complete(const cli::Args& args);
  // The folder can be worked in.
  void validate() const;
  void run();

 private:
  void release(const core::WorkDir& work) const;
};

cli::CommandPtr new_repository_release_cmd(std::shared_ptr<RepositoryReleaseOptions> options,
                                           const core::FlagsFactory& flags_factory);

}  // namespace trisk::cmd::package::release
