/*
 * Tests the helpers the commands share: text and age rules, line diffs, UI layers, table cells,
 * namespace checks, example texts, input files, the working folder and interrupts. The UI tests
 * put a recording UI beneath the layer under test and compare the operations that reach it. Where
 * ages or time windows matter, the clock is a lambda over a local variable that the test can move
 * forward, so they need no waiting. The interrupt tests raise real signals in the test process, so
 * a scope must be open when a signal arrives, or its default action would end the run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/timefmt.h"
#include "kube/rest_config.h"
#include "kube/test_support.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/core/text_util.h"
#include "trisk/cmd/core/work_dir.h"

namespace trisk::cmd::core {
namespace {

using namespace std::chrono_literals;

// Records what reaches the UI, one entry per operation.
class RecordingUI : public plugin::ui::UI {
 public:
  // Each entry is the kind of operation and its text. A "line" is kept without its newline and an
  // "end" with one; the other kinds are kept as given.
  std::vector<std::pair<std::string, std::string>> ops;
  std::vector<plugin::ui::Table> tables;
  // Rebuilds the output as one string, adding the newline that "line" entries lack. Tables are
  // recorded apart and do not appear in it.
  std::string out() const {
    std::string s;
    for (auto& [kind, text] : ops) s += kind == "line" ? text + "\n" : text;
    return s;
  }
  void print_line(std::string_view t) override { ops.emplace_back("line", t); }
  void error_line(std::string_view t) override { ops.emplace_back("error", t); }
  void begin_line(std::string_view t) override { ops.emplace_back("begin", t); }
  void end_line(std::string_view t) override { ops.emplace_back("end", std::string(t) + "\n"); }
  void print_block(std::string_view t) override { ops.emplace_back("block", t); }
  void print_error_block(std::string_view t) override { ops.emplace_back("errblock", t); }
  void print_table(const plugin::ui::Table& t) override { tables.push_back(t); }
  // Answers with the default at once, so a prompt never blocks a test; the recorded label shows
  // what was asked.
  std::string ask_for_text(const plugin::ui::TextOpts& o) override {
    ops.emplace_back("ask", o.label);
    return o.default_value;
  }
  int ask_for_choice(const plugin::ui::ChoiceOpts& o) override {
    ops.emplace_back("choice", o.label);
    return o.default_index;
  }
  std::string ask_for_password(std::string_view) override { return ""; }
  void ask_for_confirmation() override {}
  bool is_interactive() const override { return true; }
  void flush() override {}
};

TEST(TextRulesTest, HeaderKeysAndShortAges) {
  // Letters become lower case, and each run of other characters becomes one underscore. Nothing is
  // trimmed at the ends, so "  --  " gives "_" and not an empty key.
  struct {
    std::string in, key;
  } keys[] = {{"Package Name", "package_name"},
              {"package-name", "package_name"},
              {"PACKAGE NAME", "package_name"},
              {"  --  ", "_"},
              {"Useful error message", "useful_error_message"},
              {"v1.2", "v1_2"}};
  for (auto& c : keys) EXPECT_EQ(header_key(c.in), c.key) << c.in;

  // Ages are cut down to whole units, never rounded up: 90s is "1m" and 3599s is still "59m". The
  // pairs sit on both sides of each change of unit, and 800 days over 365 gives "2y".
  struct {
    std::chrono::nanoseconds age;
    std::string text;
  } ages[] = {{0s, "0s"},           {59s, "59s"},        {90s, "1m"},    {3599s, "59m"},
              {3600s, "1h"},        {86399s, "23h"},     {86400s, "1d"}, {364 * 86400s, "364d"},
              {365 * 86400s, "1y"}, {800 * 86400s, "2y"}};
  for (auto& c : ages) EXPECT_EQ(short_age(c.age), c.text);
}

TEST(TextRulesTest, LineDiffMatchesEndsAndPrefersOldOnlyLines) {
  // "a", "c" and "z" match. Where "b" was replaced by "x", the old line is listed before the new
  // one.
  auto d = diff_lines({"a", "b", "c", "z"}, {"a", "x", "c", "y", "z"});
  std::vector<std::pair<std::string, DiffKind>> got;
  for (auto& l : d) got.emplace_back(l.text, l.kind);
  std::vector<std::pair<std::string, DiffKind>> want = {
      {"a", DiffKind::kCommon}, {"b", DiffKind::kOldOnly}, {"x", DiffKind::kNewOnly},
      {"c", DiffKind::kCommon}, {"y", DiffKind::kNewOnly}, {"z", DiffKind::kCommon}};
  EXPECT_EQ(got, want);
  // `left` and `right` count from zero in the old and the new list. "x" is at 1 in the new one,
  // while the shared "z" is at 3 in the old and 4 in the new.
  EXPECT_EQ(d[2].right, 1);
  EXPECT_EQ(d[1].left, 1);
  EXPECT_EQ(d[5].left, 3);
  EXPECT_EQ(d[5].right, 4);

  EXPECT_TRUE(diff_lines({}, {}).empty());
  // An empty string is a line like any other: it matches its counterpart, and only the two lines
  // after it are new.
  auto only_new = diff_lines({""}, {"", "one", "two"});
  ASSERT_EQ(only_new.size(), 3u);
  EXPECT_EQ(only_new[1].kind, DiffKind::kNewOnly);
}

TEST(StatusLoggingUITest, LogLinesWithAgesAndBlocks) {
  // Keeps a colour setting in the caller's environment from adding escape codes to the expected
  // texts.
  kube::testing::ScopedEnv no_force_color("FORCE_COLOR", "0");
  auto ui = std::make_shared<RecordingUI>();
  auto now = Clock::now();
  StatusLoggingUI status(ui, [&] { return now; });

  // With an empty message no block follows, so this call accounts for one operation and the next
  // one for two.
  status.print_log_line("Fetching", "", false, now - 90s);
  status.print_log_line("Deploying", "line1\n\nline3", true, now);
  std::string clock_old = base::format_clock(now - 90s), clock_now = base::format_clock(now);
  ASSERT_EQ(ui->ops.size(), 3u);
  EXPECT_EQ(ui->ops[0], std::make_pair(std::string("begin"), clock_old + ": Fetching (1m ago)\n"));
  // At age zero the "(... ago)" part is dropped, but the space before it stays, hence "Deploying "
  // with a trailing space.
  EXPECT_EQ(ui->ops[1], std::make_pair(std::string("begin"), clock_now + ": Deploying \n"));
  EXPECT_EQ(ui->ops[2], std::make_pair(std::string("block"),
                                       std::string("\t    | line1\n\t    | \n\t    | line3\n")));

  // The text "x\n" splits into "x" and an empty last line, and that one also gets the margin and a
  // pair of colour codes around nothing.
  EXPECT_EQ(StatusLoggingUI::indented_block("x\n", true, true),
            "\t    | \x1b[31mx\x1b[0m\n\t    | \x1b[31m\x1b[0m\n");
}

TEST(StatusLoggingUITest, BlockDiffPrintsOnlyNewLines) {
  auto ui = std::make_shared<RecordingUI>();
  StatusLoggingUI status(ui);
  // The old text is the beginning of the new one, so only "c" and "d" are left. The newline at the
  // end adds no empty row, and no clock line is printed.
  status.print_message_block_diff("a\nb\n", "a\nb\nc\nd\n", Clock::now());
  EXPECT_EQ(ui->out(), "\t    | c\n\t    | d\n");
}

TEST(MessagesUITest, DedupingDropsRepeatsWithinThirtySeconds) {
  auto ui = std::make_shared<RecordingUI>();
  auto now = Clock::now();
  auto clock = [&] { return now; };
  // Both layers read the same clock, so the time stamped on a message and the time used to judge
  // repeats move together.
  auto plain = std::make_shared<PlainMessagesUI>(ui, clock);
  DedupingMessagesUI dedup(plain, clock);

  dedup.notify_section("Waiting for generation 2");
  now += 10s;
  dedup.notify_section("Waiting for generation 2");
  dedup.notify_section("other");
  // The next call comes 41 seconds after the message was printed and 31 after its repeat was
  // dropped, so it is past the 30 seconds whichever of them is counted from.
  now += 31s;
  dedup.notify_section("Waiting for generation 2");
  // Four calls, three operations: the repeat after 10 seconds is gone, while "other" passes
  // because its text differs.
  ASSERT_EQ(ui->ops.size(), 3u);
  EXPECT_NE(ui->ops[0].second.find(": Waiting for generation 2\n"), std::string::npos);
  EXPECT_NE(ui->ops[1].second.find(": other\n"), std::string::npos);
  EXPECT_EQ(ui->ops[2].second, base::format_clock(now) + ": Waiting for generation 2\n");

  // Sent to the inner UI directly, without the check for repeats. Each message is an operation of
  // its own, so three become five.
  plain->notify({"one", "two"});
  EXPECT_EQ(ui->ops.size(), 5u);
}

TEST(AuthoringUITest, StyledTexts) {
  auto ui = std::make_shared<RecordingUI>();
  AuthoringUIImpl plain(ui, false);
  plain.print_cmd_execution_text("tolvan sync");
  // Unlike the log blocks above, the empty line between the two outputs gets no margin here.
  plain.print_cmd_execution_output("out1\n\nout2");
  plain.print_header_with_context_text("Step", "fetch");
  // The percent sign checks that the text is printed as it is and not used as a format.
  plain.print_informational_text("100% of this text is kept as written");
  EXPECT_EQ(
      ui->out(),
      "\n\t    | $ tolvan sync\n\t    | out1\n\n\t    | out2\nStep: fetch\n100% of this text is "
      "kept as written");

  auto ui2 = std::make_shared<RecordingUI>();
  AuthoringUIImpl colored(ui2, true);
  colored.print_actionable_text("Next");
  colored.ask_for_text("Name", "x", nullptr);
  // The line break stays outside the bold codes, so only the word itself is styled.
  EXPECT_EQ(ui2->ops[0].second, "\n\x1b[1mNext\x1b[0m");
  EXPECT_EQ(ui2->ops[1].second, "\x1b[1m> \x1b[0mName");
}

TEST(TableTest, ColumnCheckAndCells) {
  RecordingUI ui;
  plugin::ui::Table table;
  table.header = {{"namespace", "Namespace", true},
                  {"name", "Name", false},
                  {"package_name", "Package Name", false}};
  // Names are compared in header-key form, so "PACKAGE-NAME" finds the column package_name, and
  // the order in which they are given does not matter.
  EXPECT_NO_THROW(print_table(ui, {"name", "PACKAGE-NAME", "Namespace"}, table));
  EXPECT_EQ(ui.tables.size(), 1u);
  try {
    print_table(ui, {"foo", "name", "bar baz"}, table);
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    // All unknown names are reported together, in the order and spelling they were given; the
    // valid "name" is not among them.
    EXPECT_STREQ(e.what(), "invalid column names: foo,bar baz");
  }
  // Still one table: the names are checked before anything is printed, so a bad request leaves no
  // partial output.
  EXPECT_EQ(ui.tables.size(), 1u);

  // The limit counts the characters kept from the text, and the dots come on top: 5 and 3 make 8
  // here. value() still holds the full text.
  ValueTruncated t(plugin::ui::new_value_string("abcdefgh"), 5);
  EXPECT_EQ(t.string(), "abcde...");
  EXPECT_EQ(t.value().string(), "abcdefgh");
  EXPECT_EQ(ValueTruncated(plugin::ui::new_value_string("abc"), 5).string(), "abc");
  EXPECT_EQ(new_value_namespace("")->string(), "(cluster)");
  EXPECT_EQ(new_value_namespace("ns")->string(), "ns");

  // The parts are compared as numbers, so 10 is above 9, where plain text would order them the
  // other way. A leading "v" makes no difference.
  EXPECT_EQ(ValueSemver("v1.10.0").compare(ValueSemver("1.9.0")), 1);
  EXPECT_EQ(ValueSemver("1.0.0").compare(ValueSemver("v1.0.0")), 0);
  // A text that names no version is not 0.0.0: it stays itself, after all versions.
  EXPECT_EQ(ValueSemver("garbage").compare(ValueSemver("0.0.0")), 1);
  EXPECT_EQ(ValueSemver("0.0.0").compare(ValueSemver("garbage")), -1);
  // Neither text is a version, so they are compared as text, and "1.x" comes before "latest".
  EXPECT_EQ(ValueSemver("1.x").compare(ValueSemver("latest")), -1);
  EXPECT_EQ(ValueSemver("latest").compare(ValueSemver("latest")), 0);
  EXPECT_EQ(ValueSemver("garbage").string(), "garbage");
  // A pre-release comes before the release it leads up to, as semantic versioning orders them.
  EXPECT_EQ(ValueSemver("1.0.0-rc.1").compare(ValueSemver("1.0.0")), -1);
}

TEST(NamespaceTest, SharedNamespaceGuard) {
  SecureNamespaceFlags guard;
  EXPECT_THROW(guard.check_for_disallowed_shared_namespaces("default"), base::Error);
  EXPECT_THROW(guard.check_for_disallowed_shared_namespaces("kube-public"), base::Error);
  // The match is exact, including case, so "Default" passes although "default" is refused.
  EXPECT_NO_THROW(guard.check_for_disallowed_shared_namespaces("Default"));
  EXPECT_NO_THROW(guard.check_for_disallowed_shared_namespaces("kube-system"));
  try {
    // The checks above already prove that this call throws, so only the wording is examined here.
    guard.check_for_disallowed_shared_namespaces("default");
  } catch (const base::Error& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "Creating sensitive resources in a shared namespace (default)(hint: Specify a namespace "
        "using the '-n' flag or use kubeconfig to change default namespace 'kubectl config "
        "set-context --current --namespace=private-namespace'.Or use "
        "'--dangerous-allow-use-of-shared-namespace' to allow use of shared namespace)");
  }
  guard.allowed_shared_namespaces = true;
  EXPECT_NO_THROW(guard.check_for_disallowed_shared_namespaces("default"));
}

TEST(ExamplesTest, DescriptionDropsTheNameFlag) {
  std::vector<Example> ex = {
      {"Delete package install", {"package", "installed", "delete", "-i", "sample-pkg-install"}},
      {"List", {"package", "installed", "list"}}};
  // With the last argument true the "-i" goes but its value stays, as a positional argument. A
  // description line ends in a space, an empty line separates two examples, and no newline follows
  // the last one.
  EXPECT_EQ(
      examples_description(ex, "-i", "jex", true),
      "# Delete package install \njex package installed delete sample-pkg-install\n\n# List \n"
      "jex package installed list");
  // 71 characters cover the 26 of the description line and 45 of the command line. The cut falls
  // inside the name, after the "-i" that has to be kept this time.
  EXPECT_EQ(examples_description(ex, "-i", "jex", false).substr(0, 71),
            "# Delete package install \njex package installed delete -i sample-pkg-in");
}

TEST(InputFileTest, StdinAndFiles) {
  std::istringstream in("from stdin\nsecond line");
  // std::cin reads from this local stream for one call. The old buffer has to go back before `in`
  // is destroyed, or std::cin would be left pointing at a dead buffer.
  auto* old = std::cin.rdbuf(in.rdbuf());
  EXPECT_EQ(new_input_file("-")->bytes(), "from stdin\nsecond line");
  std::cin.rdbuf(old);

  auto path = std::filesystem::temp_directory_path() / "core_test_input.yml";
  std::ofstream(path) << "a: 1\n";
  EXPECT_EQ(new_input_file(path.string())->bytes(), "a: 1\n");
  std::filesystem::remove(path);
  // The same path that was read a moment ago has just been removed, so the missing file is the
  // only difference.
  EXPECT_THROW(new_input_file(path.string())->bytes(), base::Error);
}

TEST(WorkDirTest, PathsAndTheFolderCheck) {
  // Without a folder a path stays as it is. With one it is joined by a single slash even if the
  // folder already ends in one, and an absolute path is left alone.
  EXPECT_EQ(WorkDir().path("package-build.yml"), "package-build.yml");
  EXPECT_EQ(WorkDir("pkg").path("package-build.yml"), "pkg/package-build.yml");
  EXPECT_EQ(WorkDir("pkg/").path("out/packages"), "pkg/out/packages");
  EXPECT_EQ(WorkDir("pkg").path("/abs/file"), "/abs/file");

  const auto scratch =
      std::filesystem::temp_directory_path() / ("work-dir-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  std::ofstream(scratch / "file") << "x";
  // With no folder named there is nothing to change to, so the check passes.
  EXPECT_NO_THROW(WorkDir().check());
  EXPECT_NO_THROW(WorkDir(scratch.string()).check());
  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      {(scratch / "missing").string(),
       "chdir " + (scratch / "missing").string() + ": no such file or directory"},
      {(scratch / "file").string(), "chdir " + (scratch / "file").string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    try {
      WorkDir(c.dir).check();
      ADD_FAILURE() << c.dir << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
  std::filesystem::remove_all(scratch);
}

TEST(WorkDirTest, ErrorsNameFilesRelativeToTheFolder) {
  // In these rows a path begins after a space, a quote or a parenthesis. Each place is rewritten,
  // so the second message loses "/tmp/pkg/" twice.
  struct Case {
    std::string dir;
    std::string message;
    std::string want;
  } cases[] = {
      {"/tmp/pkg", "open /tmp/pkg/package-build.yml: no such file or directory",
       "open package-build.yml: no such file or directory"},
      {"/tmp/pkg", "Reading config '/tmp/pkg/a.yml': open /tmp/pkg/a.yml: denied",
       "Reading config 'a.yml': open a.yml: denied"},
      {"pkg", "mkdir (pkg/out) \"pkg/x\"", "mkdir (out) \"x\""},
      // Only where a path begins: the same letters inside another path stay.
      {"pkg", "stat /srv/pkg/a and mypkg/b", "stat /srv/pkg/a and mypkg/b"},
      {"", "open pkg/a: no such file", "open pkg/a: no such file"},
  };
  for (const auto& c : cases) {
    try {
      WorkDir(c.dir).relative_errors([&] { throw base::Error(c.message).with_tag("T"); });
      ADD_FAILURE() << c.message << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.want);
      // The error is thrown again with a shorter text, and its tag must survive that, or callers
      // that sort errors by tag would no longer recognize it.
      EXPECT_EQ(e.tag(), "T") << c.message;
    }
  }
  // The result of the call is handed through when nothing is thrown.
  EXPECT_EQ(WorkDir("pkg").relative_errors([] { return 7; }), 7);
}

TEST(InterruptScopeTest, RunStepEndsAStepWithInterruptedWhenASignalArrived) {
  {
    // Each block has its own scope and closes it before the next begins. If they were nested, a
    // signal from one block would make the following scope start out interrupted.
    const InterruptScope scope;
    EXPECT_EQ(scope.run_step([] { return 3; }), 3);
    try {
      scope.run_step([] { throw base::Error("tool failed"); });
      // ADD_FAILURE records the failure and goes on, while FAIL would return from the test and
      // skip the blocks below.
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "tool failed");  // no signal: the step's own error
    }
  }
  {
    // A signal during a step that succeeds, and one during a step that fails because of it.
    const InterruptScope scope;
    try {
      scope.run_step([] {
        ::raise(SIGINT);
        // The step succeeds, yet its value is discarded: run_step throws "Interrupted", so the
        // caller does not carry on with the next step.
        return 1;
      });
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_TRUE(is_interrupted(e)) << e.message();
      EXPECT_EQ(e.message(), "Interrupted");
    }
  }
  {
    const InterruptScope scope;
    try {
      scope.run_step([] {
        ::raise(SIGTERM);
        // Stands for a tool that died from the same signal. Its own error is replaced, so the user
        // is told of the interruption and not of a broken tool.
        throw base::Error("signal: interrupt");
      });
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_TRUE(is_interrupted(e)) << e.message();
    }
  }
}

// A caught signal: scopes opened after it within the interrupted one start interrupted (so a step
// that opens its own scope does not run on as if nothing happened), the clients built through
// ignoring_interrupt get a token that no signal requests, and the signal is kept for the exit
// status.
TEST(InterruptScopeTest, ACaughtSignalReachesNestedScopesButNotIgnoringOnes) {
  const InterruptScope outer;
  EXPECT_FALSE(interrupt_token().stop_requested());
  ::raise(SIGTERM);
  // The watcher turns the signal into the stop request.
  for (int i = 0; i < 500 && !outer.interrupted(); ++i) {
    // The stop request arrives from elsewhere at some later moment, so the test polls for it: at
    // most 500 rounds of 10 ms, about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The checks below all depend on the interrupt having arrived, so the test ends here if it has
  // not.
  ASSERT_TRUE(outer.interrupted());
  EXPECT_EQ(interrupt_signal(), SIGTERM);
  {
    const InterruptScope inner;
    EXPECT_TRUE(inner.interrupted());
    EXPECT_TRUE(interrupt_token().stop_requested());
  }
  const std::stop_token hidden = ignoring_interrupt([] { return interrupt_token(); });
  // stop_possible is stricter than stop_requested: false means that the token has no stop source
  // at all, so no later signal can reach it either.
  EXPECT_FALSE(hidden.stop_possible());
  EXPECT_TRUE(interrupt_token().stop_requested());  // the scope is active again afterwards
}

}  // namespace
}  // namespace trisk::cmd::core
