#include "trisk/cmd/package/release/release.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "trisk/authoring/package_build.h"
#include "trisk/authoring/resources.h"
#include "trisk/cmd/package/release/app_spec_builder.h"
#include "trisk/cmd/package/release/bundle.h"
#include "trisk/cmd/package/release/values_schema.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::release {

namespace fs = std::filesystem;

namespace {

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A name used as one path component of the output layout.
void check_file_name(std::string_view what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw base::errorf("Releasing package: {} '{}' cannot be used as a file name", what, name);
  }
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw base::errorf("mkdir {}: {}", dir.string(), ec.message());
}

struct ArtifactWriter {
  std::string name;
  std::string version;
  core::AuthoringUI& ui;

  void write(const fs::path& dir, const apis::PackageMetadata& metadata,
             const apis::Package& package, const std::string& package_file) const {
    const fs::path folder = dir / "packages" / name;
    make_dirs(folder);
    const std::string metadata_path = (folder / "metadata.yml").string();
    base::write_file_atomic(metadata_path, yaml::emit(apis::encode(metadata)), 0777);
    ui.print_header_with_context_text("Artifact created", metadata_path);
    const std::string package_path = (folder / package_file).string();
    base::write_file_atomic(package_path, yaml::emit(apis::encode(package)), 0777);
    ui.print_header_with_context_text("Artifact created", package_path);
  }
};

}  // namespace

apis::Package versioned_package(apis::Package package, const std::string& ref_name,
                                const std::string& version, const apis::AppSpec& app_spec,
                                const std::optional<apis::ValuesSchema>& schema) {
  package.metadata.name = fmt::format("{}.{}", ref_name, version);
  package.spec.released_at = apis::Time::now();
  package.spec.version = version;
  package.spec.ref_name = ref_name;
  package.spec.template_.spec = app_spec;
  if (schema) package.spec.values_schema = *schema;
  return package;
}

std::optional<apis::ValuesSchema> release_values_schema(const apis::AppSpec& build_spec) {
  if (build_spec.template_.empty()) return std::nullopt;
  const apis::AppTemplate& first = build_spec.template_.front();
  if (first.helm_template) {
    const std::string file = (fs::path(first.helm_template->path) / "values.yaml").string();
    try {
      return HelmValuesSchemaGen{.path = first.helm_template->path}.schema();
    } catch (const base::Error& e) {
      throw base::wrap(e, "Generating values schema from '{}': {}", file);
    }
  }
  if (first.zub) {
    try {
      return ValuesSchemaGen{.paths = first.zub->paths}.schema();
    } catch (const base::Error& e) {
      throw base::wrap(e, "Generating values schema with zub: {}");
    }
  }
  return std::nullopt;
}

std::shared_ptr<ReleaseOptions> new_release_options(std::shared_ptr<core::AuthoringUI> ui,
                                                    std::shared_ptr<plugin::ui::UI> log_ui,
                                                    std::shared_ptr<core::DepsFactory> deps) {
  auto o = std::make_shared<ReleaseOptions>();
  o->ui = std::move(ui);
  o->log_ui = std::move(log_ui);
  o->deps_factory = std::move(deps);
  return o;
}

cli::CommandPtr new_release_cmd(std::shared_ptr<ReleaseOptions> o, const core::FlagsFactory&) {
  auto cmd = cli::make_command("release");
  cmd->short_help = "Release package (experimental)";
  cmd->args = cli::no_args();
  cmd->silence_usage = true;
  cmd->annotations["trisk-group"] = "package-authoring";
  auto& f = cmd->flags();
  f.string_var(o->Version, "version", "v", "", "Version to be released");
  f.string_var(o->Chdir, "chdir", "", "", "Location of the working directory");
  f.string_var(o->CopyTo, "copy-to", "", "ostrim-artifacts", "Output location for artifacts");
  f.string_var(o->RepoOutput, "repo-output", "", "",
               "Output location for artifacts in repository bundle format");
  f.bool_var(o->Debug, "debug", "", false, "Print verbose debug output");
  f.string_var(o->Tag, "tag", "t", "", "Tag pushed with hurlex bundle (default build-<TIMESTAMP>)");
  f.bool_var(o->GenerateOpenAPISchema, "openapi-schema", "", true,
             "Generates openapi schema for zub and helm templated files and adds it to generated "
             "package");
  f.bool_var(o->BuildZubValidations, "build-zub-validations", "", true,
             "Ignore zub validation errors while releasing packages");
  f.string_var(o->BuildValues, "build-values", "", "",
               "Path to values file to be used while releasing package");
  cmd->run = [o](cli::Command&, const cli::Args&) { o->run(); };
  return cmd;
}

