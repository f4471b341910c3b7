#pragma once
// The fetch tool's configuration document ("tolvan.yml" and the document generated per App fetch):
// its records, their JSON form (keys sorted, empty optional keys left out, unknown keys ignored on
// reading), the YAML text, and the selection of the highest acceptable version among version texts.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "semver/version.h"

namespace tolvan::config {

inline constexpr std::string_view kApiVersion = "tolvan.r7mq.io/v1alpha1";
inline constexpr std::string_view kKind = "Config";

using apis::VersionSelection;

// Permission bits, written as a JSON number.
using FileMode = std::uint32_t;

struct DirectoryContentsLocalRef {
  std::string name{};  // a Secret (or ConfigMap) given to the tool in the same input
  bool operator==(const DirectoryContentsLocalRef&) const = default;
};

struct DirectoryContentsGitVerification {
  std::optional<DirectoryContentsLocalRef> public_keys_secret_ref{};  // publicKeysSecretRef
  bool operator==(const DirectoryContentsGitVerification&) const = default;
};

struct DirectoryContentsGit {
  std::string url{};
  std::string ref{};
  std::optional<VersionSelection> ref_selection{};  // refSelection
  std::optional<DirectoryContentsGitVerification> verification{};
  std::optional<DirectoryContentsLocalRef> secret_ref{};  // secretRef
  bool lfs_skip_smudge = false;                           // lfsSkipSmudge
  bool skip_init_submodules = false;                      // skipInitSubmodules
  std::int64_t depth = 0;
  bool operator==(const DirectoryContentsGit&) const = default;
};

struct DirectoryContentsHg {
  std::string url{};
  std::string ref{};
  bool evolve = false;
  std::optional<DirectoryContentsLocalRef> secret_ref{};  // secretRef
  bool operator==(const DirectoryContentsHg&) const = default;
};

struct DirectoryContentsHTTP {
  std::string url{};
  std::string sha256{};
  std::optional<DirectoryContentsLocalRef> secret_ref{};  // secretRef
  bool disable_unpack = false;                            // disableUnpack
  bool operator==(const DirectoryContentsHTTP&) const = default;
};

struct DirectoryContentsImage {
  std::string url{};
  std::optional<VersionSelection> tag_selection{};        // tagSelection
  std::optional<DirectoryContentsLocalRef> secret_ref{};  // secretRef
  bool dangerous_skip_tls_verify = false;                 // dangerousSkipTLSVerify
  std::string pre_resolved_tag{};                         // never serialised
  bool operator==(const DirectoryContentsImage&) const = default;
};

struct DirectoryContentsHurlexBundle {
  std::string image{};
  std::optional<VersionSelection> tag_selection{};        // tagSelection
  std::optional<DirectoryContentsLocalRef> secret_ref{};  // secretRef
  bool dangerous_skip_tls_verify = false;                 // dangerousSkipTLSVerify
  bool recursive = false;
  std::string pre_resolved_tag{};  // never serialised
  bool operator==(const DirectoryContentsHurlexBundle&) const = default;
};

struct DirectoryContentsUnpackArchive {
  std::string path{};  // always written
  bool operator==(const DirectoryContentsUnpackArchive&) const = default;
};

struct DirectoryContentsGithubRelease {
  std::string slug{};                               // always written
  std::string tag{};                                // always written
  std::optional<VersionSelection> tag_selection{};  // tagSelection
  bool latest = false;
  std::string url{};
  std::map<std::string, std::string> checksums{};                  // asset name -> checksum
  bool disable_auto_checksum_validation = false;                   // disableAutoChecksumValidation
  std::vector<std::string> asset_names{};                          // assetNames
  std::optional<DirectoryContentsUnpackArchive> unpack_archive{};  // unpackArchive
  std::optional<DirectoryContentsLocalRef> secret_ref{};           // secretRef
  std::optional<DirectoryContentsHTTP> http{};
  bool operator==(const DirectoryContentsGithubRelease&) const = default;
};

struct DirectoryContentsHelmChartRepo {
  std::string url{};
  std::optional<DirectoryContentsLocalRef> secret_ref{};  // secretRef
  bool operator==(const DirectoryContentsHelmChartRepo&) const = default;
};

struct DirectoryContentsHelmChart {
  std::string name{};
  std::string version{};
  std::optional<DirectoryContentsHelmChartRepo> repository{};
  std::string helm_version{};  // helmVersion
  bool operator==(const DirectoryContentsHelmChart&) const = default;
};

struct DirectoryContentsManual {
  bool operator==(const DirectoryContentsManual&) const = default;
};

struct DirectoryContentsDirectory {
  std::string path{};  // always written
  bool operator==(const DirectoryContentsDirectory&) const = default;
};

struct DirectoryContentsInlineSourceRef {
  std::string directory_path{};  // directoryPath
  std::string name{};            // at the same level
  bool operator==(const DirectoryContentsInlineSourceRef&) const = default;
};

struct DirectoryContentsInlineSource {
  std::optional<DirectoryContentsInlineSourceRef> secret_ref{};      // secretRef
  std::optional<DirectoryContentsInlineSourceRef> config_map_ref{};  // configMapRef
  bool operator==(const DirectoryContentsInlineSource&) const = default;
};

struct DirectoryContentsInline {
  std::map<std::string, std::string> paths{};               // file path -> content
  std::vector<DirectoryContentsInlineSource> paths_from{};  // pathsFrom
  bool operator==(const DirectoryContentsInline&) const = default;
};

// One source of a directory; exactly one of the source records is meant to be set.
struct DirectoryContents {
  std::string path{};  // always written; "." for the directory itself

