/*
 * Checks the node tree on small YAML texts: kinds and tags, alias links, head comments, positions,
 * and the refusal of bad or oversized input. Two helpers look up the value or the key node of a
 * mapping entry, and the tests compare fields or, for aliases, node addresses. The references they
 * return point into the parsed tree, so that tree must stay alive while they are used.
 */
#include "yaml/node.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "yaml/yaml.h"

namespace {

using yaml::Kind;
using yaml::Node;

// The value node of `key` in a mapping node.
const Node& value_of(const Node& mapping, std::string_view key) {
  // Keys sit at even indexes with their values right after. Writing the bound as i + 1 < size
  // keeps it correct for an empty mapping, and the first of any duplicate keys is returned.
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    if (mapping.children[i].value == key) return mapping.children[i + 1];
  }
  throw std::runtime_error("no key " + std::string(key));
}

// Gives the key node itself, which is where a mapping entry's head comment is stored.
const Node& key_of(const Node& mapping, std::string_view key) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    if (mapping.children[i].value == key) return mapping.children[i];
  }
  throw std::runtime_error("no key " + std::string(key));
}

TEST(YamlNodeTree, KindsTagsAndOrder) {
  Node doc = yaml::parse_node_tree(
      "zeta: 1\n"
      "alpha: \"2\"\n"
      "list: [a, 'b', 1.5, true, null, ~, Null, 2001-12-14, 0x10]\n"
      "tagged: !!str 5\n"
      "custom: !thing x\n"
      "bare: ! 7\n"
      "bin: !!binary aGk=\n"
      "set: !!set {a, b}\n"
      "empty:\n");
  EXPECT_EQ(doc.kind, Kind::document);
  // The numbers are pinned because messages print them; reordering the enum must not change them.
  EXPECT_EQ(static_cast<int>(Kind::document), 1);
  EXPECT_EQ(static_cast<int>(Kind::sequence), 2);
  EXPECT_EQ(static_cast<int>(Kind::mapping), 4);
  EXPECT_EQ(static_cast<int>(Kind::scalar), 8);
  EXPECT_EQ(static_cast<int>(Kind::alias), 16);
  ASSERT_EQ(doc.children.size(), 1u);
  const Node& root = doc.children[0];
  EXPECT_EQ(root.kind, Kind::mapping);
  EXPECT_EQ(root.tag, "!!map");
  // Document order, not sorted.
  ASSERT_EQ(root.children.size(), 18u);
  EXPECT_EQ(root.children[0].value, "zeta");
  EXPECT_EQ(root.children[2].value, "alpha");
  EXPECT_EQ(value_of(root, "zeta").tag, "!!int");
  EXPECT_EQ(value_of(root, "alpha").tag, "!!str");
  EXPECT_EQ(value_of(root, "alpha").value, "2");

  const Node& list = value_of(root, "list");
  EXPECT_EQ(list.kind, Kind::sequence);
  EXPECT_EQ(list.tag, "!!seq");
  const char* want_tags[] = {"!!str",  "!!str",  "!!float",     "!!bool", "!!null",
                             "!!null", "!!null", "!!timestamp", "!!int"};
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(list.children.size(), std::size(want_tags));
  for (size_t i = 0; i < list.children.size(); ++i) {
    EXPECT_EQ(list.children[i].kind, Kind::scalar);
    EXPECT_EQ(list.children[i].tag, want_tags[i]) << i;
  }
  EXPECT_EQ(list.children[7].value, "2001-12-14");

  // An explicit tag overrides what the plain text looks like: 5 alone would be !!int.
  EXPECT_EQ(value_of(root, "tagged").tag, "!!str");
  EXPECT_EQ(value_of(root, "tagged").value, "5");
  EXPECT_EQ(value_of(root, "custom").tag, "!thing");
  EXPECT_EQ(value_of(root, "bare").tag, "!!str");
  EXPECT_EQ(value_of(root, "bin").tag, "!!binary");
  EXPECT_EQ(value_of(root, "set").tag, "!!set");
  // The tag does not change the structure: a !!set is still a mapping with keys and values.
  EXPECT_EQ(value_of(root, "set").kind, Kind::mapping);
  // A key with nothing after it still gets a value node, so the key and value pairs stay complete.
  EXPECT_EQ(value_of(root, "empty").tag, "!!null");
  EXPECT_EQ(value_of(root, "empty").value, "");
}

