// The tables of `available get`, built from records: which columns each part adds, in which order,
// and what their cells read.

#include "trisk/cmd/package/available/get_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace trisk::cmd::package::available {
namespace {

using nlohmann::json;
namespace ui = plugin::ui;

// The keys in header order, so comparing them checks the order of the columns too.
std::vector<std::string> keys(const ui::Table& table) {
  std::vector<std::string> out;
  for (const auto& h : table.header) out.push_back(h.key);
  return out;
}

// The text of the cells, row by row, as their string() gives it.
std::vector<std::vector<std::string>> cells(const ui::Table& table) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : table.rows) {
    out.emplace_back();
    for (const auto& value : row) out.back().push_back(value->string());
  }
  return out;
}

// Runs the four combinations of present and missing records, since each record adds its own
// columns independently of the other.
TEST(GetTables, DetailsHaveAPartPerRecord) {
  apis::PackageMetadata metadata;
  metadata.spec.display_name = "Web";
  metadata.spec.short_description = "Serves pages";
  // 50 + 1 + 50 = 101 characters, more than the 80 allowed, with a single space to break at: the
  // wrapped text has to be two lines of 50.
  metadata.spec.long_description = std::string(50, 'a') + " " + std::string(50, 'b');
  metadata.spec.provider_name = "Example";
  apis::Package package;
  package.spec.version = "1.2.0";
  package.spec.release_notes = "Fixes";
  package.spec.licenses = {"MIT", "BSD"};

  struct Case {
    const char* what;
    bool metadata, version;
    std::vector<std::string> keys;
  } cases[] = {
      {"name only", false, false, {"name"}},
      {"metadata",
       true,
       false,
       {"name", "display_name", "categories", "short_description", "long_description", "provider",
        "maintainers", "support_description"}},
      {"version without metadata",
       false,
       true,
       {"name", "version", "released_at", "min_capacity_requirements", "release_notes",
        "licenses"}},
      {"both",
       true,
       true,
       {"name", "display_name", "categories", "short_description", "long_description", "provider",
        "maintainers", "support_description", "version", "released_at", "min_capacity_requirements",
        "release_notes", "licenses"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The missing record is passed as nullopt for the metadata and as a null pointer for the
    // version.
    ui::Table table =
        details_table("web.example.com", c.metadata ? std::optional(metadata) : std::nullopt,
                      c.version ? &package : nullptr);
    EXPECT_TRUE(table.transpose);
    EXPECT_EQ(keys(table), c.keys);
    // These two checks stop the test on failure, because cell() below indexes rows[0] by position.
    ASSERT_EQ(table.rows.size(), 1u);
    ASSERT_EQ(table.rows[0].size(), c.keys.size());
    // Finds a cell through the position of its key in the expected list: "version" is at 1 without
    // metadata and at 8 with both records. A key that is not in the list would index past the end
    // of the row, so the checks below ask only for columns of the records given.
    auto cell = [&](const std::string& key) {
      auto at = std::find(c.keys.begin(), c.keys.end(), key) - c.keys.begin();
      return table.rows[0][at]->string();
    };
    EXPECT_EQ(cell("name"), "web.example.com");
    if (c.metadata) {
      EXPECT_EQ(cell("display_name"), "Web");
      EXPECT_EQ(cell("provider"), "Example");
      // Long texts are wrapped at 80 columns.
      EXPECT_EQ(cell("long_description"), std::string(50, 'a') + "\n" + std::string(50, 'b'));
    }
    if (c.version) {
      EXPECT_EQ(cell("version"), "1.2.0");
      EXPECT_EQ(cell("released_at"), "-");  // unset
      EXPECT_EQ(cell("release_notes"), "Fixes");
      // Checks that both names appear and leaves the way the list is written open.
      EXPECT_THAT(cell("licenses"),
                  ::testing::AllOf(::testing::HasSubstr("MIT"), ::testing::HasSubstr("BSD")));
    }
  }
}

// Feeds objects with missing, mistyped and malformed fields; each still has to give a row of two
// cells.
TEST(GetTables, VersionRowsReadObjectsLeniently) {
  ui::Table table = versions_table();
  EXPECT_EQ(keys(table), (std::vector<std::string>{"version", "released_at"}));
  EXPECT_TRUE(table.rows.empty());
  add_version_row(table, json::parse(R"({"spec": {"version": "1.0.0"}})"));
  add_version_row(table, json::parse(R"({"spec": {"version": 7, "releasedAt": "not a time"}})"));
  add_version_row(table, json::parse(R"({"spec": "malformed"})"));
  add_version_row(table, json::parse(R"({"spec": {"version": "2.0.0", "releasedAt": 3}})"));
  // A missing release time reads "-", also when the whole `spec` is a string, but one that is
  // present and unusable ("not a time", or the number 3) reads as an empty cell. The version 7 is
  // a number, not a string, so it is empty too.
  EXPECT_EQ(cells(table), (std::vector<std::vector<std::string>>{
                              {"1.0.0", "-"}, {"", ""}, {"", "-"}, {"2.0.0", ""}}));
}

// Covers a text default, no default and an object default.
TEST(GetTables, ValuesSchemaRows) {
  ui::Table table = values_schema_table({{"a.b", "string", "the b", json("x")},
                                         {"n", "integer", "", std::nullopt},
                                         {"m", "object", "", json::object({{"k", 1}})}});
  EXPECT_EQ(keys(table), (std::vector<std::string>{"key", "default", "type", "description"}));
  auto rows = cells(table);
  // Stops here on a wrong count, as the lines below index the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a.b", "x", "string", "the b"}));
  EXPECT_EQ(rows[1][0], "n");
  EXPECT_EQ(rows[1][1], "");  // no default
  EXPECT_EQ(rows[1][2], "integer");
  EXPECT_EQ(rows[2][0], "m");
  // Only the key is looked for, so the exact notation of an object default is not fixed here.
  EXPECT_THAT(rows[2][1], ::testing::HasSubstr("k"));
  EXPECT_TRUE(values_schema_table({}).rows.empty());
}

}  // namespace
}  // namespace trisk::cmd::package::available
