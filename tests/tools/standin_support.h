#pragma once
// Shared parts of the stand-in tools: failing with a message, files and directory walks, YAML
// streams, the directory registry that stands in for an OCI registry, content digests, glob
// matching, and running the real Debian tools the stand-ins hand work to.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir.h"

namespace standin {

using Json = nlohmann::json;

// Ends the tool: run_main prints "<tool>: <message>" on standard error and exits with status 1
// (after the scopes in between have been left, so temporary directories are removed).
struct Failure {
  std::string message;
};
[[noreturn]] void fail(std::string_view message);
// Runs `body` with the arguments after the program name.
int run_main(const char* tool, int argc, char** argv, int (*body)(const std::vector<std::string>&));

std::string read_file(const std::string& path);
std::string read_stdin();
// Writes a file (creating parent directories).
void write_file(const std::string& path, std::string_view content, unsigned mode = 0644);
// Regular files below `dir`, relative paths, sorted; links are not followed.
std::vector<std::string> list_files(const std::string& dir);
// Copies the regular files of `from` into `to` (created).
void copy_tree(const std::string& from, const std::string& to);

// Every document of a YAML stream (null documents dropped).
std::vector<Json> parse_yaml_stream(std::string_view text, const std::string& what);
// Documents emitted and joined with "---\n".
std::string emit_stream(const std::vector<Json>& docs);

// sha256 of bytes, 64 hex digits.
std::string sha256_hex(std::string_view bytes);
// "sha256:<hex>" over the sorted relative paths and contents of a directory's files.
std::string tree_digest(const std::string& dir);

// Glob match of a relative path: "*" and "?" stay within one path element, "**" spans elements.
bool glob_match(std::string_view pattern, std::string_view path);

// The directory registry: STANDIN_REGISTRY_DIR, or (for a tool run with a bare environment) the
// path written in the file "standin-registry-dir" of the parent of TOLVAN_CACHE_DIR. Empty when
// neither is set.
std::string registry_root();

struct RegistryImage {
  std::string authority;   // host[:port]
  std::string repository;  // as written ("org/app")
  std::string tag;         // the tag found (empty when addressed by digest and no tag matched)
  std::string digest;      // "sha256:..."
  std::string dir;         // the content directory
  std::string resolved() const { return authority + "/" + repository + "@" + digest; }
};

// Looks a reference up in the directory registry, where <root>/<authority>/<repository>/<tag>/
// holds the content of that tag. A reference with a digest matches the tag whose content has it;
// one without tag or digest uses "latest", or, when `tag_candidates` is given, the caller picks
// among the tags listed by registry_tags(). Fails (exits) when it is not there.
RegistryImage registry_lookup(std::string_view reference);
std::vector<std::string> registry_tags(std::string_view reference);
// Without a directory registry, references to a registry on this machine ("127.0.0.1:PORT/...",
// "localhost:PORT/...", the sandbox's OCI registry) are served from it through Debian's skopeo:
// tags listed, images pulled and their layers unpacked.
//
// Pushes a folder's files as a one-layer image to such a registry under the reference's tag and
// returns the manifest digest.
std::string registry_push(std::string_view reference, const std::string& dir);
// The reference without tag and digest, split into authority and repository.
std::pair<std::string, std::string> registry_repository(std::string_view reference);

// Runs a program (PATH, or /usr/bin:/bin when PATH is unset) and returns its standard output;
// fails with its standard error when it does not exit 0.
std::string run_tool(const std::string& name, const std::vector<std::string>& args,
                     std::optional<std::string> stdin_data = std::nullopt,
                     const std::string& dir = "",
                     std::optional<std::vector<std::string>> env = std::nullopt);

// A temporary directory removed at exit of the scope: a base::TempDir whose removal is tried again
// for a moment when something (a stopping gpg-agent) still changes the folder.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  base::TempDir dir_;
};

}  // namespace standin
