#include "apis/datapackaging.h"

#include <fmt/format.h>

#include "apis/json_fields.h"

namespace apis {

using namespace fields;

std::string package_name(std::string_view ref_name, std::string_view version) {
  return fmt::format("{}.{}", ref_name, version);
}

void to_json(json& j, const AppTemplateSpec& v) {
  j = json::object();
  put(j, "spec", v.spec);
}
void from_json(const json& j, AppTemplateSpec& v) {
  expect_object(j, "template");
  get(j, "spec", v.spec);
}

void to_json(json& j, const ValuesSchema& v) {
  j = json::object();
  j["openAPIv3"] = v.open_apiv3;
}
void from_json(const json& j, ValuesSchema& v) {
  expect_object(j, "valuesSchema");
  get(j, "openAPIv3", v.open_apiv3);
}

void to_json(json& j, const IncludedSoftware& v) {
  j = json::object();
  omit(j, "displayName", v.display_name);
  omit(j, "version", v.version);
  omit(j, "description", v.description);
}
void from_json(const json& j, IncludedSoftware& v) {
  expect_object(j, "includedSoftware entry");
  get(j, "displayName", v.display_name);
  get(j, "version", v.version);
  get(j, "description", v.description);
}

void to_json(json& j, const PackageSpec& v) {
  j = json::object();
  omit(j, "refName", v.ref_name);
  omit(j, "version", v.version);
  omit(j, "licenses", v.licenses);
  put(j, "releasedAt", v.released_at);
  omit(j, "capacityRequirementsDescription", v.capacity_requirements_description);
  omit(j, "releaseNotes", v.release_notes);
  put(j, "template", v.template_);
  put(j, "valuesSchema", v.values_schema);
  omit(j, "includedSoftware", v.included_software);
  omit(j, "plonControllerVersionSelection", v.plon_controller_version_selection);
  omit(j, "kubernetesVersionSelection", v.kubernetes_version_selection);
}
void from_json(const json& j, PackageSpec& v) {
  expect_object(j, "spec");
  get(j, "refName", v.ref_name);
  get(j, "version", v.version);
  get(j, "licenses", v.licenses);
  get(j, "releasedAt", v.released_at);
  get(j, "capacityRequirementsDescription", v.capacity_requirements_description);
  get(j, "releaseNotes", v.release_notes);
  get(j, "template", v.template_);
  get(j, "valuesSchema", v.values_schema);
  get(j, "includedSoftware", v.included_software);
  get(j, "plonControllerVersionSelection", v.plon_controller_version_selection);
  get(j, "kubernetesVersionSelection", v.kubernetes_version_selection);
}

void to_json(json& j, const Package& v) {
  j = json::object();
  omit(j, "apiVersion", v.api_version);
  omit(j, "kind", v.kind);
  put(j, "metadata", v.metadata);
  put(j, "spec", v.spec);
}
void from_json(const json& j, Package& v) {
  expect_object(j, "Package");
  get(j, "apiVersion", v.api_version);
  get(j, "kind", v.kind);
  get(j, "metadata", v.metadata);
  get(j, "spec", v.spec);
}
APIS_LIST(PackageList)

void to_json(json& j, const Maintainer& v) {
  j = json::object();
  omit(j, "name", v.name);
}
void from_json(const json& j, Maintainer& v) {
  expect_object(j, "maintainer");
  get(j, "name", v.name);
}

void to_json(json& j, const PackageMetadataSpec& v) {
  j = json::object();
  omit(j, "displayName", v.display_name);
  omit(j, "longDescription", v.long_description);
  omit(j, "shortDescription", v.short_description);
  omit(j, "iconSVGBase64", v.icon_svg_base64);
  omit(j, "providerName", v.provider_name);
  omit(j, "maintainers", v.maintainers);
  omit(j, "categories", v.categories);
  omit(j, "supportDescription", v.support_description);
}
void from_json(const json& j, PackageMetadataSpec& v) {
  expect_object(j, "spec");
  get(j, "displayName", v.display_name);
  get(j, "longDescription", v.long_description);
  get(j, "shortDescription", v.short_description);
  get(j, "iconSVGBase64", v.icon_svg_base64);
  get(j, "providerName", v.provider_name);
  get(j, "maintainers", v.maintainers);
  get(j, "categories", v.categories);
  get(j, "supportDescription", v.support_description);
}

void to_json(json& j, const PackageMetadata& v) {
  j = json::object();
  omit(j, "apiVersion", v.api_version);
  omit(j, "kind", v.kind);
  put(j, "metadata", v.metadata);
  put(j, "spec", v.spec);
}
void from_json(const json& j, PackageMetadata& v) {
  expect_object(j, "PackageMetadata");
  get(j, "apiVersion", v.api_version);
  get(j, "kind", v.kind);
  get(j, "metadata", v.metadata);
  get(j, "spec", v.spec);
}
APIS_LIST(PackageMetadataList)

}  // namespace apis
