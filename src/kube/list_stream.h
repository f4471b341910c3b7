#pragma once
// Decoding a list response as it arrives: `ListItemStream` is fed the bytes of a list object
// ({"apiVersion", "kind", "metadata", "items": [...]}) in chunks of any size and hands each element
// of `items` to a callback as soon as the element is complete, so a long list is never held whole,
// neither as text nor as a document. What is left (the list without its items) is returned by
// `finish`. Nesting deeper than kMaxJsonDepth (kube/decode.h) is refused as it is read. The
// elements are handed over whatever their type; what a list must hold is its caller's to check.

#include <simdjson.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kube {

class ListItemStream {
 public:
  using ItemFunc = std::function<void(nlohmann::json&& item)>;
  // `what` names the list in the error for a text that is not an object ("a PackageInstallList").
  explicit ListItemStream(ItemFunc fn, std::string what = "a list")
      : fn_(std::move(fn)), what_(std::move(what)) {}

  // Consumes the next bytes; calls the callback for every element completed by them. Throws
  // base::Error when an element is not valid JSON or nests too deep (and whatever the callback
  // throws).
  void feed(std::string_view chunk);
  // Ends the input: returns the list object with an empty `items`. Throws base::Error when the text
  // is not a complete JSON object. A top-level text that is not laid out as expected (no object,
  // `items` spelled with escapes) is decoded whole here, and its items are handed over then.
  nlohmann::json finish();
  // Whether the stream itself refused the text (as opposed to the callback failing).
  bool failed() const { return failed_; }

 private:
  enum class Mode { kEnvelope, kItems, kAfterItems };

  // Reads element bytes from chunk[i] on; returns where the text after the items begins, or the
  // chunk's size when it ends inside them.
  std::size_t feed_items(std::string_view chunk, std::size_t i);
  // Ends the element whose last bytes are `tail`.
  void end_item(std::string_view tail);
  nlohmann::json parse_item(std::string_view text);
  [[noreturn]] void fail(std::string message);
  void open_nesting();

  ItemFunc fn_;
  simdjson::dom::parser parser_;  // reused: it keeps its buffers from element to element
  std::string what_;
  bool failed_ = false;
  Mode mode_ = Mode::kEnvelope;
  std::string envelope_;  // the text outside the items array
  std::string item_;      // the text of the element being read
  std::string key_;       // the last top-level key read
  int depth_ = 0;         // nesting outside strings
  bool in_string_ = false;
  bool escape_ = false;
  bool reading_key_ = false;  // the string being read is a top-level key
  bool expect_key_ = false;   // at the top level, the next string is a key
  bool items_next_ = false;   // the value after ':' is the items value
};

}  // namespace kube
