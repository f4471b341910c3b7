/*
 * Builds the tables cell by cell, from decoded records or from raw JSON objects, and leaves
 * printing to the caller. The details table grows through add_column(), which adds a header and
 * its cell together, so header i names cell i of the single row. The other tables start from a
 * fixed header, and the cells of each row have to be listed in that header's order, since nothing
 * but position ties a cell to its column.
 */
#include "trisk/cmd/package/available/get_tables.h"

#include "base/width.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/core/text_util.h"
#include "trisk/cmd/package/available/available.h"
#include "trisk/cmd/package/available/decode.h"

namespace trisk::cmd::package::available {

namespace ui = plugin::ui;
using nlohmann::json;

namespace {

constexpr std::size_t kWrapWidth = 80;

std::string wrapped(const std::string& text) { return base::wrap_words(text, kWrapWidth); }

// A column of the transposed details table.
void add_column(ui::Table& table, std::string title, ui::ValuePtr value) {
  // The key comes from the title, so "Display name" is keyed "display_name"; rewording a title
  // changes the key as well. The last field is the hidden flag.
  table.header.push_back({core::header_key(title), title, false});
  // The first column creates the one row, and later columns extend it.
  if (table.rows.empty()) table.rows.emplace_back();
  table.rows[0].push_back(std::move(value));
}

}  // namespace

// With neither record the table is just the Name column, since a missing record leaves out its
// columns instead of showing blank cells.
ui::Table details_table(const std::string& name,
                        const std::optional<apis::PackageMetadata>& metadata,
                        const apis::Package* version) {
  ui::Table details;
  details.transpose = true;
  add_column(details, "Name", ui::new_value_string(name));
  if (metadata) {
    const auto& spec = metadata->spec;
    add_column(details, "Display name", ui::new_value_string(spec.display_name));
    add_column(details, "Categories", ui::new_value_interface(json(spec.categories)));
    add_column(details, "Short description", ui::new_value_string(wrapped(spec.short_description)));
    add_column(details, "Long description", ui::new_value_string(wrapped(spec.long_description)));
    add_column(details, "Provider", ui::new_value_string(spec.provider_name));
    add_column(details, "Maintainers", ui::new_value_interface(json(spec.maintainers)));
    add_column(details, "Support description",
               ui::new_value_string(wrapped(spec.support_description)));
  }
  if (version != nullptr) {
    const auto& spec = version->spec;
    add_column(details, "Version", ui::new_value_string(spec.version));
    add_column(details, "Released at",
               ui::new_value_string(released_at_text(spec.released_at.value)));
    add_column(details, "Min capacity requirements",
               ui::new_value_string(wrapped(spec.capacity_requirements_description)));
    add_column(details, "Release notes", ui::new_value_string(wrapped(spec.release_notes)));
    add_column(details, "Licenses", ui::new_value_strings(spec.licenses));
  }
  return details;
}

ui::Table versions_table() {
  ui::Table versions;
  versions.header = {{"version", "Version", false}, {"released_at", "Released at", false}};
  return versions;
}

// Adds a row whatever the object looks like: a `spec` that is a string gives "" and "-", while a
// release time that is present but unreadable gives "".
void add_version_row(ui::Table& table, const json& package) {
  table.rows.push_back({core::new_value_semver(text_at(package, {"spec", "version"})),
                        ui::new_value_string(released_at_cell(package))});
}

ui::Table values_schema_table(const std::vector<DataValueProperty>& rows) {
  ui::Table table;
  table.header = {{"key", "Key", false},
                  {"default", "Default", false},
                  {"type", "Type", false},
                  {"description", "Description", false}};
  for (const auto& row : rows) {
    // A missing default is passed as JSON null, which reads as an empty cell.
    table.rows.push_back({ui::new_value_string(row.key),
                          ui::new_value_interface(row.default_value ? *row.default_value : json()),
                          ui::new_value_string(row.type), ui::new_value_string(row.description)});
  }
  return table;
}

}  // namespace trisk::cmd::package::available
