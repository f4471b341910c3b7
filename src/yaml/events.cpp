#include "yaml/events.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "yaml/scalar.h"

// libfyaml (0.7.12) gives a simple key back twice on one error path. fy_fetch_value, which scans a
// ':', returns the key that the ':' completes to the parser's free list and then checks the blanks
// after the ':'; when that check fails (a tab before "?", ":", "|", ">" or "- " while a "?" key is
// open: "? k:\t:"), its error exit returns the same key again. The free list then holds the key
// as a loop, and fy_parser_destroy, which frees the list, frees freed memory. The library's
// scanner reaches its key allocator in another object of the archive, so the link wraps both
// calls (src/yaml/CMakeLists.txt) and the wrappers below drop a key given back again before it
// was taken out: every parser can then be destroyed.
// NOLINTBEGIN(bugprone-reserved-identifier): the names the linker's --wrap gives
extern "C" {
struct fy_simple_key;
fy_simple_key* __real_fy_parse_simple_key_alloc(fy_parser* parser);
void __real_fy_parse_simple_key_recycle(fy_parser* parser, fy_simple_key* key);
fy_simple_key* __wrap_fy_parse_simple_key_alloc(fy_parser* parser);
void __wrap_fy_parse_simple_key_recycle(fy_parser* parser, fy_simple_key* key);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace yaml::detail {
namespace {

// The key this thread's parser last gave back, until a parser takes it out again. The free list
// is last in, first out, and the double return follows the first at once, so this one key is
// enough to know it.
struct LastRelease {
  const fy_parser* parser = nullptr;
  const fy_simple_key* key = nullptr;
};
thread_local LastRelease last_release;

// Set once the library has given a key back through the wrapper. Without it (libfyaml linked as a
// shared library, whose own calls the link cannot wrap) a parser that failed on that path is kept
// rather than destroyed.
std::atomic<bool> release_wrapped{false};

// Position of byte `offset` as a 0-based line and a 0-based column counted in characters.
fy_mark mark_of_offset(std::string_view text, size_t offset) {
  fy_mark mark{};
  mark.input_pos = offset;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++mark.line;
      line_start = i + 1;
    }
  }
  int column = 0;
  for (size_t i = line_start; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  mark.column = column;
  return mark;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value of a single-quoted scalar's content (between the quotes): lines folded, '' -> '.
std::string decode_single_quoted(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = raw.find('\n', pos);
    lines.push_back(raw.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out;
  size_t empty_run = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    }
    if (i + 1 < lines.size()) {
      while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    }
    if (i > 0 && i + 1 < lines.size() && line.empty()) {
      ++empty_run;
      continue;
    }
    if (i > 0) {
      if (empty_run == 0) {
        out += ' ';
      } else {
        out.append(empty_run, '\n');
      }
      empty_run = 0;
    }
    for (size_t k = 0; k < line.size(); ++k) {
      out += line[k];
      if (line[k] == '\'' && k + 1 < line.size() && line[k + 1] == '\'') ++k;
    }
  }
  return out;
}

// The value of a scalar that is its source text as written, where the parser's marks hold its
// content (for a quoted scalar the bytes between the quotes): on one line (by the parser's own
// count of lines, so no line break of any kind lies inside), in plain style or quoted without an
// escape (double) or a doubled quote (single). Nothing when the value needs the parser's decoding.
std::optional<std::string_view> verbatim_value(std::string_view raw, const fy_mark& start,
                                               const fy_mark& end, fy_scalar_style style) {
  if (start.line != end.line) return std::nullopt;
  switch (style) {
    case FYSS_PLAIN:
      return raw;
    case FYSS_DOUBLE_QUOTED:
      if (raw.find('\\') != std::string_view::npos) return std::nullopt;
      return raw;
    case FYSS_SINGLE_QUOTED:
      if (raw.find('\'') != std::string_view::npos) return std::nullopt;
      return raw;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string_view EventReader::scalar_text(fy_event* event) {
  fy_token* token = event->scalar.value;
  fy_scalar_style style = fy_token_scalar_style(token);
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (!start || !end || end->input_pos < start->input_pos || end->input_pos > text_.size()) {
    return token_text(token);
  }
  std::string_view raw = text_.substr(start->input_pos, end->input_pos - start->input_pos);
  // Most scalars are their source text; the parser would build many of them into a buffer.
  if (auto value = verbatim_value(raw, *start, *end, style)) return *value;
  if (style == FYSS_SINGLE_QUOTED && raw.find("''''") != std::string_view::npos) {
    buffer_ = decode_single_quoted(raw);
    return buffer_;
  }
  return token_text(token);
}

EventReader::EventReader(std::string_view text, bool echo_content)
    : text_(text), echo_content_(echo_content) {
  size_t bad = find_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    throw error_at(mark_of_offset(text, bad), "invalid UTF-8 in the input");
  }
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  diag_cfg.level = FYET_ERROR;
  diag_ = fy_diag_create(&diag_cfg);
  if (!diag_) throw std::bad_alloc();
  fy_diag_set_collect_errors(diag_, true);

  fy_parse_cfg cfg{};
  // Our own depth limit applies; the parser itself works without recursion.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_DISABLE_DEPTH_LIMIT | FYPCF_JSON_NONE |
                                              FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = diag_;
  parser_ = fy_parser_create(&cfg);
  if (!parser_) {
    fy_diag_destroy(diag_);
    throw std::bad_alloc();
  }
  // The parser reads at most `size` bytes, so a view without a terminating NUL is fine.
  static const char empty[] = "";
  if (fy_parser_set_string(parser_, text.empty() ? empty : text.data(), text.size()) != 0) {
    fy_parser_destroy(parser_);
    fy_diag_destroy(diag_);
    throw base::Error("yaml: cannot set up the parser");
  }
}

EventReader::~EventReader() {
  if (event_) fy_parser_event_free(parser_, event_);
  if (tab_failure_ && !release_wrapped.load(std::memory_order_relaxed)) {
    // The library's double return (see the top of this file) was not caught, so destroying this
    // parser would free its free list's loop: the parser is kept instead, reachable, a few KB.
    static std::mutex mutex;
    static auto* kept = new (std::nothrow) std::vector<fy_parser*>;
    std::lock_guard lock(mutex);
    if (kept != nullptr) kept->push_back(parser_);
  } else {
    fy_parser_destroy(parser_);
  }
  fy_diag_destroy(diag_);
}

fy_event* EventReader::next() {
  if (event_) {
    fy_parser_event_free(parser_, event_);
    event_ = nullptr;
  }
  event_ = fy_parser_parse(parser_);
  if (!event_ && fy_parser_get_stream_error(parser_)) throw_parse_error();
  return event_;
}

void EventReader::throw_parse_error() {
  void* iter = nullptr;
  if (fy_diag_error* err = fy_diag_errors_iterate(diag_, &iter)) {
    std::string message = err->msg ? err->msg : "invalid YAML";
    tab_failure_ = message == "cannot use tab for indentation of block entry";
    if (!echo_content_) message = without_quoted_content(message);
    if (err->line > 0) {
      throw base::errorf("yaml: line {}, column {}: {}", err->line, err->column, message);
    }
    throw base::errorf("yaml: {}", message);
  }
  tab_failure_ = true;  // nothing known about the failure
  throw error_at(last_mark_, "invalid YAML");
}

namespace {

// Events a batch holds, and batches the parser may be ahead of the reader by: about 650 KB each,
// few enough hand-overs for their cost not to count, and the parser stays within a few MB of the
// reader however far apart their speeds are.
constexpr size_t kBatchEvents = 8192;
constexpr size_t kBatchesAhead = 3;

}  // namespace

EventStream::EventStream(std::string_view text, bool echo_content, bool ahead)
    : reader_(text, echo_content), text_(text) {
  if (!ahead) return;
  try {
    producer_ = std::jthread([this] { produce(); });
  } catch (const std::system_error&) {
    // No thread to be had: the events are read as they are asked for.
  }
}

EventStream::~EventStream() {
  if (!producer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  producer_.join();
}

// Views into the source stay valid for the whole stream; without `owned` the event's own texts are
// used while the event is (until the next call).
void EventStream::convert(fy_event* e, Event& out, std::deque<std::string>* owned) {
  auto keep = [&](std::string_view view) -> std::string_view {
    if (owned == nullptr || view.empty()) return view;
    auto begin = reinterpret_cast<uintptr_t>(text_.data());
    auto at = reinterpret_cast<uintptr_t>(view.data());
    if (at >= begin && at - begin <= text_.size() && view.size() <= text_.size() - (at - begin)) {
      return view;
    }
    return owned->emplace_back(view);
  };
  out = Event{.type = e->type};
  switch (e->type) {
    case FYET_DOCUMENT_START:
      out.start = reader_.start_of(e);
      break;
    case FYET_SCALAR:
      out.start = reader_.start_of(e);
      out.text = keep(reader_.scalar_text(e));
      out.anchor = keep(token_text(e->scalar.anchor));
      out.tag = keep(token_text(e->scalar.tag));
      out.plain = fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
      break;
    case FYET_ALIAS:
      out.start = reader_.start_of(e);
      out.text = keep(token_text(e->alias.anchor));
      break;
    case FYET_MAPPING_START:
    case FYET_SEQUENCE_START:
      out.start = reader_.start_of(e);
      out.anchor = keep(token_text(e->type == FYET_MAPPING_START ? e->mapping_start.anchor
                                                                 : e->sequence_start.anchor));
      anchored_.push_back(!out.anchor.empty());
      break;
    case FYET_MAPPING_END:
    case FYET_SEQUENCE_END:
      if (!anchored_.empty()) {
        if (anchored_.back()) out.start = reader_.start_of(e);
        anchored_.pop_back();
      }
      break;
    default:
      break;
  }
}

const Event* EventStream::next() {
  if (!producer_.joinable()) {
    fy_event* e = reader_.next();
    if (!e) return nullptr;
    convert(e, event_, nullptr);
    return &event_;
  }
  while (position_ == current_.events.size()) {
    if (current_.error) std::rethrow_exception(current_.error);
    if (current_.last) return nullptr;
    std::unique_lock lock(mutex_);
    if (!current_.events.empty()) spare_.push_back(std::move(current_));
    changed_.wait(lock, [&] { return !ready_.empty(); });
    current_ = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    position_ = 0;
  }
  return &current_.events[position_++];
}

// On the parser's thread: fills batches until the stream ends, fails, or the reader goes away.
void EventStream::produce() {
  // Signals are for the threads of the program that wait for them, never for this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        batch = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    batch.events.clear();
    batch.owned.clear();
    batch.error = nullptr;
    batch.last = false;
    batch.events.reserve(kBatchEvents);
    try {
      while (batch.events.size() < kBatchEvents) {
        fy_event* e = reader_.next();
        if (!e) {
          batch.last = true;
          break;
        }
        convert(e, batch.events.emplace_back(), &batch.owned);
      }
    } catch (...) {
      // Handed to the reader, which throws it after the events before it.
      batch.error = std::current_exception();
      batch.last = true;
    }
    bool last = batch.last;
    if (!hand_over(batch) || last) return;
  }
}

bool EventStream::hand_over(Batch& batch) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || ready_.size() < kBatchesAhead; });
  if (stopping_) return false;
  ready_.push_back(std::move(batch));
  lock.unlock();
  changed_.notify_all();
  return true;
}

