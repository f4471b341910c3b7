#pragma once
// The tables `available get` prints, built from the decoded records: the details of a package (its
// PackageMetadata, when there is one) and of one of its versions (its Package), the versions of a
// package (one row per Package object as listed), and the values-schema table. Long texts are
// wrapped at 80 columns; a release time reads as released_at_text() has it.
//
//   core::print_table(*ui, columns, details_table("web.example.com", metadata, &package));

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "apis/datapackaging.h"
#include "plugin/ui/ui.h"
#include "trisk/cmd/package/available/values_schema.h"

namespace trisk::cmd::package::available {

// A transposed table: Name, then the metadata's fields (display name, categories, descriptions,
// provider, maintainers, support), then the version's (version, release time, minimum capacity,
// release notes, licenses), each part only when its record is given.
plugin::ui::Table details_table(const std::string& name,
                                const std::optional<apis::PackageMetadata>& metadata,
                                const apis::Package* version);

// The Version and Released at columns, no rows yet; add_version_row() adds one per Package object
// (read leniently: a malformed object gives empty cells).
plugin::ui::Table versions_table();
void add_version_row(plugin::ui::Table& table, const nlohmann::json& package);

// Key, Default, Type, Description: one row per configurable value.
plugin::ui::Table values_schema_table(const std::vector<DataValueProperty>& rows);

}  // namespace trisk::cmd::package::available
