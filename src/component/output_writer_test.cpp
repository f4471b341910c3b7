/*
 * Pins the exact text that the row writer produces as table, list table, JSON and YAML, down to
 * trailing blanks and final newlines, along with value texts, the styling decision and the padding
 * helpers. Most cases go through one helper that builds a writer over a string stream, marks
 * dynamic keys, adds the rows, renders once and hands back what was written. The tests about
 * repeated rendering, changed keys and copied rows hold the writer themselves, because they look
 * at its state or act on it between calls.
 */
#include "component/output_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/width.h"
#include "component/style.h"

namespace component {
namespace {

// Dynamic keys are marked before the rows go in, and both happen before the single render call, so
// each expectation describes a fully configured writer. Keys, rows and dynamic names are taken by
// value and moved on, which lets callers pass braced lists or reuse a named vector afterwards.
std::string render(std::string_view format, std::vector<std::string> keys, std::vector<Row> rows,
                   std::vector<std::string> dynamic = {}, bool stringify = false) {
  std::ostringstream out;
  std::vector<OutputWriterOption> options;
  if (stringify) options.push_back(with_auto_stringify());
  auto w = new_output_writer_with_options(out, std::string(format), options, std::move(keys));
  w->mark_dynamic_keys(std::move(dynamic));
  for (auto& r : rows) w->add_row(std::move(r));
  w->render();
  return out.str();
}

// std::getline drops the newline and reports no extra line after a final one, so "a\nb\n" gives
// two entries and the count equals the number of printed lines.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Table, AlignsColumnsTwoBlanksApart) {
  // A column is as wide as its widest title or cell. Here "alpha" makes the first one 5 wide, so
  // NAME gets one blank of padding plus the two separating blanks. The last column is padded as
  // well and followed by two blanks, so all lines end at the same position.
  EXPECT_EQ(render("table", {"NAME", "VERSION"}, {{"alpha", "1.0.0"}, {"beta", "10.2.1"}}),
            "  NAME   VERSION  \n"
            "  alpha  1.0.0    \n"
            "  beta   10.2.1   \n");
}

TEST(Table, StatusListAsCommandsPrintIt) {
  // Stringifying leaves plain strings as they are. "Reconcile succeeded" is 19 columns wide, so
  // STATUS is followed by 13 blanks of padding and the two closing ones.
  EXPECT_EQ(render("table", {"NAME", "STATUS"},
                   {{"repo-a", "Reconcile succeeded"}, {"repo-b", "Reconciling"}}, {}, true),
            "  NAME    STATUS               \n"
            "  repo-a  Reconcile succeeded  \n"
            "  repo-b  Reconciling          \n");
}

TEST(Table, UnknownFormatsRenderAsTable) {
  const std::string want = "  A  \n  x  \n";
  // Format names are matched with regard to case: "JSON" falls back to the table just as an empty
  // or unknown name does.
  for (const char* format : {"", "table", "xml", "JSON", "wide"}) {
    EXPECT_EQ(render(format, {"a"}, {{"x"}}), want) << format;
  }
}

TEST(Table, EmptyShapes) {
  // Without rows the header line still appears, but with neither keys nor rows nothing is written,
  // not even a newline.
  EXPECT_EQ(render("table", {"NAME", "STATUS"}, {}), "  NAME  STATUS  \n");
  EXPECT_EQ(render("table", {}, {}), "");
  // No header: only the rows.
  EXPECT_EQ(render("table", {}, {{"a", "bb"}, {"ccc", "d"}}), "  a    bb  \n  ccc  d   \n");
  // Short rows leave blank cells; long rows add columns.
  EXPECT_EQ(render("table", {"A", "B"}, {{"1"}, {"1", "2", "3"}}),
            "  A  B     \n"
            "  1        \n"
            "  1  2  3  \n");
}

TEST(Table, HeaderTitles) {
  struct Case {
    const char* key;
    const char* want;
  };
  // In these cases a dot turns into a blank when a letter stands on either side, and stays when
  // its neighbours are digits, blanks or the end of the text, so version numbers survive. Outer
  // blanks are trimmed, which is why "x." ends as "X", but a text made up of blanks alone shrinks
  // to one blank instead of vanishing. Inner double blanks are kept, and dashes are not touched.
  const Case cases[] = {
      {"package_name", "PACKAGE NAME"},
      {"Package Name", "PACKAGE NAME"},
      {"PACKAGE-NAME", "PACKAGE-NAME"},
      {"a.b", "A B"},
      {"v1.0", "V1.0"},
      {"1.0", "1.0"},
      {".5", ".5"},
      {"5.", "5."},
      {"a.1", "A 1"},
      {"1.a", "1 A"},
      {"x.", "X"},
      {"a_.b", "A  B"},  // the underscore is already a blank when the dot is looked at
      {"1_.2", "1 .2"},  // blank and digit around the dot keep it
      {" name ", "NAME"},
      {"___", " "},
      {"   ", " "},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_title(c.key), c.want) << c.key;
  }
  // The table passes its keys through the same conversion before measuring, so the first column is
  // 12 wide, the length of "PACKAGE NAME".
  EXPECT_EQ(render("table", {"package_name", "ver.sion"}, {{"a", "b"}}),
            "  PACKAGE NAME  VER SION  \n"
            "  a             b         \n");
}

