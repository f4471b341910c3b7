#pragma once
// The work of `package init` in the working folder: the dialogue that creates or brings up to
// date "package-build.yml", "package-resources.yml" and "tolvan.yml", offering earlier answers as
// defaults and saving every answer before the next question, and the `tolvan sync` run that
// fetches remote content into "upstream". The pieces the dialogue is made of are offered for
// tests.

#include <string>
#include <vector>

#include "apis/datapackaging.h"
#include "apis/packaging.h"
#include "plugin/ui/ui.h"
#include "trisk/authoring/package_build.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/init/source.h"

namespace trisk::cmd::package::init {

// Marks the first fetch entry of a PackageInstall's App as the package's own directory.
inline constexpr std::string_view kLocalFetchAnnotation = "trisk.ostrim.dev/local-fetch-0";
inline constexpr std::string_view kSampleReferenceName = "samplepackage.corp.com";

// The three documents of package-resources.yml.
struct PackageResources {
  apis::Package package{};
  apis::PackageMetadata metadata{};
  apis::PackageInstall install{};
};

// "package-build.yml" of the working folder, or a new PackageBuild when the file does not exist.
// Throws base::Error for other read failures and for a document that does not decode.
authoring::PackageBuild load_package_build(const core::WorkDir& work);

// "package-resources.yml": at most one Package, PackageMetadata and PackageInstall ("More than 1
// Package found", ...); each kind that is absent starts new. Documents of other kinds are read and
// dropped. Throws base::Error when the file cannot be read or split, and when a document that could
// be one of the three kinds does not decode (writing the file back would lose it).
PackageResources load_package_resources(const core::WorkDir& work);

// The reference-name check: not empty, an RFC 1123 subdomain, at least three dot-separated
// segments.
plugin::ui::Validation validate_reference_name(const std::string& name);

// The chart's folder inside the fetched content for a Helm chart taken from Git: the first include
// path without trailing "/" and without one each of "/**/*", "/**" and "/*" ("" without paths).
std::string helm_chart_sub_path(const std::vector<std::string>& include_paths);

// Configures the template steps of the build's App spec for the fetch option and saves
// package-build.yml (an App spec that already has steps is only asked about its zub paths, and
// only for a local directory).
void configure_templates(core::AuthoringUI& ui, const core::WorkDir& work,
                         authoring::PackageBuild& build, const std::string& fetch_option);

// The defaults that follow from the reference name.
void default_from_reference_name(PackageResources& resources, const std::string& name);
// The PackageInstall's defaults (annotation, names, service account, package reference with the
// version constraint "0.0.0").
void default_package_install(apis::PackageInstall& install, const std::string& ref_name,
                             const std::string& display_name);

struct InitRunner {
  core::AuthoringUI& ui;
  core::WorkDir work{};  // the package's folder
  ToolRunner tool_runner = [](const proc::Command& c) { return proc::run(c); };

  // The whole dialogue in the working folder. Throws base::Error; what was saved before the
  // failure stays saved.
  void run();

 private:
  // Package version and name, and its App spec from the build (asking before overwriting one
  // that differs).
  void default_package(apis::Package& package, const authoring::PackageBuild& build);
};

}  // namespace trisk::cmd::package::init