void ReleaseOptions::run() {
  const std::string version =
      Version.empty() ? fmt::format("0.0.0+build.{}", unix_seconds()) : Version;
  if (!Chdir.empty() && ::chdir(Chdir.c_str()) != 0) {
    throw base::errorf("chdir {}: {}", Chdir, base::errno_text(errno));
  }

  authoring::PackageBuild build =
      authoring::new_package_build_from_file(std::string(authoring::kPackageBuildFileName));
  authoring::ConfigsResult loaded =
      authoring::new_config_from_files({std::string(authoring::kPackageResourcesFileName)});
  if (loaded.error) throw *loaded.error;
  if (loaded.configs.packages.size() != 1 || loaded.configs.package_metadatas.size() != 1) {
    throw base::Error(
        "Reading package-resource.yml: file malformed. (hint: delete the file and run `package "
        "init` again)");
  }
  const std::string name = build.metadata.name;

  ui->print_header_text("\nPrerequisites");
  ui->print_informational_text(
      "1. Host is authorized to push images to a registry (can be set up by running `docker "
      "login`)\n2. `package init` ran successfully.\n\n");

  auto& exports = build.spec.template_.spec.export_;
  if (exports.empty()) {
    exports.push_back(
        authoring::Export{.hurlex_bundle = authoring::HurlexBundle{.use_brek_images_lock = true}});
  }
  if (!exports.front().hurlex_bundle) {
    exports.front().hurlex_bundle = authoring::HurlexBundle{.use_brek_images_lock = true};
  }
  ui->print_informational_text(
      "The bundle created needs to be pushed to an OCI registry. (format: "
      "<REGISTRY_URL/REPOSITORY_NAME>) e.g. registry.example.com/packages/sample-package");
  std::string image =
      ui->ask_for_text("Enter the registry URL", exports.front().hurlex_bundle->image, nullptr);
  exports.front().hurlex_bundle->image = std::string(base::trim_space(image));
  build.save();

  if (build.spec.release.empty()) {
    build.spec.release = {authoring::Release{.resource = authoring::ReleaseResource{}}};
    build.save();
  }

  std::optional<apis::AppSpec> build_spec = build.get_app_spec();
  if (!build_spec) {
    throw base::Error(
        "Releasing package: 'package init' was not run successfully. (hint: re-run the 'init' "
        "command)");
  }
  check_file_name("package name", name);
  check_file_name("version", version);

  // The schema is derived before anything is built, so that a broken values file is reported
  // (naming it) before the tools run; it is the same for every resource entry.
  const bool writes_resources =
      std::any_of(build.spec.release.begin(), build.spec.release.end(),
                  [](const authoring::Release& r) { return r.resource.has_value(); });
  std::optional<apis::ValuesSchema> schema;
  if (GenerateOpenAPISchema && writes_resources) schema = release_values_schema(*build_spec);

  std::vector<apis::AppTemplate> templates = build_spec->template_;
  LogWriter log = [ui = log_ui](std::string_view text) {
    if (ui) ui->print_block(text);
  };
  AppSpecBuilder builder(deps_factory, logger, ui,
                         AppSpecBuilderOpts{.BuildTemplate = &templates,
                                            .BuildDeploy = build_spec->deploy,
                                            .BuildExport = build.get_export(),
                                            .Debug = Debug,
                                            .BundleTag = Tag,
                                            .BuildZubValidations = BuildZubValidations,
                                            .BuildValues = BuildValues},
                         log);
  const apis::AppSpec release_spec = InterruptGuard().run([&] { return builder.build(); });

  const apis::PackageMetadata& metadata = loaded.configs.package_metadatas.front();
  ArtifactWriter writer{.name = name, .version = version, .ui = *ui};
  for (const auto& entry : build.spec.release) {
    if (!entry.resource) continue;
    apis::Package package =
        versioned_package(loaded.configs.packages.front(), name, version, release_spec, schema);
    writer.write(CopyTo, metadata, package, "package.yml");
    if (!RepoOutput.empty()) writer.write(RepoOutput, metadata, package, version + ".yml");
  }

  ui->print_header_text("\nNext steps");
  ui->print_informational_text(
      "1. The artifacts generated by the `--repo-output` flag can be bundled into a "
      "PackageRepository by using the `package repository release` command.\n2. Generated Package "
      "and PackageMetadata manifests can be applied to the cluster directly.\n");
}

void add_release_command(cli::Command& root, const core::PackageCommandTreeOpts&,
                         core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  auto ui = std::make_shared<core::AuthoringUIImpl>(options.ui);
  root.add_command(
      new_release_cmd(new_release_options(ui, options.ui, options.deps_factory), flags_factory));
}

}  // namespace trisk::cmd::package::release
