/*
 * Implements the `release` command: it pushes the `packages` folder as a bundle to a registry and
 * writes a package-repository.yml that points at the result. Flags fill a shared options object,
 * and run() turns its chdir into the WorkDir that release() works in. From there the order is
 * fixed: load or create the build document, ask for names and save them, lock the images, push,
 * then write the repository file. The build document passes through these steps, so the image
 * entered at the prompt is the one pushed to. A step that fails throws and ends the run.
 */
#include "trisk/cmd/package/release/repository_release.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "codec/codec.h"
#include "proc/process.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/package/release/answers.h"
#include "trisk/cmd/package/release/bundle.h"
#include "trisk/cmd/package/repository/repository.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::release {

using codec::always;
using codec::omit_empty;

// These names are also the YAML keys of pkgrepo-build.yml, because the file is emitted from the
// encoded value. Renaming one stops existing files from being read back as before. The field is
// `export_` because `export` is a C++ keyword.
CODEC_JSON(PackageRepoBuildExportHurlexBundle, omit_empty("image", &Self::image))
CODEC_JSON(PackageRepoBuildExport, omit_empty("hurlexBundle", &Self::hurlex_bundle))
CODEC_JSON(PackageRepoBuildSpec, omit_empty("export", &Self::export_))
CODEC_JSON(PackageRepoBuild, omit_empty("apiVersion", &Self::api_version),
           omit_empty("kind", &Self::kind), always("metadata", &Self::metadata),
           omit_empty("spec", &Self::spec))

