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
// (column widths, then lines) and keeps no copy of the rows; YAML is written row by row as it goes.
void render_table(std::ostream& out, const Table& table, std::string_view format);

// The rows as a JSON array, one object per row with the keys and texts of `table_json_rows`: byte
// for byte the dump of those rows with an indent of 2, written in chunks as it goes, so no copy of
// the rows is kept. "[]" when a visible cell is not valid UTF-8 (checked before the first write).
void render_json_rows(std::ostream& out, const Table& table);

// One map per row: key = title lower-cased with blanks as "-", value = the text of the cell's
// underlying value ("<nil>" for a cell without one). Hidden columns and cells past the last header
// are left out.
std::vector<std::map<std::string, std::string>> table_json_rows(const Table& table);

}  // namespace plugin::ui
