#pragma once
// The Package and PackageMetadata resources (data.packaging.ostrim.dev/v1alpha1, plurals "packages"
// and "packagemetadatas"). A Package is one version of a package ("<refName>.<version>"), with the
// App template it installs and the values schema kept as raw JSON; a PackageMetadata (named by the
// refName) holds what all versions share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/app.h"
#include "apis/meta.h"

namespace apis {

inline constexpr std::string_view kDataPackagingGroup = kinds::kDataPackagingGroup;
inline constexpr std::string_view kDataPackagingVersion = kinds::kPackage.version;
inline constexpr std::string_view kDataPackagingApiVersion = kinds::kPackage.api_version;

// "<refName>.<version>", the name of a Package.
std::string package_name(std::string_view ref_name, std::string_view version);

struct AppTemplateSpec {
  std::optional<AppSpec> spec;  // always written, null when absent
  friend bool operator==(const AppTemplateSpec&, const AppTemplateSpec&) = default;
};
struct ValuesSchema {
  json open_apiv3;  // openAPIv3: kept as read, never interpreted (null when absent)
  bool empty() const {
    return open_apiv3.is_null() || (open_apiv3.is_object() && open_apiv3.empty());
  }
  friend bool operator==(const ValuesSchema&, const ValuesSchema&) = default;
};
struct IncludedSoftware {
  std::string display_name;  // displayName
  std::string version;
  std::string description;
  friend bool operator==(const IncludedSoftware&, const IncludedSoftware&) = default;
};
struct PackageSpec {
  std::string ref_name;  // refName
  std::string version;
  std::vector<std::string> licenses;
  Time released_at;                                 // releasedAt, always written (null when unset)
  std::string capacity_requirements_description;    // capacityRequirementsDescription
  std::string release_notes;                        // releaseNotes
  AppTemplateSpec template_;                        // template, always written
  ValuesSchema values_schema;                       // valuesSchema, always written
  std::vector<IncludedSoftware> included_software;  // includedSoftware
  // plonControllerVersionSelection / kubernetesVersionSelection: {"constraints": ...}
  std::optional<VersionSelectionSemver> plon_controller_version_selection;
  std::optional<VersionSelectionSemver> kubernetes_version_selection;
  friend bool operator==(const PackageSpec&, const PackageSpec&) = default;
};
struct Package {
  APIS_KIND(kinds::kPackage)

  std::string api_version{kApiKind.api_version};
  std::string kind{kKind};
  ObjectMeta metadata;
  PackageSpec spec;
  friend bool operator==(const Package&, const Package&) = default;
};
using PackageList = ResourceList<Package>;

struct Maintainer {
  std::string name;
  friend bool operator==(const Maintainer&, const Maintainer&) = default;
};
struct PackageMetadataSpec {
  std::string display_name;       // displayName
  std::string long_description;   // longDescription
  std::string short_description;  // shortDescription
  std::string icon_svg_base64;    // iconSVGBase64
  std::string provider_name;      // providerName
  std::vector<Maintainer> maintainers;
  std::vector<std::string> categories;
  std::string support_description;  // supportDescription
  friend bool operator==(const PackageMetadataSpec&, const PackageMetadataSpec&) = default;
};
struct PackageMetadata {
  APIS_KIND(kinds::kPackageMetadata)

  std::string api_version{kApiKind.api_version};
  std::string kind{kKind};
  ObjectMeta metadata;
  PackageMetadataSpec spec;
  friend bool operator==(const PackageMetadata&, const PackageMetadata&) = default;
};
using PackageMetadataList = ResourceList<PackageMetadata>;

APIS_JSON(AppTemplateSpec)
APIS_JSON(ValuesSchema)
APIS_JSON(IncludedSoftware)
APIS_JSON(PackageSpec)
APIS_JSON(Package)
APIS_JSON(Maintainer)
APIS_JSON(PackageMetadataSpec)
APIS_JSON(PackageMetadata)

}  // namespace apis
