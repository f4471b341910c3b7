// Stand-in `tolvan`: "sync -f <file|-> [--lock-file <path>]". See README.md.

#include <curl/curl.h>

#include <filesystem>
#include <map>

#include "base/text.h"
#include "standin_support.h"
#include "tolvan/config/config.h"

namespace fs = std::filesystem;
namespace cfg = tolvan::config;
using standin::fail;
using standin::Json;

namespace {

// Everything one sync reads, filled by read_input and then passed unchanged to the fetchers.
// Secrets and config maps are kept as whole documents under their metadata name, so that sources
// can refer to them by it.
struct Input {
  std::map<std::string, Json> secrets;
  std::map<std::string, Json> config_maps;
  cfg::Config config;
};

// Sorts the documents by apiVersion and kind. Their order is free, as references are followed only
// after the whole stream has been read, but there must be exactly one Config.
Input read_input(const std::string& text) {
  Input in;
  bool have_config = false;
  for (const auto& doc : standin::parse_yaml_stream(text, "input")) {
    // Missing keys become empty strings, so a document without kind or apiVersion ends in the
    // refusal at the bottom of the chain.
    std::string kind = doc.value("kind", "");
    std::string api = doc.value("apiVersion", "");
    std::string name = doc.contains("metadata") ? doc["metadata"].value("name", "") : "";
    if (api == "v1" && kind == "Secret") {
      // A later secret of the same name replaces an earlier one.
      in.secrets[name] = doc;
    } else if (api == "v1" && kind == "ConfigMap") {
      in.config_maps[name] = doc;
    } else if (api == cfg::kApiVersion && kind == cfg::kKind) {
      if (have_config) fail("more than one Config document");
      try {
        from_json(doc, in.config);
      } catch (const std::exception& e) {
        fail(std::string("reading config: ") + e.what());
      }
      // Keys this stand-in does not know would be dropped on the way through the records: refuse.
      Json again;
      // The comparison works both ways: it refuses a key that the records dropped, and also one
      // that to_json adds but the input lacks. The order of keys does not matter.
      to_json(again, in.config);
      if (again != doc) fail("config holds keys or values that are not understood: " + doc.dump());
      have_config = true;
    } else {
      fail("unexpected document (apiVersion " + api + ", kind " + kind + ")");
    }
  }
  if (!have_config) fail("no Config document in input");
  return in;
}

// A relative path that stays below its base.
fs::path inside(const fs::path& base, const std::string& rel, const std::string& what) {
  // Normalising works on the text alone, so the path need not exist. It moves any ".." that is
  // left to the front: "a/../b" becomes "b", while "a/../../b" becomes "../b". Looking at the
  // first element is therefore enough.
  fs::path p = fs::path(rel).lexically_normal();
  // The test for an empty path comes first because an empty path has no first element to look at.
  if (p.is_absolute() || (!p.empty() && *p.begin() == ".."))
    fail(what + " leaves its directory: " + rel);
  return base / p;
}

// Returns the data of a Secret, whose values are base64, or of a ConfigMap, whose values are plain
// text. An object without data gives an empty map.
std::map<std::string, std::string> object_data(const Json& object, bool secret) {
  std::map<std::string, std::string> out;
  if (!object.contains("data")) return out;
  for (const auto& [k, v] : object["data"].items()) {
    std::string text = v.get<std::string>();
    if (secret) {
      out[k] = base::base64_decode(text);
    } else {
      out[k] = text;
    }
  }
  return out;
}

// Fetchers call this before any other use of the reference, so that a later lookup with at() finds
// its entry. A source without a reference passes. For git, image and chart sources, this presence
// check is the only use made of the secret.
void need_secret(const Input& in, const std::optional<cfg::DirectoryContentsLocalRef>& ref) {
  if (ref && !in.secrets.contains(ref->name)) {
    fail("secret " + ref->name + " is referenced but not given in the input");
  }
}

// libcurl may call this many times for one download, hence the append. It must return the number
// of bytes it was given; any other number makes libcurl abort the transfer.
size_t curl_write(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string download(const std::string& url, const Input& in,
                     const std::optional<cfg::DirectoryContentsLocalRef>& secret) {
  if (url.starts_with("file://")) return standin::read_file(url.substr(7));
  if (!url.starts_with("http://127.0.0.1") && !url.starts_with("http://localhost")) {
    fail("only file:// and loopback http:// URLs are served: " + url);
  }
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Without this, an answer such as 404 would count as success and its error page would be
  // returned as the file.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  std::string user;
  if (secret) {
    auto data = object_data(in.secrets.at(secret->name), true);
    // Indexing the map yields an empty string for a key the secret lacks, so a secret with only a
    // username still gives "name:".
    user = data["username"] + ":" + data["password"];
    curl_easy_setopt(curl, CURLOPT_USERPWD, user.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  // The handle is released before the result is judged, because fail() leaves the function.
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) fail("downloading " + url + ": " + curl_easy_strerror(rc));
  return body;
}

// The digest is checked over the bytes as downloaded, before unpacking and before anything is
// written to the destination. An empty sha256 skips the check.
void fetch_http(const cfg::DirectoryContentsHTTP& http, const Input& in, const fs::path& dst) {
  need_secret(in, http.secret_ref);
  std::string body = download(http.url, in, http.secret_ref);
  if (!http.sha256.empty() && standin::sha256_hex(body) != http.sha256) {
    fail("sha256 of " + http.url + " is " + standin::sha256_hex(body) + ", expected " +
         http.sha256);
  }
  // Treats the URL as a path and takes its last element, so a URL ending in "/c.tgz" gives
  // "c.tgz". The name decides about unpacking and is the file name when the download is kept as it
  // is.
  std::string name = fs::path(http.url).filename().string();
  bool archive = name.ends_with(".tar.gz") || name.ends_with(".tgz") || name.ends_with(".tar");
  if (archive && !http.disable_unpack) {
    standin::TempDir tmp("tolvan-http-");
    std::string file = tmp.path() + "/download";
    standin::write_file(file, body);
    fs::create_directories(dst);
    // Given a file, tar detects the compression itself, so one call serves all three endings. The
    // folder for -C has to exist already.
    standin::run_tool("tar", {"-xf", file, "-C", dst.string()});
  } else {
    standin::write_file((dst / name).string(), body);
  }
}

// The selection must hold a value, as it is dereferenced unchecked; each caller makes sure of
// that. Errors, such as no version meeting the constraints, become a tool failure that names what
// was being selected.
std::string pick_version(const std::vector<std::string>& versions,
                         const std::optional<cfg::VersionSelection>& selection,
                         const std::string& what) {
  try {
    return cfg::highest_constrained_version_with_additional_constraints(versions, *selection);
  } catch (const std::exception& e) {
    fail("selecting " + what + ": " + e.what());
  }
}

// Clones into a temporary folder, settles the ref, checks it out there and copies only the working
// files to the destination.
void fetch_git(const cfg::DirectoryContentsGit& git, const Input& in, const fs::path& dst) {
  need_secret(in, git.secret_ref);
  if (git.verification || git.depth != 0) fail("git verification and depth are not understood");
  standin::TempDir tmp("tolvan-git-");
  std::string work = tmp.path() + "/repo";
  std::string url = git.url.starts_with("file://") ? git.url.substr(7) : git.url;
  if (!fs::is_directory(url)) fail("only local git repositories are served: " + git.url);
  // With HOME in the temporary folder and the system file switched off, the machine's own git
  // settings cannot change the result.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path(),
                                  "GIT_CONFIG_NOSYSTEM=1"};
  if (git.lfs_skip_smudge) env.push_back("GIT_LFS_SKIP_SMUDGE=1");
  // Nothing is checked out yet, since the ref may still have to be chosen from the tags that the
  // clone brings.
  standin::run_tool("git", {"clone", "--quiet", "--no-checkout", url, work}, std::nullopt, "", env);
  std::string ref = git.ref;
  // A selection takes precedence over a ref given beside it.
  if (git.ref_selection) {
    std::string tags = standin::run_tool("git", {"tag", "--list"}, std::nullopt, work, env);
    std::vector<std::string> list;
    std::string line;
    for (char c : tags) {
      // Each newline ends one tag: "v1\nv2\n" gives v1 and v2, and empty lines are skipped.
      if (c == '\n') {
        if (!line.empty()) list.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    ref = pick_version(list, git.ref_selection, "git tag");
  }
  if (ref.empty()) fail("git source needs ref or refSelection");
  // The closing "--" makes git take the ref as a revision and never as a file name.
  standin::run_tool("git", {"-c", "advice.detachedHead=false", "checkout", "--quiet", ref, "--"},
                    std::nullopt, work, env);
  // Removed before the copy, so that the repository's own data does not end up among the synced
  // files.
  fs::remove_all(work + "/.git");
  standin::copy_tree(work, dst.string());
}

void fetch_image(const std::string& reference,
                 const std::optional<cfg::VersionSelection>& selection, const Input& in,
                 const std::optional<cfg::DirectoryContentsLocalRef>& secret, const fs::path& dst) {
  need_secret(in, secret);
  // A colon counts as a tag only after the last slash, so that a port is not mistaken for one:
  // "localhost:5000/app" is untagged, "localhost:5000/app:1.0" is tagged.
  std::string ref = reference;
  bool has_tag_or_digest =
      ref.find('@') != std::string::npos ||
      ref.substr(ref.rfind('/') == std::string::npos ? 0 : ref.rfind('/')).find(':') !=
          std::string::npos;
  // The selection applies only to a reference without tag or digest; otherwise the reference is
  // looked up as written.
  if (selection && !has_tag_or_digest) {
    ref += ":" + pick_version(standin::registry_tags(reference), selection, "image tag");
  }
  auto image = standin::registry_lookup(ref);
  standin::copy_tree(image.dir, dst.string());
}

// The repository is a local folder laid out as <chart name>/<version>/, and the content of the
// version folder is copied.
void fetch_helm_chart(const cfg::DirectoryContentsHelmChart& chart, const Input& in,
                      const fs::path& dst) {
  if (!chart.repository) fail("helm chart without repository is not understood");
  need_secret(in, chart.repository->secret_ref);
  std::string repo = chart.repository->url;
  if (repo.starts_with("file://")) repo = repo.substr(7);
  fs::path base = fs::path(repo) / chart.name;
  if (!fs::is_directory(base))
    fail("chart " + chart.name + " not found in " + chart.repository->url);
  std::string version = chart.version;
  // Without a version, the folder names serve as the list to choose from, under a semver selection
  // with no constraints set.
  if (version.empty()) {
    std::vector<std::string> versions;
    for (const auto& e : fs::directory_iterator(base)) versions.push_back(e.path().filename());
    cfg::VersionSelection any{.semver = apis::VersionSelectionSemver{}};
    version = pick_version(versions, any, "chart version");
  }
  if (!fs::is_directory(base / version)) {
    fail("chart " + chart.name + " version " + version + " not found");
  }
  standin::copy_tree((base / version).string(), dst.string());
}

void fetch_inline(const cfg::DirectoryContentsInline& inl, const Input& in, const fs::path& dst) {
  // Created up front, so that a source with no entries still leaves an empty folder.
  fs::create_directories(dst);
  for (const auto& [path, content] : inl.paths) {
    standin::write_file(inside(dst, path, "inline path").string(), content);
  }
  for (const auto& from : inl.paths_from) {
    // Points into the config, which outlives this loop. When an entry names both a secret and a
    // config map, the secret is used.
    const cfg::DirectoryContentsInlineSourceRef* ref = nullptr;
    std::map<std::string, std::string> data;
    if (from.secret_ref) {
      ref = &*from.secret_ref;
      if (!in.secrets.contains(ref->name)) fail("secret " + ref->name + " not given in the input");
      data = object_data(in.secrets.at(ref->name), true);
    } else if (from.config_map_ref) {
      ref = &*from.config_map_ref;
      if (!in.config_maps.contains(ref->name)) {
        fail("config map " + ref->name + " not given in the input");
      }
      data = object_data(in.config_maps.at(ref->name), false);
    } else {
      fail("inline pathsFrom entry without secretRef or configMapRef");
    }
    fs::path base =
        ref->directory_path.empty() ? dst : inside(dst, ref->directory_path, "directoryPath");
    // Each key becomes a file below the base: directoryPath "etc" and key "app.yml" give
    // etc/app.yml. Keys are checked against that base, so they cannot climb out of it.
    for (const auto& [key, value] : data) {
      standin::write_file(inside(base, key, "key").string(), value);
    }
  }
}

// Keeps the files that the include and exclude patterns select, then re-roots.
void filter(const cfg::DirectoryContents& c, const fs::path& staged) {
  for (const auto& rel : standin::list_files(staged.string())) {
    // Without include patterns every file starts as kept; otherwise one matching pattern is
    // enough. Exclude patterns come afterwards, so a file matched by both is removed.
    bool keep = c.include_paths.empty();
    for (const auto& p : c.include_paths) keep = keep || standin::glob_match(p, rel);
    for (const auto& p : c.exclude_paths) keep = keep && !standin::glob_match(p, rel);
    if (!keep) fs::remove(staged / rel);
  }
}

// Builds one content in a temporary folder and copies it to the target only when it is finished.
// Several contents may share a target, and staging keeps the filter of one away from the files of
// another.
void sync_contents(const cfg::DirectoryContents& c, const Input& in, const fs::path& target,
                   const fs::path& wd) {
  if (!c.ignore_paths.empty() || c.legal_paths)
    fail("ignorePaths and legalPaths are not understood");
  standin::TempDir stage("tolvan-stage-");
  fs::path staged = fs::path(stage.path()) / "content";
  // Kinds that cannot be served are counted too, so a config using one gets the message about the
  // source kind and not the one about the number of sources.
  int sources = c.git.has_value() + c.hg.has_value() + c.http.has_value() + c.image.has_value() +
                c.hurlex_bundle.has_value() + c.github_release.has_value() +
                c.helm_chart.has_value() + c.manual.has_value() + c.directory.has_value() +
                c.inline_.has_value();
  if (sources != 1) fail("every content needs exactly one source");
  if (c.directory) {
    // A relative path starts at the working folder, not at the folder of the config file.
    fs::path from = fs::path(c.directory->path).is_absolute() ? fs::path(c.directory->path)
                                                              : wd / c.directory->path;
    if (!fs::is_directory(from)) fail("directory " + c.directory->path + " does not exist");
    standin::copy_tree(from.string(), staged.string());
  } else if (c.inline_) {
    fetch_inline(*c.inline_, in, staged);
  } else if (c.image) {
    fetch_image(c.image->url, c.image->tag_selection, in, c.image->secret_ref, staged);
  } else if (c.hurlex_bundle) {
    if (c.hurlex_bundle->recursive) fail("recursive bundles are not understood");
    fetch_image(c.hurlex_bundle->image, c.hurlex_bundle->tag_selection, in,
                c.hurlex_bundle->secret_ref, staged);
  } else if (c.http) {
    fetch_http(*c.http, in, staged);
  } else if (c.git) {
    fetch_git(*c.git, in, staged);
  } else if (c.helm_chart) {
    fetch_helm_chart(*c.helm_chart, in, staged);
  } else {
    fail("this source kind is not served by the stand-in");
  }
  // Makes sure that the folder exists for the filter even when the fetch wrote nothing.
  fs::create_directories(staged);
  filter(c, staged);
  // The new root applies after filtering, so the patterns match paths as seen from the root of the
  // source, not from newRootPath.
  fs::path root = staged;
  if (!c.new_root_path.empty()) root = inside(staged, c.new_root_path, "newRootPath");
  fs::path dst = c.path == "." ? target : inside(target, c.path, "content path");
  // A newRootPath that is absent from the content is no error; the destination is then just an
  // empty folder.
  if (fs::exists(root)) standin::copy_tree(root.string(), dst.string());
  fs::create_directories(dst);
  // Applies to the folder itself, not to the files in it, and comes last because a mode without
  // write permission would block the copy.
  if (c.permissions) fs::permissions(dst, static_cast<fs::perms>(*c.permissions));
}

// Reads and checks the whole input before it touches a directory. The directories are then synced
// in order, so a failure midway leaves the earlier ones in place and writes no lock file.
int tolvan_main(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "sync") fail("expected the command sync");
  std::string file;
  std::string lock_file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An option without its value at the end of the line falls through to the unknown argument
    // message. When an option is repeated, the last value counts.
    if (args[i] == "-f" && i + 1 < args.size()) {
      file = args[++i];
    } else if (args[i] == "--lock-file" && i + 1 < args.size()) {
      lock_file = args[++i];
    } else {
      fail("unknown argument " + args[i]);
    }
  }
  if (file.empty()) fail("expected -f");
  fs::path wd = fs::current_path();
  Input in = read_input(file == "-" ? standin::read_stdin() : standin::read_file(file));
  // An empty variable counts as unset. The marker file is written before any directory is synced,
  // so it says nothing about whether the sync succeeded.
  if (const char* cache = std::getenv("TOLVAN_CACHE_DIR"); cache && *cache) {
    if (!fs::path(cache).is_absolute()) fail("TOLVAN_CACHE_DIR must be absolute");
    fs::create_directories(cache);
    standin::write_file(std::string(cache) + "/last-sync", "synced\n");
  }
  // The lock lists only the directory paths, in config order, without the versions or digests that
  // were chosen.
  Json lock = {
      {"apiVersion", cfg::kApiVersion}, {"kind", "LockConfig"}, {"directories", Json::array()}};
  for (const auto& dir : in.config.directories) {
    fs::path target = inside(wd, dir.path, "directory path");
    if (dir.path.empty() || target == wd) fail("directory path must name a sub-directory");
    // Clears the target first, so that files from an earlier sync that are no longer in the config
    // disappear.
    fs::remove_all(target);
    fs::create_directories(target);
    for (const auto& c : dir.contents) sync_contents(c, in, target, wd);
    if (dir.permissions) fs::permissions(target, static_cast<fs::perms>(*dir.permissions));
    lock["directories"].push_back({{"path", dir.path}});
  }
  // "/dev/null" is treated as no lock file and never opened for writing.
  if (!lock_file.empty() && lock_file != "/dev/null") {
    standin::write_file(lock_file, standin::emit_stream({lock}));
  }
  std::printf("Synced %zu directories\n", in.config.directories.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return standin::run_main("tolvan", argc, argv, tolvan_main); }