TEST(Table, WidthsCountDisplayColumns) {
  // "日本語" is six columns wide, "ü" one.
  EXPECT_EQ(render("table", {"NAME", "X"}, {{"日本語", "1"}, {"über", "2"}}),
            "  NAME    X  \n"
            "  日本語  1  \n"
            "  über    2  \n");
}

TEST(Table, StyledTextKeepsAlignment) {
  // The escape sequences add eight bytes but no visible columns. The cell counts as one column
  // wide, so three blanks of padding and two separating blanks follow the reset sequence.
  const std::string bold_a = "\x1b[1ma\x1b[0m";
  EXPECT_EQ(render("table", {"NAME", "X"}, {{bold_a, "1"}, {"bb", "2"}}),
            "  NAME  X  \n"
            "  " +
                bold_a +
                "     1  \n"
                "  bb    2  \n");
}

TEST(Table, LineBreaksInCellsBecomeBlanks) {
  // The newline is replaced by a single blank before the width is taken, so the cell measures 12
  // columns and its row stays on one line.
  EXPECT_EQ(render("table", {"NAME", "NOTE"}, {{"a", "first\nsecond"}, {"b", "x"}}),
            "  NAME  NOTE          \n"
            "  a     first second  \n"
            "  b     x             \n");
}

TEST(Table, ACellOf80ColumnsIsOneLineAndOneOf81Wraps) {
  // The second row's cell is 40 + 1 + 40 = 81 columns, one above the limit. It breaks at the
  // blank, which is dropped, and both halves are padded to the 80 columns set by the first row.
  // The neighbouring "2" is printed on the first of the two lines and left blank on the second.
  const std::string a(80, 'a'), b(40, 'b'), c(40, 'c');
  EXPECT_EQ(render("table", {"A", "B"}, {{a, "1"}, {b + " " + c, "2"}, {"d"}}),
            "  A" + std::string(79, ' ') + "  B  \n" +  //
                "  " + a + "  1  \n" +                  //
                "  " + b + std::string(40, ' ') + "  2  \n" + "  " + c + std::string(40, ' ') +
                "     \n" +  //
                "  d" + std::string(79, ' ') + "     \n");
}

