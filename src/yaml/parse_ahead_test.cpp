// The JSON reader with the parser on a thread of its own, ahead of the builder (as parse_all runs
// large texts), gives what it gives without: the same documents, and the same first error, whether
// the parser or the builder finds it and however many batches of events come before it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "yaml/yaml.h"

namespace {

// The documents as JSON text, or the error.
std::string outcome(std::string_view text, bool echo, bool ahead) {
  try {
    std::string out;
    for (const auto& doc : yaml::detail::parse_all(text, {.echo_content = echo}, ahead)) {
      out += doc.dump() + "\n";
    }
    return out;
  } catch (const base::Error& e) {
    return std::string("error: ") + e.what();
  }
}

void expect_same_both_ways(std::string_view text) {
  for (bool echo : {true, false}) {
    EXPECT_EQ(outcome(text, echo, true), outcome(text, echo, false))
        << (echo ? "" : "quiet: ") << text.substr(0, 200);
  }
}

TEST(YamlParseAhead, SameDocumentsAndErrors) {
  const char* cases[] = {
      "",
      "a: 1\nb: [x, 'y', \"z\"]\nc: {d: null, e: true, f: 1.5}\n",
      "base: &b {x: 1, y: 2}\nuse:\n  <<: *b\n  y: 3\nlist: &l [1, 2]\nagain: *l\n",
      "? complex\n: key\n'quoted': |\n  literal\n  text\nfolded: >\n  a\n  b\n",
      "!!str 1: !!int '2'\n!custom x: !!binary aGk=\n",
      "k: v\n---\n- a\n- b\n---\n...\n---\nlast\n",
      "a: *nope",
      "&a [*a]",
      "a: 1\na: 2\n",
      "{[1]: 2}",
      "v: !!int ten",
      "a: [1, 2",
      "? k:\t:",
      "a: 1\nb: \xC3\x28\n",
      "ok: 1\n---\nnext: [\n",
  };
  for (const char* text : cases) expect_same_both_ways(text);
}

// Streams of thousands of documents (many batches of events), without a fault and with one in a
// late document that the builder finds, then one that the parser finds, then one in the first
// document, after which the parser's thread is stopped; and the builder's fault before the
// parser's.
TEST(YamlParseAhead, LongStreams) {
  std::string stream;
  for (int i = 0; i < 4000; ++i) {
    stream += "---\nname: doc-" + std::to_string(i) + "\nlabels: {app: web, tier: '" +
              std::to_string(i % 3) + "'}\nitems:\n- 1\n- two\n- [3, 4]\n";
  }
  auto with_fault_at = [&](int doc, std::string_view fault) {
    std::string text;
    for (int i = 0; i < 4000; ++i) {
      text += "---\nname: doc-" + std::to_string(i) + "\nitems: [1, 2, 3]\n";
      if (i == doc) text += fault;
    }
    return text;
  };
  expect_same_both_ways(stream);
  EXPECT_FALSE(outcome(stream, true, true).starts_with("error"));
  for (std::string_view fault : {"name: again\n", "bad: [1, 2\n", "x: *missing\n"}) {
    for (int doc : {3900, 0}) {
      std::string text = with_fault_at(doc, fault);
      expect_same_both_ways(text);
      EXPECT_TRUE(outcome(text, true, true).starts_with("error: yaml: line ")) << fault;
    }
  }
  // The builder's fault comes first although the parser, ahead, has met its own by then.
  std::string both = with_fault_at(3990, "name: again\n") + "broken: [\n";
  expect_same_both_ways(both);
  EXPECT_NE(outcome(both, true, true).find("mapping key \"name\" already defined"),
            std::string::npos);
}

}  // namespace
