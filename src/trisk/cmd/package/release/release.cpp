/*
 * Releases the package of one folder as a single version. Flags fill a ReleaseOptions, whose
 * complete, validate and run are called in that order, and run hands over to release(). There the
 * package's documents are loaded, the registry answer is saved, the values schema is derived, and
 * the builder pushes the bundle and returns the app spec that goes into the Package. A stage
 * reports failure by throwing, so the artifact files, which come last, are written only after the
 * push has succeeded.
 */
#include "trisk/cmd/package/release/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "trisk/authoring/package_build.h"
#include "trisk/authoring/resources.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/package/release/answers.h"
#include "trisk/cmd/package/release/app_spec_builder.h"
#include "trisk/cmd/package/release/bundle.h"
#include "trisk/cmd/package/release/values_schema.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::release {

namespace fs = std::filesystem;

namespace {

// A name used as one path component of the output layout.
void check_file_name(std::string_view what, const std::string& name) {
  // A '/' would spread the name over several folders, ".." would climb out of the output folder,
  // and an embedded NUL would cut the path short at the system call. "1.2.0" passes, "1.0.0/x"
  // does not.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw base::errorf("Releasing package: {} '{}' cannot be used as a file name", what, name);
  }
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  // A directory that already exists is not an error for create_directories, so later releases can
  // write into the same folder.
  fs::create_directories(dir, ec);
  if (ec) throw base::errorf("mkdir {}: {}", dir.string(), ec.message());
}

// Writes the documents of one version under `dir`/packages/<name>/, naming the files as they are
// in the package's folder.
struct ArtifactWriter {
  // Joined into the path without a check here; load_inputs has already refused a name that is not
  // a single path component.
  std::string name;
  const core::WorkDir& work;
  core::AuthoringUI& ui;

  void write(const fs::path& dir, const apis::PackageMetadata& metadata,
             const apis::Package& package, const std::string& package_file) const {
    // Kept relative to the package's folder; work.path() is applied only for the file calls, so
    // the printed lines read "ostrim-artifacts/packages/..." even with --chdir.
    const fs::path folder = dir / "packages" / name;
    make_dirs(work.path(folder.string()));
    const std::string metadata_path = (folder / "metadata.yml").string();
    base::write_file_atomic(work.path(metadata_path), yaml::emit(apis::encode(metadata)), 0777);
    ui.print_header_with_context_text("Artifact created", metadata_path);
    const std::string package_path = (folder / package_file).string();
    // With the fixed name "package.yml" a later release replaces the earlier one; with a name made
    // from the version, releases collect side by side.
    base::write_file_atomic(work.path(package_path), yaml::emit(apis::encode(package)), 0777);
    ui.print_header_with_context_text("Artifact created", package_path);
  }
};

// What a release reads from the package's folder: package-build.yml and the one Package and
// PackageMetadata of package-resources.yml.
struct ReleaseInputs {
  authoring::PackageBuild build;
  authoring::Configs configs;
  std::string name;  // the package's name (package-build.yml's metadata.name)
};

// Loads both documents and throws before any prompt if the package cannot be released from them.
ReleaseInputs load_inputs(const core::WorkDir& work) {
  ReleaseInputs in;
  const std::string build_file(authoring::kPackageBuildFileName);
  in.build = authoring::new_package_build_from_file(work.path(build_file));
  authoring::ConfigsResult loaded = authoring::new_config_from_files(
      {work.path(std::string(authoring::kPackageResourcesFileName))});
  // The loader hands its error back as a value, so it has to be thrown here, before the counts
  // below are read.
  if (loaded.error) throw *loaded.error;
  // Exactly one of each is required because release() takes front() of both lists without checking
  // again.
  if (loaded.configs.packages.size() != 1 || loaded.configs.package_metadatas.size() != 1) {
    throw base::Error(
        "Reading package-resource.yml: file malformed. (hint: delete the file and run `package "
        "init` again)");
  }
  in.configs = std::move(loaded.configs);
  in.name = in.build.metadata.name;
  // Checked before anything is asked or written: the name is a folder of the output.
  check_file_name("package name", in.name);
  return in;
}