TEST(Table, WrapsLongCellsAt80Columns) {
  std::string words;
  // Ten words of 5 characters, twenty of 6 and 29 blanks between them make 199 columns, which
  // cannot fit on two lines of 80.
  for (int i = 0; i < 30; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  std::string out = render("table", {"NAME", "DESCRIPTION", "AGE"}, {{"a", words, "1d"}});
  auto lines = split_lines(out);
  // An assertion rather than an expectation, since the code below indexes into the lines and would
  // read past the end if there were too few.
  ASSERT_GE(lines.size(), 4u);  // header + at least three wrapped lines (about 200 columns)
  // Every line has the same width, the description column at most 80 columns.
  const size_t total = base::display_width(lines[0]);
  const size_t desc_width = total - 8 - 7;  // "  " NAME(4) "  " | desc | "  " AGE(3) "  "
  EXPECT_LE(desc_width, 80u);
  std::string rejoined;
  // Both start values lie outside the possible cell lengths, so the first wrapped line replaces
  // them.
  size_t shortest = 1000, longest = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    EXPECT_EQ(base::display_width(l), total) << l;
    // Extra lines of the row leave the other cells blank.
    if (i == 1) {
      // Cutting by byte position works here because the whole table is ASCII, where one byte is
      // one column.
      EXPECT_EQ(l.substr(0, 8), "  a     ");
      EXPECT_EQ(l.substr(l.size() - 7), "  1d   ");
    } else {
      EXPECT_EQ(l.substr(0, 8), "        ");
      EXPECT_EQ(l.substr(l.size() - 7), "       ");
    }
    // Padding is stripped and the pieces are joined with one blank, because each break replaces
    // exactly one blank. If a word were lost, cut or repeated, the joined text would differ from
    // the input.
    std::string cell = l.substr(8, desc_width);
    while (!cell.empty() && cell.back() == ' ') cell.pop_back();
    shortest = std::min(shortest, cell.size());
    longest = std::max(longest, cell.size());
    rejoined += (rejoined.empty() ? "" : " ") + cell;
  }
  EXPECT_EQ(rejoined, words);
  ASSERT_EQ(lines.size(), 4u);
  // word0 to word9 take 59 columns with their blanks, and three more words at 7 each bring the
  // line to exactly 80, so no padding follows.
  EXPECT_EQ(lines[1].substr(8, desc_width),
            "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12");
  // Six words of 6 characters and five blanks are 41 columns, leaving 39 of padding. The middle
  // line holds word13 to word23, which is 76 columns.
  EXPECT_EQ(lines[3].substr(8, desc_width),
            "word24 word25 word26 word27 word28 word29" + std::string(80 - 41, ' '));
  EXPECT_GE(shortest, 41u);
  EXPECT_EQ(longest, 80u);
}

TEST(Table, WrapBreaksEvenOutLinesRatherThanFillGreedily) {
  // Filling greedily would give 80 / 40 / 40 columns; the even breaks give 50 / 70 / 40.
  std::string x(50, 'x'), y(29, 'y'), z(40, 'z'), w(40, 'w');
  // The widest resulting line sets the column width, not the limit of 80: y, a blank and z make 29
  // + 1 + 40 = 70, so x is padded by 20 and w by 30. Counting squared blanks up to 80 on the lines
  // before the last, greedy filling costs 0 + 1600, while these breaks cost 900 + 100.
  EXPECT_EQ(render("table", {}, {{x + " " + y + " " + z + " " + w}}),
            "  " + x + std::string(20, ' ') + "  \n" +  //
                "  " + y + " " + z + "  \n" +           //
                "  " + w + std::string(30, ' ') + "  \n");
}

TEST(Table, AWordLongerThan80IsNotCut) {
  std::string word(90, 'x');
  // With no blank inside the word there is no place to break, so the column grows to 90 instead.
  // The header is then padded by 89 and "tail", on its own line, by 86.
  std::string out = render("table", {"K"}, {{word + " tail"}});
  EXPECT_EQ(out, "  K" + std::string(89, ' ') + "  \n  " + word + "  \n  tail" +
                     std::string(86, ' ') + "  \n");
}

