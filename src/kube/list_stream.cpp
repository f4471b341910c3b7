#include "kube/list_stream.h"

#include <fmt/format.h>

#include <cstring>

#include "base/error.h"
#include "base/text.h"
#include "kube/decode.h"

namespace kube {

using nlohmann::json;

void ListItemStream::fail(std::string message) {
  failed_ = true;
  throw base::Error(std::move(message));
}

void ListItemStream::open_nesting() {
  if (++depth_ > kMaxJsonDepth) {
    fail(fmt::format("decoding list: JSON nested deeper than {} levels", kMaxJsonDepth));
  }
}

namespace {

// JSON's blanks are these four ASCII bytes only.
bool is_json_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trim_json_blanks(std::string_view text) {
  while (!text.empty() && is_json_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void ListItemStream::end_item(std::string_view tail) {
  // An element read whole within one chunk is decoded where it lies; one that spans chunks was
  // gathered in item_.
  std::string_view text = tail;
  if (!item_.empty()) {
    item_.append(tail);
    text = item_;
  }
  text = trim_json_blanks(text);
  if (!text.empty()) fn_(parse_item(text));
  item_.clear();
}

// Each value is taken unchecked for the type the element reports, so no code path of the parser's
// that throws (and reads its error table) is used: the program loads the parser's library only
// when a list is decoded.
json element_to_json(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      json object = json::object();
      const simdjson::dom::object fields = element.get_object().value_unsafe();
      for (auto field : fields) {
        object[std::string(field.key)] = element_to_json(field.value);
      }
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      json array = json::array();
      const simdjson::dom::array values = element.get_array().value_unsafe();
      for (auto value : values) array.push_back(element_to_json(value));
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return std::string(element.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = element.get_int64().value_unsafe();
      return n >= 0 ? json(static_cast<std::uint64_t>(n)) : json(n);
    }
    case simdjson::dom::element_type::UINT64:
      return element.get_uint64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE:
      return element.get_double().value_unsafe();
    case simdjson::dom::element_type::BOOL:
      return element.get_bool().value_unsafe();
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

json ListItemStream::parse_item(std::string_view text) {
  // The fast parser reads what a server sends; anything it refuses (a number too large for 64
  // bits, text that is not JSON) is read again by the JSON library, whose result or complaint is
  // then the one given.
  simdjson::dom::element element;
  if (parser_.parse(text.data(), text.size()).get(element) == simdjson::SUCCESS) {
    return element_to_json(element);
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    fail(fmt::format("decoding list item: {}", e.what()));
  }
}

std::size_t ListItemStream::feed_items(std::string_view chunk, std::size_t i) {
  // Inside the items array: depth 2 is the array itself. The element's bytes are taken as spans of
  // the chunk, from `start` on.
  std::size_t start = i;
  for (; i < chunk.size(); ++i) {
    if (in_string_) {
      if (escape_) {
        escape_ = false;
        continue;
      }
      // Most of an item's bytes are string contents: skip to the closing quote or the next
      // escape with memchr rather than a state step per byte.
      const char* from = chunk.data() + i;
      const std::size_t left = chunk.size() - i;
      const void* quote = std::memchr(from, '"', left);
      const std::size_t span =
          quote != nullptr ? static_cast<std::size_t>(static_cast<const char*>(quote) - from)
                           : left;
      if (const void* backslash = std::memchr(from, '\\', span)) {
        i += static_cast<std::size_t>(static_cast<const char*>(backslash) - from);
        escape_ = true;
      } else if (quote != nullptr) {
        i += span;
        in_string_ = false;
      } else {
        i = chunk.size() - 1;  // the string goes on in the next chunk
      }
      continue;
    }
    const char c = chunk[i];
    if (depth_ == 2 && (c == ',' || c == ']')) {
      end_item(chunk.substr(start, i - start));
      start = i + 1;
      if (c == ']') {
        depth_ = 1;
        envelope_ += ']';
        mode_ = Mode::kAfterItems;
        return start;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      open_nesting();
    } else if (c == '}' || c == ']') {
      --depth_;
    }
  }
  item_.append(chunk.substr(start));
  return i;
}

// A character-level state machine of the text outside the items (string, escape, depth, the
// top-level key): one branch per state reads better than scattered helpers.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void ListItemStream::feed(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (mode_ == Mode::kItems) {
      i = feed_items(chunk, i);
      if (i >= chunk.size()) break;
    }
    const char c = chunk[i];
    envelope_ += c;
    if (in_string_) {
      if (escape_) {
        escape_ = false;
        if (reading_key_) key_ += c;
      } else if (c == '\\') {
        escape_ = true;
        if (reading_key_) key_ += c;
      } else if (c == '"') {
        in_string_ = false;
        reading_key_ = false;
      } else if (reading_key_) {
        key_ += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        items_next_ = false;
        if (depth_ == 1 && expect_key_) {
          reading_key_ = true;
          expect_key_ = false;
          key_.clear();
        }
        break;
      case ':':
        if (depth_ == 1) items_next_ = mode_ == Mode::kEnvelope && key_ == "items";
        break;
      case ',':
        if (depth_ == 1) expect_key_ = true;
        items_next_ = false;
        break;
      case '{':
      case '[':
        open_nesting();
        if (depth_ == 1 && c == '{') expect_key_ = true;
        if (depth_ == 2 && c == '[' && items_next_) mode_ = Mode::kItems;
        items_next_ = false;
        break;
      case '}':
      case ']':
        --depth_;
        break;
      default:
        if (!base::is_space_rune(static_cast<unsigned char>(c))) items_next_ = false;
        break;
    }
  }
}

json ListItemStream::finish() {
  if (mode_ == Mode::kItems) fail("decoding list: unexpected end of input");
  json list;
  try {
    list = json::parse(envelope_);
  } catch (const json::exception& e) {
    fail(fmt::format("decoding list: {}", e.what()));
  }
  envelope_.clear();
  if (!list.is_object()) {
    fail(fmt::format("decoding list: expected {}, got {}", what_, json_type_name(list)));
  }
  auto items = list.find("items");
  if (items != list.end() && items->is_array()) {
    for (auto& item : *items) fn_(std::move(item));
    *items = json::array();
  }
  return list;
}

ListAnswer::ListAnswer(ListItemStream::ItemFunc fn, std::string what)
    : fn_(std::move(fn)),
      what_(std::move(what)),
      stream_(
          [this](json&& item) {
            if (!item.is_object()) {
              refused_ = true;
              expect_list_item(item, index_);
            }
            ++index_;
            fn_(std::move(item));
          },
          what_) {}

json ListAnswer::finish() {
  json list = stream_.finish();
  auto items = list.find("items");
  refused_ = items == list.end() || !(items->is_array() || items->is_null());
  if (items == list.end()) throw base::errorf("expected {}, got an object without items", what_);
  if (refused_) throw base::errorf("items: expected an array, got {}", json_type_name(*items));
  *items = json::array();
  return list;
}

}  // namespace kube
