/*
 * Runs the dialogue that creates or updates a package's build and resources files. The runner
 * loads both or starts new ones, asks for the reference name and saves, then has a source chosen;
 * that choice decides whether a sync runs and which template steps a new build gets. The finished
 * build then supplies the Package's templates and deploy section, either directly when the Package
 * has no app spec or after a question when the two differ. Later steps read values set by earlier
 * ones, so the order of calls in the runner matters.
 */
#include "trisk/cmd/package/init/package_init.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "trisk/authoring/resources.h"
#include "trisk/cmd/package/init/files.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::init {

namespace fs = std::filesystem;
using authoring::PackageBuild;

// A missing file gives a new build that exists only in memory until the caller saves it.
authoring::PackageBuild load_package_build(const core::WorkDir& work) {
  const std::string path = work.path(authoring::kPackageBuildFileName);
  if (!file_exists(path)) return authoring::new_package_build();
  return authoring::new_package_build_from_file(path);
}

namespace {

// The apiVersion and kind of a document, empty when it has none (or is not a mapping).
std::pair<std::string, std::string> type_of(const std::string& doc) {
  nlohmann::json j;
  try {
    j = yaml::parse(doc);
  } catch (const base::Error&) {
    // Unreadable text yields two empty strings, which the caller takes as a possible document of
    // ours, so the parse error is reported and not skipped.
    return {};
  }
  if (!j.is_object()) return {};
  // A value that is not a string, as in "kind: 1", counts as empty too.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {text("apiVersion"), text("kind")};
}

// Both parts must match, so a Package of some other API group is a different kind. T has to
// provide a static kApiKind.
template <typename T>
bool is_kind(const std::pair<std::string, std::string>& type) {
  return type.first == T::kApiKind.api_version && type.second == T::kApiKind.kind;
}

}  // namespace

// Reads at most one Package, one PackageMetadata and one PackageInstall. A kind that is not in the
// file keeps its default object, so callers get three usable objects even from a missing file.
PackageResources load_package_resources(const core::WorkDir& work) {
  const std::string path = work.path(authoring::kPackageResourcesFileName);
  PackageResources out;
  if (!file_exists(path)) return out;

  std::string content;
  try {
    content = base::read_file(path);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Reading config '{}': {}", path, e.message()), e);
  }
  std::vector<std::string> docs;
  try {
    docs = yaml::split_documents(content);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Parsing config '{}': {}", path, e.message()), e);
  }

  // Each document goes through the resource-file loader on its own, so that a document of another
  // kind that it refuses does not hide the documents after it.
  authoring::Configs configs;
  for (const auto& doc : docs) {
    // The text reaches the loader through the callback, which returns this one document in place
    // of file contents.
    authoring::ConfigsResult r = authoring::new_config_from_files({"-"}, [&doc]() { return doc; });
    const auto& c = r.configs;
    const bool read =
        !c.packages.empty() || !c.package_metadatas.empty() || !c.package_installs.empty();
    for (const auto& p : c.packages) configs.packages.push_back(p);
    for (const auto& m : c.package_metadatas) configs.package_metadatas.push_back(m);
    for (const auto& i : c.package_installs) configs.package_installs.push_back(i);
    // An error matters only if the document yielded none of the three kinds.
    if (read || !r.error) continue;

    const auto type = type_of(doc);
    // A document lacking either type field might be a damaged one of ours. Skipping it would lose
    // it silently, because the file is later rewritten from the three objects alone.
    const bool ours = type.first.empty() || type.second.empty() || is_kind<apis::Package>(type) ||
                      is_kind<apis::PackageMetadata>(type) || is_kind<apis::PackageInstall>(type);
    if (!ours) continue;  // another kind: not written back
    // Prefers the inner cause, so the message names the real path and not the "-" given to the
    // loader.
    const base::Error& cause = r.error->cause() ? *r.error->cause() : *r.error;
    throw base::Error(fmt::format("Parsing resource config '{}': {}", path, cause.message()),
                      cause);
  }

  // Counted after the loop because the duplicates sit in separate documents. An unreadable
  // document anywhere in the file is therefore reported ahead of a duplicate.
  if (configs.packages.size() > 1) throw base::Error("More than 1 Package found");
  if (configs.package_metadatas.size() > 1) throw base::Error("More than 1 PackageMetadata found");
  if (configs.package_installs.size() > 1) throw base::Error("More than 1 PackageInstall found");
  if (!configs.packages.empty()) out.package = configs.packages.front();
  if (!configs.package_metadatas.empty()) out.metadata = configs.package_metadatas.front();
  if (!configs.package_installs.empty()) out.install = configs.package_installs.front();
  return out;
}

// Length and form are checked together so the user sees both problems at once. Segments are
// counted only for a well-formed name, which has no empty ones: "pkg.corp" splits into two and
// fails, "pkg.corp.com" into three and passes.
plugin::ui::Validation validate_reference_name(const std::string& name) {
  if (name.empty()) return {false, "Fully qualified name of a package cannot be empty"};
  std::vector<std::string> problems;
  if (name.size() > 253) problems.emplace_back("must be no more than 253 characters");
  if (!base::is_dns_subdomain_form(name)) {
    problems.emplace_back(
        "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
        "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex "
        "used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')");
  }
  if (!problems.empty()) return {false, base::join(problems, ",")};
  if (base::split(name, ".").size() > 2) return {true, ""};
  return {false,
          fmt::format("Invalid name: {} should be a fully qualified name with at least three "
                      "segments separated by dots",
                      name)};
}