// Asks for the registry of the bundle (the earlier answer as default) and saves it, with one
// resource entry in an empty release list.
void ask_registry(core::AuthoringUI& ui, authoring::PackageBuild& build,
                  const core::WorkDir& work) {
  // A reference into `build`: the edits below are what save() writes and what release() later
  // reads through get_export().
  auto& exports = build.spec.template_.spec.export_;
  if (exports.empty()) {
    exports.push_back(
        authoring::Export{.hurlex_bundle = authoring::HurlexBundle{.use_brek_images_lock = true}});
  }
  // An export may already exist with include paths and no bundle; it keeps its paths and gains the
  // bundle. Exports after the first are left alone.
  if (!exports.front().hurlex_bundle) {
    exports.front().hurlex_bundle = authoring::HurlexBundle{.use_brek_images_lock = true};
  }
  ui.print_informational_text(
      "The bundle created needs to be pushed to an OCI registry. (format: "
      "<REGISTRY_URL/REPOSITORY_NAME>) e.g. registry.example.com/packages/sample-package");
  std::string image = ui.ask_for_text(
      "Enter the registry URL", exports.front().hurlex_bundle->image, validate_bundle_repository);
  // The validator accepts an answer with blanks around it, so they are removed before the value is
  // stored: " registry.local/team/web " is saved without them.
  exports.front().hurlex_bundle->image = std::string(base::trim_space(image));
  // Saved before the build starts, so the answer is offered again even if the build or push then
  // fails.
  build.save(work.dir());

  if (build.spec.release.empty()) {
    // With no entry the loop in release() would push a bundle and write no artifacts. A list that
    // holds only a yaml entry is not empty and stays as it is.
    build.spec.release = {authoring::Release{.resource = authoring::ReleaseResource{}}};
    build.save(work.dir());
  }
}

}  // namespace

// Works on its own copy of `package`, so each resource entry starts from the same loaded document.
// For "web.corp.com" and "1.2.0" the name becomes "web.corp.com.1.2.0".
apis::Package versioned_package(apis::Package package, const std::string& ref_name,
                                const std::string& version, const apis::AppSpec& app_spec,
                                const std::optional<apis::ValuesSchema>& schema) {
  package.metadata.name = fmt::format("{}.{}", ref_name, version);
  package.spec.released_at = apis::Time::now();
  package.spec.version = version;
  package.spec.ref_name = ref_name;
  package.spec.template_.spec = app_spec;
  // Without a schema, the one read from package-resources.yml stays in the Package.
  if (schema) package.spec.values_schema = *schema;
  return package;
}

