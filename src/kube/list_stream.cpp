#include "kube/list_stream.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace kube {

using nlohmann::json;

void ListItemStream::end_item() {
  std::string_view text = base::trim_space(item_);
  if (!text.empty()) {
    json item;
    try {
      item = json::parse(text);
    } catch (const json::exception& e) {
      throw base::errorf("decoding list item: {}", e.what());
    }
    fn_(std::move(item));
  }
  item_.clear();
}

// A character-level state machine of the list body (string, escape, depth): one branch per state
// reads better than scattered helpers.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void ListItemStream::feed(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];
    if (mode_ == Mode::kItems) {
      // Inside the items array: depth 2 is the array itself.
      if (in_string_) {
        item_ += c;
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (depth_ == 2 && (c == ',' || c == ']')) {
        end_item();
        if (c == ']') {
          depth_ = 1;
          envelope_ += ']';
          mode_ = Mode::kAfterItems;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        --depth_;
      }
      item_ += c;
      continue;
    }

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
        ++depth_;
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
  if (mode_ == Mode::kItems) throw base::Error("decoding list: unexpected end of input");
  json list;
  try {
    list = json::parse(envelope_);
  } catch (const json::exception& e) {
    throw base::errorf("decoding list: {}", e.what());
  }
  envelope_.clear();
  if (!list.is_object()) throw base::Error("decoding list: not an object");
  auto items = list.find("items");
  if (items != list.end() && items->is_array()) {
    for (auto& item : *items) fn_(std::move(item));
    *items = json::array();
  }
  return list;
}

}  // namespace kube
