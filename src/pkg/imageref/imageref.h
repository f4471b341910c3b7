#pragma once
// OCI image references: `[registry/]repository[:tag][@digest]`, parsed with weak validation (the
// default registry and the tag "latest" are supplied when absent, and the reference records whether
// they were written), plus the registry authority rule used to look up per-registry settings.

#include <string>
#include <string_view>

namespace pkg::imageref {

// The public registry a reference without a registry part names.
inline constexpr std::string_view kDefaultRegistry = "index.docker.io";
inline constexpr std::string_view kDefaultTag = "latest";

struct Reference {
  std::string registry{};  // authority, host[:port]; kDefaultRegistry when none was written
  bool registry_written = false;
  std::string repository{};  // as written, e.g. "org/app"
  std::string tag{};         // kDefaultTag when neither tag nor digest was written
  bool tag_written = false;
  std::string digest{};  // "sha256:<64 hex>" or empty

  // The digest when there is one, else the tag.
  std::string identifier() const;
  // registry/repository; single-name repositories of the default registry get "library/".
  std::string context() const;
  // context() with ":tag" or "@digest" (the digest wins).
  std::string name() const;
};

// Parses a reference; throws base::Error with a message naming the reference and the offending part
// (empty reference, bad registry, repository with characters other than lower-case letters, digits
// and "_-./", invalid tag characters, malformed digest).
Reference parse(std::string_view text);

// The registry authority a reference is looked up under: the part before the first "/" when there
// is one and it contains a "." or a ":", otherwise kDefaultRegistry. No validation.
std::string registry_authority(std::string_view text);

}  // namespace pkg::imageref
