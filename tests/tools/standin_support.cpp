#include "standin_support.h"

#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/error.h"
#include "pkg/imageref/imageref.h"
#include "proc/process.h"
#include "yaml/yaml.h"

namespace standin {

namespace fs = std::filesystem;

// Throws instead of exiting, so that destructors run on the way up to run_main and temporary
// directories are removed.
void fail(std::string_view message) { throw Failure{std::string(message)}; }

int run_main(const char* tool, int argc, char** argv,
             int (*body)(const std::vector<std::string>&)) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return body(args);
  } catch (const Failure& f) {
    std::cerr << tool << ": " << f.message << "\n";
  } catch (const std::exception& e) {
    std::cerr << tool << ": " << e.what() << "\n";
  }
  return 1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With empty input the insertion sets only the failbit of out, and the result is an empty string.
std::string read_stdin() {
  std::ostringstream out;
  out << std::cin.rdbuf();
  return out.str();
}

void write_file(const std::string& path, std::string_view content, unsigned mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot write " + path);
  out << content;
  out.close();
  fs::permissions(path, static_cast<fs::perms>(mode), ec);
}

// Returns paths relative to dir, sorted because tree_digest needs an order that does not depend on
// the file system. Symlinks are skipped, and since only files are listed, empty directories do not
// show up in copies or digests either. A missing dir fails.
std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    out.push_back(fs::relative(it->path(), dir).string());
  }
  if (ec) fail("walking " + dir + ": " + ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// Existing files are overwritten and others in the target stay, so when several trees are copied
// into one folder the later tree wins for a shared path. The target is created even if the source
// has no files.
void copy_tree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& rel : list_files(from)) {
    fs::path dst = fs::path(to) / rel;
    fs::create_directories(dst.parent_path(), ec);
    fs::copy_file(fs::path(from) / rel, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) fail("copying " + rel + ": " + ec.message());
  }
}

std::vector<Json> parse_yaml_stream(std::string_view text, const std::string& what) {
  try {
    std::vector<Json> out;
    for (auto& doc : yaml::parse_all(text)) {
      // Empty documents, such as one between two `---` lines, parse as null and are left out, so
      // callers may get an empty list.
      if (!doc.is_null()) out.push_back(std::move(doc));
    }
    return out;
  } catch (const std::exception& e) {
    fail("parsing " + what + ": " + e.what());
  }
}

