#pragma once
// The event reader under both YAML readers: libfyaml's event parser over one text, with its
// diagnostics collected and turned into base::Error texts with a line and column, and a UTF-8 check
// of the input first (the parser would silently drop invalid bytes). Without `echo_content` the
// parser's texts lose the pieces of the document they quote (a tag handle, an escape, a character).
// EventStream gives the events apart from the parser's memory, for the JSON reader, and can run the
// parser on a thread of its own.

#include <libfyaml.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace yaml::detail {

class EventReader {
 public:
  explicit EventReader(std::string_view text, bool echo_content = true);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event (valid until the next call), nullptr at the end of the stream. Throws
  // base::Error on invalid input.
  fy_event* next();

  // An error at a 0-based mark: "yaml: line L, column C: message".
  static base::Error error_at(const fy_mark& mark, std::string_view message);

  // The text of a scalar event. Single-quoted scalars with adjacent escaped quotes ('''') are
  // decoded here from the source, because the parser's own decoding of them is wrong. The view is
  // valid until the next call.
  std::string_view scalar_text(fy_event* event);

  // The start mark of an event; events without one (an empty scalar) get the last known position.
  const fy_mark& start_of(fy_event* event);

 private:
  [[noreturn]] void throw_parse_error();

  std::string_view text_;
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_event* event_ = nullptr;
  fy_mark last_mark_{};
  std::string buffer_;
  bool tab_failure_ = false;
  bool echo_content_ = true;
};

// An event as the JSON reader uses it, apart from the parser's memory: its views point into the
// source text or into storage of the EventStream that gave it.
struct Event {
  fy_event_type type = FYET_NONE;
  // EventReader::start_of of the event where the JSON reader takes it: documents, scalars, aliases,
  // collection starts, and the ends of collections that define an anchor.
  fy_mark start{};
  std::string_view text;    // scalar: its value; alias: the anchor it names
  std::string_view anchor;  // scalar, mapping or sequence start: the anchor it defines
  std::string_view tag;     // scalar: its resolved tag
  bool plain = false;       // scalar: in plain style
};

// The events of one text, in order. With `ahead` the parser runs on a thread of its own, some
// batches of events ahead of the caller, so that its work and the caller's overlap; an error then
// still comes after the events before it, as without. The thread ends with the stream.
class EventStream {
 public:
  EventStream(std::string_view text, bool echo_content, bool ahead);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event (valid until the next call), nullptr at the end of the stream. Throws
  // base::Error on invalid input.
  const Event* next();

 private:
  struct Batch {
    std::vector<Event> events;
    std::deque<std::string> owned;  // texts the parser built, which would end with their event
    std::exception_ptr error;       // thrown after the events
    bool last = false;              // nothing follows the events (or the error)
  };

  void convert(fy_event* e, Event& out, std::deque<std::string>* owned);
  void produce();
  bool hand_over(Batch& batch);

  EventReader reader_;
  std::string_view text_;
  std::vector<bool> anchored_;  // open collections: whether each defines an anchor
  Event event_;                 // without `ahead`
  // With `ahead`: the batches parsed and not yet read, and emptied ones to fill again.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;
  std::vector<Batch> spare_;
  bool stopping_ = false;
  Batch current_;
  size_t position_ = 0;
  std::jthread producer_;
};

// A parser message without what it quotes from the document: the text before its first "'",
// without a trailing " (" ("undefined tag prefix '!x!'" -> "undefined tag prefix").
std::string without_quoted_content(std::string_view message);

// The text of a token (scalar value, anchor, alias, resolved tag).
inline std::string_view token_text(fy_token* token) {
  if (!token) return {};
  size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

// Whether a resolved tag is "tag:yaml.org,2002:<name>".
inline bool is_core_tag(std::string_view tag, std::string_view name) {
  constexpr std::string_view prefix = "tag:yaml.org,2002:";
  return tag.size() == prefix.size() + name.size() && tag.starts_with(prefix) &&
         tag.ends_with(name);
}

}  // namespace yaml::detail