TEST(Table, DynamicColumnsDropWhenAllEmpty) {
  std::vector<Row> rows = {{"a", "", "1"}, {"b", "", "2"}};
  // Dropping removes the title together with the cells, so N moves up next to NAME. The rows are
  // passed as a copy of the named vector.
  EXPECT_EQ(render("table", {"NAME", "NOTE", "N"}, rows, {"NOTE"}),
            "  NAME  N  \n  a     1  \n  b     2  \n");
  // One non-empty value keeps the column.
  EXPECT_EQ(render("table", {"NAME", "NOTE"}, {{"a", ""}, {"b", "x"}}, {"NOTE"}),
            "  NAME  NOTE  \n  a           \n  b     x     \n");
  // A value of another kind keeps it too, unless stringified first.
  EXPECT_EQ(render("table", {"NAME", "N"}, {{"a", 0}}, {"N"}), "  NAME  N  \n  a     0  \n");
  // The value has an empty text but is not a plain string, so it keeps the column although the
  // cell prints as blank.
  EXPECT_EQ(render("table", {"NAME", "N"}, {{"a", Value::with_string_form("x", "")}}, {"N"}),
            "  NAME  N  \n  a        \n");
  // With stringifying on, the same value is reduced to its empty text and becomes a plain empty
  // string, so the column goes.
  EXPECT_EQ(render("table", {"NAME", "N"}, {{"a", Value::with_string_form("x", "")}}, {"N"}, true),
            "  NAME  \n  a     \n");
  // No rows: the dynamic column counts as empty.
  EXPECT_EQ(render("table", {"NAME", "NOTE"}, {}, {"NOTE"}), "  NAME  \n");
  // Other renderings keep the column.
  EXPECT_EQ(render("json", {"NAME", "NOTE"}, {{"a", ""}}, {"NOTE"}),
            "[\n  {\n    \"name\": \"a\",\n    \"note\": \"\"\n  }\n]");
  EXPECT_EQ(render("listtable", {"NAME", "NOTE"}, {{"a", ""}}, {"NOTE"}),
            "  NAME:        a\n  NOTE:        \n");
  EXPECT_EQ(render("yaml", {"NAME", "NOTE"}, {{"a", ""}}, {"NOTE"}), "- name: a\n  note: \"\"\n");
}

