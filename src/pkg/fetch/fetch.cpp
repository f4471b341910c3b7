/*
 * Turns App fetch entries into a configuration, feeds that to the `tolvan` tool, and writes inline
 * sources to disk without the tool. A Tolvan is used in order: add_dir appends to config_,
 * config_bytes serialises config_ behind the objects it refers to, and run passes that text to the
 * process. Running and clearing go through one check of the cache identity, so both mean the same
 * folder. A Factory holds the shared collaborators and gives each new Tolvan an empty
 * configuration.
 */
#include "pkg/fetch/fetch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "pkg/fetch/scoped_path.h"
#include "pkg/imageref/imageref.h"
#include "yaml/yaml.h"

namespace pkg::fetch {

namespace fs = std::filesystem;
namespace cfg = tolvan::config;

namespace {

std::optional<cfg::DirectoryContentsLocalRef> local_ref(
    const std::optional<apis::AppFetchLocalRef>& ref) {
  // An absent reference stays absent; config_bytes looks up a Secret for each reference that is
  // set, even one with an empty name.
  if (!ref) return std::nullopt;
  return cfg::DirectoryContentsLocalRef{.name = ref->name};
}

std::optional<cfg::DirectoryContentsInlineSourceRef> inline_ref(
    const std::optional<apis::AppFetchInlineSourceRef>& ref) {
  if (!ref) return std::nullopt;
  return cfg::DirectoryContentsInlineSourceRef{.directory_path = ref->directory_path,
                                               .name = ref->name};
}

// Creates the missing directories from `root` down to `dir` with permissions 0700.
void make_dirs(const fs::path& root, const fs::path& dir) {
  fs::path current = root;
  // With root "/t" and dir "/t/a/b" the relative path is "a/b", so "/t/a" is made before "/t/a/b".
  // When dir equals root it is ".", which is skipped. The root itself is not created here.
  for (const auto& part : dir.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    current /= part;
    // EEXIST is accepted because files of one source often share directories; one that is already
    // there keeps its permissions.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw base::Error(fmt::format("mkdir {}: {}", current.string(), base::errno_text(errno)));
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> object_data(const kube::Json& object,
                                                             bool is_secret) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = object.find("data");
  // An object without data is valid and gives an empty list, not an error.
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    out.emplace_back(key, is_secret ? base::base64_decode(text) : text);
  }
  return out;
}

// --- Inline ---

Inline::Inline(apis::AppFetchInline source, std::string ns, kube::CoreClientset core)
    : source_(std::move(source)), ns_(std::move(ns)), core_(std::move(core)) {}

void Inline::write_file(const std::string& dir, const std::string& path,
                        std::string_view content) const {
  // The path is checked before anything is created, so a refused path leaves no directories
  // behind.
  std::string full = scoped_path(dir, path);
  fs::path parent = fs::path(full).parent_path();
  try {
    // The root goes through scoped_path as well, so that both arguments have the same form:
    // make_dirs compares them as text to find the missing part.
    make_dirs(fs::path(scoped_path(dir, ".")), parent);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Creating directory '{}' for inline file: {}", parent.string());
  }
  // A link that appeared below the directory after the check may not redirect the write.
  scoped_path(dir, path);
  try {
    base::write_file_atomic(full, content, 0600);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Writing inline file '{}': {}", full);
  }
}

// Sources are written one by one, so an error part way leaves the earlier files in place. When two
// sources give the same path, the later one is written last.
void Inline::retrieve(const std::string& dir) const {
  for (const auto& [path, content] : source_.paths) write_file(dir, path, content);
  for (const auto& from : source_.paths_from) {
    const apis::AppFetchInlineSourceRef* ref = nullptr;
    kube::Json object;
    bool is_secret = false;
    // secretRef wins when both references are set. is_secret must follow the choice, since it
    // decides whether object_data decodes base64.
    if (from.secret_ref) {
      ref = &*from.secret_ref;
      object = core_.core_v1().secrets(ns_)->get(ref->name);
      is_secret = true;
    } else if (from.config_map_ref) {
      ref = &*from.config_map_ref;
      object = core_.core_v1().config_maps(ns_)->get(ref->name);
    } else {
      throw base::Error("Expected either secretRef or configMapRef as a source");
    }
    for (const auto& [key, value] : object_data(object, is_secret)) {
      // Directory "secret" and key "token.yml" give "secret/token.yml"; without a directory the
      // key alone is the path. The joined path still passes the check in write_file.
      std::string path =
          ref->directory_path.empty() ? key : (fs::path(ref->directory_path) / key).string();
      write_file(dir, path, value);
    }
  }
}

// --- Tolvan ---

Tolvan::Tolvan(std::string ns, kube::CoreClientset core, ConfigHook hook, SkipTLSConfig skip_tls,
               std::string base_cache_folder, std::shared_ptr<exec::CmdRunner> runner)
    : ns_(std::move(ns)),
      core_(std::move(core)),
      hook_(std::move(hook)),
      skip_tls_(std::move(skip_tls)),
      base_cache_folder_(std::move(base_cache_folder)),
      runner_(std::move(runner)) {}

void Tolvan::add_dir(const apis::AppFetch& fetch, const std::string& dir_path) {
  auto skip = [&](std::string_view reference) {
    return skip_tls_ ? skip_tls_(imageref::registry_authority(reference)) : false;
  };
  cfg::DirectoryContents contents{.path = "."};
  // The order of these branches is the precedence: an entry with both inline and image becomes an
  // inline one, and the image is ignored.
  if (fetch.inline_) {
    cfg::DirectoryContentsInline in{.paths = fetch.inline_->paths};
    for (const auto& from : fetch.inline_->paths_from) {
      in.paths_from.push_back({.secret_ref = inline_ref(from.secret_ref),
                               .config_map_ref = inline_ref(from.config_map_ref)});
    }
    contents.inline_ = std::move(in);
  } else if (fetch.image) {
    contents.image = cfg::DirectoryContentsImage{
        .url = fetch.image->url,
        .tag_selection = fetch.image->tag_selection,
        .secret_ref = local_ref(fetch.image->secret_ref),
        .dangerous_skip_tls_verify = skip(fetch.image->url),
    };
    // sub_path belongs to the content as a whole, not to the image part, so it moves one level up
    // here, as it does for http and git.
    contents.new_root_path = fetch.image->sub_path;
  } else if (fetch.http) {
    contents.http = cfg::DirectoryContentsHTTP{
        .url = fetch.http->url,
        .sha256 = fetch.http->sha256,
        .secret_ref = local_ref(fetch.http->secret_ref),
    };
    contents.new_root_path = fetch.http->sub_path;
  } else if (fetch.git) {
    contents.git = cfg::DirectoryContentsGit{
        .url = fetch.git->url,
        .ref = fetch.git->ref,
        .ref_selection = fetch.git->ref_selection,
        .secret_ref = local_ref(fetch.git->secret_ref),
        .lfs_skip_smudge = fetch.git->lfs_skip_smudge,
    };
    contents.new_root_path = fetch.git->sub_path;
  } else if (fetch.helm_chart) {
    cfg::DirectoryContentsHelmChart chart{.name = fetch.helm_chart->name,
                                          .version = fetch.helm_chart->version};
    if (fetch.helm_chart->repository) {
      chart.repository = cfg::DirectoryContentsHelmChartRepo{
          .url = fetch.helm_chart->repository->url,
          .secret_ref = local_ref(fetch.helm_chart->repository->secret_ref),
      };
    }
    contents.helm_chart = std::move(chart);
  } else if (fetch.hurlex_bundle) {
    contents.hurlex_bundle = cfg::DirectoryContentsHurlexBundle{
        .image = fetch.hurlex_bundle->image,
        .tag_selection = fetch.hurlex_bundle->tag_selection,
        .secret_ref = local_ref(fetch.hurlex_bundle->secret_ref),
        .dangerous_skip_tls_verify = skip(fetch.hurlex_bundle->image),
    };
  } else {
    // Thrown before config_ is touched, so a refused entry leaves the directories added earlier as
    // they were.
    throw base::Error("Unsupported way to fetch templates");
  }
  config_.directories.push_back(cfg::Directory{.path = dir_path, .contents = {contents}});
}

// Reads the cluster anew on each call and keeps no result. An object that two entries refer to is
// read and emitted twice.
std::string Tolvan::config_bytes() const {
  std::vector<std::string> docs;
  auto add_object = [&](bool is_secret, const std::string& name) {
    kube::Json object = is_secret ? core_.core_v1().secrets(ns_)->get(name)
                                  : core_.core_v1().config_maps(ns_)->get(name);
    // Both fields are set here, whatever the read returned, so that each document in the stream
    // states its own type.
    object["apiVersion"] = "v1";
    object["kind"] = is_secret ? "Secret" : "ConfigMap";
    docs.push_back(yaml::emit(object));
  };
  auto add_ref = [&](const std::optional<cfg::DirectoryContentsLocalRef>& ref) {
    if (ref) add_object(true, ref->name);
  };
  for (const auto& dir : config_.directories) {
    for (const auto& c : dir.contents) {
      if (c.inline_) {
        for (const auto& from : c.inline_->paths_from) {
          if (from.secret_ref) {
            add_object(true, from.secret_ref->name);
          } else if (from.config_map_ref) {
            add_object(false, from.config_map_ref->name);
          }
        }
      } else if (c.image) {
        add_ref(c.image->secret_ref);
      } else if (c.http) {
        add_ref(c.http->secret_ref);
      } else if (c.git) {
        add_ref(c.git->secret_ref);
      } else if (c.hurlex_bundle) {
        add_ref(c.hurlex_bundle->secret_ref);
      } else if (c.helm_chart) {
        if (c.helm_chart->repository) add_ref(c.helm_chart->repository->secret_ref);
      } else {
        nlohmann::json j;
        to_json(j, c);
        throw base::Error("Unknown fetch type: " + j.dump());
      }
    }
  }
  // The hook gets a copy, so config_ keeps its content and a second call starts from the same
  // state. The objects above were gathered from config_, so a reference that the hook adds brings
  // no document with it.
  cfg::Config config = hook_ ? hook_(config_) : config_;
  docs.push_back(config.as_bytes());
  return base::join(docs, "---\n");
}

// Both callers depend on this check. In clear_cache an empty identity would name the base folder
// itself and ".." its parent, and remove_all would delete them. A NUL would cut the path short at
// the system call, so "a\0b" would mean the folder "a".
std::string Tolvan::cache_dir(const std::string& cache_id) const {
  // The identity names one folder below the base: never empty, never a path of its own.
  if (cache_id.empty() || cache_id == "." || cache_id == ".." ||
      cache_id.find('/') != std::string::npos || cache_id.find('\0') != std::string::npos) {
    throw base::Error("Invalid cache identity: " + base::quote(cache_id));
  }
  return (fs::path(base_cache_folder_) / cache_id).string();
}

// A bad identity is reported in the result, not thrown, so callers find this failure where they
// find those of the process.
exec::CmdRunResult Tolvan::run(const std::string& document, const std::string& dst_path,
                               const std::string& cache_id, std::stop_token cancel) const {
  exec::CmdRunResult result;
  std::string dir;
  try {
    dir = cache_dir(cache_id);
  } catch (const base::Error& e) {
    result.attach_errorf("Fetching resources: {}", e);
    return result;
  }
  // The document comes in on standard input ("-"), and the lock file goes to /dev/null so that
  // none is left in the target directory. The writers append to `result`, which therefore has to
  // outlive the run.
  proc::Command command{
      .name = "tolvan",
      .args = {"sync", "-f", "-", "--lock-file", "/dev/null"},
      .dir = dst_path,
      .env = std::vector<std::string>{"TOLVAN_CACHE_DIR=" + dir},
      .stdin_data = document,
      .stdout_writer = proc::append_to(result.Stdout),
      .stderr_writer = proc::append_to(result.Stderr),
  };
  auto err = runner_->run_with_cancel(command, std::move(cancel));
  // Called after success too: an empty `err` leaves the result without an error.
  result.attach_errorf("Fetching resources: {}", err);
  return result;
}

// Unlike run, this throws for a bad identity. remove_all counts what it deleted, including the
// folder: a cache with two files gives 3, and a missing one gives 0 without an error, hence false.
bool Tolvan::clear_cache(const std::string& cache_id) const {
  std::string dir = cache_dir(cache_id);
  std::error_code ec;
  const auto removed = fs::remove_all(dir, ec);
  if (ec) throw base::Error(fmt::format("remove {}: {}", dir, ec.message()));
  return removed > 0 && removed != static_cast<std::uintmax_t>(-1);
}

std::string directory_name(const apis::AppFetch& fetch, std::size_t index) {
  return fetch.path.empty() ? std::to_string(index) : fetch.path;
}

std::string template_input_dir(const std::vector<apis::AppFetch>& fetches,
                               const std::string& fetched) {
  // The "0" here has to match what directory_name gives the first entry without a path.
  if (fetches.size() == 1 && fetches.front().path.empty()) {
    return (fs::path(fetched) / "0").string();
  }
  return fetched;
}

// --- Factory ---

Factory::Factory(kube::CoreClientset core, ConfigHook hook, SkipTLSConfig skip_tls,
                 std::string base_cache_folder, std::shared_ptr<exec::CmdRunner> runner)
    : core_(std::move(core)),
      hook_(std::move(hook)),
      skip_tls_(std::move(skip_tls)),
      base_cache_folder_(std::move(base_cache_folder)),
      runner_(std::move(runner)) {}

Tolvan Factory::new_tolvan(std::string ns) const {
  return Tolvan(std::move(ns), core_, hook_, skip_tls_, base_cache_folder_, runner_);
}

// Names are collected first and removed afterwards, so the iterator does not walk a folder that is
// changing under it.
std::vector<std::string> Factory::clear_caches_except(const std::set<std::string>& keep) const {
  std::vector<std::string> stale;
  std::error_code ec;
  // `ec` serves two purposes. An error from is_directory is cleared within the loop body, while
  // one from opening or advancing the iterator ends the loop and is still set for the check below.
  for (fs::directory_iterator it(base_cache_folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !keep.contains(name)) stale.push_back(name);
    ec.clear();  // an entry that cannot be examined is not a cache to remove
  }
  // A missing base folder means that nothing has been cached yet, so the result is an empty list.
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw base::Error(fmt::format("read {}: {}", base_cache_folder_, ec.message()));
  // Directory order is unspecified; sorting makes the order of removal and the returned list
  // repeatable.
  std::sort(stale.begin(), stale.end());
  // The namespace may be empty because clear_cache does not read from the cluster.
  const Tolvan tolvan = new_tolvan("");
  for (const std::string& name : stale) tolvan.clear_cache(name);
  return stale;
}

Inline Factory::new_inline(const apis::AppFetchInline& source, std::string ns) const {
  return Inline(source, std::move(ns), core_);
}

}  // namespace pkg::fetch
