/*
 * Exercises the flag library through its public interface with GoogleTest: argument parsing, error
 * texts, warnings, usage layout and the text conversions. The parsing and usage tests build a
 * Fixture, whose flags write straight into its member variables, so a test parses an argument list
 * and then reads the variables, the returned words or the changed state. The two table-driven
 * tests build a new Fixture for each row, because parsing leaves state behind in both the flags
 * and the variables. Exact strings are compared, so a change to an error text or to usage spacing
 * has to be made here too.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// A flag set with one flag of every kind, and the variables they fill.
struct Fixture {
  bool yes = false;
  bool all = false;
  std::int64_t burst = 0;
  std::int32_t verbose = 0;
  float qps = 0;
  std::string url;
  std::string name;
  std::vector<std::string> columns;
  std::chrono::nanoseconds timeout{};
  // The flag values hold references to the variables above. Declared last, the set is destroyed
  // first, and a copied Fixture would have flags that still write to the original's variables.
  FlagSet fs;

  Fixture() {
    // Each definition also stores its default in the bound variable, so `burst` is 1000 once the
    // constructor ends, not its initial 0.
    fs.bool_var(yes, "yes", "y", false, "Assume yes for any prompt");
    fs.bool_var(all, "all-namespaces", "A", false, "All namespaces");
    fs.int_var(burst, "kube-api-burst", "", 1000, "Set Kubernetes API client burst limit");
    fs.int32_var(verbose, "verbose", "v", 0, "Log level");
    fs.float32_var(qps, "kube-api-qps", "", 1000, "Set Kubernetes API client QPS limit");
    fs.string_var(url, "url", "", "", "Repository URL");
    fs.string_var(name, "namespace", "n", "default", "Namespace");
    // The default is not empty, so the tests can tell replacing it from appending to it.
    fs.string_list_var(columns, "column", "", {"a", "b"}, "Filter to show only given columns");
    fs.duration_var(timeout, "wait-timeout", "", 5min, "Timeout");
  }
};

TEST(FlagParse, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Fixture&)> check;
    std::vector<std::string> positional;
  };
  // In a combined group, bool shorthands take no value, and the first flag that needs one takes
  // the rest of the word or, if nothing is left, the next word: `-yv7` sets yes and gives 7 to
  // verbose, while `-yAn x` gives x to namespace. A flag waiting for a value accepts the next word
  // even when it starts with dashes.
  const std::vector<Case> cases = {
      {{"--url=http://x", "a"}, [](auto& f) { EXPECT_EQ(f.url, "http://x"); }, {"a"}},
      {{"--url", "http://x"}, [](auto& f) { EXPECT_EQ(f.url, "http://x"); }, {}},
      {{"--url", "--not-a-flag"}, [](auto& f) { EXPECT_EQ(f.url, "--not-a-flag"); }, {}},
      {{"-n", "ns1"}, [](auto& f) { EXPECT_EQ(f.name, "ns1"); }, {}},
      {{"-nns2"}, [](auto& f) { EXPECT_EQ(f.name, "ns2"); }, {}},
      {{"-n=ns3"}, [](auto& f) { EXPECT_EQ(f.name, "ns3"); }, {}},
      {{"-yA"}, [](auto& f) { EXPECT_TRUE(f.yes && f.all); }, {}},
      {{"-yAn", "x"}, [](auto& f) { EXPECT_TRUE(f.yes && f.all && f.name == "x"); }, {}},
      {{"-yv7"}, [](auto& f) { EXPECT_TRUE(f.yes && f.verbose == 7); }, {}},
      {{"--yes=false"}, [](auto& f) { EXPECT_FALSE(f.yes); }, {}},
      {{"-y=false"}, [](auto& f) { EXPECT_FALSE(f.yes); }, {}},
      // A bool flag takes no separate value: "false" stays an argument.
      {{"--yes", "false"}, [](auto& f) { EXPECT_TRUE(f.yes); }, {"false"}},
      {{"a", "--yes", "b", "-n", "x", "c"},
       [](auto& f) { EXPECT_TRUE(f.yes && f.name == "x"); },
       {"a", "b", "c"}},
      {{"a", "--", "--yes", "-n"}, [](auto& f) { EXPECT_FALSE(f.yes); }, {"a", "--yes", "-n"}},
      {{"-", "x"}, [](auto&) {}, {"-", "x"}},
      {{"--kube-api-burst", "0x10"}, [](auto& f) { EXPECT_EQ(f.burst, 16); }, {}},
      {{"--kube-api-burst=-1_000"}, [](auto& f) { EXPECT_EQ(f.burst, -1000); }, {}},
      {{"--kube-api-qps=2.5"}, [](auto& f) { EXPECT_FLOAT_EQ(f.qps, 2.5f); }, {}},
      {{"--wait-timeout=1m30s"}, [](auto& f) { EXPECT_EQ(f.timeout, 90s); }, {}},
      // The first use replaces the default, later uses append; values are CSV.
      {{"--column", "x,y", "--column=z"},
       [](auto& f) {
         // "x,y" replaces the default {a, b}, then "z" is appended, giving three entries instead
         // of five.
         EXPECT_EQ(f.columns, (std::vector<std::string>{"x", "y", "z"}));
       },
       {}},
      {{"--column", R"("a,b",c)"},
       [](auto& f) {
         // The quotes keep the first comma inside its field, so the text splits into two values,
         // not three.
         EXPECT_EQ(f.columns, (std::vector<std::string>{"a,b", "c"}));
       },
       {}},
      {{"--column="}, [](auto& f) { EXPECT_TRUE(f.columns.empty()); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A list value remembers whether it was set before, so reusing one Fixture would make a later
    // `--column` row append to an earlier row's values.
    Fixture f;
    std::vector<std::string> positional;
    // A throw here ends the whole test and skips the remaining rows; the EXPECT checks below let
    // the loop go on.
    ASSERT_NO_THROW(positional = f.fs.parse(c.args));
    EXPECT_EQ(positional, c.positional);
    c.check(f);
  }
}

TEST(FlagParse, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // For combined shorthands the error quotes only the part still unread: `-yx` has already used up
  // y, so the text says "in -x". Invalid values name the flag as "-v, --verbose" when it has a
  // shorthand and as "--name" otherwise. 3000000000 is out of range because verbose is 32-bit,
  // with a maximum of 2147483647.
  const std::vector<Case> cases = {
      {{"--color"}, "unknown flag: --color"},
      {{"--color=x"}, "unknown flag: --color"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-yx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--url"}, "flag needs an argument: --url"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-yn"}, "flag needs an argument: 'n' in -n"},
      {{"--kube-api-burst", "abc"},
       R"(invalid argument "abc" for "--kube-api-burst" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--kube-api-burst=99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "--kube-api-burst" flag: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"-v", "3000000000"},
       R"(invalid argument "3000000000" for "-v, --verbose" flag: strconv.ParseInt: parsing "3000000000": value out of range)"},
      {{"--kube-api-qps=fast"},
       R"(invalid argument "fast" for "--kube-api-qps" flag: strconv.ParseFloat: parsing "fast": invalid syntax)"},
      {{"--yes=maybe"},
       R"(invalid argument "maybe" for "-y, --yes" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"--wait-timeout=5"},
       R"(invalid argument "5" for "--wait-timeout" flag: time: missing unit in duration "5")"},
      {{"--column", R"(a"b)"},
       R"(invalid argument "a\"b" for "--column" flag: parse error on line 1, column 2: bare " in non-quoted-field)"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    try {
      f.fs.parse(c.args);
      // Reached only when parse accepted the bad input; without it such a row would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(FlagParse, ChangedStateAndUndefinedHelp) {
  Fixture f;
  f.fs.parse({"--url=x", "--yes=false"});
  EXPECT_TRUE(f.fs.changed("url"));
  EXPECT_TRUE(f.fs.changed("yes"));  // set, even to its default
  EXPECT_FALSE(f.fs.changed("namespace"));
  EXPECT_EQ(f.fs.get_string("namespace"), "default");
  EXPECT_THROW(f.fs.parse({"--help"}), HelpRequested);
  // The group is read left to right: y is a known bool, then the undefined h asks for help.
  EXPECT_THROW(f.fs.parse({"-yh"}), HelpRequested);
}

TEST(FlagParse, DeprecatedFlagsWarn) {
  Fixture f;
  f.fs.mark_deprecated("url", "use --namespace instead");
  f.fs.mark_shorthand_deprecated("namespace", "use --namespace");
  std::vector<std::string> warnings;
  // The null pointer skips the dash position so that the warnings list can be passed.
  f.fs.parse({"--url", "u", "-n", "x"}, nullptr, &warnings);
  // Deprecation only warns; the value is still stored.
  EXPECT_EQ(f.url, "u");
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Flag --url has been deprecated, use --namespace instead",
                                      "Flag shorthand -n has been deprecated, use --namespace"}));
  // Deprecated flags leave the usage; a deprecated shorthand leaves the shorthand column.
  EXPECT_EQ(f.fs.flag_usages().find("--url"), std::string::npos);
  // Six blanks stand where "  -n, " would be, which keeps the long names in one column.
  EXPECT_NE(f.fs.flag_usages().find("      --namespace string"), std::string::npos);
}

TEST(FlagParse, ArgsLenAtDash) {
  Fixture f;
  // Starts at a value that neither parse should leave there.
  int at = 0;
  f.fs.parse({"a", "-y", "b", "--", "c"}, &at);
  // Only a and b count; the flag -y is not among the words before the dash.
  EXPECT_EQ(at, 2);
  f.fs.parse({"a"}, &at);
  // The second parse has to overwrite the 2 left by the first.
  EXPECT_EQ(at, -1);
}

TEST(FlagUsages, Layout) {
  Fixture f;
  // This binds a second flag to the variable behind all-namespaces and turns it true. The expected
  // text still shows no default for all-namespaces, since the printed default is the text saved
  // when a flag is defined, not the current value.
  f.fs.bool_var(f.all, "tty", "", true, "Force TTY-like output");
  f.fs.string_var(f.url, "kubeconfig", "", "", "Path to the kubeconfig file ($JEX_KUBECONFIG)");
  f.fs.mark_hidden("url");
  auto& hidden_list = f.fs.string_list_flag("hidden-list", "", {}, "not shown");
  hidden_list.hidden = true;
  f.fs.string_list_flag("empty-list", "", {}, "Empty by default");
  f.fs.duration_flag("zero-wait", "", 0s, "No default shown");
  // The backquoted word replaces the type name in the flag column and loses its quotes in the
  // description; the text after the newline is indented to the description column.
  f.fs.string_flag("file", "f", "", "Read from `path`\nsecond line");
  // The longest flag part, "      --wait-timeout duration", is 29 characters, so with three blanks
  // every description starts after 32. False, zero, empty string and empty list defaults are left
  // out.
  const std::string expected =
      "  -A, --all-namespaces          All namespaces\n"
      "      --column strings          Filter to show only given columns (default [a,b])\n"
      "      --empty-list strings      Empty by default\n"
      "  -f, --file path               Read from path\n"
      "                                second line\n"
      "      --kube-api-burst int      Set Kubernetes API client burst limit (default 1000)\n"
      "      --kube-api-qps float32    Set Kubernetes API client QPS limit (default 1000)\n"
      "      --kubeconfig string       Path to the kubeconfig file ($JEX_KUBECONFIG)\n"
      "  -n, --namespace string        Namespace (default \"default\")\n"
      "      --tty                     Force TTY-like output (default true)\n"
      "  -v, --verbose int32           Log level\n"
      "      --wait-timeout duration   Timeout (default 5m0s)\n"
      "  -y, --yes                     Assume yes for any prompt\n"
      "      --zero-wait duration      No default shown\n";
  EXPECT_EQ(f.fs.flag_usages(), expected);
}

TEST(FlagValues, TextForms) {
  // A comma, a quote or a leading space forces quoting, and an inner quote is doubled. The empty
  // last field is written as nothing, which leaves the trailing comma that the read below turns
  // back into an empty field.
  EXPECT_EQ(write_csv_line({"a", "b,c", "d\"e", " f", ""}), R"(a,"b,c","d""e"," f",)");
  EXPECT_EQ(read_csv_line(R"(a,"b,c","d""e",)"),
            (std::vector<std::string>{"a", "b,c", "d\"e", ""}));
  EXPECT_EQ(parse_int("0b101", 64), 5);
  EXPECT_EQ(parse_int("0o17", 64), 15);
  // A bare leading 0 means octal: 1*8 + 7 = 15. That is also why "08" is refused further down, 8
  // not being an octal digit.
  EXPECT_EQ(parse_int("017", 64), 15);
  // The magnitude is one more than the largest positive int64, so the same digits without the sign
  // must fail, as the next line checks.
  EXPECT_EQ(parse_int("-9223372036854775808", 64), INT64_MIN);
  EXPECT_THROW(parse_int("9223372036854775808", 64), base::Error);
  // An underscore is accepted singly between digits, not doubled or leading.
  EXPECT_THROW(parse_int("1__0", 64), base::Error);
  EXPECT_EQ(parse_int("1_000", 64), 1000);
  EXPECT_THROW(parse_int("_1", 64), base::Error);
  EXPECT_THROW(parse_int("", 64), base::Error);
  EXPECT_THROW(parse_int("08", 64), base::Error);
  EXPECT_FLOAT_EQ(parse_float32("1e3"), 1000.f);
  EXPECT_TRUE(std::isinf(parse_float32("-Inf")));
  EXPECT_THROW(parse_float32("1e400"), base::Error);
  EXPECT_THROW(parse_float32("1.5x"), base::Error);
  EXPECT_TRUE(parse_bool("T"));
  EXPECT_FALSE(parse_bool("0"));

  FlagSet fs;
  fs.float32_flag("q", "", 0.1f, "");
  fs.string_list_flag("l", "", {"x y", "z"}, "");
  // The text must be the shortest one for a float; 0.1f widened to double would show extra digits,
  // such as 0.10000000149.
  EXPECT_EQ(fs.lookup("q")->def_value, "0.1");
  EXPECT_EQ(fs.lookup("l")->def_value, "[x y,z]");
  EXPECT_EQ(fs.get_string_list("l"), (std::vector<std::string>{"x y", "z"}));
  EXPECT_THROW(fs.get_bool("q"), base::Error);
  EXPECT_THROW(fs.get_bool("missing"), base::Error);
}

TEST(FlagSetDefinitions, RefusesDuplicates) {
  FlagSet fs;
  fs.bool_flag("yes", "y", false, "");
  // No shorthand is given, so the name alone causes the clash; the next line reverses this with a
  // new name and a taken shorthand.
  EXPECT_THROW(fs.bool_flag("yes", "", false, ""), base::Error);
  EXPECT_THROW(fs.bool_flag("yellow", "y", false, ""), base::Error);
  // A shorthand is one character or empty, so "ab" is refused even though nothing else uses it.
  EXPECT_THROW(fs.bool_flag("long", "ab", false, ""), base::Error);
}

// A custom value: type name, text form, set and a resolve step.
class EnvFilled : public FlagValue {
 public:
  std::string type() const override { return "string"; }
  // Stays empty whatever `value` holds, so the usage line prints no default.
  std::string string() const override { return ""; }
  void set(std::string_view text) override {
    // Carries the bare reason; the parser puts the argument and flag name in front of it.
    if (text == "bad") throw base::Error("not allowed");
    value = text;
  }
  bool resolvable() const override { return true; }
  void resolve() override {
    // Fills only an empty value, so text given on the command line wins.
    if (value.empty()) value = "from-env";
  }
  std::string value;
};

TEST(FlagValues, CustomValue) {
  FlagSet fs;
  // Ownership is shared with the flag, which lets the test read `value` directly after parsing.
  auto v = std::make_shared<EnvFilled>();
  fs.add(v, "kubeconfig", "", "Path");
  EXPECT_EQ(fs.flag_usages(), "      --kubeconfig string   Path\n");
  try {
    fs.parse({"--kubeconfig=bad"});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), R"(invalid argument "bad" for "--kubeconfig" flag: not allowed)");
  }
  // The set remains usable after the failed parse above.
  fs.parse({"--kubeconfig", "/k"});
  EXPECT_EQ(v->value, "/k");
  EXPECT_TRUE(fs.changed("kubeconfig"));
}

}  // namespace
}  // namespace cli
