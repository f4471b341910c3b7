/*
 * Turns YAML events into a tree of nodes in one pass, then links aliases in a second. Events run
 * through a stack of open collections, and each scalar, alias or collection start is appended to
 * the innermost one. Alongside, the end of the last real text is tracked, so that the search for
 * head comments can tell comment lines from '#' lines inside scalars. Links are made last because
 * they are raw pointers into child vectors, which move their elements while growing.
 */
#include "yaml/node.h"

#include <unordered_map>

#include "base/error.h"
#include "yaml/events.h"
#include "yaml/scalar.h"
#include "yaml/yaml.h"

namespace yaml {
namespace {

using detail::EventReader;

// "tag:yaml.org,2002:str" -> "!!str"; other tags as resolved.
std::string short_tag(std::string_view tag) {
  constexpr std::string_view prefix = "tag:yaml.org,2002:";
  if (tag.starts_with(prefix)) return "!!" + std::string(tag.substr(prefix.size()));
  return std::string(tag);
}

// An explicit tag wins, then the quoting style, then the look of the plain text: 5 gives !!int,
// while "5" and ! 5 give !!str.
std::string scalar_tag(fy_event* e, std::string_view text) {
  std::string_view tag = detail::token_text(e->scalar.tag);
  if (tag == "!") return "!!str";
  if (!tag.empty()) return short_tag(tag);
  if (fy_token_scalar_style(e->scalar.value) != FYSS_PLAIN) return "!!str";
  switch (detail::classify_plain(text)) {
    case detail::PlainType::null_value:
      return "!!null";
    case detail::PlainType::boolean:
      return "!!bool";
    case detail::PlainType::integer:
      return "!!int";
    case detail::PlainType::floating:
      return "!!float";
    case detail::PlainType::timestamp:
      return "!!timestamp";
    case detail::PlainType::string:
      break;
  }
  return "!!str";
}

std::string collection_tag(fy_token* tag_token, bool mapping) {
  std::string_view tag = detail::token_text(tag_token);
  if (tag.empty() || tag == "!") return mapping ? "!!map" : "!!seq";
  return short_tag(tag);
}

// Good for one build: the reader is used up by it. Marks are offsets into text_, a view, so the
// text must outlive the builder.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text), reader_(text) {}

  // Later documents are read to their end too, so a fault in one still raises an error. An empty
  // one is dropped; one with content is refused.
  Node build() {
    Node doc;
    doc.kind = Kind::document;
    doc.line = doc.column = 1;
    bool have = false;
    while (fy_event* e = reader_.next()) {
      if (e->type != FYET_DOCUMENT_START) continue;
      const fy_mark& mark = reader_.start_of(e);
      Node current;
      current.kind = Kind::document;
      current.line = mark.line + 1;
      current.column = mark.column + 1;
      read_document(current);
      if (!have) {
        doc = std::move(current);
        have = true;
      } else if (!is_empty(current)) {
        throw EventReader::error_at(mark, "expected a single document, found another");
      }
    }
    // No node below the root may be added or moved after this. Returning doc moves at most the
    // root, whose children stay in the same buffer.
    link_aliases(doc);
    return doc;
  }

 private:
  // expecting_key flips with each child of a mapping. A collection used as a key flips it once,
  // since its own children go to a frame of their own.
  struct Frame {
    Node* node;
    bool mapping;
    bool expecting_key = true;
  };

  // A "~" has the same tag but also a text, so it counts as content.
  static bool is_empty(const Node& doc) {
    return doc.children.empty() ||
           (doc.children[0].kind == Kind::scalar && doc.children[0].tag == "!!null" &&
            doc.children[0].value.empty());
  }

