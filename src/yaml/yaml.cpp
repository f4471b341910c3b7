#include "yaml/yaml.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "yaml/events.h"
#include "yaml/scalar.h"

namespace yaml {
namespace {

using detail::Event;
using detail::EventReader;
using detail::EventStream;
using nlohmann::json;

// Nodes that anchors and aliases may copy on top of the document's own: a fixed allowance plus one
// per input byte (a document cannot hold more direct nodes than that), so honest reuse passes and a
// "billion laughs" document (or anchors nested around a large value) is refused after a bounded
// amount of work.
size_t copy_budget(std::string_view text) { return 1'000'000 + text.size(); }

// A scalar counts as one node plus one per 64 bytes of text, so that aliasing a long string many
// times is held to the budget as well.
size_t scalar_cost(std::string_view text) { return 1 + text.size() / 64; }

// An untagged plain scalar that stays a string in JSON.
bool is_string(std::string_view plain) {
  auto type = detail::classify_plain(plain);
  return type == detail::PlainType::string || type == detail::PlainType::timestamp;
}

// A scalar's JSON value: `tag` as resolved (empty when it has none), `plain` for the plain style.
json scalar_to_json(std::string_view text, std::string_view tag, bool plain, const fy_mark& mark,
                    bool echo) {
  if (!tag.empty()) {
    auto fail = [&](std::string_view what) -> base::Error {
      return EventReader::error_at(
          mark, echo ? fmt::format("cannot read \"{}\" as {}", std::string(text), std::string(what))
                     : fmt::format("cannot read the scalar as {}", std::string(what)));
    };
    if (detail::is_core_tag(tag, "int")) {
      json out;
      if (!detail::parse_int(text, out)) throw fail("!!int");
      return out;
    }
    if (detail::is_core_tag(tag, "float")) {
      double d;
      if (!detail::parse_float(text, d)) throw fail("!!float");
      return d;
    }
    if (detail::is_core_tag(tag, "bool")) {
      bool b;
      if (!detail::parse_bool(text, b)) throw fail("!!bool");
      return b;
    }
    if (detail::is_core_tag(tag, "null")) {
      if (!detail::is_null(text)) throw fail("!!null");
      return nullptr;
    }
    // !!str, !!binary, !!timestamp, "!" and application tags keep the text.
    return std::string(text);
  }
  if (!plain) return std::string(text);
  switch (detail::classify_plain(text)) {
    case detail::PlainType::null_value:
      return nullptr;
    case detail::PlainType::boolean:
      return text[0] == 't' || text[0] == 'T';
    case detail::PlainType::integer: {
      json out;
      detail::parse_int(text, out);
      return out;
    }
    case detail::PlainType::floating: {
      double d = 0;
      detail::parse_float(text, d);
      return d;
    }
    case detail::PlainType::timestamp:
    case detail::PlainType::string:
      break;
  }
  return std::string(text);
}

// The text a scalar key stands for in JSON.
std::string key_text(const json& key) {
  switch (key.type()) {
    case json::value_t::string:
      return key.get<std::string>();
    case json::value_t::null:
      return "null";
    case json::value_t::number_float:
      return fmt::format("{}", key.get<double>());
    default:
      return key.dump();
  }
}

// Builds JSON values from the events of one stream.
class JsonBuilder {
 public:
  JsonBuilder(std::string_view text, bool echo, bool ahead)
      : events_(text, echo, ahead), budget_(copy_budget(text)), echo_(echo) {}

  // Reads the next document; false at the end of the stream.
  bool next_document(json& out, fy_mark& start) {
    for (;;) {
      const Event* e = events_.next();
      if (!e) return false;
      if (e->type == FYET_DOCUMENT_START) {
        start = e->start;
        break;
      }
    }
    anchors_.clear();
    root_ = nullptr;
    for (;;) {
      const Event* e = events_.next();
      if (!e) throw base::Error("yaml: unexpected end of the stream");
      if (e->type == FYET_DOCUMENT_END) break;
      handle(e);
    }
    out = std::move(root_);
    return true;
  }