  std::optional<DirectoryContentsGit> git{};
  std::optional<DirectoryContentsHg> hg{};
  std::optional<DirectoryContentsHTTP> http{};
  std::optional<DirectoryContentsImage> image{};
  std::optional<DirectoryContentsHurlexBundle> hurlex_bundle{};    // hurlexBundle
  std::optional<DirectoryContentsGithubRelease> github_release{};  // githubRelease
  std::optional<DirectoryContentsHelmChart> helm_chart{};          // helmChart
  std::optional<DirectoryContentsManual> manual{};
  std::optional<DirectoryContentsDirectory> directory{};
  std::optional<DirectoryContentsInline> inline_{};  // inline

  std::vector<std::string> include_paths{};  // includePaths
  std::vector<std::string> exclude_paths{};  // excludePaths
  std::vector<std::string> ignore_paths{};   // ignorePaths
  // legalPaths: written whenever set, even when empty.
  std::optional<std::vector<std::string>> legal_paths{};
  std::string new_root_path{};  // newRootPath
  std::optional<FileMode> permissions{};
  bool operator==(const DirectoryContents&) const = default;
};

struct Directory {
  std::string path{};  // always written
  std::vector<DirectoryContents> contents{};
  std::optional<FileMode> permissions{};
  bool operator==(const Directory&) const = default;
};

// The document. A default-constructed Config carries the document's apiVersion and kind.
struct Config {
  std::string api_version = std::string(kApiVersion);  // apiVersion; always written
  std::string kind = std::string(kKind);               // always written
  std::string minimum_required_version{};              // minimumRequiredVersion; always written
  std::vector<Directory> directories{};

  bool operator==(const Config&) const = default;

  // The YAML text of the document. Throws base::Error "Marshaling config: ...".
  std::string as_bytes() const;
};

// JSON forms. Reading ignores unknown keys and treats null as absent; a value of the wrong type is
// a base::Error naming the key path ("directories[0].contents[1].path: expected a string, got a
// number").
#define TOLVAN_CONFIG_JSON(T)                  \
  void to_json(nlohmann::json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v);
TOLVAN_CONFIG_JSON(DirectoryContentsLocalRef)
TOLVAN_CONFIG_JSON(DirectoryContentsGitVerification)
TOLVAN_CONFIG_JSON(DirectoryContentsGit)
TOLVAN_CONFIG_JSON(DirectoryContentsHg)
TOLVAN_CONFIG_JSON(DirectoryContentsHTTP)
TOLVAN_CONFIG_JSON(DirectoryContentsImage)
TOLVAN_CONFIG_JSON(DirectoryContentsHurlexBundle)
TOLVAN_CONFIG_JSON(DirectoryContentsUnpackArchive)
TOLVAN_CONFIG_JSON(DirectoryContentsGithubRelease)
TOLVAN_CONFIG_JSON(DirectoryContentsHelmChartRepo)
TOLVAN_CONFIG_JSON(DirectoryContentsHelmChart)
TOLVAN_CONFIG_JSON(DirectoryContentsManual)
TOLVAN_CONFIG_JSON(DirectoryContentsDirectory)
TOLVAN_CONFIG_JSON(DirectoryContentsInlineSourceRef)
TOLVAN_CONFIG_JSON(DirectoryContentsInlineSource)
TOLVAN_CONFIG_JSON(DirectoryContentsInline)
TOLVAN_CONFIG_JSON(DirectoryContents)
TOLVAN_CONFIG_JSON(Directory)
TOLVAN_CONFIG_JSON(Config)
#undef TOLVAN_CONFIG_JSON

// Reads a document from YAML (or JSON) text. Throws base::Error "Unmarshaling config: ...".
Config new_config_from_bytes(std::string_view text);
// Reads a document from a file; errors name the file.
Config read_config_file(const std::string& path);
// Writes the whole document atomically (permission bits 0777 before the umask), replacing the file.
void write_config_file(const std::string& path, const Config& config);

// A version text with its parsed version; the text is kept as given ("v1.2.0").
struct RelaxedSemver {
  std::string original{};
  semver::Version version;
};

// Parses `text` strictly after removing one leading "v". Throws base::Error (the parse error).
RelaxedSemver new_relaxed_semver(std::string_view text);

// A named extra test on version texts during selection; its name appears in the diagnostics as
// "after-<name>=<count>".
struct VersionCheck {
  std::string name{};
  std::function<bool(const std::string&)> test{};
};

// The text of the highest version among `versions` that passes the pre-release filter, every check
// and the selection's constraints. Throws base::Error, e.g. "Expected to find at least one version,
// but did not (details: all=3 -> after-prereleases-filter=2 -> after-constraints-filter=0)".
std::string highest_constrained_version_with_additional_constraints(
    const std::vector<std::string>& versions, const VersionSelection& selection,
    const std::vector<VersionCheck>& checks = {});

}  // namespace tolvan::config
