/*
 * Drives the console UI classes over in-memory streams and compares the exact text they print and
 * the errors they raise. A prepared input string goes in through Streams, a WriterUI on top of it
 * is used bare or wrapped in PaddingUI, NonInteractiveUI or ConfUI, and the result is read back
 * from the string buffers. The table tests mostly skip the UI and call the render functions on a
 * Table, either against a fixed text or against a second route that must give the same bytes.
 * Hidden password entry needs a pseudo-terminal, and the locking test prints from two threads and
 * replays the result from one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ext/stdio_filebuf.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "component/output_writer.h"
#include "plugin/ui/layers.h"
#include "plugin/ui/table_render.h"
#include "plugin/ui/writer_ui.h"

namespace plugin::ui {
namespace {

// Owns the streams that a WriterUI from ui() refers to, so it must outlive that writer. Writers
// from repeated ui() calls share the same buffers and the same read position in the input.
struct Streams {
  std::ostringstream out, err;
  std::istringstream in;
  explicit Streams(std::string input = "") : in(std::move(input)) {}
  std::shared_ptr<WriterUI> ui() { return std::make_shared<WriterUI>(out, err, in); }
};

// Turns the outcome of fn into a string, so success and failure can be checked with one
// comparison: a base::Error gives its message, a normal return gives "<no error>". Exceptions of
// other types are not caught here.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// The namespace column is hidden (third field true), so a plain rendering shows two of the three
// columns. The column tests rely on this to check that a hidden column can be asked for.
Table repos_table() {
  Table t;
  t.header = {
      {"namespace", "Namespace", true}, {"name", "Name", false}, {"status", "Status", false}};
  t.rows = {
      {new_value_string("default"), new_value_string("repo-a"),
       new_value_string("Reconcile succeeded")},
      {new_value_string("default"), new_value_string("repo-b"), new_value_string("Reconciling")}};
  return t;
}

TEST(PaddingUI, BlankLinesBetweenKindsOfOutput) {
  struct Case {
    const char* name;
    std::function<void(UI&)> ops;
    const char* want;
  };
  // The extra newline comes before the later operation, not after the earlier one. print_line("a")
  // writes "a\n", then print_line("b") is preceded by "\n", giving "a\n\nb\n". begin_line counts
  // as a block, so it is padded after a line but not before end_line or print_block.
  const Case cases[] = {
      {"two lines",
       [](UI& u) {
         u.print_line("a");
         u.print_line("b");
       },
       "a\n\nb\n"},
      {"blocks stay together",
       [](UI& u) {
         u.begin_line("a");
         u.end_line("b");
         u.print_block("c\n");
       },
       "ab\nc\n"},
      {"line after block",
       [](UI& u) {
         u.print_block("a\n");
         u.print_line("b");
       },
       "a\n\nb\n"},
      {"block after line",
       [](UI& u) {
         u.print_line("a");
         u.begin_line("b\n");
       },
       "a\n\nb\n"},
      {"first operation unpadded", [](UI& u) { u.print_error_block("x"); }, "x"},
  };
  for (const auto& c : cases) {
    Streams s;
    PaddingUI padding(s.ui());
    c.ops(padding);
    EXPECT_EQ(s.out.str(), c.want) << c.name;
  }
}

// The kind each operation counts as: after a block only a block goes unpadded, after a question
// only a question; flush and is_interactive print nothing and are never padded.
TEST(PaddingUI, EveryOperationsKind) {
  enum Kind { kLine, kBlock, kQuestion, kNothing };
  struct Case {
    const char* name;
    Kind kind;
    std::string input;  // what a question reads
    std::function<void(UI&)> op;
  };
  const Case cases[] = {
      {"print_line", kLine, "", [](UI& u) { u.print_line("x"); }},
      {"error_line", kLine, "", [](UI& u) { u.error_line("x"); }},
      {"print_table", kLine, "", [](UI& u) { u.print_table(repos_table()); }},
      {"ask_for_choice", kLine, "1\n",
       [](UI& u) {
         u.ask_for_choice({"C", 0, {"a", "b"}});
       }},
      {"ask_for_confirmation", kLine, "y\n", [](UI& u) { u.ask_for_confirmation(); }},
      {"begin_line", kBlock, "", [](UI& u) { u.begin_line("x"); }},
      {"end_line", kBlock, "", [](UI& u) { u.end_line("x"); }},
      {"print_block", kBlock, "", [](UI& u) { u.print_block("x\n"); }},
      {"print_error_block", kBlock, "", [](UI& u) { u.print_error_block("x"); }},
      {"ask_for_text", kQuestion, "t\n",
       [](UI& u) {
         u.ask_for_text({"T", "", nullptr});
       }},
      {"ask_for_password", kQuestion, "p\n", [](UI& u) { u.ask_for_password("P"); }},
      {"flush", kNothing, "", [](UI& u) { u.flush(); }},
      {"is_interactive", kNothing, "", [](UI& u) { EXPECT_TRUE(u.is_interactive()); }},
  };
  struct Before {
    const char* name;
    Kind kind;
    std::string input;
    std::function<void(UI&)> op;
  };
  // No entry is a line, so an operation of kind kLine is expected to be padded after both of
  // these. A line after a line is covered by the "two lines" case of the test before.
  const Before befores[] = {
      {"a block", kBlock, "", [](UI& u) { u.print_block("b\n"); }},
      {"a question", kQuestion, "q\n",
       [](UI& u) {
         u.ask_for_text({"Q", "", nullptr});
       }},
  };
  for (const auto& c : cases) {
    // The bare writer shows what the operation prints without padding, so the expected text is
    // built from it and no literal is needed for each operation.
    Streams alone(c.input);
    c.op(*alone.ui());
    for (const auto& b : befores) {
      // Both operations read from the same stream, so their inputs are joined in the order they
      // run: "q\n" answers the earlier question and the rest is left for the operation under test.
      Streams s(b.input + c.input);
      PaddingUI padding(s.ui());
      b.op(padding);
      const std::string printed_before = s.out.str();
      c.op(padding);
      // For ask_for_text after the block the expected output is "b\n", then "\n", then "T: ".
      // After the question it is "Q: " followed directly by "T: ", because the kinds are equal.
      const bool padded = c.kind != kNothing && c.kind != b.kind;
      EXPECT_EQ(s.out.str(), printed_before + (padded ? "\n" : "") + alone.out.str())
          << c.name << " after " << b.name;
      // Padding belongs to the output stream even for error_line, so the error stream must hold
      // just what the bare writer puts there.
      EXPECT_EQ(s.err.str(), alone.err.str()) << c.name << " after " << b.name;
    }
  }
}

TEST(PaddingUI, QuestionsAndErrorLines) {
  Streams s("one\ntwo\n");
  PaddingUI padding(s.ui());
  EXPECT_EQ(padding.ask_for_text({"A", "", nullptr}), "one");
  EXPECT_EQ(padding.ask_for_text({"B", "", nullptr}), "two");  // two questions: no blank line
  padding.error_line("oops");                                  // a line: blank line before it
  // The final newline is the padding for error_line. It lands in out although the message itself
  // goes to err.
  EXPECT_EQ(s.out.str(), "A: B: \n");
  EXPECT_EQ(s.err.str(), "oops\n");
}

TEST(WriterUI, Confirmation) {
  struct Case {
    const char* input;
    const char* want_error;  // "" for yes
    const char* want_out;
  };
  // An empty line and an empty stream differ. "\n" is read as an empty answer and declines, while
  // "" makes the read itself fail and surfaces as the EOF error. An answer that is neither yes nor
  // no repeats the prompt, so "maybe\nyes\n" shows it twice.
  const Case cases[] = {
      {"y\n", "", "Continue? [yN]: "},
      {"yes\n", "", "Continue? [yN]: "},
      {"Y\n", "", "Continue? [yN]: "},
      {"n\n", "Stopped", "Continue? [yN]: "},
      {"\n", "Stopped", "Continue? [yN]: "},
      {"no\n", "Stopped", "Continue? [yN]: "},
      {"maybe\nyes\n", "",
       "Continue? [yN]: invalid input (not y, n, yes, or no)\nContinue? [yN]: "},
      {"", "Asking for confirmation: EOF", "Continue? [yN]: "},
  };
  for (const auto& c : cases) {
    Streams s(c.input);
    auto ui = s.ui();
    std::string err = error_text([&] { ui->ask_for_confirmation(); });
    // The first character of an empty string is zero, so "" selects the text that error_text
    // returns when nothing was thrown.
    EXPECT_EQ(err, *c.want_error ? c.want_error : "<no error>") << c.input;
    EXPECT_EQ(s.out.str(), c.want_out) << c.input;
  }
}

TEST(WriterUI, TextWithDefaultAndValidation) {
  // The blank line stands for the default, which still goes through the validator. So "dflt",
  // "bad" and "ok" make three calls and three prompts, and the first refusal has no reason, which
  // brings out the generic wording.
  Streams s("\nbad\nok\n");
  auto ui = s.ui();
  int calls = 0;
  TextOpts opts{"Name", "dflt", [&](const std::string& v) {
                  ++calls;
                  if (v == "dflt") return Validation{false, ""};
                  if (v == "bad") return Validation{false, "too bad"};
                  return Validation{true, ""};
                }};
  EXPECT_EQ(ui->ask_for_text(opts), "ok");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(s.out.str(), "Name (dflt): Name (dflt): Name (dflt): ");
  EXPECT_EQ(s.err.str(),
            "Failed validation: (reason for failure not specified)\nFailed validation: too bad\n");

  Streams eof("");
  EXPECT_EQ(error_text([&] {
              eof.ui()->ask_for_text({"Name", "", nullptr});
            }),
            "Asking for text: EOF");
  EXPECT_EQ(eof.out.str(), "Name: ");

  // An error thrown by the validator ends the question at once, unlike a refusal, which asks
  // again. One input line is therefore enough.
  Streams throws("x\n");
  TextOpts failing{"Name", "",
                   [](const std::string&) -> Validation { throw base::Error("broken"); }};
  EXPECT_EQ(error_text([&] { throws.ui()->ask_for_text(failing); }), "Validation input: broken");
}

TEST(WriterUI, Choice) {
  // "7" is out of range and "x" is not a number. Both repeat the prompt but not the list of
  // choices. "2" is then accepted and returned as the zero-based index 1.
  Streams s("7\nx\n2\n");
  EXPECT_EQ(s.ui()->ask_for_choice({"Pick", 0, {"alpha", "beta"}}), 1);
  EXPECT_EQ(s.out.str(),
            "1: alpha\n2: beta\nPick (1): invalid selection (must be 1-2)\nPick (1): invalid "
            "selection (must be 1-2)\nPick (1): ");

  // default_index is zero-based like the result, so an empty line returns the 1 that was passed
  // in, though the prompt shows it as 2.
  Streams def("\n");
  EXPECT_EQ(def.ui()->ask_for_choice({"Pick", 1, {"alpha", "beta"}}), 1);
  Streams eof("");
  EXPECT_EQ(error_text([&] {
              eof.ui()->ask_for_choice({"Pick", 0, {"a"}});
            }),
            "Asking for choice: EOF");
}

TEST(WriterUI, Password) {
  Streams s("s3cret\n");
  EXPECT_EQ(s.ui()->ask_for_password("Password"), "s3cret");
  // No terminal descriptor is passed here, so nothing follows the prompt. The terminal test below
  // expects an extra newline in the same place.
  EXPECT_EQ(s.out.str(), "Password: ");
  Streams eof("");
  EXPECT_EQ(error_text([&] { eof.ui()->ask_for_password("Password"); }),
            "Asking for password: EOF");
}

TEST(WriterUI, PasswordIsNotEchoedOnATerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The file buffer closes the descriptor it is given, so it gets a duplicate. The original stays
  // open for the attribute checks and is closed by hand at the end.
  __gnu_cxx::stdio_filebuf<char> buf(dup(slave), std::ios::in);
  std::istream in(&buf);
  std::ostringstream out, err;
  // The writer reads through the duplicate but changes attributes through slave. Both refer to one
  // terminal, so switching echo off on one applies to what is read from the other.
  WriterUI ui(out, err, in, slave);

  // Type once echo is off, as a user would after the prompt.
  std::thread typist([&] {
    termios t{};
    // Waits for the echo flag to clear, for at most 2000 rounds with a millisecond's sleep in
    // each. After that it types anyway, so that a writer that never turns echo off fails the
    // checks below and does not leave the test waiting for input.
    for (int i = 0; i < 2000; ++i) {
      if (tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Bytes written to the master arrive on the slave as if typed. The seventh is the newline that
    // completes the line for the reader.
    ssize_t ignored = write(master, "s3cret\n", 7);
    (void)ignored;
  });
  EXPECT_EQ(ui.ask_for_password("Password"), "s3cret");
  // The thread uses slave and master by reference, so it must have finished before they are
  // closed.
  typist.join();
  // The newline after the prompt comes from the writer, which prints it in place of the Enter that
  // was not echoed.
  EXPECT_EQ(out.str(), "Password: \n");

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);  // restored
  // With nothing echoed there is nothing to read, and a blocking read would hang. In non-blocking
  // mode it returns -1 instead, and testing n > 0 first keeps that value from being turned into a
  // length.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[64];
  ssize_t n = read(master, echoed, sizeof(echoed));
  EXPECT_FALSE(n > 0 &&
               std::string(echoed, static_cast<size_t>(n)).find("s3cret") != std::string::npos);
  close(slave);
  close(master);
}

TEST(NonInteractiveUI, AnswersWithoutAsking) {
  // The input is empty, so a question passed on to the writer would fail with EOF, and its prompt
  // would show up in the check for empty output at the end.
  Streams s;
  NonInteractiveUI ui(s.ui());
  EXPECT_FALSE(ui.is_interactive());
  ui.ask_for_confirmation();
  EXPECT_EQ(ui.ask_for_text({"L", "d", nullptr}), "d");
  EXPECT_EQ(ui.ask_for_text({"L", "d",
                             [](const std::string&) {
                               return Validation{true, ""};
                             }}),
            "d");
  // A default is validated even though nobody typed it. With no one to ask again, a refusal
  // becomes an error.
  EXPECT_EQ(error_text([&] {
              ui.ask_for_text({"L", "d", [](const std::string&) {
                                 return Validation{false, "no default"};
                               }});
            }),
            "Validation error: no default");
  EXPECT_EQ(ui.ask_for_choice({"L", 1, {"a", "b"}}), 1);
  EXPECT_EQ(error_text([&] {
              // Index 2 is one past the end of two choices, the nearest value outside the range 0
              // to 1.
              ui.ask_for_choice({"L", 2, {"a", "b"}});
            }),
            "Default value should be index and must be in (0-1)");
  EXPECT_EQ(error_text([&] { ui.ask_for_password("P"); }),
            "Cannot ask for password in non-interactive UI");
  EXPECT_EQ(s.out.str(), "");
}

TEST(ConfUI, NonInteractiveLayerAndColumns) {
  Streams s("");
  std::vector<std::string> fatal;
  // The callback records the message and returns, so the test can go on after a fatal error and
  // check that no table was printed. Without a callback the process ends, as the death test shows.
  ConfUI conf(s.ui(), [&](const std::string& m) { fatal.push_back(m); });
  EXPECT_TRUE(conf.is_interactive());
  conf.enable_non_interactive();
  // The second call checks that enabling the layer twice changes nothing.
  conf.enable_non_interactive();
  EXPECT_FALSE(conf.is_interactive());
  conf.ask_for_confirmation();  // answered by the layer, nothing read

  // Selects by the column's key. Header and widths are then worked out for that column alone.
  conf.show_columns({"status"});
  conf.print_table(repos_table());
  EXPECT_EQ(s.out.str(),
            "  STATUS               \n  Reconcile succeeded  \n  Reconciling          \n");

  s.out.str("");
  // Columns come out in the order of the table header, not in the order asked for: "Name" is named
  // first, yet NAMESPACE is printed first.
  conf.show_columns({"Name", "namespace"});  // by title, and un-hiding a hidden column
  conf.print_table(repos_table());
  EXPECT_EQ(s.out.str(), "  NAMESPACE  NAME    \n  default    repo-a  \n  default    repo-b  \n");

  s.out.str("");
  conf.show_columns({"age"});
  conf.print_table(repos_table());
  EXPECT_EQ(fatal, std::vector<std::string>{"Failed to find header: age"});
  EXPECT_EQ(s.out.str(), "");
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the process is forked
// before other tests here start threads.
TEST(ConfUIDeathTest, UnknownColumnEndsTheProcess) {
  // The pattern is matched against the real standard error of the child process, not against
  // s.err, so the message has to be written there and not through the writer's error stream.
  EXPECT_EXIT(
      {
        Streams s;
        ConfUI conf(s.ui());
        conf.show_columns({"age"});
        conf.print_table(repos_table());
      },
      testing::ExitedWithCode(1), "^Failed to find header: age\n$");
}

// Two threads print through the real chain at once: one line at a time, and two operations held
// together under the chain's lock. Every piece comes out whole, and the padding between pieces is
// what the same sequence printed from one thread gives.
TEST(UIChain, TwoThreadsPrintWholePieces) {
  constexpr int kEach = 1000;
  Streams s;
  ConfUI conf(std::make_shared<PaddingUI>(s.ui()));
  {
    // The jthread joins when the enclosing block ends, so the buffer is not read until both
    // threads are done.
    std::jthread lines([&] {
      for (int i = 0; i < kEach; ++i) conf.print_line("line " + std::to_string(i));
    });
    for (int i = 0; i < kEach; ++i) {
      // Keeps the other thread out between the two halves. Without it a line could land after
      // "begun, " and the parser below would reject the merged text.
      auto guard = conf.lock();
      conf.begin_line("block " + std::to_string(i) + " begun, ");
      conf.end_line("ended");
    }
  }

  // The order the pieces came out in, from the output.
  std::vector<std::string> pieces;
  // Each thread prints its numbers in rising order, so one expected number per kind is enough to
  // notice a piece that is lost, repeated or out of order.
  int next_line = 0, next_block = 0;
  std::istringstream printed(s.out.str());
  for (std::string text; std::getline(printed, text);) {
    // Blank lines are padding. They are skipped here and checked by the replay at the end.
    if (text.empty()) continue;
    if (text == "line " + std::to_string(next_line)) {
      ++next_line;
    } else if (text == "block " + std::to_string(next_block) + " begun, ended") {
      ++next_block;
    } else {
      FAIL() << "cut or out of order: '" << text << "'";
    }
    pieces.push_back(text);
  }
  EXPECT_EQ(next_line, kEach);
  EXPECT_EQ(next_block, kEach);

  Streams replay;
  ConfUI one(std::make_shared<PaddingUI>(replay.ui()));
  for (const auto& text : pieces) {
    if (text.starts_with("line ")) {
      one.print_line(text);
    } else {
      // Five is the length of "ended". Cutting it off leaves "block 0 begun, " with its trailing
      // space, the same argument the first run passed.
      one.begin_line(text.substr(0, text.size() - 5));
      one.end_line("ended");
    }
  }
  // Compares the padding too: the single-threaded run gets the pieces in the order they really
  // came out, so the thread schedule cannot affect the result.
  EXPECT_EQ(s.out.str(), replay.out.str());
}

TEST(RenderTable, Formats) {
  Table t = repos_table();
  struct Case {
    const char* format;
    bool transpose;
    const char* want;
  };
  // "xml" is expected to print the same as the empty format. Transposing turns each visible column
  // into one line with its values joined by ", ", and makes no difference to YAML. The hidden
  // namespace column appears in none of them.
  const Case cases[] = {
      {"", false,
       "  NAME    STATUS               \n  repo-a  Reconcile succeeded  \n  repo-b  Reconciling    "
       "      \n"},
      {"xml", false,
       "  NAME    STATUS               \n  repo-a  Reconcile succeeded  \n  repo-b  Reconciling    "
       "      \n"},
      {"yaml", false,
       "- name: repo-a\n  status: Reconcile succeeded\n- name: repo-b\n  status: "
       "Reconciling\n"},
      {"", true,
       "  NAME:        repo-a, repo-b\n  STATUS:      Reconcile succeeded, Reconciling\n"},
      {"yaml", true,
       "- name: repo-a\n  status: Reconcile succeeded\n- name: repo-b\n  status: "
       "Reconciling\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    t.transpose = c.transpose;
    render_table(out, t, c.format);
    EXPECT_EQ(out.str(), c.want) << c.format << " " << c.transpose;
  }
}

TEST(RenderTable, HeadersValuesAndJSONRows) {
  Table t;
  t.header = {{"package_name", "Package Name", false}, {"v", "Version", false}};
  auto inner = new_value_string("abcdefgh");
  // The row has one cell more than the header, and that cell is dropped. The null cell prints as
  // "<nil>", and the wrapped value prints the text of the value inside it.
  t.rows = {{std::make_shared<ValueFmt>(inner, true), nullptr, new_value_string("ignored")}};
  std::ostringstream out;
  render_table(out, t, "table");
  EXPECT_EQ(out.str(), "  PACKAGE-NAME  VERSION  \n  abcdefgh      <nil>    \n");
  auto rows = table_json_rows(t);
  ASSERT_EQ(rows.size(), 1u);
  // The keys come from the titles, not from the column keys: "Package Name" becomes
  // "package-name", not "package_name", and "v" appears as "version".
  EXPECT_EQ(rows[0], (std::map<std::string, std::string>{{"package-name", "abcdefgh"},
                                                         {"version", "<nil>"}}));
}

// The JSON array written as it goes must be what dumping the collected rows gives, over rows of
// every shape (hidden and missing cells, nil, escapes, non-ASCII text, duplicate keys) and across
// the writer's chunk boundaries; a cell that is not valid UTF-8 anywhere in the table gives "[]"
// and no partial array, as the collected form does.
TEST(RenderTable, JSONRowsAsTheyGoMatchTheCollectedDump) {
  // The reference result: collects all rows, then dumps them in one go. The dump throws on text
  // that is not valid UTF-8, and that turns the whole list into "[]".
  auto dumped = [](const Table& t) {
    try {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& row : table_json_rows(t)) list.push_back(nlohmann::json(row));
      return list.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
      return std::string("[]\n");
    }
  };
  Table t;
  // "Name" and "NAME" reduce to the same key, so a row that fills both columns tests how a
  // duplicate key is settled. The fourth row does so with "x" and "dup".
  t.header = {{"n", "Name", false},
              {"h", "Hidden", true},
              {"s", "Some Status", false},
              {"d", "NAME", false}};
  t.rows = {
      {new_value_string("a\"b\\c\n\t\x01"), new_value_string("secret"), nullptr},
      {new_value_string("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6")},
      {},
      {new_value_string("x"), new_value_string("y"), new_value_strings({"p", "q"}),
       new_value_string("dup"), new_value_string("past the header")},
  };
  // The status text runs from 0 to 39 characters, so rows differ in length and chunk boundaries do
  // not keep falling at the same place in a row.
  for (int i = 0; i < 5000; ++i) {
    t.rows.push_back({new_value_string("pkg-" + std::to_string(i)), nullptr,
                      new_value_string(std::string(static_cast<size_t>(i % 40), 'z'))});
  }
  std::ostringstream out;
  render_json_rows(out, t);
  EXPECT_GT(out.str().size(), size_t{3} * 64 * 1024);  // several chunks
  EXPECT_EQ(out.str(), dumped(t));

  Table empty;
  empty.header = t.header;
  std::ostringstream empty_out;
  render_json_rows(empty_out, empty);
  EXPECT_EQ(empty_out.str(), "[]\n");

  // The texts break the UTF-8 rules in different ways, so a check that covers just one kind of bad
  // sequence is not enough to pass.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    Table b = t;
    // The bad row goes last, behind thousands of good ones. A writer that sent out chunks before
    // checking the later rows would already have printed part of the array.
    b.rows.push_back({new_value_string(std::string("ok ") + bad)});
    std::ostringstream bad_out;
    render_json_rows(bad_out, b);
    EXPECT_EQ(bad_out.str(), "[]\n") << testing::PrintToString(std::string(bad));
    EXPECT_EQ(dumped(b), "[]\n") << testing::PrintToString(std::string(bad));
    std::ostringstream yaml_out;
    render_table(yaml_out, b, "yaml");
    EXPECT_EQ(yaml_out.str(), "yaml: cannot write a string that is not valid UTF-8");
  }
}

TEST(RenderTable, CellShapes) {
  Table t;
  t.header = {{"a", "A", false}, {"h", "Hidden", true}, {"b", "B", false}};
  const std::string long_text =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
      "sixteen";
  // A null cell and a missing cell look different: the first prints "<nil>", the second is left
  // blank. The list value, whose parts are joined by newlines, is shown on one line as "x y".
  t.rows = {
      {new_value_strings({"x", "y"}), new_value_string("h"), nullptr},
      {new_value_string("short")},  // fewer cells than columns
      {new_value_string("w"), new_value_string("h"), new_value_string(long_text),
       new_value_string("past the last header")},
  };
  std::ostringstream out;
  render_table(out, t, "");
  // The long text wraps between words. Its first fourteen words take 80 characters and "fifteen"
  // would make 88, so the last two words move to a second line under the same column.
  EXPECT_EQ(out.str(),
            "  A      B                                                                        "
            "         \n"
            "  x y    <nil>                                                                    "
            "         \n"
            "  short                                                                           "
            "         \n"
            "  w      one two three four five six seven eight nine ten eleven twelve thirteen f"
            "ourteen  \n"
            "         fifteen sixteen                                                          "
            "         \n");

  // With no visible column one line holding just the indent is left, even though the table has a
  // row.
  Table hidden;
  hidden.header = {{"a", "A", true}};
  hidden.rows = {{new_value_string("x")}};
  std::ostringstream none;
  render_table(none, hidden, "table");
  EXPECT_EQ(none.str(), "  \n");
}

TEST(RenderTable, YamlRecordsAndTheErrorText) {
  Table t;
  t.header = {{"a", "Package Name", false}, {"h", "Hidden", true}, {"b", "B", false}};
  t.rows = {
      {new_value_strings({"x", "y"}), new_value_string("h"), nullptr},
      {new_value_string("short")},
  };
  std::ostringstream out;
  render_table(out, t, "yaml");
  // Keys within a record are sorted, so b comes before package-name although its column is later.
  // The null cell is written as "<nil>", while the missing cell of the second row leaves out its
  // key.
  EXPECT_EQ(out.str(), "- b: <nil>\n  package-name: |-\n    x\n    y\n- package-name: short\n");

  // A text YAML cannot hold replaces the whole list, not just its row.
  t.rows.push_back({new_value_string("bad \xff"), nullptr, new_value_string("z")});
  std::ostringstream bad;
  render_table(bad, t, "yaml");
  EXPECT_EQ(bad.str().find("- "), std::string::npos) << bad.str();
  EXPECT_NE(bad.str().find("UTF-8"), std::string::npos) << bad.str();

  Table empty;
  empty.header = t.header;
  std::ostringstream none;
  render_table(none, empty, "yaml");
  EXPECT_EQ(none.str(), "[]\n");
}

TEST(RenderTable, LongTableIsTheWritersRendering) {
  // More output than one written chunk: the streamed lines are the output writer's layout.
  Table t;
  t.header = {{"ns", "Namespace", false}, {"name", "Name", false}};
  std::vector<std::vector<std::string>> texts;
  for (int i = 0; i < 3000; ++i) {
    // The remainder keeps names from simply rising with i: i = 12 gives 95028, but i = 13 gives
    // 102947 % 100000 = 2947. Rows must therefore keep their given order for the texts to match.
    std::string name = "pkg-" + std::to_string(i * 7919 % 100000) + ".example.com";
    // True for i = 999, 1999 and 2999, which puts cells with a line break far apart in the output.
    if (i % 1000 == 999) name += " with a line\nbreak";
    t.rows.push_back({new_value_string("ns-" + std::to_string(i / 100)), new_value_string(name)});
    texts.push_back({"ns-" + std::to_string(i / 100), name});
  }
  std::ostringstream want;
  // The headers are given in upper case because this function gets plain texts, while render_table
  // derives them from the titles.
  component::render_text_table(want, {"NAMESPACE", "NAME"}, texts);
  std::ostringstream out;
  render_table(out, t, "table");
  EXPECT_GT(out.str().size(), 64u * 1024);
  EXPECT_EQ(out.str(), want.str());
}

// Rows held as cells, handed over one at a time as a row source: the cells are copied out on each
// call, as a source that makes them on demand would.
class CopyingSource final : public RowSource {
 public:
  explicit CopyingSource(std::vector<std::vector<ValuePtr>> rows) : rows_(std::move(rows)) {}
  size_t size() const override { return rows_.size(); }
  // Assigns over the caller's vector, so nothing is left from the row before: an empty row after
  // one of five cells leaves it empty. The index must be below size().
  void row(size_t i, std::vector<ValuePtr>& cells) const override { cells = rows_[i]; }

 private:
  std::vector<std::vector<ValuePtr>> rows_;
};

// A table whose rows come from a source prints byte for byte what the same rows in `rows` print,
// in every rendering and through the column filter, for rows of every shape (missing, nil and
// wrapping cells, lists, wrapped values, cells past the header, several written chunks), for no
// rows, and for a text JSON and YAML refuse.
TEST(RenderTable, RowSourcePrintsWhatTheRowsPrint) {
  std::vector<std::vector<ValuePtr>> shapes = {
      {new_value_string("ns-a"), new_value_string("a\"b\\c\n\t\x01"), nullptr},
      {new_value_string("caf\xc3\xa9 \xe2\x9c\x93"), new_value_strings({"p", "q"}),
       std::make_shared<ValueFmt>(new_value_string("Reconcile failed"), true),
       new_value_string("hidden"), new_value_string("past the header")},
      {},
      {new_value_string("ns-b"), new_value_string("short")},
      {new_value_string("ns-c"), new_value_string("w"),
       new_value_string("one two three four five six seven eight nine ten eleven twelve thirteen "
                        "fourteen fifteen sixteen")},
  };
  std::vector<std::vector<ValuePtr>> many = shapes;
  for (int i = 0; i < 4000; ++i) {
    many.push_back({new_value_string("ns-" + std::to_string(i / 100)),
                    new_value_string("pkg-" + std::to_string(i * 7919 % 100000)),
                    new_value_string(std::string(static_cast<size_t>(i % 30), 'z'))});
  }
  std::vector<std::vector<ValuePtr>> refused = shapes;
  refused.push_back({new_value_string("ns-d"), new_value_string("bad \xff")});
  const std::vector<Header> headers = {{"namespace", "Namespace", false},
                                       {"name", "Name", false},
                                       {"status", "Some Status", false},
                                       {"message", "Message", true}};
  // Hiding the first column as well means that visible columns no longer start at cell 0, which
  // would expose a mix-up between cell and column positions.
  auto narrow = headers;
  narrow[0].hidden = true;

  using Render = std::function<std::string(const Table&)>;
  auto rendered = [](const char* format) -> Render {
    // The format is captured by value because the returned function outlives this call.
    return [format](const Table& t) {
      std::ostringstream out;
      render_table(out, t, format);
      return out.str();
    };
  };
  auto transposed = [](const Table& t) {
    Table copy = t;
    copy.transpose = true;
    std::ostringstream out;
    render_table(out, copy, "");
    return out.str();
  };
  auto json_rows = [](const Table& t) {
    std::ostringstream out;
    render_json_rows(out, t);
    return out.str();
  };
  // The exception's text is returned as the result, so both tables must also fail with the same
  // message.
  auto collected = [](const Table& t) {
    try {
      return nlohmann::json(table_json_rows(t)).dump();
    } catch (const nlohmann::json::exception& e) {
      return std::string(e.what());
    }
  };
  auto columns = [](const Table& t) {
    Streams s;
    std::vector<std::string> fatal;
    ConfUI conf(s.ui(), [&](const std::string& m) { fatal.push_back(m); });
    // Asks for the hidden message column and a visible one. The number of fatal errors is added to
    // the text, so a failed column lookup cannot pass unnoticed as an empty print.
    conf.show_columns({"message", "Name"});
    conf.print_table(t);
    return s.out.str() + "|" + std::to_string(fatal.size());
  };
  struct Case {
    const char* name;
    Render render;
  };
  const Case cases[] = {
      {"aligned", rendered("")},     {"table", rendered("table")},
      {"yaml", rendered("yaml")},    {"listtable", rendered("listtable")},
      {"transposed", transposed},    {"json", json_rows},
      {"collected json", collected}, {"--column", columns},
  };
  struct Rows {
    const char* name;
    const std::vector<std::vector<ValuePtr>>* rows;
    bool printed;  // the rows' texts are in every rendering
  };
  const std::vector<std::vector<ValuePtr>> none;
  // The guard against empty output is off for the last two sets. "none" has nothing to show, and
  // the JSON form of "refused" is "[]", the same as for a table without rows.
  const Rows row_sets[] = {{"shapes", &shapes, true},
                           {"many", &many, true},
                           {"none", &none, false},
                           {"refused", &refused, false}};
  for (const auto& header : {headers, narrow}) {
    for (const auto& set : row_sets) {
      Table held;
      held.header = header;
      held.rows = *set.rows;
      Table sourced;
      sourced.header = header;
      sourced.row_source = std::make_shared<CopyingSource>(*set.rows);
      // Two routes that both print nothing would compare equal. Rendering a table with the same
      // header and no rows shows that the rows really reached the output.
      Table no_rows;
      no_rows.header = header;
      ASSERT_EQ(sourced.row_count(), set.rows->size());
      for (const auto& c : cases) {
        const std::string want = c.render(held);
        EXPECT_EQ(c.render(sourced), want)
            << c.name << ", " << set.name << ", namespace shown: " << !header[0].hidden;
        if (set.printed) {
          EXPECT_NE(want, c.render(no_rows)) << c.name << ", " << set.name;
        }
      }
    }
  }
}

TEST(Values, Texts) {
  EXPECT_EQ(ValueStrings({"a", "b"}).string(), "a\nb");
  EXPECT_EQ(ValueInterface(nullptr).string(), "");
  // An empty array gives an empty text, not "[]".
  EXPECT_EQ(ValueInterface(nlohmann::json::array()).string(), "");
  // The object's keys come out sorted, and the newline at the end of the YAML text is trimmed.
  EXPECT_EQ(ValueInterface(nlohmann::json{{"b", 1}, {"a", "x"}}).string(), "a: x\nb: 1");
  // A value the YAML writer refuses (not UTF-8) is shown as the error marker, not thrown.
  EXPECT_EQ(ValueInterface(nlohmann::json{{"k", "\xff"}}).string(),
            "<serialization error> : {\"k\":\"\xef\xbf\xbd\"}");
  EXPECT_EQ(ValueNone().string(), "");
  auto inner = new_value_string("x");
  ValueFmt f(inner, true);
  // Compares addresses: value() must refer to the wrapped value itself, not to a copy.
  EXPECT_EQ(&f.value(), inner.get());
  EXPECT_EQ(ValueString("a").compare(ValueString("b")), -1);
}

}  // namespace
}  // namespace plugin::ui