 private:
  struct Anchor {
    json value;
    size_t nodes = 0;
    bool open = false;
  };
  struct Frame {
    json* target = nullptr;
    bool mapping = false;
    bool expecting_key = true;
    bool merge_pending = false;
    json* value_slot = nullptr;  // mapping: where the pending key's value goes
    std::vector<json> merges;    // values of "<<" keys, applied at the end
    fy_mark merge_mark{};
    std::string anchor;
    size_t nodes_at_start = 0;
  };

  void handle(const Event* e) {
    switch (e->type) {
      case FYET_SCALAR:
        on_scalar(e);
        break;
      case FYET_ALIAS:
        on_alias(e);
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
        on_start(e, e->type == FYET_MAPPING_START);
        break;
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        on_end(e);
        break;
      default:
        break;
    }
  }

  bool at_key() const {
    return !stack_.empty() && stack_.back().mapping && stack_.back().expecting_key;
  }

  // Where the next value goes.
  json* slot() {
    if (stack_.empty()) return &root_;
    Frame& f = stack_.back();
    if (!f.mapping) {
      auto& array = f.target->get_ref<json::array_t&>();
      array.emplace_back();
      return &array.back();
    }
    f.expecting_key = true;
    if (f.merge_pending) {
      f.merge_pending = false;
      f.merges.emplace_back();
      return &f.merges.back();
    }
    return f.value_slot;
  }

  void set_key(std::string key, const fy_mark& mark, bool may_merge) {
    Frame& f = stack_.back();
    f.expecting_key = false;
    if (may_merge && key == "<<") {
      f.merge_pending = true;
      f.merge_mark = mark;
      return;
    }
    auto& object = f.target->get_ref<json::object_t&>();
    // Keys often come in order (documents written from JSON): one comparison places those.
    if (object.empty() || object.rbegin()->first < key) {
      f.value_slot = &object.emplace_hint(object.end(), std::move(key), json())->second;
      return;
    }
    auto [it, inserted] = object.try_emplace(std::move(key));
    if (!inserted) {
      throw EventReader::error_at(
          mark, echo_ ? fmt::format("mapping key \"{}\" already defined", it->first)
                      : std::string("mapping key already defined"));
    }
    f.value_slot = &it->second;
  }

  void on_scalar(const Event* e) {
    const fy_mark& mark = e->start;
    std::string_view text = e->text;
    size_t cost = scalar_cost(text);
    nodes_ += cost;
    std::string_view anchor = e->anchor;
    std::string_view tag = e->tag;
    bool plain = e->plain;
    if (at_key() && anchor.empty() && tag.empty() && (!plain || is_string(text))) {
      set_key(std::string(text), mark, plain);  // the common case: a string key
      return;
    }
    json value = scalar_to_json(text, tag, plain, mark, echo_);
    if (!anchor.empty()) {
      Anchor& a = anchors_[std::string(anchor)];
      a.value = value;
      a.nodes = cost;
      a.open = false;
    }
    if (at_key()) {
      bool may_merge = plain && (tag.empty() || detail::is_core_tag(tag, "merge"));
      // Floats keep their text: 1e3 stays "1e3", and .inf has no JSON text of its own.
      set_key(value.is_number_float() ? std::string(text) : key_text(value), mark, may_merge);
      return;
    }
    *slot() = std::move(value);
  }

  void on_alias(const Event* e) {
    const fy_mark& mark = e->start;
    std::string name(e->text);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      throw EventReader::error_at(
          mark, echo_ ? fmt::format("unknown anchor \"{}\"", name) : std::string("unknown anchor"));
    }
    if (it->second.open) {
      throw EventReader::error_at(
          mark, echo_ ? fmt::format("alias \"{}\" refers to a node that contains it", name)
                      : std::string("an alias refers to a node that contains it"));
    }
    nodes_ += it->second.nodes;
    charge(it->second.nodes, mark);
    if (at_key()) {
      const json& v = it->second.value;
      if (v.is_object() || v.is_array()) {
        throw EventReader::error_at(mark, "a mapping key must be a scalar");
      }
      set_key(key_text(v), mark, false);
      return;
    }
    *slot() = it->second.value;
  }

