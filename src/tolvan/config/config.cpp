/*
 * Turns configuration records into YAML and back, and picks the highest acceptable version from a
 * list of texts. The CODEC_JSON lists tie each JSON key to a field. Writing goes from records
 * through a JSON value to YAML text, and reading takes the same path backwards. The file functions
 * wrap these two conversions and add the path to errors. Version selection stands apart from the
 * document: it parses the texts, narrows one candidate list filter by filter, and records the
 * count after each step for the failure message.
 */
#include "tolvan/config/config.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "codec/codec.h"
#include "yaml/yaml.h"

namespace tolvan::config {

using nlohmann::json;

using codec::always;
using codec::omit_empty;

// Keys "written always" are `always`, keys "written if not empty" or "if set" are `omit_empty`
// (an optional record is left out only when absent, so a set but empty one is written).
CODEC_JSON(DirectoryContentsLocalRef, omit_empty("name", &Self::name))
CODEC_JSON(DirectoryContentsGitVerification,
           omit_empty("publicKeysSecretRef", &Self::public_keys_secret_ref))
CODEC_JSON(DirectoryContentsGit, omit_empty("url", &Self::url), omit_empty("ref", &Self::ref),
           omit_empty("refSelection", &Self::ref_selection),
           omit_empty("verification", &Self::verification),
           omit_empty("secretRef", &Self::secret_ref),
           omit_empty("lfsSkipSmudge", &Self::lfs_skip_smudge),
           omit_empty("skipInitSubmodules", &Self::skip_init_submodules),
           omit_empty("depth", &Self::depth))
CODEC_JSON(DirectoryContentsHg, omit_empty("url", &Self::url), omit_empty("ref", &Self::ref),
           omit_empty("evolve", &Self::evolve), omit_empty("secretRef", &Self::secret_ref))
CODEC_JSON(DirectoryContentsHTTP, omit_empty("url", &Self::url),
           omit_empty("sha256", &Self::sha256), omit_empty("secretRef", &Self::secret_ref),
           omit_empty("disableUnpack", &Self::disable_unpack))
CODEC_JSON(DirectoryContentsImage, omit_empty("url", &Self::url),
           omit_empty("tagSelection", &Self::tag_selection),
           omit_empty("secretRef", &Self::secret_ref),
           omit_empty("dangerousSkipTLSVerify", &Self::dangerous_skip_tls_verify))
CODEC_JSON(DirectoryContentsHurlexBundle, omit_empty("image", &Self::image),
           omit_empty("tagSelection", &Self::tag_selection),
           omit_empty("secretRef", &Self::secret_ref),
           omit_empty("dangerousSkipTLSVerify", &Self::dangerous_skip_tls_verify),
           omit_empty("recursive", &Self::recursive))
CODEC_JSON(DirectoryContentsUnpackArchive, always("path", &Self::path))
CODEC_JSON(DirectoryContentsGithubRelease, always("slug", &Self::slug), always("tag", &Self::tag),
           omit_empty("tagSelection", &Self::tag_selection), omit_empty("latest", &Self::latest),
           omit_empty("url", &Self::url), omit_empty("checksums", &Self::checksums),
           omit_empty("disableAutoChecksumValidation", &Self::disable_auto_checksum_validation),
           omit_empty("assetNames", &Self::asset_names),
           omit_empty("unpackArchive", &Self::unpack_archive),
           omit_empty("secretRef", &Self::secret_ref), omit_empty("http", &Self::http))
CODEC_JSON(DirectoryContentsHelmChartRepo, omit_empty("url", &Self::url),
           omit_empty("secretRef", &Self::secret_ref))
CODEC_JSON(DirectoryContentsHelmChart, omit_empty("name", &Self::name),
           omit_empty("version", &Self::version), omit_empty("repository", &Self::repository),
           omit_empty("helmVersion", &Self::helm_version))
CODEC_JSON(DirectoryContentsManual)
CODEC_JSON(DirectoryContentsDirectory, always("path", &Self::path))
CODEC_JSON(DirectoryContentsInlineSourceRef, omit_empty("directoryPath", &Self::directory_path),
           omit_empty("name", &Self::name))
CODEC_JSON(DirectoryContentsInlineSource, omit_empty("secretRef", &Self::secret_ref),
           omit_empty("configMapRef", &Self::config_map_ref))
CODEC_JSON(DirectoryContentsInline, omit_empty("paths", &Self::paths),
           omit_empty("pathsFrom", &Self::paths_from))
CODEC_JSON(DirectoryContents, always("path", &Self::path), omit_empty("git", &Self::git),
           omit_empty("hg", &Self::hg), omit_empty("http", &Self::http),
           omit_empty("image", &Self::image), omit_empty("hurlexBundle", &Self::hurlex_bundle),
           omit_empty("githubRelease", &Self::github_release),
           omit_empty("helmChart", &Self::helm_chart), omit_empty("manual", &Self::manual),
           omit_empty("directory", &Self::directory), omit_empty("inline", &Self::inline_),
           omit_empty("includePaths", &Self::include_paths),
           omit_empty("excludePaths", &Self::exclude_paths),
           omit_empty("ignorePaths", &Self::ignore_paths),
           omit_empty("legalPaths", &Self::legal_paths),
           omit_empty("newRootPath", &Self::new_root_path),
           omit_empty("permissions", &Self::permissions))
CODEC_JSON(Directory, always("path", &Self::path), omit_empty("contents", &Self::contents),
           omit_empty("permissions", &Self::permissions))
CODEC_JSON(Config, always("apiVersion", &Self::api_version), always("kind", &Self::kind),
           always("minimumRequiredVersion", &Self::minimum_required_version),
           omit_empty("directories", &Self::directories))

std::string Config::as_bytes() const {
  // The conversion to JSON and the emission of YAML share one try block, so a failure in either
  // carries the same prefix.
  try {
    // A plain nlohmann::json object keeps its keys sorted, so the order of the CODEC_JSON lists
    // has no effect on the text.
    return yaml::emit(json(*this));
  } catch (const base::Error& e) {
    throw base::wrap(e, "Marshaling config: {}");
  } catch (const std::exception& e) {
    // Other standard exceptions, such as those of the JSON library, are wrapped as well, so
    // callers get the prefixed message for them too.
    throw base::wrap(e, "Marshaling config: {}");
  }
}

Config new_config_from_bytes(std::string_view text) {
  json j;
  Config c;
  try {
    // Syntax errors come from the parse and type errors from the decode; both get the
    // "Unmarshaling config" prefix below.
    j = yaml::parse(text);
    // An empty document reads as a document with every key absent.
    c = codec::decode<Config>(j);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Unmarshaling config: {}");
  }
  return c;
}

Config read_config_file(const std::string& path) {
  try {
    // Both steps sit inside the try, so a missing file and a malformed document are both reported
    // with the path. A decoding error ends up with two prefixes: "Reading config file '...':
    // Unmarshaling config: ...".
    return new_config_from_bytes(base::read_file(path));
  } catch (const base::Error& e) {
    // The path is data, not part of the format: a "%s" in it must stay as written.
    throw base::Error(fmt::format("Reading config file '{}': {}", path, e.message()), e);
  }
}

void write_config_file(const std::string& path, const Config& config) {
  // The text is built before the file is touched and outside the try. A config that cannot be
  // marshaled thus leaves an existing file as it was, and its error keeps the "Marshaling config"
  // prefix without a file name.
  const std::string bytes = config.as_bytes();
  try {
    base::write_file_atomic(path, bytes, 0777);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Writing config file '{}': {}", path, e.message()), e);
  }
}

// ---- version selection ----

RelaxedSemver new_relaxed_semver(std::string_view text) {
  std::string_view parseable = text;
  // Just one lowercase "v" is dropped: "v1.2.3" parses as "1.2.3", while "vv1.2.3" still starts
  // with "v" and is refused by the parser. The empty check must come first, because indexing an
  // empty string_view is undefined.
  if (!parseable.empty() && parseable[0] == 'v') parseable.remove_prefix(1);
  return RelaxedSemver{std::string(text), semver::parse(parseable)};
}

std::string highest_constrained_version_with_additional_constraints(
    const std::vector<std::string>& versions, const VersionSelection& selection,
    const std::vector<VersionCheck>& checks) {
  // A selection without a semver record is an error even when the version list is empty, as this
  // test precedes any look at the versions.
  if (!selection.semver) {
    throw base::Error("Unsupported version selection type (currently supported: semver)");
  }
  const apis::VersionSelectionSemver& sel = *selection.semver;

  std::vector<RelaxedSemver> candidates;
  candidates.reserve(versions.size());
  for (const auto& text : versions) {
    // A parse failure is swallowed per text, so one odd tag does not end the selection.
    try {
      candidates.push_back(new_relaxed_semver(text));
    } catch (const base::Error&) {
      // Texts that are not versions ("latest") are not candidates.
    }
  }
  // Counted after parsing, so {"latest", "1.0.0"} gives "all=1", not 2.
  std::vector<std::string> details = {fmt::format("all={}", candidates.size())};

  // erase_if keeps the remaining candidates in input order, which the tie-breaking at the end
  // relies on.
  auto keep = [&](auto&& pred) {
    std::erase_if(candidates, [&](const RelaxedSemver& v) { return !pred(v); });
  };

  // Releases pass whatever the selection says. A pre-release needs the prereleases record: absent,
  // it is dropped; present with no identifiers, it passes; otherwise one of its textual
  // identifiers must be listed.
  keep([&](const RelaxedSemver& v) {
    if (v.version.pre.empty()) return true;
    if (!sel.prereleases) return false;
    const auto& wanted = sel.prereleases->identifiers;
    if (wanted.empty()) return true;
    for (const auto& id : v.version.pre) {
      // Numeric parts are skipped, so "1.1.0-rc.1" is matched by "rc" alone, and "1.1.0-1" fails
      // even if "1" is listed.
      if (id.is_num) continue;
      if (std::find(wanted.begin(), wanted.end(), id.version_str) != wanted.end()) return true;
    }
    return false;
  });
  details.push_back(fmt::format("after-prereleases-filter={}", candidates.size()));

  for (const auto& check : checks) {
    // The check receives the text as given, with any leading "v". A check whose function is unset
    // rejects every candidate, since calling an empty std::function would throw.
    keep([&](const RelaxedSemver& v) { return check.test && check.test(v.original); });
    details.push_back(fmt::format("after-{}={}", check.name, candidates.size()));
  }

  // Empty constraints skip the whole step, and the details then have no "after-constraints-filter"
  // entry.
  if (!sel.constraints.empty()) {
    std::optional<semver::Range> range;
    try {
      // Parsed even when no candidates remain, so a bad constraint is reported in preference to an
      // empty result.
      range = semver::parse_range(sel.constraints);
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("Selecting versions: Parsing version constraint '{}': {}",
                                    sel.constraints, e.message()),
                        e);
    }
    keep([&](const RelaxedSemver& v) { return (*range)(v.version); });
    details.push_back(fmt::format("after-constraints-filter={}", candidates.size()));
  }

  // Must precede the sort and back(), because back() on an empty vector is undefined.
  if (candidates.empty()) {
    throw base::errorf("Expected to find at least one version, but did not (details: {})",
                       base::join(details, " -> "));
  }
  // The sort is ascending and stable, so among versions that compare equal the one later in the
  // input ends up last and wins: {"v1.0.0", "1.0.0"} gives "1.0.0", and the reverse order gives
  // "v1.0.0".
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RelaxedSemver& a, const RelaxedSemver& b) {
                     return a.version.compare(b.version) < 0;
                   });
  return candidates.back().original;
}

}  // namespace tolvan::config