TEST(Json, RecordsWithLowerCasedSortedKeys) {
  // Keys are lower-cased and their blanks become underscores. Members are then sorted by name, so
  // package_name comes before version although it was given second. No newline follows the closing
  // bracket.
  EXPECT_EQ(render("json", {"Version", "Package Name"}, {{"1.0.0", "pkg.test"}}),
            "[\n"
            "  {\n"
            "    \"package_name\": \"pkg.test\",\n"
            "    \"version\": \"1.0.0\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(render("json", {"NAME"}, {}), "[]");
  EXPECT_EQ(render("json", {}, {}), "[]");
  // Values beyond the keys are ignored; short rows lack the later keys; kinds are kept.
  EXPECT_EQ(render("json", {"A", "B"}, {{1, true, "extra"}, {"x"}}),
            "[\n  {\n    \"a\": 1,\n    \"b\": true\n  },\n  {\n    \"a\": \"x\"\n  }\n]");
  // Stringified values are texts.
  EXPECT_EQ(render("json", {"A"}, {{1}}, {}, true), "[\n  {\n    \"a\": \"1\"\n  }\n]");
  // Line breaks survive in JSON.
  EXPECT_EQ(render("json", {"NOTE"}, {{"a\nb"}}), "[\n  {\n    \"note\": \"a\\nb\"\n  }\n]");
}

TEST(Json, SerialisationFailurePrintsTheError) {
  // The byte 0xff cannot occur in valid UTF-8, so the JSON library refuses to serialise it. The
  // message is written to the output in place of the records, and no exception reaches the caller.
  std::string out = render("json", {"A"}, {{std::string("\xff")}});
  EXPECT_FALSE(out.empty());
  EXPECT_THAT(out, ::testing::HasSubstr("UTF-8"));
  std::string yaml_out = render("yaml", {"A"}, {{std::string("\xff")}});
  EXPECT_FALSE(yaml_out.empty());
  // Only the absence of a record is checked for YAML, since the wording of its error is left open.
  EXPECT_THAT(yaml_out, ::testing::Not(::testing::StartsWith("- a")));
}

TEST(Yaml, SequenceOfMappings) {
  // Unlike the JSON rendering, YAML ends with a newline, also for the empty sequence.
  EXPECT_EQ(render("yaml", {"Name", "Status"},
                   {{"repo-a", "Reconcile succeeded"}, {"repo-b", "Reconciling"}}),
            "- name: repo-a\n"
            "  status: Reconcile succeeded\n"
            "- name: repo-b\n"
            "  status: Reconciling\n");
  EXPECT_EQ(render("yaml", {"NAME"}, {}), "[]\n");
}

TEST(ListTable, OneLinePerKey) {
  // Values start at a common position: the key area is at least 10 wide, followed by the colon and
  // two blanks, so "NAME:" is filled up to 13 characters after the indent.
  EXPECT_EQ(render("listtable", {"NAME", "STATUS"}, {{"repo-a", "Reconcile succeeded"}}),
            "  NAME:        repo-a\n"
            "  STATUS:      Reconcile succeeded\n");
  // Keys with nothing after them when there are no rows.
  EXPECT_EQ(render("listtable", {"NAME", "STATUS"}, {}),
            "  NAME:        \n"
            "  STATUS:      \n");
  // Long keys widen to their length plus two; several rows join with ", ".
  EXPECT_EQ(render("listtable", {"DESCRIPTION", "N"}, {{"a", 1}, {"b"}, {"c", 3}}),
            "  DESCRIPTION:    a, b, c\n"
            "  N:              1, 3\n");
  // Values print in their textual form.
  EXPECT_EQ(render("listtable", {"V"}, {{nlohmann::json::array({"x", "y"})}}),
            "  V:           [x y]\n");
}

TEST(Writer, RenderTwiceAndReplaceKeys) {
  std::ostringstream out;
  RowOutputWriter w(out, "json", {"Package Name"});
  w.add_row({"a"});
  // Rendering does not use up the rows. The second call writes the whole document again directly
  // after the first, which gives the "][" in the middle.
  w.render();
  w.render();
  EXPECT_EQ(
      out.str(),
      "[\n  {\n    \"package_name\": \"a\"\n  }\n][\n  {\n    \"package_name\": \"a\"\n  }\n]");
  // The converted names replace the writer's own keys, so they remain visible after a JSON
  // rendering.
  EXPECT_EQ(w.keys(), std::vector<std::string>{"package_name"});

  std::ostringstream table_out;
  RowOutputWriter t(table_out, "table", {"A", "B"});
  t.mark_dynamic_keys({"B"});
  t.add_row({"1", ""});
  t.render();
  // Dropping an empty dynamic column changes the stored keys and rows, not just the printed text,
  // so a later render starts from the reduced data.
  EXPECT_EQ(t.keys(), std::vector<std::string>{"A"});
  EXPECT_EQ(t.rows()[0].size(), 1u);
  // New keys rename the columns without touching the rows. The dropped cell does not come back,
  // and the remaining "1" now appears under X.
  t.set_keys({"X"});
  t.render();
  EXPECT_EQ(table_out.str(), "  A  \n  1  \n  X  \n  1  \n");
}

TEST(Writer, AddRowStoresACopyAndStringifies) {
  std::ostringstream out;
  auto w = new_output_writer_with_options(out, "listtable", {with_auto_stringify()}, {"V"});
  Row row = {Value::with_string_form(nlohmann::json{{"a", 1}}, "shown")};
  w->add_row(row);
  // The caller's row changes after it was added, and the output must still show the earlier value.
  // Storing a reference would print "changed".
  row[0] = "changed";
  w->render();
  EXPECT_EQ(out.str(), "  V:           shown\n");
}

TEST(Value, DefaultTextualForm) {
  struct Case {
    Value v;
    const char* want;
  };
  // Null prints as "<nil>" also inside arrays, lists are joined by blanks without commas, and maps
  // list their entries in key order, so a comes before b although b was given first. A separate
  // string form takes precedence over the text derived from the value.
  const Case cases[] = {
      {Value("text"), "text"},
      {Value(42), "42"},
      {Value(-3), "-3"},
      {Value(1.5), "1.5"},
      {Value(1e6), "1e+06"},
      {Value(true), "true"},
      {Value(), "<nil>"},
      {Value(nlohmann::json::array({1, "a", nullptr})), "[1 a <nil>]"},
      {Value(nlohmann::json{{"b", 1}, {"a", nlohmann::json::array({"x"})}}), "map[a:[x] b:1]"},
      {Value::with_string_form(5, "five"), "five"},
      {Value(std::vector<std::string>{"a", "b"}), "[a b]"},
      {Value(std::map<std::string, int>{{"k", 1}}), "map[k:1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.text(), c.want);
  }
  // Being a string concerns how the value was made, not its text: a value with its own string form
  // does not count, even if both parts are empty. Dropping of dynamic columns depends on this
  // difference.
  EXPECT_TRUE(Value("").is_string());
  EXPECT_FALSE(Value::with_string_form("", "").is_string());
  EXPECT_FALSE(Value(0).is_string());
}

TEST(Styling, Decision) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool terminal;
    bool want;
  };
  // The colour variables count as set only with a non-empty value, and they win even on a
  // terminal. TERM must equal "dumb" as a whole word in any case, so "dumber" leaves styling on.
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"TERM", "xterm-256color"}}, true, true},
      {{{"JEX_CLI_NO_COLOR", "1"}}, true, false},
      {{{"JEX_CLI_NO_COLOR", ""}}, true, true},
      {{{"NO_COLOR", "yes"}}, true, false},
      {{{"NO_COLOR", ""}}, true, true},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "DUMB"}}, true, false},
      {{{"TERM", "Dumb"}}, true, false},
      {{{"TERM", "dumber"}}, true, true},
  };
  for (const auto& c : cases) {
    // An absent name gives nullopt while a present but empty one gives "", so the cases can tell
    // the two apart.
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(decide_styling(lookup, c.terminal), c.want)
        << (c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second) << " tty "
        << c.terminal;
  }
}

