#pragma once
// Where a package's content comes from: the five fetch options offered by `package init`, the
// fetch option an existing "tolvan.yml" already describes, the source dialogue that fills
// "tolvan.yml" (saving it after every answer), and the `tolvan sync` run that fetches the content
// into "upstream".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/process.h"
#include "tolvan/config/config.h"
#include "trisk/authoring/package_build.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/work_dir.h"

namespace trisk::cmd::package::init {

inline constexpr std::string_view kLocalDirectory = "Local Directory";
inline constexpr std::string_view kGithubRelease = "Github Release";
inline constexpr std::string_view kHelmChartFromHelmRepository = "Helm Chart from Helm Repository";
inline constexpr std::string_view kGitRepository = "Git Repository";
inline constexpr std::string_view kHelmChartFromGitRepository = "Helm Chart from Git Repository";
// An existing tolvan.yml with more than one directory or content: left as it is.
inline constexpr std::string_view kMultipleFetchOptionsSelected = "MultipleFetchOptionsSelected";

inline constexpr std::string_view kFetchDir = "upstream";
inline constexpr std::string_view kTolvanFileName = "tolvan.yml";

// The labels in the order the dialogue offers them.
const std::vector<std::string>& fetch_option_labels();

// The fetch option that `config` already describes: "" without directories or contents,
// kMultipleFetchOptionsSelected for several directories or contents, else the single content's
// source (a git source with a helmTemplate step in `build` is a Helm chart from Git).
std::string earlier_fetch_option(const tolvan::config::Config& config,
                                 const authoring::PackageBuild& build);

// "tolvan.yml" in the working folder, or a new document without directories when the file does
// not exist. Throws base::Error for other read or decoding failures.
tolvan::config::Config load_tolvan_config(const core::WorkDir& work);

// Asks for the content source and configures "tolvan.yml" for it; returns the chosen fetch option,
// or "" when tolvan.yml has several sources (it is then left unchanged).
std::string configure_source(core::AuthoringUI& ui, const core::WorkDir& work,
                             const authoring::PackageBuild& build);

// Runs a child process; proc::run by default.
using ToolRunner = std::function<proc::ExitState(const proc::Command&)>;

// Shows tolvan.yml and runs `tolvan sync -f tolvan.yml` in the working folder. Throws
// base::Error "Running tolvan sync: <standard error>" when the tool fails or cannot be started.
void run_tolvan_sync(core::AuthoringUI& ui, const core::WorkDir& work, const ToolRunner& runner);

// An include-path answer: "*" means every file (no paths), anything else is split at "," with each
// part trimmed (empty parts dropped).
std::vector<std::string> parse_include_paths(const std::string& answer);
// A comma-separated answer split and trimmed, empty parts dropped.
std::vector<std::string> split_paths(std::string_view answer);

}  // namespace trisk::cmd::package::init