  // Expects the document's start event to be consumed already and returns on its end event. The
  // bottom frame is the document itself, so its content node is neither key nor item and gets no
  // head comment.
  void read_document(Node& doc) {
    stack_.clear();
    stack_.push_back(Frame{&doc, false, false});
    open_anchors_.clear();
    defined_anchors_.clear();
    for (;;) {
      fy_event* e = reader_.next();
      if (!e) throw base::Error("yaml: unexpected end of the stream");
      bool has_mark = fy_event_start_mark(e) != nullptr;
      switch (e->type) {
        case FYET_DOCUMENT_END:
          return;
        case FYET_SCALAR: {
          const fy_mark& mark = reader_.start_of(e);
          Node& n = add(mark, has_mark);
          n.kind = Kind::scalar;
          n.value = reader_.scalar_text(e);
          // The value must be set first: a plain scalar's tag is worked out from its text.
          n.tag = scalar_tag(e, n.value);
          n.anchor = detail::token_text(e->scalar.anchor);
          if (!n.anchor.empty()) defined_anchors_[n.anchor] = true;
          break;
        }
        case FYET_ALIAS: {
          const fy_mark& mark = reader_.start_of(e);
          std::string name(detail::token_text(e->alias.anchor));
          // Tested before the defined names, because the name may also have an earlier, complete
          // definition. In "&a [*a]" the count for a is 1 when the alias is read; linking it would
          // make a cycle.
          if (open_anchors_.contains(name) && open_anchors_[name] > 0) {
            throw EventReader::error_at(
                mark, fmt::format("alias \"{}\" refers to a node that contains it", name));
          }
          if (!defined_anchors_.contains(name)) {
            throw EventReader::error_at(mark, fmt::format("unknown anchor \"{}\"", name));
          }
          Node& n = add(mark, has_mark);
          n.kind = Kind::alias;
          n.value = std::move(name);
          break;
        }
        case FYET_MAPPING_START:
        case FYET_SEQUENCE_START: {
          bool mapping = e->type == FYET_MAPPING_START;
          const fy_mark& mark = reader_.start_of(e);
          // The stack also holds the document, so exactly max_depth collections may nest. With a
          // limit of 3, the third start sees size 3 and passes, the fourth sees 4 and is refused.
          if (static_cast<int>(stack_.size()) > max_depth) {
            throw EventReader::error_at(mark,
                                        fmt::format("nesting deeper than {} levels", max_depth));
          }
          Node& n = add(mark, has_mark);
          n.kind = mapping ? Kind::mapping : Kind::sequence;
          n.tag = collection_tag(mapping ? e->mapping_start.tag : e->sequence_start.tag, mapping);
          n.anchor =
              detail::token_text(mapping ? e->mapping_start.anchor : e->sequence_start.anchor);
          if (!n.anchor.empty()) ++open_anchors_[n.anchor];
          stack_.push_back(Frame{&n, mapping});
          break;
        }
        case FYET_MAPPING_END:
        case FYET_SEQUENCE_END: {
          Node* n = stack_.back().node;
          if (!n->anchor.empty()) {
            --open_anchors_[n->anchor];
            defined_anchors_[n->anchor] = true;
          }
          stack_.pop_back();
          break;
        }
        default:
          break;
      }
      // Must follow add(): were a scalar's own end already counted, the lines above it would all
      // seem to belong to content and its head comment would be lost.
      note_end(e);
    }
  }

  // Appends a child to the open collection. Children of a collection stay in place once it is
  // complete, but a vector still growing may move them, so only the innermost open node is held.
  Node& add(const fy_mark& mark, bool has_mark) {
    Frame& f = stack_.back();
    bool is_key = f.mapping && f.expecting_key;
    bool is_item = !f.mapping && f.node->kind == Kind::sequence;
    if (f.mapping) f.expecting_key = !f.expecting_key;
    Node& n = f.node->children.emplace_back();
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    // The first key or item to start on a line claims its comment. In "- name: a" the item and its
    // key start at the same place; the item is added first, so the key gets nothing.
    if ((is_key || is_item) && has_mark && mark.line != claimed_line_) {
      claimed_line_ = mark.line;
      n.head_comment = comment_above(mark.input_pos);
    }
    return n;
  }

  // Where the text that belongs to events ends: a comment line must lie after it.
  void note_end(fy_event* e) {
    bool counts = e->type == FYET_SCALAR || e->type == FYET_ALIAS;
    if (e->type == FYET_MAPPING_START || e->type == FYET_SEQUENCE_START ||
        e->type == FYET_MAPPING_END || e->type == FYET_SEQUENCE_END) {
      // Only flow brackets are text of their own; a block collection's marks sit on the
      // neighbouring tokens, which may lie past the comment lines.
      fy_token* t = fy_event_get_token(e);
      fy_token_type type = t ? fy_token_get_type(t) : FYTT_NONE;
      counts = type == FYTT_FLOW_MAPPING_START || type == FYTT_FLOW_SEQUENCE_START ||
               type == FYTT_FLOW_MAPPING_END || type == FYTT_FLOW_SEQUENCE_END;
    }
    if (!counts) return;
    if (const fy_mark* end = fy_event_end_mark(e)) {
      if (end->input_pos > content_end_) content_end_ = end->input_pos;
    }
  }

