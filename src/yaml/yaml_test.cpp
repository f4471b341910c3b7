/*
 * Checks the YAML reader, the emitter and the stream splitter through their public functions. The
 * reading tests compare yaml::parse with expected JSON or, through error_of, with expected error
 * text; the emitting tests check exact output or feed it back through parse. expect_round_trip is
 * the shared tool for that second way, used on a list of awkward values and on the output of
 * random_json. Tables of cases carry the expectations, and the loop under each prints the row's
 * input on failure. The limits on depth and on alias copies are driven with generated text. No
 * state passes between the tests.
 */
#include "yaml/yaml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/error.h"

namespace {

using nlohmann::json;

// Returns a marker in place of an error when the parse succeeds, so a check on the text fails and
// shows that nothing was thrown.
std::string error_of(std::string_view text) {
  try {
    yaml::parse(text);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(YamlParse, ScalarsFollowTheCoreSchema) {
  struct Case {
    const char* yaml;
    json want;
  };
  // The number rows sit on the edges in parse_int: 9223372036854775807 is the last int64,
  // 18446744073709551615 the last uint64, and -9223372036854775809, one below the int64 range,
  // comes back as a double. "012" is decimal 12, as a leading zero has no meaning here. Quoted and
  // tagged rows skip classify_plain, so '123' stays text while !!int "42" is a number.
  const Case cases[] = {
      {"v: 1", 1},
      {"v: -17", -17},
      {"v: +12", 12},
      {"v: 012", 12},
      {"v: 0x1F", 31},
      {"v: 0o17", 15},
      {"v: 9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"v: -9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"v: 18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"v: 123456789012345678901234", 123456789012345678901234.0},
      {"v: -9223372036854775809", -9223372036854775809.0},
      {"v: 1.5", 1.5},
      {"v: -.5", -0.5},
      {"v: 5.", 5.0},
      {"v: 1e3", 1000.0},
      {"v: 2.5E-3", 0.0025},
      {"v: null", nullptr},
      {"v: Null", nullptr},
      {"v: ~", nullptr},
      {"v:", nullptr},
      {"v: true", true},
      {"v: True", true},
      {"v: TRUE", true},
      {"v: false", false},
      {"v: FALSE", false},
      // YAML 1.1 forms are strings in 1.2.
      {"v: yes", "yes"},
      {"v: off", "off"},
      {"v: 0b101", "0b101"},
      {"v: 1_000", "1_000"},
      {"v: tRue", "tRue"},
      {"v: nULL", "nULL"},
      {"v: 2001-12-14", "2001-12-14"},
      {"v: 2001-12-14T21:59:43.10Z", "2001-12-14T21:59:43.10Z"},
      {"v: 1.2.3", "1.2.3"},
      {"v: 0x", "0x"},
      {"v: 1e", "1e"},
      {"v: .", "."},
      {"v: -x", "-x"},
      {"v: 'a''''b'", "a''b"},
      {"v: 'x''\n\n  ''y  \n  z'", "x'\n'y z"},
      {"v: '123'", "123"},
      {"v: \"true\"", "true"},
      {"v: ''", ""},
      {"v: \"\\u00e9\\x41\\t\"",
       "\xC3\xA9"
       "A\t"},
      {"v: 'it''s'", "it's"},
      {"v: !!str 123", "123"},
      {"v: !!str", ""},
      {"v: !!int \"42\"", 42},
      {"v: !!float 1", 1.0},
      {"v: !!bool 'true'", true},
      {"v: !!null ''", nullptr},
      {"v: !!binary aGVsbG8=", "aGVsbG8="},
      {"v: !custom 12", "12"},
      {"v: ! 12", "12"},
      {"v: |\n  a\n  b\n", "a\nb\n"},
      {"v: |-\n  a\n", "a"},
      {"v: |+\n  a\n\n", "a\n\n"},
      {"v: >\n  folded\n  text\n\n  next\n", "folded text\nnext\n"},
      {"v: plain\n  continued", "plain continued"},
      {"v: a # comment", "a"},
      {"v: a#b", "a#b"},
  };
  for (const auto& c : cases) {
    json got = yaml::parse(c.yaml);
    EXPECT_EQ(got["v"], c.want) << c.yaml;
    // Numbers compare equal across JSON types, 1 and 1.0 for instance, so the type needs its own
    // check; without it "!!float 1" could come back as an integer unnoticed.
    EXPECT_EQ(got["v"].type(), c.want.type()) << c.yaml;
  }
  // Infinity and NaN are not JSON-comparable through the table.
  EXPECT_EQ(yaml::parse("v: .inf")["v"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(yaml::parse("v: -.Inf")["v"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(yaml::parse("v: .NaN")["v"].get<double>()));
  EXPECT_TRUE(std::isnan(yaml::parse("v: !!float .nan")["v"].get<double>()));
}

TEST(YamlParse, StructuresAnchorsAndMerges) {
  struct Case {
    const char* yaml;
    const char* want_json;
  };
  // In the row with "&k key", the alias used as a key gives "key" a second time, which is refused
  // as a duplicate. The rows with 1e3 and .inf keep the written text as the key, while 0x10
  // becomes "16" through its value. Quoting "<<" makes it an ordinary key, since only a plain one
  // may merge.
  const Case cases[] = {
      {"", "null"},
      {"# only a comment\n", "null"},
      {"a: 1\n---\n", R"({"a":1})"},
      {"---\nx\n...\n", R"("x")"},
      {"a:\n  b:\n  - 1\n  - [2, {c: d}]\n", R"({"a":{"b":[1,[2,{"c":"d"}]]}})"},
      {"- a\n- - b\n  - c\n- k: v\n  l: w\n", R"(["a",["b","c"],{"k":"v","l":"w"}])"},
      {"{a: 1, b: [x, y], c: {}}", R"({"a":1,"b":["x","y"],"c":{}})"},
      {"a: &x {k: v}\nb: *x\nc: [*x, *x]\n",
       R"({"a":{"k":"v"},"b":{"k":"v"},"c":[{"k":"v"},{"k":"v"}]})"},
      {"a: &s hello\nb: *s\n", R"({"a":"hello","b":"hello"})"},
      // A redefined anchor: aliases see the latest definition before them.
      {"- &a 1\n- *a\n- &a 2\n- *a\n", "[1,1,2,2]"},
      // Non-string keys become their text.
      {"1: a\ntrue: b\n~: c\n0x10: d\n1.5: e\n1e3: f\n.inf: g\n",
       R"({"1":"a","1.5":"e","16":"d","null":"c","true":"b","1e3":"f",".inf":"g"})"},
      {"- &f 2.5\n- *f : x\n", R"([2.5, {"2.5":"x"}])"},
      {"&k key: v\n*k : w\n", "error"},
      {"? complex\n: value\n", R"({"complex":"value"})"},
      // Merge keys: written keys win, earlier merged mappings win over later ones.
      {"base: &b {a: 1, b: 2}\nm:\n  <<: *b\n  b: 3\n",
       R"({"base":{"a":1,"b":2},"m":{"a":1,"b":3}})"},
      {"x: &x {a: 1}\ny: &y {a: 2, c: 3}\nm:\n  c: 4\n  <<: [*x, *y]\n",
       R"({"m":{"a":1,"c":4},"x":{"a":1},"y":{"a":2,"c":3}})"},
      {"'<<': literal\n", R"({"<<":"literal"})"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.want_json) == "error") {
      EXPECT_THROW(yaml::parse(c.yaml), base::Error) << c.yaml;
      continue;
    }
    // Objects hold their keys sorted, so the order of keys in the expected text does not matter.
    EXPECT_EQ(yaml::parse(c.yaml), json::parse(c.want_json)) << c.yaml;
  }
}

TEST(YamlParse, ParseAllReturnsEveryDocument) {
  // The third document is the empty one between two separators and gives null; "--- z" puts
  // content on the separator line itself.
  auto docs = yaml::parse_all("a: 1\n---\n- x\n---\n--- z\n");
  // ASSERT stops the test here, because the lines below index up to 3.
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0], json::parse(R"({"a":1})"));
  EXPECT_EQ(docs[1], json::parse(R"(["x"])"));
  EXPECT_EQ(docs[2], nullptr);
  EXPECT_EQ(docs[3], "z");
  EXPECT_TRUE(yaml::parse_all("").empty());
  // Anchors do not reach across documents.
  EXPECT_THROW(yaml::parse_all("a: &x 1\n---\nb: *x\n"), base::Error);
}

TEST(YamlParse, InvalidInputGivesPositionedErrors) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  // Columns count from 1 and point at the offending text, not at its tag: in "a: !!int abc" that
  // is column 10. A bad merge value is reported at the "<<" key, because apply_merges runs at the
  // end of the mapping and uses the mark that set_key stored. The row with \0 bytes ends at the
  // first of them, as the text is read as a C string; its first byte already fails.
  const Case cases[] = {
      {"a: b: c", "yaml: line 1, column 5: "},
      {"a: [1, 2\n", "yaml: line 2, column 1: "},
      {"a: 1\na: 2\n", "yaml: line 2, column 1: mapping key \"a\" already defined"},
      {"a: *nope\n", "yaml: line 1, column 4: unknown anchor \"nope\""},
      {"a: &x [*x]\n", "yaml: line 1, column 8: alias \"x\" refers to a node that contains it"},
      {"? [1]\n: 2\n", "yaml: line 1, column 3: a mapping key must be a scalar"},
      {"a: !!int abc\n", "yaml: line 1, column 10: cannot read \"abc\" as !!int"},
      {"a: !!bool yes\n", "cannot read \"yes\" as !!bool"},
      {"a: !!float x\n", "cannot read \"x\" as !!float"},
      {"a: !!null x\n", "cannot read \"x\" as !!null"},
      {"k: \"\\q\"\n", "yaml: line 1, column "},
      {"m:\n  <<: 5\n", "yaml: line 2, column 3: the merge key \"<<\" needs a mapping"},
      {"a: 1\n---\nb: 2\n", "yaml: line 2, column 1: expected a single document, found another"},
      {"a: 1\nb: \xC3\x28\n", "yaml: line 2, column 4: invalid UTF-8 in the input"},
      {"\xFF\xFE"
       "a\0:\0",
       "yaml: line 1, column 1: invalid UTF-8"},
      {"a: \"\xED\xA0\x80\"", "invalid UTF-8"},
      {"\tkey: v\n", "yaml: line 1, column "},
      {"a:\n  - b\n - c\n", "yaml: line 3, column "},
      // The parser's error path for this one must clean up without crashing.
      {"? k:\t:", "yaml: line 1, column 5: cannot use tab"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(error_of(c.yaml).starts_with(c.want) ||
                error_of(c.yaml).find(c.want) != std::string::npos)
        << c.yaml << " -> " << error_of(c.yaml);
  }
}

// Files that may hold secrets are read without echoing them: every error names the position and
// the kind of fault, and no piece of the document (here the marker) appears in the text.
TEST(YamlParse, QuietErrorsNeverQuoteTheDocument) {
  constexpr std::string_view kMarker = "SECRETPW";
  struct Case {
    std::string yaml;
    std::string want;  // the whole quiet error text
  };
  // A row that ends in a space gives only the start of the message. In "{SECRETPW: 1, SECRETPW:
  // 2}" the brace, the first pair, the comma and a blank take 14 columns, so the repeated key is
  // at 15.
  const Case cases[] = {
      {"password: *SECRETPW\n", "yaml: line 1, column 11: unknown anchor"},
      {"a: &SECRETPW [*SECRETPW]\n",
       "yaml: line 1, column 15: an alias refers to a node that contains it"},
      {"a: !!int SECRETPW\n", "yaml: line 1, column 10: cannot read the scalar as !!int"},
      {"a: !!float SECRETPW\n", "yaml: line 1, column 12: cannot read the scalar as !!float"},
      {"a: !!bool SECRETPW\n", "yaml: line 1, column 11: cannot read the scalar as !!bool"},
      {"a: !!null SECRETPW\n", "yaml: line 1, column 11: cannot read the scalar as !!null"},
      {"SECRETPW: 1\nSECRETPW: 2\n", "yaml: line 2, column 1: mapping key already defined"},
      {"a: !SECRETPW!x b\n", "yaml: line 1, column 4: undefined tag prefix"},
      {"a: \"SECRETPW\\q\"\n", "yaml: line 1, column 13: invalid escape"},
      {"a: \"\\SECRETPW\"\n", "yaml: line 1, column 5: invalid escape"},
      {"a: |SECRETPW\n  x\n", "yaml: line 1, column 5: block scalar no linebreak found"},
      {"a: [SECRETPW\n", "yaml: line 2, column 1: "},
      {"a: SECRETPW: b\n", "yaml: line 1, column 12: "},
      {"a:\n  - SECRETPW\n - c\n", "yaml: line 3, column "},
      {"a: SECRETPW\n\tb: c\n", "yaml: line 1, column 4: invalid multiline plain key"},
      {"a: SECRETPW\nb: \xC3\x28\n", "yaml: line 2, column 4: invalid UTF-8 in the input"},
      {"a: 'SECRETPW\n", "yaml: line "},
      {"{SECRETPW: 1, SECRETPW: 2}\n", "yaml: line 1, column 15: mapping key already defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Starting from "(no error)" makes a document that parses fail the comparison below with a
    // readable text.
    std::string quiet = "(no error)", full = "(no error)";
    try {
      yaml::parse_all(c.yaml, yaml::ReadOptions{.echo_content = false});
    } catch (const base::Error& e) {
      quiet = e.what();
    }
    try {
      yaml::parse_all(c.yaml);
    } catch (const base::Error& e) {
      full = e.what();
    }
    // Checked apart from the expected text, as the rows compared by prefix would not show a marker
    // further along.
    EXPECT_EQ(quiet.find(kMarker), std::string::npos) << quiet;
    if (c.want.ends_with(' ')) {
      EXPECT_TRUE(quiet.starts_with(c.want)) << quiet;
    } else {
      EXPECT_EQ(quiet, c.want);
    }
    // The same fault at the same place as the default reading reports it.
    EXPECT_TRUE(full.starts_with(c.want.substr(0, c.want.find(": ", 6) + 2))) << full;
  }
}

std::string nested_flow(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives "k:", then " k:", then the scalar at column 3. The indentation grows with the
// level, so the text grows with the square of depth: 10'000 levels take about 50 MB.
std::string nested_block(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  return out + std::string(static_cast<size_t>(depth), ' ') + "v\n";
}

TEST(YamlParse, DepthIsLimited) {
  // Dumped, each level is one "[" and one "]", so 2000 characters show that no level was lost.
  // on_start compares the stack before pushing, which lets level 1000 through and refuses 1001.
  EXPECT_EQ(yaml::parse(nested_flow(yaml::max_depth)).dump().size(),
            static_cast<size_t>(2 * yaml::max_depth));
  EXPECT_NE(error_of(nested_flow(yaml::max_depth + 1)).find("nesting deeper than 1000 levels"),
            std::string::npos);
  EXPECT_NE(error_of(nested_flow(10'000)).find("nesting deeper than 1000 levels"),
            std::string::npos);
  EXPECT_NE(error_of(nested_block(10'000)).find("nesting deeper than 1000 levels"),
            std::string::npos);
  // Here an inner brace stands where a key is expected, so a different error may come before the
  // depth limit; the check asks only for some YAML error.
  EXPECT_NE(error_of(std::string(10'000, '{')).find("yaml: "), std::string::npos);
  std::string dashes;
  // Each "- " opens a sequence inside the one before it, all on one line.
  for (int i = 0; i < 10'000; ++i) dashes += "- ";
  EXPECT_NE(error_of(dashes + "x").find("nesting deeper than 1000 levels"), std::string::npos);
}

TEST(YamlParse, AliasBombIsRefused) {
  // Nine levels of ten aliases each: a billion leaves from a few hundred bytes.
  std::string bomb =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each line aliases the anchor of the line before ten times. Counted in nodes, a is 10 (the
  // sequence and nine strings), b is 101, c 1011, d 10111 and e 101111. Both the aliases and the
  // closing anchors are charged, which makes 224674 after line e; the budget is 1'000'000 plus 404
  // bytes of text, so the eighth alias in line f is refused.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  auto start = std::chrono::steady_clock::now();
  std::string err = error_of(bomb);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(err.find("aliases expand to more than"), std::string::npos) << err;
  // Not a timing test: a refusal that took as long as the expansion would mean no budget at all.
  EXPECT_LT(elapsed, std::chrono::seconds(30));

  // Anchors nested around a large value would copy it once per level.
  std::string nested;
  // Closing an anchored node charges its whole subtree. The innermost mapping counts 100'004 nodes
  // and each level around it two more, against a budget of about 1'205'000, so the refusal comes
  // at the thirteenth of the 500 closing braces.
  for (int i = 0; i < 500; ++i) nested += "&a" + std::to_string(i) + " {k: ";
  nested += "[1";
  for (int i = 0; i < 100'000; ++i) nested += ",1";
  nested += "]" + std::string(500, '}');
  EXPECT_NE(error_of(nested).find("aliases expand to more than"), std::string::npos);

  // A long string aliased many times.
  std::string long_string = "s: &s " + std::string(1'000'000, 'x') + "\nl: [";
  // scalar_cost makes the million characters 1 + 15625 nodes. With about 2'008'000 allowed, the
  // 129th of the 2000 aliases is one too many, although each is a single node in the tree.
  for (int i = 0; i < 2000; ++i) long_string += i ? ", *s" : "*s";
  long_string += "]\n";
  EXPECT_NE(error_of(long_string).find("aliases expand to more than"), std::string::npos);

  // Moderate reuse is fine.
  std::string reuse = "base: &b {a: 1, b: [1, 2, 3]}\nitems:\n";
  // The mapping counts 8 nodes: itself, two keys, the 1, the sequence and its three numbers. A
  // thousand aliases and the anchor come to 8008, far below the budget.
  for (int i = 0; i < 1000; ++i) reuse += "- *b\n";
  EXPECT_EQ(yaml::parse(reuse)["items"].size(), 1000u);
}

TEST(YamlParse, LargeInputs) {
  // 100 MB in one scalar.
  std::string big = "v: " + std::string(100'000'000, 'x') + "\n";
  // Far above the 256 KiB from which parse reads on a second thread, so this covers the threaded
  // way too.
  json j = yaml::parse(big);
  EXPECT_EQ(j["v"].get_ref<const std::string&>().size(), 100'000'000u);
  big.clear();

  // Many documents of many keys.
  std::string stream;
  for (int d = 0; d < 2000; ++d) {
    stream += "---\nkind: ConfigMap\nmetadata:\n  name: cm-" + std::to_string(d) + "\ndata:\n";
    for (int k = 0; k < 50; ++k) stream += "  key" + std::to_string(k) + ": value\n";
  }
  auto docs = yaml::parse_all(stream);
  ASSERT_EQ(docs.size(), 2000u);
  EXPECT_EQ(docs[1999]["metadata"]["name"], "cm-1999");
  EXPECT_EQ(docs[1999]["data"].size(), 50u);
}

TEST(YamlEmit, KubernetesStyle) {
  // The expected output below is in sorted key order, as the JSON object keeps it, not in the
  // order written here.
  json obj = json::parse(R"({
    "apiVersion": "v1",
    "kind": "ConfigMap",
    "metadata": {"name": "demo", "labels": {"app": "x"}, "creationTimestamp": null},
    "data": {"script": "echo hi\necho bye\n", "port": "8080", "empty": "", "flag": "true"},
    "list": ["a", {"k": "v", "l": [1, 2]}, [], {}, ["x", "y"]],
    "nums": [1, -2, 1.5, 1.0, 1e100, 18446744073709551615]
  })");
  // Strings that would read back as another type are quoted ("8080", "true", and "y" for YAML 1.1
  // readers), numbers are not. 1.0 keeps its fraction and 1e100 its exponent, so both read back as
  // floats. A sequence under a key starts at the key's own column.
  EXPECT_EQ(yaml::emit(obj),
            "apiVersion: v1\n"
            "data:\n"
            "  empty: \"\"\n"
            "  flag: \"true\"\n"
            "  port: \"8080\"\n"
            "  script: |\n"
            "    echo hi\n"
            "    echo bye\n"
            "kind: ConfigMap\n"
            "list:\n"
            "- a\n"
            "- k: v\n"
            "  l:\n"
            "  - 1\n"
            "  - 2\n"
            "- []\n"
            "- {}\n"
            "- - x\n"
            "  - \"y\"\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "  labels:\n"
            "    app: x\n"
            "  name: demo\n"
            "nums:\n"
            "- 1\n"
            "- -2\n"
            "- 1.5\n"
            "- 1.0\n"
            "- 1e+100\n"
            "- 18446744073709551615\n");
  EXPECT_EQ(yaml::emit(json::object()), "{}\n");
  EXPECT_EQ(yaml::emit(json::array()), "[]\n");
  EXPECT_EQ(yaml::emit(nullptr), "null\n");
  EXPECT_EQ(yaml::emit("text"), "text\n");
  EXPECT_EQ(yaml::emit(json::parse(R"(["a"])")), "- a\n");
  EXPECT_EQ(yaml::emit(json::parse(R"({"a": {}})")), "a: {}\n");
}

TEST(YamlEmit, IndentedSequencesOnRequest) {
  json j = json::parse(R"({"a": ["x", {"k": 1, "l": ["y"]}, ["z"]], "b": {"c": [1]}})");
  // The option moves only sequences under a key: in the expected text the inner sequence of "- -
  // z" stays on its parent's line.
  std::string text = yaml::emit(j, {.indent_sequences = true});
  EXPECT_EQ(text,
            "a:\n"
            "  - x\n"
            "  - k: 1\n"
            "    l:\n"
            "      - \"y\"\n"
            "  - - z\n"
            "b:\n"
            "  c:\n"
            "    - 1\n");
  EXPECT_EQ(yaml::parse(text), j);
}

TEST(YamlEmit, QuotesOnlyWhenNeeded) {
  struct Case {
    const char* value;
    const char* want;
  };
  // The quoted rows fall in three groups. Text that a reader would take for a number, boolean,
  // null or date gets double quotes; text that clashes with YAML syntax gets single quotes, with
  // inner ones doubled, as in '''q'''; text with control characters or special code points needs
  // double quotes for the escapes. ":" and "#" matter only beside a blank or at an end of the
  // text, so the URL stays plain.
  const Case cases[] = {
      {"plain", "plain"},
      {"with space", "with space"},
      {"a-b_c.d/e:f", "a-b_c.d/e:f"},
      {"http://x.io/a?b=c#frag", "http://x.io/a?b=c#frag"},
      {"-foo", "-foo"},
      {"1.2.3", "1.2.3"},
      {"123", "\"123\""},
      {"1.5", "\"1.5\""},
      {"0x1F", "\"0x1F\""},
      {"1e3", "\"1e3\""},
      {".inf", "\".inf\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"n", "\"n\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {"1_000", "\"1_000\""},
      {"1:20", "\"1:20\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"  lead", "'  lead'"},
      {"trail ", "'trail '"},
      {"a: b", "'a: b'"},
      {"end:", "'end:'"},
      {"a #b", "'a #b'"},
      {"#x", "'#x'"},
      {"*", "'*'"},
      {"&a", "'&a'"},
      {"!t", "'!t'"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"? x", "'? x'"},
      {"[a]", "'[a]'"},
      {"{a}", "'{a}'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"%x", "'%x'"},
      {"|", "'|'"},
      {">", "'>'"},
      {"---", "'---'"},
      {"'q'", "'''q'''"},
      {"\"q\"", "'\"q\"'"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x80\xA8", "\"\\L\""},
      {"\xEF\xBB\xBF"
       "bom",
       "\"\\uFEFFbom\""},
      {"cr\r", "\"cr\\r\""},
  };
  for (const auto& c : cases) {
    json doc = {{"k", c.value}};
    EXPECT_EQ(yaml::emit(doc), std::string("k: ") + c.want + "\n") << c.value;
  }
  // The explicit length keeps the NUL; a plain literal would end at "a".
  EXPECT_EQ(yaml::emit({{"k", std::string("a\0b", 3)}}), "k: \"a\\0b\"\n");
  // Keys follow the same rules; "<<" would be a merge key.
  EXPECT_EQ(yaml::emit({{"123", 1}, {"<<", 2}, {"a: b", 3}, {"", 4}}),
            "\"\": 4\n\"123\": 1\n\"<<\": 2\n'a: b': 3\n");
}

TEST(YamlEmit, KeysLongerThanTheImplicitLimitAreExplicit) {
  // Up to 1000 bytes of written key the key stays implicit; beyond, it becomes "? key".
  const std::string fits(1000, 'k');
  const std::string too_long(1001, 'k');
  // 999 characters of value would fit, but "#" forces single quotes, and the two of them bring the
  // written key to 1001.
  const std::string quoted_too_long = "#" + std::string(998, 'k');  // 1001 bytes with the quotes
  EXPECT_EQ(yaml::emit(json{{fits, 1}}), fits + ": 1\n");
  EXPECT_EQ(yaml::emit(json{{too_long, 1}}), "? " + too_long + "\n: 1\n");
  EXPECT_EQ(yaml::emit(json{{quoted_too_long, 1}}), "? '" + quoted_too_long + "'\n: 1\n");
  for (const std::string& key : {fits, too_long, quoted_too_long}) {
    json doc = {{key, {{"nested", true}}}};
    EXPECT_EQ(yaml::parse(yaml::emit(doc)), doc);
  }
}

TEST(YamlEmit, MultiLineStrings) {
  struct Case {
    const char* value;
    const char* want;
  };
  // The chomping sign follows the trailing breaks: none gives "|-", one "|", more "|+". A first
  // line that begins with blanks would be taken for indentation, so that text is quoted instead;
  // blanks on later lines, as in the last row, simply add to the block's own two.
  const Case cases[] = {
      {"line1\nline2", "k: |-\n  line1\n  line2\n"},
      {"line1\nline2\n", "k: |\n  line1\n  line2\n"},
      {"trailing\n\n", "k: |+\n  trailing\n\n"},
      {"a\n\nb\n", "k: |\n  a\n\n  b\n"},
      {"\nafter blank", "k: |-\n\n  after blank\n"},
      {"  indented\nfirst", "k: \"  indented\\nfirst\"\n"},
      {"\n", "k: \"\\n\"\n"},
      {"a\r\nb", "k: \"a\\r\\nb\"\n"},
      {"# not a comment\n  more", "k: |-\n  # not a comment\n    more\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::emit({{"k", c.value}}), c.want) << c.value;
  }
  EXPECT_EQ(yaml::emit(json::parse(R"([["a\nb"]])")), "- - |-\n    a\n    b\n");
}

TEST(YamlEmit, DepthIsLimited) {
  auto nested = [](int depth, bool objects) {
    json j = "leaf";
    for (int i = 0; i < depth; ++i)
      j = objects ? json{{"k", std::move(j)}} : json::array({std::move(j)});
    return j;
  };
  for (bool objects : {true, false}) {
    json ok = nested(yaml::max_depth, objects);
    // At exactly 1000 levels the emitter and the reader both have to accept the value; a lower
    // limit in either would break the round trip.
    EXPECT_EQ(yaml::parse(yaml::emit(ok)), ok);
    try {
      yaml::emit(nested(10'000, objects));
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "yaml: cannot write values nested deeper than 1000 levels");
    }
  }
}

TEST(YamlEmit, InvalidUtf8IsAnError) {
  // 0xFF cannot occur in UTF-8 and 0xC3 lacks its second byte; one is tried as a value, the other
  // as a key.
  EXPECT_THROW(yaml::emit({{"k", "\xFF"}}), base::Error);
  EXPECT_THROW(yaml::emit({{"\xC3", 1}}), base::Error);
}

void expect_round_trip(const json& j) {
  for (bool indent_sequences : {false, true}) {
    std::string text = yaml::emit(j, {.indent_sequences = indent_sequences});
    json back;
    try {
      back = yaml::parse(text);
    } catch (const base::Error& e) {
      ADD_FAILURE() << "emitted YAML does not parse: " << e.what() << "\n" << text;
      return;
    }
    EXPECT_EQ(back, j) << text;
    // Dumps are compared only for equal values, to tell 1 from 1.0 and 0.0 from -0.0, which ==
    // treats as the same; a real mismatch is thus reported once.
    if (back == j) {
      EXPECT_EQ(back.dump(), j.dump()) << text;  // same number types
    }
  }
}

TEST(YamlEmit, RoundTripsTrickyValues) {
  const char* strings[] = {"123",
                           "true",
                           "null",
                           "2001-12-14",
                           "  lead",
                           "a: b",
                           "#x",
                           "'q'",
                           "\"q\"",
                           "line1\nline2",
                           "trailing\n",
                           "trailing\n\n\n",
                           "\xE6\x97\xA5\xE6\x9C\xAC",
                           "\x01\x02\x7F",
                           "\t",
                           " ",
                           "-",
                           "- ",
                           "?",
                           ":",
                           "...",
                           "--- x",
                           "a\n  b\n",
                           "\n\n",
                           "x\n \n",
                           "a \nb",
                           "\xF0\x9F\x98\x80",
                           "\\",
                           "%",
                           "1_0",
                           "0o12",
                           "0b1",
                           "+1",
                           ".5",
                           "-.inf",
                           "Yes",
                           "OFF",
                           "=",
                           "<<",
                           "\xC2\x85",
                           "\xC2\xA0",
                           "x\xE2\x80\xA9y",
                           "a,b",
                           "[",
                           "}",
                           "a{b}",
                           "k: v\n- item\n"};
  json all = json::object();
  // Every string is tried as the whole document, as a value, as a key and inside nested sequences,
  // because the need for quotes or an explicit key can differ with the place.
  for (const char* s : strings) {
    expect_round_trip(s);
    expect_round_trip({{"k", s}});
    expect_round_trip({{s, s}});
    expect_round_trip(json::array({s, json::array({s}), {{"k", s}}}));
    all[s] = json::array({s});
  }
  // With the strings as keys of one mapping, two that read back alike would be refused as a
  // duplicate key.
  expect_round_trip(all);
  expect_round_trip(std::string(2000, 'k'));
  expect_round_trip({{std::string(2000, 'k'), {{"inner", 1}}}});
  expect_round_trip({{std::string(2000, '\n'), json::array({1})}});
  // 5e-324 is the smallest positive double, and -0.0 equals 0.0, so only the dumps in
  // expect_round_trip notice a lost sign.
  const double floats[] = {0.0,
                           -0.0,
                           1.0,
                           -1.5,
                           1e300,
                           1e-300,
                           5e-324,
                           123456789.125,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double d : floats) expect_round_trip({{"f", d}});
  // Reading this back uses the unsigned negation in parse_int; the next one is too large for int64
  // and needs uint64.
  expect_round_trip({{"i", std::numeric_limits<int64_t>::min()}});
  expect_round_trip({{"u", std::numeric_limits<uint64_t>::max()}});
}

// Random JSON with strings drawn from characters that matter to YAML.
json random_json(std::mt19937& rng, int depth) {
  // Single characters and short runs, so that joining them yields number forms ("0x" and "1"),
  // markers and comments by chance. static builds the list once.
  static const std::vector<std::string> atoms = {"a",
                                                 "b",
                                                 " ",
                                                 "\t",
                                                 "\n",
                                                 ":",
                                                 "#",
                                                 "-",
                                                 "?",
                                                 "'",
                                                 "\"",
                                                 "\\",
                                                 "!",
                                                 "&",
                                                 "*",
                                                 "|",
                                                 ">",
                                                 "%",
                                                 "@",
                                                 "`",
                                                 ",",
                                                 "[",
                                                 "]",
                                                 "{",
                                                 "}",
                                                 "0",
                                                 "1",
                                                 ".",
                                                 "e",
                                                 "x",
                                                 "true",
                                                 "null",
                                                 "~",
                                                 "\xC3\xA9",
                                                 "\xE2\x80\xA8",
                                                 "\x01",
                                                 "\r",
                                                 "---",
                                                 "...",
                                                 "<<",
                                                 "yes",
                                                 "0x",
                                                 "\xF0\x9F\x98\x80"};
  // Gives 0 to n - 1. n must be at least 1, as n - 1 would wrap around at zero.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto random_string = [&] {
    std::string s;
    size_t len = pick(7);
    for (size_t i = 0; i < len; ++i) s += atoms[pick(atoms.size())];
    return s;
  };
  // From depth 5 on only kinds 0 to 5 are drawn, the scalars, which ends the recursion: at most
  // five containers lie inside one another.
  size_t kind = pick(depth > 4 ? 6 : 8);
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return pick(2) == 1;
    case 2:
      // rng() gives 32 bits, so the range is -2147483648 to 2147483647.
      return static_cast<int64_t>(rng()) - (1LL << 31);
    case 3:
      return std::ldexp(static_cast<double>(rng()), static_cast<int>(pick(80)) - 40);
    case 4:
    case 5:
      return random_string();
    case 6: {
      json a = json::array();
      size_t n = pick(4);
      for (size_t i = 0; i < n; ++i) a.push_back(random_json(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      size_t n = pick(4);
      for (size_t i = 0; i < n; ++i) o[random_string()] = random_json(rng, depth + 1);
      return o;
    }
  }
}

TEST(YamlEmit, RoundTripsRandomValues) {
  // The fixed seed repeats the same values from run to run, so a failure can be reproduced.
  std::mt19937 rng(20261220);
  for (int i = 0; i < 3000; ++i) {
    json j = random_json(rng, 0);
    expect_round_trip(j);
    if (HasFailure()) break;
  }
}

TEST(YamlSplit, SplitsAtSeparatorLines) {
  struct Case {
    const char* stream;
    std::vector<std::string> want;
  };
  // A separator may be followed by blanks, a comment or "\r", and its line is dropped. Parts
  // holding only comments or blank lines vanish, which is why the row with four separators gives
  // one document. "b: 2" keeps its missing line break, since texts come back as written. "--- b"
  // is no separator here, although the parser takes such a line for the start of a document.
  const Case cases[] = {
      {"a: 1\n", {"a: 1\n"}},
      {"", {}},
      {"---\na: 1\n---\n", {"a: 1\n"}},
      {"a: 1\n---\nb: 2\n", {"a: 1\n", "b: 2\n"}},
      {"a: 1\n--- # next\nb: 2", {"a: 1\n", "b: 2"}},
      {"a: 1\n---   \r\nb: 2\n", {"a: 1\n", "b: 2\n"}},
      {"---\n---\n# only a comment\n---\n\n---\nx: y\n", {"x: y\n"}},
      // Not separators: text after the dashes, indented dashes, dashes inside a line.
      {"a: 1\n--- b\n", {"a: 1\n--- b\n"}},
      {"s: |\n  ---\n", {"s: |\n  ---\n"}},
      {"a: ---\n", {"a: ---\n"}},
      {"a: 1\n----\n", {"a: 1\n----\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::split_documents(c.stream), c.want) << c.stream;
  }
}

}  // namespace