std::string without_quoted_content(std::string_view message) {
  std::string_view kept = message.substr(0, message.find('\''));
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '(')) kept.remove_suffix(1);
  return kept.empty() ? std::string("invalid YAML") : std::string(kept);
}

base::Error EventReader::error_at(const fy_mark& mark, std::string_view message) {
  return base::errorf("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, message);
}

const fy_mark& EventReader::start_of(fy_event* event) {
  if (const fy_mark* mark = fy_event_start_mark(event)) {
    last_mark_ = *mark;
    // An alias's mark is on its name; point at the "*".
    if (event->type == FYET_ALIAS && last_mark_.column > 0 && last_mark_.input_pos > 0) {
      --last_mark_.column;
      --last_mark_.input_pos;
    }
  }
  return last_mark_;
}

}  // namespace yaml::detail

extern "C" fy_simple_key* __wrap_fy_parse_simple_key_alloc(fy_parser* parser) {
  fy_simple_key* key = __real_fy_parse_simple_key_alloc(parser);
  auto& last = yaml::detail::last_release;
  if (key != nullptr && key == last.key) last = {};
  return key;
}

extern "C" void __wrap_fy_parse_simple_key_recycle(fy_parser* parser, fy_simple_key* key) {
  yaml::detail::release_wrapped.store(true, std::memory_order_relaxed);
  if (key == nullptr) return;
  auto& last = yaml::detail::last_release;
  if (key == last.key && parser == last.parser) return;  // on the free list already
  last = {parser, key};
  __real_fy_parse_simple_key_recycle(parser, key);
}