std::string helm_chart_sub_path(const std::vector<std::string>& include_paths) {
  if (include_paths.empty()) return "";
  std::string p = include_paths.front();
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (std::string_view suffix : {"/**/*", "/**", "/*"}) {
    if (p.ends_with(suffix)) p.resize(p.size() - suffix.size());
  }
  return p;
}

namespace {

// "upstream" joined with `sub` as a cleaned relative path ("upstream/chart", "upstream").
std::string join_fetch_dir(const std::string& sub) {
  // Joining an empty `sub` gives "upstream/", and normalising keeps that slash, hence the trimming
  // below.
  std::string joined = (fs::path(std::string(kFetchDir)) / fs::path(sub)).lexically_normal();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

const char* const kManifestPathsText =
    "We need to include files/ directories which contain Kubernetes manifests. Multiple values can "
    "be included using a comma separator.";
const char* const kManifestPathsLabel = "Enter the paths which contain Kubernetes manifests";

}  // namespace

// Fills in the template steps for the chosen source. It edits a copy of the app spec, so each path
// that changes something must call set_app_spec before save, or the file is written without the
// change.
void configure_templates(core::AuthoringUI& ui, const core::WorkDir& work, PackageBuild& build,
                         const std::string& fetch_option) {
  apis::AppSpec app_spec = build.get_app_spec().value_or(apis::AppSpec{});
  const bool local = fetch_option == kLocalDirectory;

  if (!app_spec.template_.empty()) {
    // Steps from an earlier run are kept as they are, except that a local source lets the user
    // revise the manifest paths.
    if (!local) return;
    for (auto& step : app_spec.template_) {
      if (!step.zub) continue;
      ui.print_informational_text(kManifestPathsText);
      // Offers the current paths as the default in the same comma-separated form that split_paths
      // reads back.
      std::string answer =
          ui.ask_for_text(kManifestPathsLabel, base::join(step.zub->paths, ","), nullptr);
      step.zub->paths = split_paths(answer);
      build.set_app_spec(app_spec);
      build.save(work.dir());
      // Only the first zub step is asked about; any later ones keep their paths.
      return;
    }
    return;
  }

  const bool helm =
      fetch_option == kHelmChartFromHelmRepository || fetch_option == kHelmChartFromGitRepository;
  std::vector<apis::AppTemplate> steps;
  if (helm) {
    std::string sub;
    if (fetch_option == kHelmChartFromGitRepository) {
      tolvan::config::Config config = tolvan::config::read_config_file(work.path(kTolvanFileName));
      if (!config.directories.empty() && !config.directories.front().contents.empty()) {
        sub = helm_chart_sub_path(config.directories.front().contents.front().include_paths);
      }
    }
    apis::AppTemplate step;
    step.helm_template = apis::AppTemplateHelmTemplate{};
    step.helm_template->path = join_fetch_dir(sub);
    steps.push_back(std::move(step));
  }

  apis::AppTemplateZub zub;
  if (helm) {
    // With a helm step in front, the zub step names "-" and not a folder. Otherwise it reads the
    // user's own paths for a local source, or the fetch folder for a synced one.
    zub.paths = {"-"};
  } else if (local) {
    ui.print_informational_text(kManifestPathsText);
    zub.paths = split_paths(ui.ask_for_text(kManifestPathsLabel, "", nullptr));
  } else {
    zub.paths = {std::string(kFetchDir)};
  }
  // The order of the list is the order of the steps: helm if present, then zub, then brek.
  steps.emplace_back().zub = std::move(zub);
  steps.emplace_back().brek = apis::AppTemplateBrek{};

  app_spec.template_ = std::move(steps);
  build.set_app_spec(app_spec);
  build.save(work.dir());
}

// Carries the reference name into the metadata and the Package. With "web.corp.com" the display
// name becomes "web", replacing any earlier one; the descriptions may have been edited by hand and
// are filled only when empty.
void default_from_reference_name(PackageResources& r, const std::string& name) {
  r.metadata.metadata.name = name;
  r.package.spec.ref_name = name;
  r.metadata.spec.display_name = name.substr(0, name.find('.'));
  if (r.metadata.spec.short_description.empty()) r.metadata.spec.short_description = name;
  if (r.metadata.spec.long_description.empty()) r.metadata.spec.long_description = name;
}

// Fills the gaps in a PackageInstall without touching what the user has set, apart from the
// version selection.
void default_package_install(apis::PackageInstall& install, const std::string& ref_name,
                             const std::string& display_name) {
  // Added only when there are no annotations at all, so a single one such as "team: web" keeps it
  // out.
  if (install.metadata.annotations.empty()) {
    install.metadata.annotations = {{std::string(kLocalFetchAnnotation), "."}};
  }
  if (install.metadata.name.empty()) install.metadata.name = display_name;
  if (install.spec.service_account_name.empty()) {
    install.spec.service_account_name = display_name + "-sa";
  }
  if (!install.spec.package_ref) {
    install.spec.package_ref = apis::PackageRef{};
    install.spec.package_ref->ref_name = ref_name;
  }
  // A fresh selection drops the old constraint together with its prereleases setting.
  install.spec.package_ref->version_selection = apis::VersionSelectionSemver{};
  install.spec.package_ref->version_selection->constraints = "0.0.0";
  // Handles a reference that was already there but had no name.
  if (install.spec.package_ref->ref_name.empty()) install.spec.package_ref->ref_name = ref_name;
}

// Brings the Package in line with the finished build. The ref name must be set beforehand, since
// the object's name is built from it: "pkg.corp.com" with version "1.0.0" becomes
// "pkg.corp.com.1.0.0".
void InitRunner::default_package(apis::Package& package, const PackageBuild& build) {
  if (package.spec.version.empty()) package.spec.version = "0.0.0";
  package.metadata.name = package.spec.ref_name + "." + package.spec.version;

  const apis::AppSpec build_spec = build.get_app_spec().value_or(apis::AppSpec{});
  // A reference to the optional itself, so creating the spec below changes the package.
  auto& spec = package.spec.template_.spec;
  if (!spec) {
    spec = apis::AppSpec{};
    spec->fetch.emplace_back().git = apis::AppFetchGit{};
    spec->template_ = build_spec.template_;
    spec->deploy = build_spec.deploy;
    return;
  }
  // Fetch is neither compared nor overwritten, so a fetch section edited by hand raises no
  // question and survives a "Yes".
  if (spec->template_ == build_spec.template_ && spec->deploy == build_spec.deploy) return;

  ui.print_informational_text(
      "Found different AppSpec section in\nPackage (inside package-resources.yml) "
      "and\nPackageBuild "
      "(inside package-build.yml)");
  const int answer =
      ui.ask_for_choice("Overwrite the Package AppSpec from PackageBuild", 1, {"Yes", "No"});
  // The answer is an index into the choices, so 0 is "Yes"; with "No" the two files stay different
  // and the question returns on the next run.
  if (answer == 0) {
    spec->template_ = build_spec.template_;
    spec->deploy = build_spec.deploy;
  }
}

void InitRunner::run() {
  ui.print_informational_text(
      "\nWelcome! Before we start, do install the latest Ostrim suite of tools, specifically zub, "
      "hurlex, tolvan and brek.\n");
  ui.print_header_text("\nBasic Information");

  // Both files are read before the first question and the first write, so a malformed one ends the
  // run with nothing changed.
  PackageBuild build = load_package_build(work);
  PackageResources resources = load_package_resources(work);

  ui.print_informational_text(
      fmt::format("A package reference name must be at least three '.' separated segments,e.g. {}",
                  kSampleReferenceName));
  const std::string& current_name = resources.metadata.metadata.name;
  // Held as a copy, because current_name refers to a field that the next call overwrites.
  const std::string name =
      ui.ask_for_text("Enter the package reference name",
                      current_name.empty() ? std::string(kSampleReferenceName) : current_name,
                      validate_reference_name);
  default_from_reference_name(resources, name);
  // Saved before the source is chosen, so if a later step fails the name is kept and offered as
  // the default next time.
  authoring::write_package_resources(resources.package, resources.metadata, resources.install,
                                     work.dir());
  build.save(work.dir());

  const std::string fetch_option = configure_source(ui, work, build);
  // A local directory is used in place and has nothing to sync.
  if (fetch_option != kLocalDirectory) run_tolvan_sync(ui, work, tool_runner);

  configure_templates(ui, work, build, fetch_option);
  // Must come before default_package, which copies the build's deploy section into the Package.
  build.initialize_or_keep_deploy_section();
  authoring::configure_export_section(build, fetch_option == kLocalDirectory, kFetchDir);
  build.save(work.dir());

  // Starts from an empty ObjectMeta, so the build is given metadata with just the name set.
  apis::ObjectMeta build_meta;
  build_meta.name = resources.package.spec.ref_name;
  build.set_object_meta(std::move(build_meta));
  // Uses the display name derived from the reference name above, so "pkg.corp.com" leads to an
  // install "pkg" with the account "pkg-sa".
  default_package_install(resources.install, name, resources.metadata.spec.display_name);
  default_package(resources.package, build);
  // The second write adds the install defaults and the app spec, which could not be known at the
  // first.
  authoring::write_package_resources(resources.package, resources.metadata, resources.install,
                                     work.dir());
  build.save(work.dir());

  ui.print_header_text("Output");
  ui.print_informational_text("Successfully updated package-build.yml\n");
  ui.print_informational_text("Successfully updated package-resources.yml\n");
  ui.print_header_text("\nNext steps");
  ui.print_informational_text(
      "Created files can be consumed in following ways:\n1. `package release` command to release "
      "the package.\n2. `package release --repo-output repo` to release the package and add it to "
      "the package repository directory.\n");
}

}  // namespace trisk::cmd::package::init