  // The comment lines directly above the line holding `pos`, from their "#" on.
  std::string comment_above(size_t pos) {
    if (pos > text_.size()) return {};
    // For "# c\nk: 1" with the key at offset 4, the newline at 3 puts line_start at 4. The loop
    // then takes "# c" as the line above and ends with cursor at 0.
    size_t line_start = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
    line_start = line_start == std::string_view::npos || pos == 0 ? 0 : line_start + 1;
    std::vector<std::string_view> lines;
    size_t cursor = line_start;
    while (cursor > 0) {
      size_t prev_end = cursor - 1;  // the '\n' ending the previous line
      size_t prev_start = prev_end == 0 ? 0 : text_.rfind('\n', prev_end - 1);
      prev_start = prev_start == std::string_view::npos || prev_end == 0 ? 0 : prev_start + 1;
      // A line starting before the end of the last content holds some of that content, even if it
      // begins with '#', as in a block scalar.
      if (prev_start < content_end_) break;
      std::string_view line = text_.substr(prev_start, prev_end - prev_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t hash = line.find_first_not_of(" \t");
      if (hash == std::string_view::npos || line[hash] != '#') break;
      lines.push_back(line.substr(hash));
      cursor = prev_start;
    }
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!out.empty()) out += '\n';
      out.append(*it);
    }
    return out;
  }

  // Points aliases at their anchors: the latest complete definition before them in document order.
  // Also counts the nodes the document stands for with its aliases expanded, and refuses one that
  // expands beyond the budget the JSON reader applies: whoever walks the tree through its aliases
  // would otherwise face a "billion laughs" document.
  void link_aliases(Node& root) {
    struct Anchor {
      const Node* node;
      size_t expanded;
    };
    std::unordered_map<std::string, Anchor> anchors;
    struct Item {
      Node* node;
      size_t next_child;
      size_t expanded;  // nodes below this one so far, aliases expanded
    };
    const size_t budget = 1'000'000 + text_.size();
    // Walks children before parents on an explicit stack, so deep nesting does not use up the call
    // stack.
    std::vector<Item> work{{&root, 0, 0}};
    while (!work.empty()) {
      Item& top = work.back();
      Node* n = top.node;
      if (top.next_child < n->children.size()) {
        // The index is advanced before the push, which may move the items and leave top dangling;
        // the loop then starts afresh.
        Node* child = &n->children[top.next_child++];
        work.push_back({child, 0, 0});
        continue;
      }
      // Scalars weigh by their length as the JSON reader counts them.
      size_t expanded = 1 + top.expanded + (n->kind == Kind::scalar ? n->value.size() / 64 : 0);
      if (n->kind == Kind::alias) {
        auto it = anchors.find(n->value);
        // An alias weighs what its target weighs, instead of 1. Names without a complete
        // definition were already refused in read_document.
        if (it != anchors.end()) {
          n->alias = it->second.node;
          expanded = it->second.expanded;
        }
      }
      if (expanded > budget) {
        throw base::errorf(
            "yaml: line {}, column {}: aliases expand to more than {} nodes; refusing the document",
            n->line, n->column, budget);
      }
      // Recorded once the node is finished, replacing an earlier anchor of that name; aliases
      // linked before keep their target.
      if (!n->anchor.empty()) anchors[n->anchor] = Anchor{n, expanded};
      work.pop_back();
      if (!work.empty()) work.back().expanded += expanded;
    }
  }

  std::string_view text_;
  EventReader reader_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, int> open_anchors_;
  std::unordered_map<std::string, bool> defined_anchors_;
  // A byte offset into the whole input, so it is not reset between documents; nor is the claimed
  // line, which counts from 0.
  size_t content_end_ = 0;
  int claimed_line_ = -1;
};

}  // namespace

// The nodes own their strings and alias pointers stay inside the tree, so the result needs neither
// the text nor the builder.
Node parse_node_tree(std::string_view text) { return TreeBuilder(text).build(); }

}  // namespace yaml