std::string emit_stream(const std::vector<Json>& docs) {
  std::string out;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += "---\n";
    out += yaml::emit(docs[i]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Each file adds its path, a NUL, its size, a NUL and its bytes: a file `a` holding `hi` adds a,
// NUL, 2, NUL, hi. The size marks where content ends, so bytes cannot shift between neighbouring
// files unnoticed. Modes, times and empty directories do not count.
std::string tree_digest(const std::string& dir) {
  std::string all;
  for (const auto& rel : list_files(dir)) {
    std::string content = read_file((fs::path(dir) / rel).string());
    all += rel + '\0' + std::to_string(content.size()) + '\0' + content;
  }
  return "sha256:" + sha256_hex(all);
}

bool glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    if (rest.starts_with("/")) {
      // "**/" matches zero or more whole elements.
      std::string_view after = rest.substr(1);
      if (glob_match(after, path)) return true;
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && glob_match(after, path.substr(i + 1))) return true;
      }
      return false;
    }
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (glob_match(rest, path.substr(i))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (glob_match(pattern.substr(1), path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty()) return false;
  if (pattern.front() == '?') {
    return path.front() != '/' && glob_match(pattern.substr(1), path.substr(1));
  }
  return pattern.front() == path.front() && glob_match(pattern.substr(1), path.substr(1));
}

// An empty result means there is no directory registry, and callers then turn to the loopback one.
// Without the first variable, a file beside the cache directory can name the root: for a cache at
// /w/cache that is /w/standin-registry-dir. Trailing newlines and spaces are cut off its text.
std::string registry_root() {
  if (const char* dir = std::getenv("STANDIN_REGISTRY_DIR"); dir && *dir) return dir;
  if (const char* cache = std::getenv("TOLVAN_CACHE_DIR"); cache && *cache) {
    fs::path file = fs::path(cache).parent_path() / "standin-registry-dir";
    std::error_code ec;
    if (fs::exists(file, ec)) {
      std::string text = read_file(file.string());
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return text;
    }
  }
  return "";
}

std::pair<std::string, std::string> registry_repository(std::string_view reference) {
  pkg::imageref::Reference ref;
  try {
    ref = pkg::imageref::parse(reference);
  } catch (const std::exception& e) {
    fail(std::string("parsing image reference: ") + e.what());
  }
  return {ref.registry, ref.repository};
}

namespace {

// A registry on this machine (the sandbox's OCI registry): "127.0.0.1:PORT", "localhost:PORT",
// "[::1]:PORT". The stand-ins talk to no other registry.
bool loopback_registry(const std::string& authority) {
  // The colon is part of each prefix, so neither a bare localhost without a port nor a longer host
  // name starting with localhost is accepted.
  return authority.starts_with("127.0.0.1:") || authority.starts_with("localhost:") ||
         authority.starts_with("[::1]:");
}

// Pulled images live until the tool ends, so that callers can copy their content.
std::vector<std::unique_ptr<TempDir>>& pulled_images() {
  static std::vector<std::unique_ptr<TempDir>> dirs;
  return dirs;
}

std::string skopeo(const std::vector<std::string>& args) { return run_tool("skopeo", args); }

// The tags of a repository of the OCI registry.
std::vector<std::string> oci_tags(const std::string& authority, const std::string& repository) {
  std::string out =
      skopeo({"list-tags", "--tls-verify=false", "docker://" + authority + "/" + repository});
  std::vector<std::string> tags;
  try {
    const Json list = Json::parse(out);
    for (const auto& t : list.at("Tags")) tags.push_back(t.get<std::string>());
  } catch (const std::exception& e) {
    fail(std::string("reading the registry's tag list: ") + e.what());
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

// Pulls an image from the OCI registry and unpacks its layers into a folder.
RegistryImage oci_pull(const pkg::imageref::Reference& ref, std::string_view reference) {
  RegistryImage image{.authority = ref.registry, .repository = ref.repository};
  std::string source = "docker://" + ref.registry + "/" + ref.repository;
  // A digest takes precedence over a tag; image.tag is then left empty below.
  source += ref.digest.empty() ? ":" + ref.tag : "@" + ref.digest;
  auto dir = std::make_unique<TempDir>("standin-pull-");
  fs::path pulled = fs::path(dir->path()) / "image";
  fs::path content = fs::path(dir->path()) / "content";
  try {
    skopeo({"copy", "--src-tls-verify=false", source, "dir:" + pulled.string()});
  } catch (const Failure& f) {
    fail("image " + std::string(reference) + " not found in registry: " + f.message);
  }
  fs::create_directories(content);
  Json manifest;
  try {
    manifest = Json::parse(read_file((pulled / "manifest.json").string()));
    // Layers are unpacked in manifest order into the same folder, so a file in a later layer
    // replaces the same path from an earlier one.
    for (const auto& layer : manifest.at("layers")) {
      std::string digest = layer.at("digest").get<std::string>();
      // skopeo's dir: format names blobs by the bare hex, so `sha256:ab12` is looked up as `ab12`.
      fs::path blob = pulled / digest.substr(digest.find(':') + 1);
      run_tool("tar", {"-xf", blob.string(), "-C", content.string()});
    }
  } catch (const Json::exception& e) {
    fail(std::string("reading the pulled manifest: ") + e.what());
  }
  std::string digest = skopeo({"manifest-digest", (pulled / "manifest.json").string()});
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  image.tag = ref.digest.empty() ? ref.tag : "";
  image.digest = digest;
  image.dir = content.string();
  // Handing over the owner keeps the folder behind image.dir alive after the return. If a step
  // above throws, dir is still local and the folder is removed.
  pulled_images().push_back(std::move(dir));
  return image;
}

}  // namespace

// Builds an OCI image layout by hand in a temporary folder and lets skopeo copy it to the
// registry. The blobs come in dependency order: the manifest embeds the digests and sizes of
// config and layer, and the index embeds the manifest's.
std::string registry_push(std::string_view reference, const std::string& dir) {
  pkg::imageref::Reference ref;
  try {
    ref = pkg::imageref::parse(reference);
  } catch (const std::exception& e) {
    fail(std::string("parsing image reference: ") + e.what());
  }
  if (!loopback_registry(ref.registry)) {
    fail("no directory registry (set STANDIN_REGISTRY_DIR) and " + ref.registry +
         " is not a registry on this machine");
  }
  TempDir work("standin-push-");
  fs::path layout = fs::path(work.path()) / "layout";
  fs::path blobs = layout / "blobs" / "sha256";
  fs::create_directories(blobs);
  // One uncompressed layer with the folder's files, made the same way every time so that equal
  // content gets an equal digest.
  fs::path layer_tar = fs::path(work.path()) / "layer.tar";
  // Sorted names, a zero time and numeric owner 0 take out what differs between runs and machines.
  // File modes remain in the archive and still affect the digest.
  run_tool("tar", {"--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner", "-C",
                   dir, "-cf", layer_tar.string(), "."});
  // Stores the bytes under their own hash, as the layout requires, and returns the descriptor
  // without its mediaType, which each caller adds.
  auto blob = [&](const std::string& bytes) {
    std::string hex = sha256_hex(bytes);
    write_file((blobs / hex).string(), bytes);
    return Json{{"digest", "sha256:" + hex}, {"size", bytes.size()}};
  };
  Json config =
      blob(R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})");
  config["mediaType"] = "application/vnd.oci.image.config.v1+json";
  Json layer = blob(read_file(layer_tar.string()));
  layer["mediaType"] = "application/vnd.oci.image.layer.v1.tar";
  Json manifest = blob(Json{{"schemaVersion", 2},
                            {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                            {"config", config},
                            {"layers", Json::array({layer})}}
                           .dump());
  manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  // This annotation is how skopeo finds the manifest for the tag in the `oci:` source below.
  manifest["annotations"] = {{"org.opencontainers.image.ref.name", ref.tag}};
  write_file((layout / "index.json").string(),
             Json{{"schemaVersion", 2}, {"manifests", Json::array({manifest})}}.dump());
  write_file((layout / "oci-layout").string(), R"({"imageLayoutVersion":"1.0.0"})");
  fs::path digest_file = fs::path(work.path()) / "digest";
  skopeo({"copy", "--dest-tls-verify=false", "--digestfile", digest_file.string(),
          "oci:" + layout.string() + ":" + ref.tag,
          "docker://" + ref.registry + "/" + ref.repository + ":" + ref.tag});
  std::string digest = read_file(digest_file.string());
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  return digest;
}

std::vector<std::string> registry_tags(std::string_view reference) {
  std::string root = registry_root();
  auto [authority, repository] = registry_repository(reference);
  if (root.empty() && loopback_registry(authority)) return oci_tags(authority, repository);
  if (root.empty()) fail("no directory registry (set STANDIN_REGISTRY_DIR)");
  fs::path repo = fs::path(root) / authority / repository;
  std::vector<std::string> tags;
  std::error_code ec;
  // Each subdirectory is a tag. A repository that does not exist sets ec and yields no entries, so
  // the result is an empty list and not a failure.
  for (const auto& entry : fs::directory_iterator(repo, ec)) {
    if (entry.is_directory()) tags.push_back(entry.path().filename().string());
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

RegistryImage registry_lookup(std::string_view reference) {
  std::string root = registry_root();
  pkg::imageref::Reference ref;
  try {
    ref = pkg::imageref::parse(reference);
  } catch (const std::exception& e) {
    fail(std::string("parsing image reference: ") + e.what());
  }
  if (root.empty() && loopback_registry(ref.registry)) return oci_pull(ref, reference);
  if (root.empty()) fail("no directory registry (set STANDIN_REGISTRY_DIR)");
  RegistryImage image{.authority = ref.registry, .repository = ref.repository};
  fs::path repo = fs::path(root) / ref.registry / ref.repository;
  if (!ref.digest.empty()) {
    // Directory registries store no digests, so each tag's tree is hashed again until one matches.
    // If v1 and v2 have equal content, v1 is returned, as the tags are sorted.
    for (const auto& tag : registry_tags(reference)) {
      std::string dir = (repo / tag).string();
      if (tree_digest(dir) == ref.digest) {
        image.tag = tag;
        image.digest = ref.digest;
        image.dir = dir;
        return image;
      }
    }
    fail("image " + std::string(reference) + " not found in registry");
  }
  fs::path dir = repo / ref.tag;
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    fail("image " + std::string(reference) + " not found in registry");
  image.tag = ref.tag;
  // This is the registry's own folder and not a copy, so writing to it would change the stored
  // image and its digest.
  image.dir = dir.string();
  image.digest = tree_digest(image.dir);
  return image;
}

std::string run_tool(const std::string& name, const std::vector<std::string>& args,
                     std::optional<std::string> stdin_data, const std::string& dir,
                     std::optional<std::vector<std::string>> env) {
  if (std::getenv("PATH") == nullptr) ::setenv("PATH", "/usr/bin:/bin", 1);
  std::string out;
  std::string err;
  proc::Command command{.name = name,
                        .args = args,
                        .dir = dir,
                        .env = std::move(env),
                        .stdin_data = std::move(stdin_data),
                        .stdout_writer = proc::append_to(out),
                        .stderr_writer = proc::append_to(err)};
  proc::ExitState state;
  try {
    state = proc::run(command);
  } catch (const std::exception& e) {
    fail(std::string("running ") + name + ": " + e.what());
  }
  // Callers only ever see a successful run: another exit state throws with the captured stderr in
  // the message. After a success the stderr text is dropped.
  if (!state.success()) fail(name + " failed (" + state.string() + "): " + err);
  return out;
}

namespace {

base::TempDir make_temp_dir(std::string_view prefix) {
  try {
    return base::TempDir(prefix);
  } catch (const base::Error& e) {
    fail(e.what());
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : dir_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  // A gpg-agent that is just stopping may still remove its sockets: try again briefly.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    // The error_code overloads keep exceptions out of the destructor. With 20 attempts and 50 ms
    // after each failed one, it gives up after about a second and leaves the directory behind.
    fs::remove_all(path(), ec);
    if (!fs::exists(path(), ec)) return;
    ::usleep(50 * 1000);
  }
}

}  // namespace standin