std::optional<apis::ValuesSchema> release_values_schema(const apis::AppSpec& build_spec,
                                                        const std::string& work_dir) {
  if (build_spec.template_.empty()) return std::nullopt;
  // Only the step at the front decides: with brek first and zub second the result is no schema. If
  // the step had both kinds set, helmTemplate would win.
  const apis::AppTemplate& first = build_spec.template_.front();
  if (first.helm_template) {
    const std::string file = (fs::path(first.helm_template->path) / "values.yaml").string();
    try {
      return HelmValuesSchemaGen{.path = first.helm_template->path, .work_dir = work_dir}.schema();
    } catch (const base::Error& e) {
      // The first placeholder takes `file`, the last one the text of the wrapped error.
      throw base::wrap(e, "Generating values schema from '{}': {}", file);
    }
  }
  if (first.zub) {
    try {
      return ValuesSchemaGen{.paths = first.zub->paths, .work_dir = work_dir}.schema();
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
  auto cmd = core::new_leaf_command({.use = "release",
                                     .short_help = "Release package (experimental)",
                                     .section = core::HelpSection::kAuthoring,
                                     .args = cli::no_args()});
  // The flags write into fields of `o`. Their defaults match the member initializers of
  // ReleaseOptions, which apply when the options are used without parsing flags; change both
  // together.
  auto& f = cmd->flags();
  f.string_var(o->version, "version", "v", "", "Version to be released");
  f.string_var(o->chdir, "chdir", "", "", "Location of the working directory");
  f.string_var(o->copy_to, "copy-to", "", "ostrim-artifacts", "Output location for artifacts");
  f.string_var(o->repo_output, "repo-output", "", "",
               "Output location for artifacts in repository bundle format");
  f.bool_var(o->debug, "debug", "", false, "Print verbose debug output");
  f.string_var(o->tag, "tag", "t", "", "Tag pushed with hurlex bundle (default build-<TIMESTAMP>)");
  f.bool_var(o->generate_openapi_schema, "openapi-schema", "", true,
             "Generates openapi schema for zub and helm templated files and adds it to generated "
             "package");
  f.bool_var(o->build_zub_validations, "build-zub-validations", "", true,
             "Ignore zub validation errors while releasing packages");
  f.string_var(o->build_values, "build-values", "", "",
               "Path to values file to be used while releasing package");
  core::bind_steps(*cmd, o);
  return cmd;
}

void ReleaseOptions::complete(const cli::Args&) {
  // Has to run before validate(), which refuses an empty version.
  if (version.empty()) version = fmt::format("0.0.0+build.{}", base::unix_seconds());
}

void ReleaseOptions::validate() const {
  core::WorkDir(chdir).check();
  // Checked even without --repo-output, although the version names a file only there.
  check_file_name("version", version);
}

void ReleaseOptions::run() {
  const core::WorkDir work(chdir);
  // Texts name the package's files as they are named in its folder.
  work.relative_errors([&] { release(work); });
}

void ReleaseOptions::release(const core::WorkDir& work) const {
  ReleaseInputs in = load_inputs(work);
  authoring::PackageBuild& build = in.build;

  ui->print_header_text("\nPrerequisites");
  ui->print_informational_text(
      "1. Host is authorized to push images to a registry (can be set up by running `docker "
      "login`)\n2. `package init` ran successfully.\n\n");
  ask_registry(*ui, build, work);

  // Comes after ask_registry, so a folder without an app spec still fails with the registry answer
  // already saved.
  std::optional<apis::AppSpec> build_spec = build.get_app_spec();
  if (!build_spec) {
    throw base::Error(
        "Releasing package: 'package init' was not run successfully. (hint: re-run the 'init' "
        "command)");
  }

  // The schema is derived before anything is built, so that a broken values file is reported
  // (naming it) before the tools run; it is the same for every resource entry.
  const bool writes_resources =
      std::any_of(build.spec.release.begin(), build.spec.release.end(),
                  [](const authoring::Release& r) { return r.resource.has_value(); });
  std::optional<apis::ValuesSchema> schema;
  // The schema ends up only in a written Package, so a release list without resource entries skips
  // the work and its possible errors.
  if (generate_openapi_schema && writes_resources) {
    schema = release_values_schema(*build_spec, work.dir());
  }

  // A copy the builder may change through the pointer below: it adds the lock file to brek's
  // paths. It must outlive build().
  std::vector<apis::AppTemplate> templates = build_spec->template_;
  // Holds its own share of log_ui; a null one drops the text.
  LogWriter log = [ui = log_ui](std::string_view text) {
    if (ui) ui->print_block(text);
  };
  AppSpecBuilder builder(deps_factory, logger, ui,
                         AppSpecBuilderOpts{.build_template = &templates,
                                            .build_deploy = build_spec->deploy,
                                            .build_export = build.get_export(),
                                            .debug = debug,
                                            .bundle_tag = tag,
                                            .build_zub_validations = build_zub_validations,
                                            .build_values = build_values,
                                            .work_dir = work.dir()},
                         log);
  // Stays open until release() returns, so it also spans the artifact writes; only the build goes
  // through run_step.
  const core::InterruptScope interrupt;
  // This is where the bundle is pushed. A failure in the writes below leaves that bundle in the
  // registry.
  const apis::AppSpec release_spec = interrupt.run_step([&] { return builder.build(); });

  const apis::PackageMetadata& metadata = in.configs.package_metadatas.front();
  ArtifactWriter writer{.name = in.name, .work = work, .ui = *ui};
  // Entries of other kinds write nothing. Two resource entries write the same paths twice, and the
  // second result stands.
  for (const auto& entry : build.spec.release) {
    if (!entry.resource) continue;
    apis::Package package =
        versioned_package(in.configs.packages.front(), in.name, version, release_spec, schema);
    writer.write(copy_to, metadata, package, "package.yml");
    if (!repo_output.empty()) writer.write(repo_output, metadata, package, version + ".yml");
  }

  ui->print_header_text("\nNext steps");
  ui->print_informational_text(
      "1. The artifacts generated by the `--repo-output` flag can be bundled into a "
      "PackageRepository by using the `package repository release` command.\n2. Generated Package "
      "and PackageMetadata manifests can be applied to the cluster directly.\n");
}

void add_release_command(cli::Command& root, const core::PackageCommandTreeOpts&,
                         core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  // The authoring UI wraps the same plain UI that is passed on below as log_ui, so prompts and
  // tool output share one destination.
  auto ui = std::make_shared<core::AuthoringUIImpl>(options.ui);
  root.add_command(
      new_release_cmd(new_release_options(ui, options.ui, options.deps_factory), flags_factory));
}

}  // namespace trisk::cmd::package::release
