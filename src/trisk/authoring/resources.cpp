/*
 * Loads Kubernetes YAML documents into typed lists and writes the three-document resource file.
 * Each path is read whole and split into documents, and each document is dispatched on its
 * apiVersion and kind to a decoder that appends to one shared Configs. Helpers throw base::Error,
 * each layer putting its own context in front of the message, until new_config_from_files turns
 * the error into a field of the result, so documents loaded earlier survive. Limits on the number
 * of Apps and PackageInstalls are checked only after the last path has loaded.
 */
#include "trisk/authoring/resources.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "codec/codec.h"
#include "kinds/kinds.h"
#include "yaml/yaml.h"

namespace trisk::authoring {

using json = nlohmann::json;

namespace {

// Standard base64 with padding, as the API server accepts for Secret and ConfigMap bytes. Line
// breaks are ignored, as base64 tools wrap their output and authors paste it into literal blocks;
// the returned text is the same data without them.
std::string check_base64(const std::string& raw) {
  // Decoding is done only to validate; the bytes are discarded. The raw text is checked before
  // line breaks are removed, so an offset in the message counts them. The error is rethrown as
  // codec::Error because get_string_map adds the key path to that type.
  try {
    base::base64_decode(raw);
  } catch (const base::Error& e) {
    throw codec::Error(e.message());
  }
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\n' && c != '\r') text.push_back(c);
  }
  return text;
}

// A map of strings (null values read as empty strings), base64 values checked and unwrapped.
std::map<std::string, std::string> get_string_map(const json& j, std::string_view key,
                                                  bool base64) {
  auto map = codec::get<std::map<std::string, std::string>>(j, key);
  if (base64) {
    for (auto& [k, value] : map) {
      try {
        value = check_base64(value);
      } catch (const codec::Error& e) {
        // The inner key goes on first, then the field, which gives a path such as "data.k".
        throw e.under_key(k).under_key(key);
      }
    }
  }
  return map;
}

// The known keys of a core object's type header and metadata.
json core_header(const json& j, const kinds::Kind& kind) {
  // Building from an empty object and copying only named fields is what drops unknown keys.
  // Metadata makes a round trip through ObjectMeta for the same reason, which also adds
  // "creationTimestamp: null" when the input has none.
  json out = json::object();
  out["apiVersion"] = kind.api_version;
  out["kind"] = kind.kind;
  out["metadata"] = apis::encode(codec::get<apis::ObjectMeta>(j, "metadata"));
  return out;
}

// Only `data` holds base64 in a Secret; `stringData` is plain text and passes unchecked.
json decode_secret(const json& j) {
  json out = core_header(j, kinds::kSecret);
  codec::put<codec::Rule::omit_empty>(out, "data", get_string_map(j, "data", true));
  codec::put<codec::Rule::omit_empty>(out, "stringData", get_string_map(j, "stringData", false));
  codec::put<codec::Rule::omit_empty>(out, "type", codec::get<std::string>(j, "type"));
  codec::put<codec::Rule::omit_empty>(out, "immutable",
                                      codec::get<std::optional<bool>>(j, "immutable"));
  return out;
}

// The reverse of a Secret: `data` is plain text here and `binaryData` is the base64 field.
json decode_config_map(const json& j) {
  json out = core_header(j, kinds::kConfigMap);
  codec::put<codec::Rule::omit_empty>(out, "data", get_string_map(j, "data", false));
  codec::put<codec::Rule::omit_empty>(out, "binaryData", get_string_map(j, "binaryData", true));
  codec::put<codec::Rule::omit_empty>(out, "immutable",
                                      codec::get<std::optional<bool>>(j, "immutable"));
  return out;
}

// Decodes one document with `decode`, the failure worded by `prefix` ("Unmarshaling App: ").
template <typename F>
auto decode_as(const json& j, std::string_view prefix, F decode) {
  try {
    return decode(j);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("{}{}", prefix, e.message()), e);
  }
}

