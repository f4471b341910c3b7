#pragma once
// Turns a `Table` into the output writer's renderings: the aligned table, the list table (what a
// transposed table prints as), YAML, and the JSON rows that the output adapter collects.

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/ui/ui.h"

namespace plugin::ui {

// Renders the visible columns. Headers are the titles upper-cased with blanks as "-"; `format` is
// "table", "listtable", "yaml" or anything else (a table); a transposed table renders as
// "listtable" unless `format` is "yaml". The aligned table is written from the cells in two passes
// (column widths, then lines) and keeps no copy of the rows.
void render_table(std::ostream& out, const Table& table, std::string_view format);

// One map per row: key = title lower-cased with blanks as "-", value = the text of the cell's
// underlying value ("<nil>" for a cell without one). Hidden columns and cells past the last header
// are left out.
std::vector<std::map<std::string, std::string>> table_json_rows(const Table& table);

}  // namespace plugin::ui
