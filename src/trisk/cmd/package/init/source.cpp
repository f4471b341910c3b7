/*
 * Determines where a package's content comes from, records it in tolvan.yml and runs the tool that
 * fetches it. configure_source loads the file, derives the earlier option from it, lets the user
 * pick a source and hands over to the dialogue for that source; run_tolvan_sync later works from
 * the saved file, not from memory. The dialogues share one Config by reference: an answer goes
 * into the first content of the first directory and is written out before the next question, so a
 * run that stops halfway leaves its answers as defaults for the next one.
 */
#include "trisk/cmd/package/init/source.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "trisk/cmd/package/init/files.h"

namespace trisk::cmd::package::init {

namespace cfg = tolvan::config;

// configure_source uses positions in this list as choice indexes and compares the texts with the
// option constants. Position 0 is also the default when no earlier option is known, so reordering
// the list changes that default.
const std::vector<std::string>& fetch_option_labels() {
  static const std::vector<std::string> labels{
      std::string(kLocalDirectory), std::string(kGithubRelease),
      std::string(kHelmChartFromHelmRepository), std::string(kGitRepository),
      std::string(kHelmChartFromGitRepository)};
  return labels;
}

std::string earlier_fetch_option(const cfg::Config& config, const authoring::PackageBuild& build) {
  // Only the first directory is tested for contents here: if it has none, the result is "" even
  // when further directories follow, and configure_source has to deal with those itself.
  if (config.directories.empty() || config.directories.front().contents.empty()) return "";
  if (config.directories.size() > 1 || config.directories.front().contents.size() > 1) {
    return std::string(kMultipleFetchOptionsSelected);
  }
  const cfg::DirectoryContents& content = config.directories.front().contents.front();
  if (content.github_release) return std::string(kGithubRelease);
  if (content.helm_chart) return std::string(kHelmChartFromHelmRepository);
  if (content.directory) return std::string(kLocalDirectory);
  if (content.git) {
    return std::string(build.has_helm_template() ? kHelmChartFromGitRepository : kGitRepository);
  }
  // A content with none of the four sources set, such as the bare one configure_source saves
  // before the first question, counts as no earlier choice, so the user may still pick freely.
  return "";
}

// The existence check turns a missing file into an empty Config. A file that exists but cannot be
// read or decoded still throws, which keeps the dialogue from replacing it with a fresh document.
cfg::Config load_tolvan_config(const core::WorkDir& work) {
  const std::string path = work.path(kTolvanFileName);
  if (!file_exists(path)) return cfg::Config{};
  return cfg::read_config_file(path);
}

// For example " config/ , ,extra" gives "config/" and "extra".
std::vector<std::string> split_paths(std::string_view answer) {
  std::vector<std::string> out;
  for (const auto& part : base::split(answer, ",")) {
    std::string_view p = base::trim_space(part);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

// The empty list is the stored form of "*", and ask_include_paths turns it back into "*" when it
// offers the default. Only the bare "*" is treated this way: "*,config" gives the two paths "*"
// and "config".
std::vector<std::string> parse_include_paths(const std::string& answer) {
  if (answer == "*") return {};
  return split_paths(answer);
}

namespace {

// Rewrites the whole document from memory; a change to `config` that is not followed by this call
// is lost if the dialogue ends early.
void save(const core::WorkDir& work, const cfg::Config& config) {
  cfg::write_config_file(work.path(kTolvanFileName), config);
}

std::string trimmed(const std::string& s) { return std::string(base::trim_space(s)); }

// The first content of the first directory, appended when the directory has none.
cfg::DirectoryContents& first_content(cfg::Config& config) {
  // front() needs at least one directory; configure_source adds one before it starts a dialogue.
  auto& contents = config.directories.front().contents;
  if (contents.empty()) contents.emplace_back();
  return contents.front();
}

// Last question of the Git and release dialogues. Stored paths are offered joined with ",", so
// accepting the default gives the same list back; for example "a" and "b" are shown as "a,b" and
// split again.
void ask_include_paths(core::AuthoringUI& ui, const core::WorkDir& work, cfg::Config& config) {
  cfg::DirectoryContents& content = first_content(config);
  std::string def = content.include_paths.empty() ? "*" : base::join(content.include_paths, ",");
  std::string answer =
      ui.ask_for_text("Enter the paths which contain Kubernetes manifests", def, nullptr);
  first_content(config).include_paths = parse_include_paths(answer);
  save(work, config);
}

void git_dialogue(core::AuthoringUI& ui, const core::WorkDir& work, cfg::Config& config) {
  // Setting the source before the first question makes the choice itself persistent: from here on
  // earlier_fetch_option finds a git source, even if no URL was entered.
  if (!first_content(config).git) {
    first_content(config).git = cfg::DirectoryContentsGit{};
    save(work, config);
  }
  ui.print_informational_text(
      "Both https and ssh URL's are supported, e.g. https://github.com/ostrim/sample-package");
  std::string url =
      trimmed(ui.ask_for_text("Enter Git URL", first_content(config).git->url, nullptr));
  first_content(config).git->url = url;
  save(work, config);

  ui.print_informational_text(
      "A git reference can be any branch, tag, commit; origin is the name of the remote.");
  // "origin/main" is only a suggestion for an empty reference; one that was stored earlier is
  // offered instead.
  const std::string& current_ref = first_content(config).git->ref;
  std::string ref = trimmed(ui.ask_for_text(
      "Enter Git Reference", current_ref.empty() ? "origin/main" : current_ref, nullptr));
  first_content(config).git->ref = ref;
  save(work, config);

  ui.print_informational_text(
      "We need to know which files contain Kubernetes manifests. Multiple files can be included "
      "using a comma separator.\n- To include all the files, enter *\n- To include a folder with "
      "all the sub-folders and files, enter <FOLDER_NAME>/**/* \n- To include all the files "
      "inside a folder, enter <FOLDER_NAME>/*");
  ask_include_paths(ui, work, config);
}

void release_dialogue(core::AuthoringUI& ui, const core::WorkDir& work, cfg::Config& config) {
  if (!first_content(config).github_release) {
    // Checksum validation is switched off only for a newly created release entry. An existing
    // entry keeps the value it has in the file.
    first_content(config).github_release =
        cfg::DirectoryContentsGithubRelease{.disable_auto_checksum_validation = true};
    save(work, config);
  }
  ui.print_header_text("Repository details");
  ui.print_informational_text("Slug format is org/repo e.g. ostrim/sample-package");
  std::string slug = trimmed(ui.ask_for_text("Enter slug for repository",
                                             first_content(config).github_release->slug, nullptr));
  first_content(config).github_release->slug = slug;
  save(work, config);

  const std::string& current_tag = first_content(config).github_release->tag;
  std::string tag = trimmed(ui.ask_for_text("Enter the release tag to be used",
                                            current_tag.empty() ? "latest" : current_tag, nullptr));
  auto& release = *first_content(config).github_release;
  // `latest` and `tag` exclude each other, so each branch resets the other field. "latest" is
  // stored as the flag with an empty tag, which the next run offers as "latest" again; "v1.2.0" is
  // stored as the tag with the flag off.
  if (tag == "latest") {
    release.latest = true;
    release.tag.clear();
  } else {
    release.tag = tag;
    release.latest = false;
  }
  save(work, config);

  ui.print_informational_text(
      "We need to know which files contain Kubernetes manifests. Multiple files can be included "
      "using a comma separator. To include all the files, enter *");
  ask_include_paths(ui, work, config);
}

void helm_dialogue(core::AuthoringUI& ui, const core::WorkDir& work, cfg::Config& config) {
  if (!first_content(config).helm_chart) {
    first_content(config).helm_chart = cfg::DirectoryContentsHelmChart{};
    save(work, config);
  }
  // Looks the chart up again at each use instead of holding a reference; it may be called only
  // once helm_chart is set, as done above.
  auto chart = [&]() -> cfg::DirectoryContentsHelmChart& {
    return *first_content(config).helm_chart;
  };
  // The URL lives in an optional part of the chart, which must exist before its current value can
  // be offered as the default. It reaches the file with the save after the answer.
  if (!chart().repository) chart().repository = cfg::DirectoryContentsHelmChartRepo{};
  std::string url =
      trimmed(ui.ask_for_text("Enter helm chart repository URL", chart().repository->url, nullptr));
  chart().repository->url = url;
  save(work, config);

  std::string name = trimmed(ui.ask_for_text("Enter helm chart name", chart().name, nullptr));
  chart().name = name;
  save(work, config);

  std::string version =
      trimmed(ui.ask_for_text("Enter helm chart version", chart().version, nullptr));
  chart().version = version;
  save(work, config);
}

}  // namespace

std::string configure_source(core::AuthoringUI& ui, const core::WorkDir& work,
                             const authoring::PackageBuild& build) {
  ui.print_header_text("Content");
  ui.print_informational_text(
      "Please provide the location from where your Kubernetes manifests or Helm chart can be "
      "fetched. This will be bundled as a part of the package.");
  cfg::Config config = load_tolvan_config(work);

  // Computed before anything is changed, so it describes the file as the previous run or the user
  // left it.
  const std::string earlier = earlier_fetch_option(config, build);
  if (earlier == kMultipleFetchOptionsSelected) {
    ui.print_informational_text(
        "tolvan.yml has multiple sources defined. Running tolvan sync without overwriting "
        "tolvan.yml");
    return "";
  }

  const auto& labels = fetch_option_labels();
  int default_index = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == earlier) default_index = static_cast<int>(i);
  }
  const int chosen_index = ui.ask_for_choice("Enter source", default_index, labels);
  const std::string& chosen = labels.at(static_cast<size_t>(chosen_index));
  // Without an earlier option every choice is accepted. Otherwise only the same one is, so a
  // content never ends up with a second source next to the first.
  if (!earlier.empty() && chosen != earlier) {
    throw base::errorf(
        "Transitioning from one fetch option to another is not allowed. Earlier option selected: "
        "{}, Current Option selected: {}",
        earlier, chosen);
  }
  // A local directory needs no fetch configuration, so tolvan.yml is neither created nor changed.
  if (chosen == kLocalDirectory) return chosen;

  // Several directories get this far only when the first has no contents, since
  // earlier_fetch_option reports the other cases as multiple sources. The dialogues would fill
  // just the first directory, so the run stops instead.
  if (config.directories.size() > 1) {
    throw base::Error(
        "More than 1 directory config found in the tolvan file. (hint: Run tolvan sync manually)");
  }
  if (config.directories.size() == 1 && config.directories.front().contents.size() > 1) {
    throw base::Error(
        "More than 1 content config found in the tolvan file. (hint: Run tolvan sync manually)");
  }
  // Gives the dialogues the directory first_content relies on: the content goes to "upstream"
  // itself, as its path is ".".
  if (config.directories.empty()) {
    config.directories = {cfg::Directory{.path = std::string(kFetchDir),
                                         .contents = {cfg::DirectoryContents{.path = "."}}}};
    save(work, config);
  }

  if (chosen == kGitRepository || chosen == kHelmChartFromGitRepository) {
    git_dialogue(ui, work, config);
  } else if (chosen == kGithubRelease) {
    release_dialogue(ui, work, config);
  } else if (chosen == kHelmChartFromHelmRepository) {
    helm_dialogue(ui, work, config);
  } else {
    // Reached only if a label is added to fetch_option_labels without a branch here.
    throw base::Error("Unexppected: Invalid fetch mode encountered while configuring tolvan");
  }
  return chosen;
}

// Prints the file as it is on disk, which is also what the tool will read, and then runs the tool
// through `runner`, so a test can replace the process.
void run_tolvan_sync(core::AuthoringUI& ui, const core::WorkDir& work, const ToolRunner& runner) {
  ui.print_informational_text(
      "We will use tolvan to fetch the data from the source to the local directory.\nTolvan allows "
      "us to declaratively state what should be in a directory and sync data sources into it.\nAll "
      "the information entered above has been persisted into a tolvan.yml file.");
  ui.print_actionable_text(fmt::format("Printing {} \n", kTolvanFileName));
  std::string text;
  try {
    text = base::read_file(work.path(kTolvanFileName));
  } catch (const base::Error& e) {
    throw base::wrap(e, "Printing file: {}");
  }
  // Without this the split would yield an empty last line for a file that ends in a newline.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  for (const auto& line : base::split(text, "\n")) ui.print_cmd_execution_output(line);

  ui.print_informational_text(
      "\nNext step is to run 'tolvan sync' to fetch the data from the source to the local "
      "directory.\nTolvan will sync the data into the upstream folder.");
  ui.print_actionable_text("Running tolvan sync");
  ui.print_cmd_execution_text("tolvan sync -f tolvan.yml\n");

  std::string stderr_text;
  // The file name is relative and resolves against `dir`, the working folder. Standard error is
  // collected rather than shown, because it becomes the text of the exception.
  proc::Command command{.name = "tolvan",
                        .args = {"sync", "-f", std::string(kTolvanFileName)},
                        .dir = work.dir(),
                        .stderr_writer = proc::append_to(stderr_text)};
  proc::ExitState state;
  try {
    state = runner(command);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Running tolvan sync: {}");
  }
  if (!state.success()) {
    std::string_view err = base::trim_right_space(stderr_text);
    // Standard error that is blank after trimming would leave the message without a cause, so the
    // exit state is reported in that case.
    throw base::errorf("Running tolvan sync: {}", err.empty() ? state.string() : std::string(err));
  }
}

}  // namespace trisk::cmd::package::init