// Parses one document and appends it to the matching list. A failed decode throws before push_back
// runs, so a bad document adds nothing to `configs`.
void add_document(std::string_view doc, Configs& configs) {
  json j;
  std::string api_version, kind;
  try {
    j = yaml::parse(doc);
    api_version = codec::get<std::string>(j, "apiVersion");
    kind = codec::get<std::string>(j, "kind");
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Unmarshaling doc: {}", e.message()), e);
  }

  // Both fields must match. A "v1" Pod shares its apiVersion with Secret but matches no kind, so
  // it reaches the final else, as does a document with neither field, reported as '' and ''.
  auto is = [&](const kinds::Kind& k) { return api_version == k.api_version && kind == k.kind; };
  if (is(kinds::kSecret)) {
    configs.secrets.push_back(decode_as(j, "Unmarshaling secret: ", decode_secret));
  } else if (is(kinds::kConfigMap)) {
    configs.config_maps.push_back(decode_as(j, "Unmarshaling config map: ", decode_config_map));
  } else if (is(kinds::kAppKind)) {
    configs.apps.push_back(decode_as(j, "Unmarshaling App: ", codec::decode<apis::App>));
  } else if (is(kinds::kPackage)) {
    configs.packages.push_back(
        decode_as(j, "Unmarshaling Package: ", codec::decode<apis::Package>));
  } else if (is(kinds::kPackageMetadata)) {
    configs.package_metadatas.push_back(
        decode_as(j, "Unmarshaling Package: ", codec::decode<apis::PackageMetadata>));
  } else if (is(kinds::kPackageInstall)) {
    configs.package_installs.push_back(
        decode_as(j, "Unmarshaling PackageInstall: ", codec::decode<apis::PackageInstall>));
  } else {
    throw base::errorf("Unknown apiVersion '{}' or kind '{}' for resource", api_version, kind);
  }
}

}  // namespace

std::vector<json> Configs::pkgs_as_objects() const {
  std::vector<json> out;
  out.reserve(packages.size());
  for (const auto& p : packages) out.push_back(apis::encode(p));
  return out;
}

std::string read_all_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, as pipes often do, so the loop appends until
    // read returns 0. A call interrupted by a signal (EINTR) is simply retried.
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      throw base::errorf("read /dev/stdin: {}", base::errno_text(errno));
    }
  }
}

ConfigsResult new_config_from_files(const std::vector<std::string>& paths,
                                    const StdinReader& read_stdin) {
  // Failures are returned in `error` beside the partial lists rather than thrown; only base::Error
  // is converted this way.
  ConfigsResult result;
  for (const auto& path : paths) {
    std::string content;
    if (path == "-") {
      try {
        content = read_stdin();
      } catch (const base::Error& e) {
        result.error = base::Error(fmt::format("Reading config from stdin: {}", e.message()), e);
        return result;
      }
    } else {
      try {
        content = base::read_file(path);
      } catch (const base::Error& e) {
        result.error = base::Error(fmt::format("Reading config '{}': {}", path, e.message()), e);
        return result;
      }
    }

    std::vector<std::string> docs;
    try {
      docs = yaml::split_documents(content);
    } catch (const base::Error& e) {
      result.error = base::Error(fmt::format("Parsing config '{}': {}", path, e.message()), e);
      return result;
    }
    // `docs` holds its own strings, so the file text can be released before decoding; clear()
    // alone would usually keep the memory.
    content.clear();
    content.shrink_to_fit();

    for (const auto& doc : docs) {
      try {
        add_document(doc, result.configs);
      } catch (const base::Error& e) {
        result.error =
            base::Error(fmt::format("Parsing resource config '{}': {}", path, e.message()), e);
        return result;
      }
    }
  }

  const auto& c = result.configs;
  // The lists cover all paths together, and each has its own limit: one App plus one
  // PackageInstall passes, two Apps fail. The loaded entries stay in the result even when this
  // check sets an error.
  if (c.apps.empty() && c.package_installs.empty()) {
    result.error =
        base::Error("Expected to find at least one App or PackageInstall, but found none");
  } else if (c.apps.size() > 1 || c.package_installs.size() > 1) {
    result.error =
        base::Error("Expected to find exactly one App or PackageInstall, but found multiple");
  }
  return result;
}

std::string encode_package_resources(const apis::Package& package,
                                     const apis::PackageMetadata& metadata,
                                     const apis::PackageInstall& install) {
  // Emitted YAML already ends in a newline, so the joiner leaves a blank line before each "---".
  return fmt::format("{}\n---\n{}\n---\n{}", yaml::emit(apis::encode(package)),
                     yaml::emit(apis::encode(metadata)), yaml::emit(apis::encode(install)));
}

void write_package_resources(const apis::Package& package, const apis::PackageMetadata& metadata,
                             const apis::PackageInstall& install, const std::string& dir) {
  // An empty `dir` means the current directory; joining it with "/" would name a file in the root
  // directory instead.
  std::string path = dir.empty() ? std::string(kPackageResourcesFileName)
                                 : dir + "/" + std::string(kPackageResourcesFileName);
  base::write_file_atomic(path, encode_package_resources(package, metadata, install), 0777);
}

}  // namespace trisk::authoring