TEST(YamlNodeTree, AliasesPointAtTheirAnchors) {
  Node doc = yaml::parse_node_tree(
      "base: &b\n"
      "  x: 1\n"
      "copy: *b\n"
      "items:\n"
      "- &s one\n"
      "- *s\n"
      "- &s two\n"
      "- *s\n");
  const Node& root = doc.children[0];
  const Node& base = value_of(root, "base");
  EXPECT_EQ(base.anchor, "b");
  const Node& copy = value_of(root, "copy");
  EXPECT_EQ(copy.kind, Kind::alias);
  EXPECT_EQ(copy.value, "b");
  // Addresses are compared, not contents: the alias must lead to the very node in the tree, not to
  // an equal one.
  EXPECT_EQ(copy.alias, &base);
  EXPECT_EQ(&copy.resolved(), &base);
  EXPECT_EQ(&base.resolved(), &base);
  const Node& items = value_of(root, "items");
  // The anchor s is defined twice, and each alias takes the latest definition before it.
  EXPECT_EQ(items.children[1].alias, &items.children[0]);
  EXPECT_EQ(items.children[3].alias, &items.children[2]);
  EXPECT_EQ(items.children[3].resolved().value, "two");

  // The tree can be moved without breaking the links.
  Node moved = std::move(doc);
  // The move hands over the buffer that holds the children, so nodes below the document keep their
  // addresses.
  const Node& root2 = moved.children[0];
  EXPECT_EQ(value_of(root2, "copy").alias, &value_of(root2, "base"));

  // Links are not expanded, but a tree that would expand to billions of nodes is refused.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line lists the one before it ten times. The first list weighs 11 nodes, the next 1 + 10 *
  // 11 = 111, then 1,111, and so on; the list at f reaches 1,111,111 and passes the budget of
  // 1,000,000 plus the text's length.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  try {
    yaml::parse_node_tree(bomb);
    ADD_FAILURE() << "bomb accepted";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string_view(e.what()).find("aliases expand to more than"), std::string::npos);
  }

  // Few nodes but much text: the string weighs 1 + 1,000,000 / 64 = 15,626, so 2,000 aliases to it
  // come to over 31 million, against a budget of about 2 million.
  std::string long_string = "s: &s " + std::string(1'000'000, 'x') + "\nl: [";
  for (int i = 0; i < 2000; ++i) long_string += i ? ", *s" : "*s";
  EXPECT_THROW(yaml::parse_node_tree(long_string + "]\n"), base::Error);

  EXPECT_THROW(yaml::parse_node_tree("a: *missing\n"), base::Error);
  // The anchor exists here, but its sequence is still open when the alias is read.
  EXPECT_THROW(yaml::parse_node_tree("a: &x [*x]\n"), base::Error);
}