  void on_start(const Event* e, bool mapping) {
    const fy_mark& mark = e->start;
    if (at_key()) throw EventReader::error_at(mark, "a mapping key must be a scalar");
    if (static_cast<int>(stack_.size()) >= max_depth) {
      throw EventReader::error_at(mark, fmt::format("nesting deeper than {} levels", max_depth));
    }
    ++nodes_;
    json* target = slot();
    *target = mapping ? json::object() : json::array();
    Frame f;
    f.target = target;
    f.mapping = mapping;
    f.nodes_at_start = nodes_;
    std::string_view anchor = e->anchor;
    if (!anchor.empty()) {
      f.anchor = anchor;
      Anchor& a = anchors_[f.anchor];
      a.open = true;
      a.value = nullptr;
    }
    stack_.push_back(std::move(f));
  }

  // Counts nodes copied for anchors and aliases against the budget.
  void charge(size_t nodes, const fy_mark& mark) {
    copied_nodes_ += nodes;
    if (copied_nodes_ > budget_) {
      throw EventReader::error_at(
          mark,
          fmt::format("aliases expand to more than {} nodes; refusing the document", budget_));
    }
  }

  void on_end(const Event* e) {
    Frame& f = stack_.back();
    if (f.mapping && !f.merges.empty()) apply_merges(f);
    if (!f.anchor.empty()) {
      Anchor& a = anchors_[f.anchor];
      a.nodes = nodes_ - f.nodes_at_start + 1;
      charge(a.nodes, e->start);
      a.value = *f.target;
      a.open = false;
    }
    stack_.pop_back();
  }

  // Keys written in the mapping win over merged ones; among merged mappings the earlier wins.
  void apply_merges(Frame& f) {
    auto& object = f.target->get_ref<json::object_t&>();
    auto merge_one = [&](const json& m) {
      if (!m.is_object()) {
        throw EventReader::error_at(f.merge_mark,
                                    "the merge key \"<<\" needs a mapping or a list of mappings");
      }
      for (const auto& [k, v] : m.items()) object.try_emplace(k, v);
    };
    for (const json& m : f.merges) {
      if (m.is_array()) {
        for (const json& item : m) merge_one(item);
      } else {
        merge_one(m);
      }
    }
  }

  EventStream events_;
  size_t budget_;
  bool echo_;  // error texts may quote the document
  size_t nodes_ = 0;
  size_t copied_nodes_ = 0;
  json root_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
};

}  // namespace

// From this size on the parser runs a few batches of events ahead of the JSON builder, on a thread
// of its own: a thread costs less than a millisecond of the parse.
constexpr size_t kParseAheadFrom = size_t{256} * 1024;

std::vector<json> parse_all(std::string_view text) { return parse_all(text, ReadOptions{}); }

std::vector<json> parse_all(std::string_view text, const ReadOptions& options) {
  return detail::parse_all(text, options, text.size() >= kParseAheadFrom);
}

namespace detail {

std::vector<json> parse_all(std::string_view text, const ReadOptions& options, bool ahead) {
  JsonBuilder builder(text, options.echo_content, ahead);
  std::vector<json> docs;
  json doc;
  fy_mark start;
  while (builder.next_document(doc, start)) docs.push_back(std::move(doc));
  return docs;
}

}  // namespace detail

json parse(std::string_view text) {
  JsonBuilder builder(text, true, text.size() >= kParseAheadFrom);
  json result;
  json doc;
  fy_mark start{};
  bool have = false;
  while (builder.next_document(doc, start)) {
    if (!have) {
      result = std::move(doc);
      have = true;
    } else if (!doc.is_null()) {
      // An empty document after the first (a trailing "---") is harmless; real content is not
      // silently dropped.
      throw EventReader::error_at(start, "expected a single document, found another");
    }
  }
  return result;
}

}  // namespace yaml