TEST(Styling, BoldAndUnderline) {
  Style on(true), off(false);
  EXPECT_EQ(on.bold("Usage:"), "\x1b[1mUsage:\x1b[0m");
  EXPECT_EQ(on.underline("Usage:"), "\x1b[4mUsage:\x1b[0m");
  EXPECT_EQ(off.bold("Usage:"), "Usage:");
  EXPECT_EQ(off.underline("Usage:"), "Usage:");
  // The process-wide decision under a redirected standard output.
  if (::isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal";
  // This can be pinned only when standard output is not a terminal, where the answer is false
  // whatever the environment holds. On a terminal it depends on the surrounding variables, hence
  // the skip above, which comes after the fixed-decision checks have run.
  EXPECT_FALSE(is_tty_enabled());
  EXPECT_EQ(bold("Usage:"), "Usage:");
  EXPECT_EQ(underline("Usage:"), "Usage:");
}

TEST(TextOps, PadTrimBegins) {
  EXPECT_EQ(rpad("ab", 5), "ab   ");
  EXPECT_EQ(rpad("abcdef", 5), "abcdef");
  EXPECT_EQ(rpad("", 2), "  ");
  // Two characters padded to 3 get one blank, although they already fill four terminal columns.
  // Table cells, by contrast, are measured in columns.
  EXPECT_EQ(rpad("日本", 3), "日本 ");  // counted in characters
  // The tail ends with an ideographic space and a no-break space, so trimming must go beyond ASCII
  // blanks.
  EXPECT_EQ(trim_right_space("text \t\n\u3000\u00a0"), "text");
  EXPECT_EQ(trim_right_space("  inner space  kept  "), "  inner space  kept");
  EXPECT_EQ(trim_right_space(" \n "), "");
  // An invalid byte is not white space: trimming stops there and keeps it.
  EXPECT_EQ(trim_right_space("bad\xff "), "bad\xff");
  EXPECT_TRUE(begins_with("Usage:", "Us"));
  EXPECT_TRUE(begins_with("Usage:", ""));
  EXPECT_FALSE(begins_with("Us", "Usage:"));
}

}  // namespace
}  // namespace component