namespace {

constexpr std::string_view kRepositoryVersionAnnotation = "trisk.ostrim.dev/repository-version";
constexpr std::string_view kSampleRepositoryName = "sample-repo.corp.example.com";

// False means that stat failed for whatever reason, not just that the path is missing, so callers
// that care must look at err. It is written only on failure, hence their initial 0.
bool exists(const std::string& path, int* err = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

// Only a missing file starts a fresh document. Other stat failures throw, since carrying on would
// have ask_names save over a file that could not be examined.
PackageRepoBuild load_build_document(const core::WorkDir& work) {
  const std::string path = work.path(kPackageRepoBuildFileName);
  int err = 0;
  if (!exists(path, &err)) {
    if (err == ENOENT) return new_package_repo_build();
    throw base::errorf("stat {}: {}", path, base::errno_text(err));
  }
  std::string text = base::read_file(path);
  try {
    return decode_package_repo_build(text);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Parsing '{}': {}", path);
  }
}

// `brek -f packages --hurlex-lock-output .hurlex/images.yml` in the working folder, its output
// kept only for the error.
void lock_images(const core::WorkDir& work) {
  std::vector<std::string> args = {"-f", "packages", "--hurlex-lock-output",
                                   std::string(kImagesLockPath)};
  std::string err;
  proc::ExitState state;
  try {
    state = proc::run(stopped_by_interrupts(proc::Command{.name = "brek",
                                                          .args = args,
                                                          .dir = work.dir(),
                                                          .stderr_writer = proc::append_to(err)}),
                      core::interrupt_token());
  } catch (const base::Error& e) {
    throw base::wrap(e, "Running brek: {}");
  }
  // brek's own stderr makes the message, trimmed at the end: "bad ref\n" gives "Running brek: bad
  // ref". If it printed nothing but whitespace, the exit state stands in so that the reason is not
  // blank.
  if (!state.success()) {
    std::string_view text = base::trim_right_space(err);
    throw base::errorf("Running brek: {}", text.empty() ? state.string() : std::string(text));
  }
}

}  // namespace

// The name and image are left empty on purpose: ask_names takes an empty name as the sign to offer
// the sample one.
PackageRepoBuild new_package_repo_build() {
  PackageRepoBuild build;
  build.api_version = "trisk.ostrim.dev/v1alpha1";
  build.kind = "PackageRepositoryBuild";
  build.metadata.creation_timestamp = apis::Time::now();
  build.spec.export_ =
      PackageRepoBuildExport{.hurlex_bundle = PackageRepoBuildExportHurlexBundle{}};
  return build;
}

std::string encode_package_repo_build(const PackageRepoBuild& build) {
  return yaml::emit(codec::encode(build));
}

PackageRepoBuild decode_package_repo_build(std::string_view text) {
  try {
    return codec::decode<PackageRepoBuild>(yaml::parse(text));
  } catch (const codec::Error& e) {
    // Rethrown as base::Error, the type load_build_document catches to add the file's path.
    throw base::Error(e.what());
  }
}

// The location becomes the image to fetch, while the version is kept only as an annotation. The
// two are independent, so a custom tag does not change the recorded version.
apis::PackageRepository released_repository(const std::string& name, const std::string& location,
                                            const std::string& version) {
  apis::PackageRepository repo;
  repo.metadata.name = name;
  repo.metadata.creation_timestamp = apis::Time::now();
  repo.metadata.annotations[std::string(kRepositoryVersionAnnotation)] = version;
  repo.spec.fetch =
      apis::PackageRepositoryFetch{.hurlex_bundle = apis::AppFetchHurlexBundle{.image = location}};
  return repo;
}

cli::CommandPtr new_repository_release_cmd(std::shared_ptr<RepositoryReleaseOptions> o,
                                           const core::FlagsFactory&) {
  auto cmd =
      core::new_leaf_command({.use = "release",
                              .short_help = "Build and create a package repository (experimental)",
                              .section = core::HelpSection::kAuthoring});
  auto& f = cmd->flags();
  f.string_var(o->version, "version", "v", "", "Version to be released");
  f.string_var(o->chdir, "chdir", "", "", "Location of the working directory");
  f.string_var(o->output_location, "copy-to", "", "", "Output location for pkgrepo-build.yml");
  f.bool_var(o->debug, "debug", "", false, "Include debug output");
  f.string_var(o->tag, "tag", "t", "", "Tag pushed with hurlex bundle (default build-<TIMESTAMP>)");
  core::bind_steps(*cmd, o);
  return cmd;
}

void RepositoryReleaseOptions::complete(const cli::Args&) {
  // Must run before release(), which uses the version as the fallback tag and as the annotation.
  // At Unix second 1700000000 the default is 0.0.0-build.1700000000.
  if (version.empty()) version = fmt::format("0.0.0-build.{}", base::unix_seconds());
}

void RepositoryReleaseOptions::validate() const { core::WorkDir(chdir).check(); }

void RepositoryReleaseOptions::run() {
  ui->print_header_text("\nPrerequisites");
  ui->print_informational_text(
      "1. `packages` directory containing Package and PackageMetadata files present in the "
      "working directory.\n2. Host is authorized to push images to a registry (can be set up "
      "using `docker login`)\n");
  const core::WorkDir work(chdir);
  // Texts name the files as they are named in the working folder.
  work.relative_errors([&] { release(work); });
}

namespace {

// Asks for the repository's name and registry (the earlier answers as defaults) and saves them in
// pkgrepo-build.yml.
void ask_names(core::AuthoringUI& ui, PackageRepoBuild& build, const core::WorkDir& work) {
  // A loaded file may lack either level, as empty ones are omitted on writing. Both are filled in
  // before the reference below is taken, and release() later dereferences them unchecked.
  if (!build.spec.export_) build.spec.export_ = PackageRepoBuildExport{};
  if (!build.spec.export_->hurlex_bundle) {
    build.spec.export_->hurlex_bundle = PackageRepoBuildExportHurlexBundle{};
  }
  auto& bundle = *build.spec.export_->hurlex_bundle;

  ui.print_header_text("\nBasic Information");
  std::string name = ui.ask_for_text(
      "Enter the package repository name",
      build.metadata.name.empty() ? kSampleRepositoryName : std::string_view(build.metadata.name),
      validate_repository_name);
  build.metadata.name = std::string(base::trim_space(name));

  ui.print_header_text("Registry URL");
  ui.print_informational_text(
      "The bundle created needs to be pushed to an OCI registry (format: "
      "<REGISTRY_URL/REPOSITORY_NAME>) e.g. registry.example.com/packages/sample-repo");
  std::string image =
      ui.ask_for_text("Enter the registry url", bundle.image, validate_bundle_repository);
  // Trimmed because release() appends ":" and the tag directly; a trailing blank would end up
  // inside the image reference.
  bundle.image = std::string(base::trim_space(image));

  // Saved before locking and pushing, so the answers survive a later failure and are offered as
  // defaults on the next run.
  base::write_file_atomic(work.path(kPackageRepoBuildFileName), encode_package_repo_build(build),
                          0777);
}

}  // namespace

void RepositoryReleaseOptions::release(const core::WorkDir& work) const {
  PackageRepoBuild build = load_build_document(work);
  ask_names(*ui, build, work);
  const std::string& image = build.spec.export_->hurlex_bundle->image;

  ui->print_informational_text(
      "brek ensures that all image references are resolved to an immutable reference.");
  ui->print_actionable_text("Lock image references using brek");

  int packages_err = 0;
  // Checked before the lock folder is created and brek is started. Only ENOENT stops here; other
  // stat errors are left to the later steps.
  if (!exists(work.path("packages"), &packages_err) && packages_err == ENOENT) {
    throw base::Error("Expected to find `packages` directory in the root");
  }

  // Removed on every way out, also when it was there before: it only holds this run's lock file.
  ensure_dir(work.path(kHurlexDir));
  // Has to stay in scope until push_bundle returns, because the push is given the path of the lock
  // file in this folder.
  ScopedRemoveAll remove_lock_dir{work.path(kHurlexDir)};

  const core::InterruptScope interrupt;
  interrupt.run_step([&] { lock_images(work); });
  // Repeats by hand the arguments lock_images passes, so change both together. It is shown only
  // after brek has succeeded.
  ui->print_cmd_execution_output(
      fmt::format("\n$ brek -f packages --hurlex-lock-output {}", kImagesLockPath));

  // With image registry.example.com/packages/sample-repo, version 1.2.0 and no tag, the reference
  // ends in sample-repo:1.2.0; with tag nightly it ends in sample-repo:nightly.
  BundlePush push{
      .image_ref = fmt::format("{}:{}", image, tag.empty() ? version : tag),
      .paths = {"packages"},
      .use_lock = true,
      .lock_path = std::string(kImagesLockPath),
      .target_dir = "packages",
      .intro_text =
          "\nAn hurlex bundle consists of all required YAML configuration bundled into an OCI "
          "image that can be pushed to an image registry and consumed by the package.\n",
  };
  const std::string location = interrupt.run_step([&] { return push_bundle(push, work, *ui); });

  // Uses the location returned by the push rather than the reference built above, so
  // package-repository.yml is written only once a push has succeeded.
  apis::PackageRepository repo = released_repository(build.metadata.name, location, version);
  base::write_file_atomic(work.path(kPackageRepositoryFileName),
                          yaml::emit(repository::repository_document(repo)), 0777);

  ui->print_informational_text("Successfully created package-repository.yml\n");
  ui->print_header_text("\nNext steps");
  ui->print_informational_text(
      "1. Add the package repository to the cluster by running `package repository add`\n2. "
      "Alternatively, apply 'package-repository.yml' directly to your cluster.\n");
}

}  // namespace trisk::cmd::package::release
