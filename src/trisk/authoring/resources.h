#pragma once
// Files of Kubernetes documents: the resource-file loader that reads "package-resources.yml" (or
// any file, or "-" for standard input) into typed lists, keeping what was read before a failure,
// and the writer of "package-resources.yml" (a Package, a PackageMetadata and a PackageInstall).

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "apis/datapackaging.h"
#include "apis/packaging.h"
#include "base/error.h"

namespace trisk::authoring {

inline constexpr std::string_view kPackageResourcesFileName = "package-resources.yml";

// The loaded resources, each list in document order; every entry is an independent copy.
// Secrets and ConfigMaps are core objects kept as JSON (their known keys only).
struct Configs {
  std::vector<apis::App> apps{};
  std::vector<apis::PackageInstall> package_installs{};
  std::vector<apis::Package> packages{};
  std::vector<apis::PackageMetadata> package_metadatas{};
  std::vector<nlohmann::json> secrets{};
  std::vector<nlohmann::json> config_maps{};

  // Copies of the Packages as generic API objects.
  std::vector<nlohmann::json> pkgs_as_objects() const;
};

struct ConfigsResult {
  Configs configs{};                   // everything read, also when `error` is set
  std::optional<base::Error> error{};  // the first failure
};

// Reads all of standard input; throws base::Error on failure.
using StdinReader = std::function<std::string()>;
std::string read_all_stdin();

// Loads the documents of every path in order ("-" is standard input). See the messages in
// resources.cpp; the first failure ends the load.
ConfigsResult new_config_from_files(const std::vector<std::string>& paths,
                                    const StdinReader& read_stdin = read_all_stdin);

// The file's text: the three encoded documents joined by "\n---\n".
std::string encode_package_resources(const apis::Package& package,
                                     const apis::PackageMetadata& metadata,
                                     const apis::PackageInstall& install);
// Writes "package-resources.yml" in `dir` atomically, mode 0777 before the umask.
void write_package_resources(const apis::Package& package, const apis::PackageMetadata& metadata,
                             const apis::PackageInstall& install, const std::string& dir = ".");

}  // namespace trisk::authoring
