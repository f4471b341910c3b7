/*
 * Builds the dotted name of a Package and binds the fields of the package records to their JSON
 * keys, from which the conversions declared in the header are defined. The records nest: Package
 * wraps PackageSpec, which holds the template, schema and included software, while PackageMetadata
 * wraps PackageMetadataSpec and its maintainers.
 */
#include "apis/datapackaging.h"

#include <fmt/format.h>

namespace apis {

using codec::always;
using codec::omit_empty;

std::string package_name(std::string_view ref_name, std::string_view version) {
  // Joins the parts unchecked: "cert.example.com" and "1.2.0" give "cert.example.com.1.2.0". Both
  // parts may contain dots, so the name alone doesn't show where the version starts.
  return fmt::format("{}.{}", ref_name, version);
}

// The choice per key decides what an unset field looks like in the output: a PackageSpec without a
// release time still writes "releasedAt" as null, while empty release notes leave no key at all.
CODEC_JSON(AppTemplateSpec, always("spec", &Self::spec))
CODEC_JSON(ValuesSchema, always("openAPIv3", &Self::open_apiv3))
CODEC_JSON(IncludedSoftware, omit_empty("displayName", &Self::display_name),
           omit_empty("version", &Self::version), omit_empty("description", &Self::description))
CODEC_JSON(PackageSpec, omit_empty("refName", &Self::ref_name),
           omit_empty("version", &Self::version), omit_empty("licenses", &Self::licenses),
           always("releasedAt", &Self::released_at),
           omit_empty("capacityRequirementsDescription", &Self::capacity_requirements_description),
           omit_empty("releaseNotes", &Self::release_notes), always("template", &Self::template_),
           always("valuesSchema", &Self::values_schema),
           omit_empty("includedSoftware", &Self::included_software),
           omit_empty("plonControllerVersionSelection", &Self::plon_controller_version_selection),
           omit_empty("kubernetesVersionSelection", &Self::kubernetes_version_selection))
CODEC_JSON(Package, omit_empty("apiVersion", &Self::api_version), omit_empty("kind", &Self::kind),
           always("metadata", &Self::metadata), always("spec", &Self::spec))

CODEC_JSON(Maintainer, omit_empty("name", &Self::name))
CODEC_JSON(PackageMetadataSpec, omit_empty("displayName", &Self::display_name),
           omit_empty("longDescription", &Self::long_description),
           omit_empty("shortDescription", &Self::short_description),
           omit_empty("iconSVGBase64", &Self::icon_svg_base64),
           omit_empty("providerName", &Self::provider_name),
           omit_empty("maintainers", &Self::maintainers),
           omit_empty("categories", &Self::categories),
           omit_empty("supportDescription", &Self::support_description))
CODEC_JSON(PackageMetadata, omit_empty("apiVersion", &Self::api_version),
           omit_empty("kind", &Self::kind), always("metadata", &Self::metadata),
           always("spec", &Self::spec))

}  // namespace apis
