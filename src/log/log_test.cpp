/*
 * Checks the logging library from its smallest pieces up to process exit. Plain tests call the
 * threshold parsers, the body builder and the header formatter directly and compare exact text.
 * Fixture tests log through Logger objects into string streams and scratch files, so they see
 * which lines reach the terminal, the log file and the audit file. Writer settings outlive a
 * single test, so the fixture resets them before and after each one. Cases that end the process
 * run as death tests and are judged by exit code and stderr text.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

namespace logging {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a check that some text is absent proves something only beside a check that other text is
// present.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch directory and the process-wide writer pointed at string streams.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("log_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left by an aborted run could hold old log files under
    // the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    reset_writer();
    writer().set_stdout(&out_);
    writer().set_stderr(&err_);
  }
  void TearDown() override {
    // Must come before the fixture is destroyed: the writer would otherwise keep pointers to out_
    // and err_ after their end. It also detaches the log files before their directory is removed.
    reset_writer();
    fs::remove_all(dir_);
  }
  // Verbosity is not among the settings reset here, so a change to it carries over to later tests
  // in the same process.
  static void reset_writer() {
    writer().set_stdout(nullptr);
    writer().set_stderr(nullptr);
    writer().set_file("");
    writer().set_audit_log("");
    writer().quiet_mode(false);
    writer().show_timestamp(false);
  }
  static Logger logger_with_threshold(std::int32_t t) {
    return Logger(std::make_shared<std::int32_t>(t));
  }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST(ParseThreshold, AcceptsOnlyUnsigned32BitDecimals) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  };
  // Input must be bare decimal digits: signs, spaces, separators and hex prefixes give nullopt.
  // The range has two edges: 2147483647 is the largest value returned as itself, 4294967295 is
  // still accepted but comes back as 2147483647, and 4294967296 is refused.
  const Case cases[] = {
      {"3", 3},
      {"0", 0},
      {"007", 7},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      // Above the signed range the threshold is held at its maximum instead of turning negative.
      {"4294967295", std::numeric_limits<std::int32_t>::max()},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"1_0", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_threshold(c.text), c.want) << c.text;
  }
}

TEST(ThresholdFromEnv, DefaultsAndWarnsOnBadValues) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int32_t want;
    const char* warning;
  };
  // Unset and empty both mean the default of 3 without a warning, while unusable text gives 3 with
  // one. The tab case shows that the value is escaped when quoted, which keeps the warning on one
  // line.
  const Case cases[] = {
      {nullptr, 3, ""},
      {"", 3, ""},
      {"0", 0, ""},
      {"8", 8, ""},
      {"abc", 3, "invalid value \"abc\" for JEX_CLI_LOG_LEVEL\n"},
      {"-2", 3, "invalid value \"-2\" for JEX_CLI_LOG_LEVEL\n"},
      {"a\tb", 3, "invalid value \"a\\tb\" for JEX_CLI_LOG_LEVEL\n"},
  };
  for (const auto& c : cases) {
    // A null pointer may be passed neither to setenv nor to a stream, hence this branch and the
    // conditional in the failure label below.
    if (c.value) {
      ::setenv(kLogLevelEnv, c.value, 1);
    } else {
      ::unsetenv(kLogLevelEnv);
    }
    // A fresh stream for each case, so the empty warnings expected for good values prove that
    // nothing was printed.
    std::ostringstream err;
    EXPECT_EQ(threshold_from_env(err), c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(err.str(), c.warning);
  }
  ::unsetenv(kLogLevelEnv);
}

TEST(Flatten, BuildsBodyFromPairs) {
  struct Case {
    std::string name;
    std::string prefix;
    KeyValues kv;
    std::string want;
  };
  // The msg value moves to the front wherever it stands in the list, the error text follows it
  // after a colon, and the other pairs come after as key=value. The space before a pair stays even
  // when there is no message, as in the list/map/none case.
  const std::vector<Case> cases = {
      {"message and values",
       "",
       {"count", 3, "name", "a", "msg", "[i] ready"},
       "[i] ready count=3 name=\"a\"\n"},
      {"prefix", "a/b", {"msg", "[i] hello"}, "[a/b] [i] hello\n"},
      {"error after message",
       "",
       {"msg", "[x] failed", "error", base::Error("boom")},
       "[x] failed: boom\n"},
      {"error without message", "", {"error", base::Error("boom")}, "boom\n"},
      {"repeated key keeps first place, latest value",
       "",
       {"a", 1, "b", 2, "a", "x", "msg", "m"},
       "m a=\"x\" b=2\n"},
      {"json values are compact",
       "",
       {"list", nlohmann::json::array({1, "two"}), "map", nlohmann::json{{"k", true}}, "none",
        nullptr},
       " list=[1,\"two\"] map={\"k\":true} none=null\n"},
      {"error value under another key serialises as its text",
       "",
       {"cause", base::Error("deep"), "msg", "m"},
       "m cause=\"deep\"\n"},
      {"existing line break kept single", "", {"msg", "done\n"}, "done\n"},
      {"empty text becomes a line break", "", {}, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatten(c.prefix, c.kv), c.want) << c.name;
  }
}

TEST(Flatten, RejectsMalformedLists) {
  struct Case {
    KeyValues kv;
    std::string want;
  };
  // The messages are compared in full, so their wording is fixed by this table. The offending key
  // is shown as compact JSON if it is an array and as its plain text if it is an Error.
  const std::vector<Case> cases = {
      {{"a", 1, "b"}, "log entry cannot have odd number off keyAndValues"},
      {{7, "x"}, "WARNING: key is not a string: 7"},
      {{nlohmann::json::array({"a", 1}), "x"}, "WARNING: key is not a string: [\"a\",1]"},
      {{nullptr, "x"}, "WARNING: key is not a string: null"},
      {{base::Error("e"), "x"}, "WARNING: key is not a string: e"},
      {{"msg", 5}, "WARNING: the msg value is not of type string: 5"},
      {{"error", "not an error"}, "WARNING: the error value is not of type error: not an error"},
  };
  for (const auto& c : cases) {
    try {
      flatten("", c.kv);
      // Without this a call that returns normally would let the case pass unnoticed.
      ADD_FAILURE() << "no failure for " << c.want;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
  // Text that is not UTF-8 has no JSON form.
  try {
    // The bytes 0xff and 0xfe never occur in valid UTF-8.
    flatten("", {"bad", std::string("\xff\xfe"), "msg", "m"});
    ADD_FAILURE() << "invalid UTF-8 was serialised";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.message(), ::testing::StartsWith("Failed to marshal "));
    // Requires some detail after the fixed prefix without tying the test to the wording of that
    // detail.
    EXPECT_GT(e.message().size(), std::string("Failed to marshal ").size());
  }
}

TEST(FormatHeader, LocalTimeWithZoneOffset) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv; after that
  // old_tz is only tested for null.
  std::string saved = old_tz ? old_tz : "";
  using namespace std::chrono;
  // 2026-04-03T13:04:05Z
  auto t = sys_days{year{2026} / 4 / 3} + hours{13} + minutes{4} + seconds{5} + milliseconds{678};
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX TZ strings count hours west of Greenwich, so the sign is the reverse of the printed
  // offset: CET-2 is two hours ahead and prints +02:00. XYZ+5:30 is behind, and 13:04:05 less 5:30
  // gives 07:34:05. The 678 milliseconds are dropped, not rounded up.
  const Case cases[] = {
      {"UTC0", "2026-04-03T13:04:05Z "},
      {"CET-2", "2026-04-03T15:04:05+02:00 "},
      {"XYZ+5:30", "2026-04-03T07:34:05-05:30 "},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(format_header(t, std::nullopt), c.want) << c.tz;
  }
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(format_header(t, std::make_pair(std::string("main.cpp"), 42)),
            "2026-04-03T13:04:05Z [main.cpp:42] ");
  EXPECT_EQ(format_header(t, std::make_pair(std::string(), 0)), "2026-04-03T13:04:05Z [???:1] ");
  // An unset TZ selects the system's zone while an empty one does not, so the two states are
  // restored differently.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(LogTest, LineTypesIndicatorsAndStreams) {
  Logger log = logger_with_threshold(3);
  log.info("ready", {"count", 3, "name", "a"});
  log.warning("careful");
  log.success("done");
  log.error(base::Error("boom"), "");
  log.errorf("failed {} times", 2);
  log.infof("plain");
  log.warningf("w{}", 1);
  log.successf("ok {}", "x");
  log.outputf("result {}", 42);
  // Timestamps are off in the fixture, which allows an exact comparison. The empty message passed
  // with boom still gets its indicator, so the joined text reads "[x] : boom".
  EXPECT_EQ(err_.str(),
            "[i] ready count=3 name=\"a\"\n"
            "[!] careful\n"
            "[ok] done\n"
            "[x] : boom\n"
            "[x] failed 2 times\n"
            "[i] plain\n"
            "[!] w1\n"
            "[ok] ok x\n");
  EXPECT_EQ(out_.str(), "result 42\n");
}

TEST_F(LogTest, ReturnedLengthIsTerminalText) {
  // "body\n" counts 5 characters. With timestamps on, the 7 of "HEADER " are added to make 12, but
  // an Output line never carries the header and stays at 4 for "out\n".
  EXPECT_EQ(writer().write("HEADER ", "body\n", true, 0, LineType::Info), 5u);
  writer().show_timestamp(true);
  EXPECT_EQ(writer().write("HEADER ", "body\n", true, 0, LineType::Info), 12u);
  EXPECT_EQ(writer().write("HEADER ", "out\n", true, 0, LineType::Output), 4u);
  // Nothing reaches the terminal, yet the length is still that of the terminal text.
  writer().quiet_mode(true);
  EXPECT_EQ(writer().write("HEADER ", "body\n", true, 0, LineType::Info), 12u);
  EXPECT_EQ(err_.str(), "body\nHEADER body\n");
  EXPECT_EQ(out_.str(), "out\n");
}

TEST_F(LogTest, TimestampsOnTerminalLinesButNeverOnOutput) {
  writer().show_timestamp(true);
  Logger log = logger_with_threshold(3);
  log.info("hello");
  log.outputf("plain");
  // The time depends on the clock, so only its shape is checked. regex_match must cover the whole
  // text, so any extra output fails too.
  EXPECT_TRUE(std::regex_match(
      err_.str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[i\] hello\n)")))
      << err_.str();
  EXPECT_EQ(out_.str(), "plain\n");
}

TEST_F(LogTest, ShowCallerNamesTheCallSite) {
  writer().show_timestamp(true);
  Logger log = logger_with_threshold(3).with_show_caller(true);
  // The two log calls must stay on the two lines directly after this one; even a comment inserted
  // between them shifts the expected numbers.
  int line = __LINE__ + 1;
  log.info("here");
  log.infof("there");
  std::string want = "[log_test.cpp:" + std::to_string(line) + "] [i] here\n";
  std::string want_f = "[log_test.cpp:" + std::to_string(line + 1) + "] [i] there\n";
  EXPECT_NE(err_.str().find(want), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find(want_f), std::string::npos) << err_.str();
}

TEST_F(LogTest, DerivedLoggersAreCopiesSharingTheThreshold) {
  auto threshold = std::make_shared<std::int32_t>(3);
  Logger base_logger(threshold);
  Logger named = base_logger.with_name("a").with_name("b");
  Logger valued = base_logger.with_values({"k", 1});
  Logger deeper = valued.with_values({"j", 2});
  Logger v5 = base_logger.v(5);
  Logger l2 = base_logger.clone_with_level(2);
  Logger depth = base_logger.with_call_depth(4);

  EXPECT_EQ(base_logger.prefix(), "");
  EXPECT_EQ(base_logger.values().size(), 0u);
  EXPECT_EQ(base_logger.level(), 0);
  // The size counts keys and values separately, so one pair is 2 and the inherited pair plus a new
  // one is 4.
  EXPECT_EQ(valued.values().size(), 2u);
  EXPECT_EQ(deeper.values().size(), 4u);
  EXPECT_EQ(named.prefix(), "a/b");
  EXPECT_EQ(v5.level(), 5);
  EXPECT_EQ(l2.level(), 2);
  EXPECT_EQ(depth.call_depth(), 4);
  EXPECT_EQ(base_logger.call_depth(), 0);
  EXPECT_EQ(base_logger.clone().threshold(), threshold);

  // A logger is enabled while its level is not above the threshold: 2 passes against 3, 5 does
  // not, and 5 passes once the threshold is 5.
  EXPECT_TRUE(l2.enabled());
  EXPECT_FALSE(v5.enabled());
  *threshold = 5;  // the copies see a change of the shared threshold
  EXPECT_TRUE(v5.enabled());
  EXPECT_TRUE(Logger().v(1000).enabled());  // no threshold: always enabled

  named.info("hi");
  deeper.info("x", {"k", 9});
  // The k given in the call replaces the inherited value 1 but keeps its place ahead of j.
  EXPECT_EQ(err_.str(), "[a/b] [i] hi\n[i] x k=9 j=2\n");
}

TEST_F(LogTest, MalformedListBecomesWarnLineAndEmptyBody) {
  writer().set_file((dir_ / "log.txt").string());
  Logger log = logger_with_threshold(3);
  log.info("lost", {"a", 1, "b"});
  EXPECT_EQ(err_.str(), "log entry cannot have odd number off keyAndValues\n");
  // The file gets the warning (no header) and then the header alone for the empty line.
  std::string file = read_file(dir_ / "log.txt");
  // The pattern ends right after the header's trailing space and must match the whole file, so an
  // added body or line break would fail.
  EXPECT_TRUE(std::regex_match(
      file, std::regex("log entry cannot have odd number off keyAndValues\n\\d{4}-\\S+ ")))
      << file;
}

TEST_F(LogTest, ThresholdZeroKeepsDefaultLevelAndFilesStillGetQuietLines) {
  writer().set_file((dir_ / "log.txt").string());
  writer().set_audit_log((dir_ / "audit.txt").string());
  Logger log = logger_with_threshold(0);
  log.info("visible");
  // Level 1 is above the threshold of 0, which holds it back from the terminal but from neither
  // file.
  log.v(1).info("hidden");
  EXPECT_EQ(err_.str(), "[i] visible\n");
  for (const char* name : {"log.txt", "audit.txt"}) {
    std::string file = read_file(dir_ / name);
    EXPECT_NE(file.find("[i] visible\n"), std::string::npos) << name;
    EXPECT_NE(file.find("[i] hidden\n"), std::string::npos) << name;
  }
}

TEST_F(LogTest, FileLevelsAuditBelowNineLogUpToVerbosity) {
  writer().set_file((dir_ / "sub" / "deeper" / "log.txt").string());
  writer().set_audit_log((dir_ / "audit" / "audit.txt").string());
  Logger log;  // no threshold
  log.v(9).info("nine");
  log.v(8).info("eight");
  log.v(5).info("five before");
  // Relies on the starting limit, so a test that runs earlier in the same process must not raise
  // the verbosity above 4.
  EXPECT_EQ(file_verbosity_limit(), 4);
  writer().set_verbosity(5);
  log.v(5).info("five after");
  writer().set_verbosity(2);  // never lowers the limit
  EXPECT_EQ(writer().verbosity(), 2);
  EXPECT_EQ(file_verbosity_limit(), 5);
  log.v(5).info("five again");
  log.info("zero");

  // Read without resetting the writer, so lines must have reached the file by the time the log
  // call returned.
  std::string audit = read_file(dir_ / "audit" / "audit.txt");
  EXPECT_EQ(audit.find("nine"), std::string::npos);
  for (const char* s : {"eight", "five before", "five after", "zero"}) {
    EXPECT_NE(audit.find(s), std::string::npos) << s;
  }
  std::string file = read_file(dir_ / "sub" / "deeper" / "log.txt");
  // "five before" was logged while the limit was 4, and raising the limit later does not bring it
  // back.
  for (const char* s : {"nine", "eight", "five before"}) {
    EXPECT_EQ(file.find(s), std::string::npos) << s;
  }
  for (const char* s : {"five after", "five again", "zero"}) {
    EXPECT_NE(file.find(s), std::string::npos) << s;
  }

  // Created owner-only: directories rwx------, files rw------- (before the umask).
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~mask);
  ASSERT_EQ(::stat((dir_ / "sub" / "deeper" / "log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
}

TEST_F(LogTest, QuietModeSilencesTerminalOnly) {
  writer().set_file((dir_ / "log.txt").string());
  writer().quiet_mode(true);
  Logger log;
  log.info("shh");
  log.outputf("out");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(), "");
  EXPECT_NE(read_file(dir_ / "log.txt").find("[i] shh\n"), std::string::npos);
}

TEST_F(LogTest, FileErrorsEndTheProcess) {
  // A regular file where a parent directory is needed makes creating the path below it fail. The
  // temporary stream closes at the end of the statement, so the file exists before the death test
  // starts.
  std::ofstream(dir_ / "plain") << "x";
  std::string blocked = (dir_ / "plain" / "sub" / "log.txt").string();
  // The body runs in a child process, so its exit and writer changes leave this test untouched.
  // The pattern is matched against the child's real stderr, which is why the writer is first taken
  // off err_.
  EXPECT_EXIT(
      {
        writer().set_stderr(nullptr);
        writer().set_file(blocked);
        Logger().info("x");
      },
      ::testing::ExitedWithCode(1), "Unable to create log directory: .*/plain/sub");

  // Here the path exists but is a directory, so it is opening it for writing that fails.
  fs::create_directories(dir_ / "isdir");
  std::string is_dir = (dir_ / "isdir").string();
  EXPECT_EXIT(
      {
        writer().set_stderr(nullptr);
        writer().set_audit_log(is_dir);
        Logger().info("x");
      },
      ::testing::ExitedWithCode(1), "isdir");
}

TEST_F(LogTest, FatalLogsErrorAndExits) {
  EXPECT_EXIT(
      {
        writer().set_stderr(nullptr);
        fatal(base::Error("boom"), "", {"step", "fetch"});
      },
      ::testing::ExitedWithCode(1), "\\[x\\] : boom step=\"fetch\"");
  // The logger's name comes before the indicator, and a message that is not empty is joined to the
  // error text by a colon.
  EXPECT_EXIT(
      {
        writer().set_stderr(nullptr);
        Logger().with_name("entry").fatal(base::Error("bad"), "stopping");
      },
      ::testing::ExitedWithCode(1), "\\[entry\\] \\[x\\] stopping: bad");
}

TEST(DefaultLogger, IsLevelZeroWithSharedThreshold) {
  Logger& log = default_logger();
  EXPECT_EQ(log.level(), 0);
  // Stops the test on null, since the next comparison would also hold if both thresholds were
  // null.
  ASSERT_NE(log.threshold(), nullptr);
  EXPECT_EQ(log.with_name("x").threshold(), log.threshold());
  EXPECT_EQ(&default_logger(), &log);
}

}  // namespace
}  // namespace logging