TEST(YamlNodeTree, HeadCommentsOfKeysAndItems) {
  Node doc = yaml::parse_node_tree(
      "# Number of replicas\n"
      "replicaCount: 1\n"
      "## Image settings\n"
      "## line one\n"
      "## line two\n"
      "image:\n"
      "  # -- the repository\n"
      "  repository: nginx   # trailing, not a head comment\n"
      "  tag: latest\n"
      "\n"
      "# separated by a blank line from the key\n"
      "\n"
      "loose: x\n"
      "script: |\n"
      "  # part of the text\n"
      "  echo\n"
      "    # indented differently\n"
      "after: y\n"
      "list:\n"
      "# about the first item\n"
      "- name: a\n"
      "  # about value\n"
      "  value: 1\n"
      "-\n"
      "  # own comment\n"
      "  name: b\n"
      "flow: {\n"
      "  # inside flow\n"
      "  k: v }\n"
      "quoted: \"a\n"
      "  # inside quotes\n"
      "  b\"\n"
      "last: z\n");
  const Node& root = doc.children[0];
  EXPECT_EQ(key_of(root, "replicaCount").head_comment, "# Number of replicas");
  EXPECT_EQ(key_of(root, "image").head_comment, "## Image settings\n## line one\n## line two");
  const Node& image = value_of(root, "image");
  EXPECT_EQ(key_of(image, "repository").head_comment, "# -- the repository");
  EXPECT_EQ(key_of(image, "tag").head_comment, "");
  EXPECT_EQ(key_of(root, "loose").head_comment, "");
  // The block's own indent of two spaces is removed, and the further indent of the last line
  // stays.
  EXPECT_EQ(value_of(root, "script").value, "# part of the text\necho\n  # indented differently\n");
  // The line above starts with '#' but belongs to the block scalar, so it is not a comment.
  EXPECT_EQ(key_of(root, "after").head_comment, "");
  EXPECT_EQ(key_of(root, "list").head_comment, "");
  const Node& list = value_of(root, "list");
  ASSERT_EQ(list.children.size(), 2u);
  // A comment above a dash belongs to the item, not to the key on the dash's line.
  EXPECT_EQ(list.children[0].head_comment, "# about the first item");
  EXPECT_EQ(key_of(list.children[0], "name").head_comment, "");
  EXPECT_EQ(key_of(list.children[0], "value").head_comment, "# about value");
  // The item's content starts on the line of its key, below the dash, so the comment between them
  // is the item's.
  EXPECT_EQ(list.children[1].head_comment, "# own comment");
  // The opening brace is the last content before the comment, so the comment lies beyond it and
  // counts.
  EXPECT_EQ(key_of(value_of(root, "flow"), "k").head_comment, "# inside flow");
  EXPECT_EQ(value_of(root, "quoted").value, "a # inside quotes b");
  EXPECT_EQ(key_of(root, "last").head_comment, "");
  // Values never carry head comments.
  EXPECT_EQ(value_of(root, "replicaCount").head_comment, "");
}

TEST(YamlNodeTree, PositionsAndDocuments) {
  Node doc = yaml::parse_node_tree("a: 1\nb:\n  - x\n");
  const Node& root = doc.children[0];
  EXPECT_EQ(root.children[0].line, 1);
  EXPECT_EQ(root.children[0].column, 1);
  EXPECT_EQ(root.children[1].line, 1);
  // Columns count from 1: the value is the fourth character of "a: 1".
  EXPECT_EQ(root.children[1].column, 4);
  const Node& x = value_of(root, "b").children[0];
  EXPECT_EQ(x.line, 3);
  // An item's position is that of its content, not of its dash, which is in column 3.
  EXPECT_EQ(x.column, 5);

  Node empty = yaml::parse_node_tree("");
  EXPECT_EQ(empty.kind, Kind::document);
  EXPECT_TRUE(empty.children.empty());
  Node comment_only = yaml::parse_node_tree("# nothing\n");
  EXPECT_EQ(comment_only.kind, Kind::document);
  Node scalar = yaml::parse_node_tree("--- text\n");
  ASSERT_EQ(scalar.children.size(), 1u);
  EXPECT_EQ(scalar.children[0].value, "text");
  // A trailing separator is not a second document.
  EXPECT_EQ(yaml::parse_node_tree("a: 1\n---\n").children[0].kind, Kind::mapping);
}

TEST(YamlNodeTree, BadInputIsAnError) {
  // In turn: a nested mapping on one line, an unclosed sequence, a byte that is not valid UTF-8, a
  // second document with content, and a tab after the ':' inside a "?" key.
  const char* inputs[] = {"a: b: c\n", "a: [1\n", "k: \xC3\x28\n", "a: 1\n---\nb: 2\n", "? k:\t:"};
  for (const char* in : inputs) {
    try {
      yaml::parse_node_tree(in);
      ADD_FAILURE() << "no error for " << in;
    } catch (const base::Error& e) {
      // Each of these errors must name a line, not just carry the "yaml: " prefix.
      EXPECT_TRUE(std::string_view(e.what()).starts_with("yaml: line ")) << e.what();
    }
  }
  std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  EXPECT_THROW(yaml::parse_node_tree(deep), base::Error);
  // The exact edge: max_depth nested sequences are accepted, as the document node around them does
  // not count as a level.
  std::string ok = std::string(yaml::max_depth, '[') + std::string(yaml::max_depth, ']');
  EXPECT_EQ(yaml::parse_node_tree(ok).children.size(), 1u);
}

}  // namespace
