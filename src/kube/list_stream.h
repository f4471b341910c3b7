#pragma once
// Decoding a list response as it arrives: `ListItemStream` is fed the bytes of a list object
// ({"apiVersion", "kind", "metadata", "items": [...]}) in chunks of any size and hands each element
// of `items` to a callback as soon as the element is complete, so a long list is never held whole,
// neither as text nor as a document. What is left (the list without its items) is returned by
// `finish`. Nesting deeper than kMaxJsonDepth (kube/decode.h) is refused as it is read. The
// elements are handed over whatever their type; what a list must hold is its caller's to check.
// `ListAnswer` is that check: the stream of one list answer whose items must be objects.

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

// One list answer decoded through a ListItemStream, with the checks every list answer gets: it
// must be an object with `items`, an array of objects (or null), else "items[1]: expected an
// object, got a number", "expected a PackageInstallList, got an object without items", ...
// `refused` says whether an error came from the answer (which callers name: "decoding response
// of GET ...") rather than from the callback.
class ListAnswer {
 public:
  // `what` names the list in errors ("a PackageInstallList").
  ListAnswer(ListItemStream::ItemFunc fn, std::string what);
  ListItemStream& stream() { return stream_; }
  // Ends the input (ListItemStream::finish) and checks the list; returns it with an empty items.
  nlohmann::json finish();
  bool refused() const { return refused_ || stream_.failed(); }

 private:
  ListItemStream::ItemFunc fn_;
  std::string what_;
  std::size_t index_ = 0;
  bool refused_ = false;
  ListItemStream stream_;
};

// The document of a parsed element, with the number forms the JSON library's own parser gives (a
// whole number that is not negative is unsigned). Recursive: the element's nesting must be bounded
// (the parsers of this module refuse more than kMaxJsonDepth levels).
nlohmann::json element_to_json(simdjson::dom::element element);

}  // namespace kube
