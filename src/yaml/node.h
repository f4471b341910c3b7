#pragma once
// A node tree for one YAML document that keeps what JSON loses: each node's kind, resolved tag,
// scalar text as written (after YAML's own folding and escapes), children in document order, the
// target of an alias, the position, and the head comment (the comment lines directly above a
// mapping key or a sequence item).

#include <string>
#include <string_view>
#include <vector>

namespace yaml {

// The numbers are those the authoring messages print.
enum class Kind : int { document = 1, sequence = 2, mapping = 4, scalar = 8, alias = 16 };

struct Node {
  Kind kind = Kind::scalar;
  // Resolved tag: "!!str", "!!int", "!!float", "!!bool", "!!null", "!!timestamp", "!!map", "!!seq",
  // or an explicit tag as written in its long form ("!!binary", "!local",
  // "tag:example.com,2000:x"). Empty for documents and aliases.
  std::string tag;
  // Scalar: its text. Alias: the anchor name it refers to.
  std::string value;
  // The anchor defined on this node, if any.
  std::string anchor;
  // Document: its one content node (none for an empty document). Sequence: its items. Mapping: key,
  // value, key, value, ... in document order.
  std::vector<Node> children;
  // Alias: the node it refers to, inside the same tree. The tree is move-only so that this stays
  // valid.
  const Node* alias = nullptr;
  // 1-based position of the node's first character.
  int line = 0;
  int column = 0;
  // The comment lines directly above a mapping key or sequence item (no blank line between), each
  // from its "#" on, joined with "\n". Empty when there are none.
  std::string head_comment;

  Node() = default;
  Node(Node&&) = default;
  Node& operator=(Node&&) = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The node itself, or for an alias the node it refers to.
  const Node& resolved() const { return kind == Kind::alias && alias ? *alias : *this; }
};

// The tree of the first document of `text`, rooted at a document node. Empty text gives a document
// node without children. Errors as for yaml::parse, including the refusal of a document whose
// aliases would expand to too many nodes.
Node parse_node_tree(std::string_view text);

}  // namespace yaml
