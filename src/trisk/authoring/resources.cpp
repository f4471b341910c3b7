#include "trisk/authoring/resources.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "trisk/authoring/decode.h"
#include "yaml/yaml.h"

namespace trisk::authoring {

using namespace detail;

namespace {

// Standard base64 with padding, as the API server accepts for Secret and ConfigMap bytes. Line
// breaks are ignored, as base64 tools wrap their output and authors paste it into literal blocks;
// the returned text is the same data without them.
std::string check_base64(const std::string& raw, std::string_view path) {
  try {
    base::base64_decode(raw);
  } catch (const base::Error& e) {
    throw base::errorf("\"{}\": {}", path, e.message());
  }
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\n' && c != '\r') text.push_back(c);
  }
  return text;
}

json get_string_map(const json& j, std::string_view key, std::string_view parent, bool base64) {
  json out = json::object();
  const json* v = member(j, key);
  if (v == nullptr) return out;
  std::string path = key_path(parent, key);
  if (!v->is_object()) type_error(path, "a map of strings", *v);
  for (const auto& [k, value] : v->items()) {
    std::string entry = key_path(path, k);
    if (value.is_null()) {
      out[k] = "";
      continue;
    }
    if (!value.is_string()) type_error(entry, "a string", value);
    if (base64) {
      out[k] = check_base64(value.get_ref<const std::string&>(), entry);
    } else {
      out[k] = value;
    }
  }
  return out;
}

// The known keys of a core object's type header and metadata.
json core_header(const json& j, std::string_view api_version, std::string_view kind) {
  apis::ObjectMeta meta;
  if (const json* m = member(j, "metadata")) decode_foreign(*m, "metadata", meta);
  json out = json::object();
  out["apiVersion"] = api_version;
  out["kind"] = kind;
  out["metadata"] = apis::encode(meta);
  return out;
}

json decode_secret(const json& j) {
  expect_object(j, "secret");
  json out = core_header(j, "v1", "Secret");
  json data = get_string_map(j, "data", "", true);
  json string_data = get_string_map(j, "stringData", "", false);
  std::string type = get_string(j, "type", "");
  if (!data.empty()) out["data"] = std::move(data);
  if (!string_data.empty()) out["stringData"] = std::move(string_data);
  if (!type.empty()) out["type"] = type;
  if (member(j, "immutable")) out["immutable"] = get_bool(j, "immutable", "");
  return out;
}

json decode_config_map(const json& j) {
  expect_object(j, "config map");
  json out = core_header(j, "v1", "ConfigMap");
  json data = get_string_map(j, "data", "", false);
  json binary = get_string_map(j, "binaryData", "", true);
  if (!data.empty()) out["data"] = std::move(data);
  if (!binary.empty()) out["binaryData"] = std::move(binary);
  if (member(j, "immutable")) out["immutable"] = get_bool(j, "immutable", "");
  return out;
}

// Decodes one document as `T`, with the failure worded by `format` ("Unmarshaling App: %s").
template <typename T>
T decode_as(const json& j, std::string_view format_prefix) {
  try {
    if (!j.is_object() && !j.is_null()) {
      throw base::errorf("a document must be an object, not {}", j.type_name());
    }
    T v;
    from_json(j, v);
    return v;
  } catch (const json::exception& e) {
    throw base::errorf("{}{}", format_prefix, clean_message(e.what()));
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("{}{}", format_prefix, e.message()), e);
  }
}

template <typename F>
json decode_core(const json& j, std::string_view format_prefix, F decode) {
  try {
    return decode(j);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("{}{}", format_prefix, e.message()), e);
  }
}

void add_document(std::string_view doc, Configs& configs) {
  json j;
  std::string api_version, kind;
  try {
    j = yaml::parse(doc);
    if (!j.is_object() && !j.is_null()) {
      throw base::errorf("a document must be an object, not {}", j.type_name());
    }
    api_version = get_string(j, "apiVersion", "");
    kind = get_string(j, "kind", "");
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Unmarshaling doc: {}", e.message()), e);
  }

  if (api_version == "v1" && kind == "Secret") {
    configs.secrets.push_back(decode_core(j, "Unmarshaling secret: ", decode_secret));
  } else if (api_version == "v1" && kind == "ConfigMap") {
    configs.config_maps.push_back(decode_core(j, "Unmarshaling config map: ", decode_config_map));
  } else if (api_version == apis::kAppApiVersion && kind == apis::App::kKind) {
    configs.apps.push_back(decode_as<apis::App>(j, "Unmarshaling App: "));
  } else if (api_version == apis::kDataPackagingApiVersion && kind == apis::Package::kKind) {
    configs.packages.push_back(decode_as<apis::Package>(j, "Unmarshaling Package: "));
  } else if (api_version == apis::kDataPackagingApiVersion &&
             kind == apis::PackageMetadata::kKind) {
    configs.package_metadatas.push_back(
        decode_as<apis::PackageMetadata>(j, "Unmarshaling Package: "));
  } else if (api_version == apis::kPackagingApiVersion && kind == apis::PackageInstall::kKind) {
    configs.package_installs.push_back(
        decode_as<apis::PackageInstall>(j, "Unmarshaling PackageInstall: "));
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
  return fmt::format("{}\n---\n{}\n---\n{}", yaml::emit(apis::encode(package)),
                     yaml::emit(apis::encode(metadata)), yaml::emit(apis::encode(install)));
}

void write_package_resources(const apis::Package& package, const apis::PackageMetadata& metadata,
                             const apis::PackageInstall& install, const std::string& dir) {
  std::string path = dir.empty() ? std::string(kPackageResourcesFileName)
                                 : dir + "/" + std::string(kPackageResourcesFileName);
  base::write_file_atomic(path, encode_package_resources(package, metadata, install), 0777);
}

}  // namespace trisk::authoring
