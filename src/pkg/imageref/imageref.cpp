/*
 * Splits an image reference into registry, repository, tag and digest, and joins the parts again
 * into full names. Parsing strips the text from the right, digest first and then tag, before it
 * looks for a registry on the left; what remains is the repository. Each part goes through its own
 * check, which throws with the whole input text in the message, so the first part to fail decides
 * the error. The methods of the parsed result only recombine its fields and validate nothing.
 */
#include "pkg/imageref/imageref.h"

#include <fmt/format.h>

#include "base/error.h"

namespace pkg::imageref {

namespace {

// Explicit ranges keep the test to ASCII; std::isalnum depends on the locale and is undefined for
// negative char values.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
// Lower case only, as digests need; valid_authority adds A-F itself for IP literals.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool looks_like_registry(std::string_view first) {
  return first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos;
}

// host[:port] where host is a DNS-style name or an IP literal ("[::1]").
bool valid_authority(std::string_view a) {
  if (a.empty()) return false;
  std::string_view host = a;
  std::string_view port;
  // An IP literal has colons of its own, so the closing bracket, not the first colon, marks where
  // the port may begin: "[::1]:5000" leaves ":5000" after the bracket and "5000" as port. A close
  // at index 1 means "[]", an empty address.
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : a.substr(1, close - 1)) {
      if (!(is_hex(c) || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return false;
    }
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // Splitting at the first colon leaves any later one in the port, where the digit check rejects
    // it: "a:1:2" gives port "1:2".
    size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!(is_alnum(c) || c == '.' || c == '-' || c == '_')) return false;
    }
  }
  // Without a port the view is still empty and passes both checks; a colon with nothing after it
  // was already refused above.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void check_repository(std::string_view repo, std::string_view text) {
  // Must come first, because front() and back() below are undefined on an empty view.
  if (repo.empty() || repo.size() > 255) {
    throw base::errorf("invalid reference \"{}\": repository must be between 1 and 255 characters",
                       text);
  }
  for (char c : repo) {
    if (!(is_lower_alnum(c) || c == '_' || c == '-' || c == '.' || c == '/')) {
      throw base::errorf(
          "invalid reference \"{}\": repository \"{}\" can only contain lower-case letters, digits "
          "and the characters \"_-./\"",
          text, repo);
    }
  }
  // A slash at either end or two in a row are the only ways a component can be empty.
  if (repo.front() == '/' || repo.back() == '/' || repo.find("//") != std::string_view::npos) {
    throw base::errorf("invalid reference \"{}\": repository \"{}\" has an empty path component",
                       text, repo);
  }
}

void check_tag(std::string_view tag, std::string_view text) {
  // The emptiness test short-circuits before front(), which needs at least one character.
  bool ok = !tag.empty() && tag.size() <= 128 && (is_alnum(tag.front()) || tag.front() == '_');
  for (char c : tag) {
    if (!(is_alnum(c) || c == '_' || c == '.' || c == '-')) ok = false;
  }
  if (!ok) {
    throw base::errorf(
        "invalid reference \"{}\": tag \"{}\" must be 1 to 128 letters, digits, \"_\", \".\" or "
        "\"-\", not starting with \".\" or \"-\"",
        text, tag);
  }
}

void check_digest(std::string_view digest, std::string_view text) {
  size_t colon = digest.find(':');
  std::string_view algorithm = colon == std::string_view::npos ? "" : digest.substr(0, colon);
  std::string_view hex = colon == std::string_view::npos ? "" : digest.substr(colon + 1);
  // Zero stands for an unknown algorithm or a missing colon, so both fail whatever the length of
  // the rest.
  size_t want = algorithm == "sha256" ? 64 : algorithm == "sha512" ? 128 : 0;
  bool ok = want != 0 && hex.size() == want;
  for (char c : hex) {
    if (!is_hex(c)) ok = false;
  }
  if (!ok) {
    throw base::errorf(
        "invalid reference \"{}\": digest \"{}\" must be sha256: followed by 64 lower-case hex "
        "digits (or sha512: and 128)",
        text, digest);
  }
}

}  // namespace

std::string Reference::identifier() const { return digest.empty() ? tag : digest; }

std::string Reference::context() const {
  std::string repo = repository;
  // Compares the registry's value, not registry_written, so "nginx" and "index.docker.io/nginx"
  // both give "index.docker.io/library/nginx". The repository field itself keeps the form that was
  // written.
  if (registry == kDefaultRegistry && repo.find('/') == std::string::npos) repo = "library/" + repo;
  return registry + "/" + repo;
}

std::string Reference::name() const {
  if (!digest.empty()) return context() + "@" + digest;
  return context() + ":" + tag;
}

Reference parse(std::string_view text) {
  if (text.empty()) throw base::Error("invalid reference: image reference is empty");
  Reference ref;
  std::string_view rest = text;

  // The digest has to go before the tag search, since the colon in "sha256:..." would otherwise be
  // taken for the tag separator.
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    ref.digest = std::string(rest.substr(at + 1));
    check_digest(ref.digest, text);
    rest = rest.substr(0, at);
  }

  // A tag follows the last ":" unless a "/" comes after it (then the colon belongs to a port).
  size_t colon = rest.rfind(':');
  // In "localhost:5000/repo" the last colon is followed by a slash, so no tag is cut and the port
  // stays with the registry.
  if (colon != std::string_view::npos && rest.find('/', colon) == std::string_view::npos) {
    ref.tag = std::string(rest.substr(colon + 1));
    ref.tag_written = true;
    check_tag(ref.tag, text);
    rest = rest.substr(0, colon);
  }

  size_t slash = rest.find('/');
  if (slash != std::string_view::npos && looks_like_registry(rest.substr(0, slash))) {
    ref.registry = std::string(rest.substr(0, slash));
    ref.registry_written = true;
    if (!valid_authority(ref.registry)) {
      throw base::errorf(
          "invalid reference \"{}\": registry \"{}\" must be a host name or address with an "
          "optional port",
          text, ref.registry);
    }
    // For "reg.io/" this leaves an empty repository, which check_repository then rejects.
    rest = rest.substr(slash + 1);
  } else {
    ref.registry = std::string(kDefaultRegistry);
  }

  ref.repository = std::string(rest);
  check_repository(ref.repository, text);
  // A reference with only a digest keeps an empty tag; tag_written stays false here, so a default
  // "latest" can be told from a written one.
  if (!ref.tag_written && ref.digest.empty()) ref.tag = std::string(kDefaultTag);
  return ref;
}

// Works on the raw text, yet agrees with parse() on every reference that parse() accepts, because
// a valid tag or digest holds no slash and so cannot move the first one.
std::string registry_authority(std::string_view text) {
  size_t slash = text.find('/');
  if (slash != std::string_view::npos && looks_like_registry(text.substr(0, slash))) {
    return std::string(text.substr(0, slash));
  }
  return std::string(kDefaultRegistry);
}

}  // namespace pkg::imageref
