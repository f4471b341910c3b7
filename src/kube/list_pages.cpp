#include "kube/list_pages.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "kube/decode.h"
#include "kube/errors.h"
#include "kube/list_stream.h"
#include "kube/retry.h"

namespace kube {
namespace {

using ElementFunc = std::function<void(simdjson::dom::element item)>;
using DocumentFunc = std::function<void(Json&& item)>;
using simdjson::dom::element_type;

std::string continue_token(const Json& list) {
  auto meta = list.find("metadata");
  if (meta == list.end() || !meta->is_object()) return "";
  auto it = meta->find("continue");
  return it != meta->end() && it->is_string() ? it->get<std::string>() : "";
}

// The pages after the first, fetched on a thread of their own one at a time as they are asked
// for: `ask` starts the fetch of the page after a continue token, `take` waits for its answer or
// throws its error. The thread's requests end when the calling thread's call stop is requested
// and when the fetcher is destroyed, which joins the thread.
class PageFetcher {
 public:
  PageFetcher(ResourceInterface& resource, ListOptions page)
      : resource_(resource), page_(std::move(page)), outer_(current_call_stop()) {}
  PageFetcher(const PageFetcher&) = delete;
  PageFetcher& operator=(const PageFetcher&) = delete;
  ~PageFetcher() = default;  // the thread, the last member, is stopped and joined first

  void ask(std::string token) {
    {
      std::lock_guard lock(mutex_);
      asked_ = std::move(token);
    }
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
    changed_.notify_all();
  }

  ListBody take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_; });
    answered_ = false;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::exchange(answer_, {});
  }

 private:
  void run(const std::stop_token& stop) {
    std::stop_source cut;
    std::stop_callback on_stop(stop, [&] { cut.request_stop(); });
    std::stop_callback on_outer(outer_, [&] { cut.request_stop(); });
    CallStopScope scope(cut.get_token());
    while (true) {
      ListOptions options = page_;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return asked_.has_value(); })) return;
        options.continue_token = std::move(*asked_);
        asked_.reset();
      }
      ListBody body;
      std::exception_ptr error;
      try {
        body = resource_.list_body(options);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        answer_ = std::move(body);
        error_ = error;
        answered_ = true;
      }
      changed_.notify_all();
    }
  }

  ResourceInterface& resource_;
  const ListOptions page_;
  const std::stop_token outer_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::string> asked_;  // the token of the page to fetch next
  bool answered_ = false;
  ListBody answer_;
  std::exception_ptr error_;
  std::jthread thread_;
};

// The namespace/name of every item handed over, for the full list after an expired token. A list
// comes in key order, so each key is kept as the length it shares with the one before and the
// rest (a few bytes an item, no allocation per item); the set to look them up in is built only
// when a token has expired.
class HandedKeys {
 public:
  void add(std::string_view ns, std::string_view name) {
    key_.assign(ns).append(1, '/').append(name);
    std::size_t shared = 0;
    while (shared < key_.size() && shared < last_.size() && key_[shared] == last_[shared]) {
      ++shared;
    }
    put_size(shared);
    put_size(key_.size() - shared);
    packed_.append(key_, shared);
    last_.swap(key_);
  }

  bool contains(std::string_view ns, std::string_view name) {
    if (!unpacked_) unpack();
    key_.assign(ns).append(1, '/').append(name);
    return set_.contains(key_);
  }

 private:
  void put_size(std::size_t n) {
    for (; n >= 0x80; n >>= 7) packed_.push_back(static_cast<char>((n & 0x7f) | 0x80));
    packed_.push_back(static_cast<char>(n));
  }
  std::size_t get_size(std::size_t& at) const {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(packed_[at++]);
      n |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return n;
    }
  }
  void unpack() {
    std::string key;
    for (std::size_t at = 0; at < packed_.size();) {
      const std::size_t shared = get_size(at);
      const std::size_t rest = get_size(at);
      key.resize(shared);
      key.append(packed_, at, rest);
      at += rest;
      set_.insert(key);
    }
    unpacked_ = true;
  }

  std::string packed_;
  std::string last_;
  std::string key_;
  bool unpacked_ = false;
  std::unordered_set<std::string> set_;
};

// metadata.namespace and metadata.name of a list item, as the document's would read (the last of
// duplicate keys; empty when missing or not a string).
std::pair<std::string_view, std::string_view> element_key(simdjson::dom::element item) {
  std::string_view ns;
  std::string_view name;
  std::optional<simdjson::dom::element> meta;
  const simdjson::dom::object fields = item.get_object().value_unsafe();
  for (auto field : fields) {
    if (field.key == "metadata") meta = field.value;
  }
  if (!meta || meta->type() != element_type::OBJECT) return {ns, name};
  auto text = [](simdjson::dom::element value) {
    return value.type() == element_type::STRING ? value.get_string().value_unsafe()
                                                : std::string_view();
  };
  const simdjson::dom::object meta_fields = meta->get_object().value_unsafe();
  for (auto field : meta_fields) {
    if (field.key == "namespace") ns = text(field.value);
    if (field.key == "name") name = text(field.value);
  }
  return {ns, name};
}

// The items of an answer the parser took, when it is laid out as a list answer is: an object with
// one `items`, an array of objects. Anything else is read the ListAnswer way, which gives what a
// list read as it arrives gives (the items before a bad one handed over, then the error).
std::optional<simdjson::dom::array> well_formed_items(simdjson::dom::element root) {
  if (root.type() != element_type::OBJECT) return std::nullopt;
  std::optional<simdjson::dom::array> items;
  const simdjson::dom::object fields = root.get_object().value_unsafe();
  for (auto field : fields) {
    if (field.key != "items") continue;
    if (items || field.value.type() != element_type::ARRAY) return std::nullopt;
    items = field.value.get_array().value_unsafe();
  }
  if (!items) return std::nullopt;
  for (simdjson::dom::element item : *items) {
    if (item.type() != element_type::OBJECT) return std::nullopt;
  }
  return items;
}

// The list object without its items, as the JSON library would read it (the last of duplicate
// keys).
Json envelope(simdjson::dom::element root) {
  Json list = Json::object();
  const simdjson::dom::object fields = root.get_object().value_unsafe();
  for (auto field : fields) {
    if (field.key != "items") list[std::string(field.key)] = element_to_json(field.value);
  }
  list["items"] = Json::array();
  return list;
}

// One list call: its pages read and their items handed over, as elements or as documents.
class Lister {
 public:
  Lister(ResourceInterface& resource, const ElementFunc* elements, const DocumentFunc* documents)
      : resource_(resource),
        what_(list_kind_text(resource.gvr())),
        elements_(elements),
        documents_(documents) {
    // The parser refuses what ListItemStream refuses for its nesting, so that such an answer is
    // refused by the stream with its words. A parser that cannot be set up (no memory, the
    // library not loaded) leaves every answer to the stream.
    fast_ = parser_.allocate(kInitialCapacity, kMaxJsonDepth) == simdjson::SUCCESS;
  }

  Json run(const ListOptions& options) {
    if (options.limit > 0 || !options.continue_token.empty()) {
      ListBody body = resource_.list_body(options);
      return read_page(body, [](const std::string&) {});
    }
    ListOptions page = options;
    page.limit = kListPageSize;
    PageFetcher fetcher(resource_, page);
    // The first page on this thread (and its connection): a short list needs no other.
    ListBody body = resource_.list_body(page);
    record_keys_ = true;
    while (true) {
      Json list = read_page(body, [&](const std::string& next) {
        if (!next.empty()) fetcher.ask(next);
      });
      if (continue_token(list).empty()) return list;
      try {
        body = fetcher.take();
      } catch (const base::Error& e) {
        if (!is_gone(e)) throw;
        record_keys_ = false;
        skip_handed_ = true;
        return resource_.list_each(options, [&](Json&& item) { take_document(std::move(item)); });
      }
    }
  }

 private:
  static constexpr std::size_t kInitialCapacity = 1 << 20;

  // Reads one answer, calling `on_continue` with its continue token as soon as it is known (on the
  // parser's path before any item is handed over), and returns the list without items.
  Json read_page(ListBody& body, const std::function<void(const std::string&)>& on_continue) {
    if (fast_) {
      body.text.reserve(body.text.size() + simdjson::SIMDJSON_PADDING);
      simdjson::dom::element root;
      if (parser_.parse(body.text).get(root) == simdjson::SUCCESS) {
        if (std::optional<simdjson::dom::array> items = well_formed_items(root)) {
          Json list = envelope(root);
          on_continue(continue_token(list));
          for (simdjson::dom::element item : *items) take_element(item);
          return list;
        }
      }
    }
    ListAnswer answer([&](Json&& item) { take_document(std::move(item)); }, what_);
    Json list;
    try {
      answer.stream().feed(body.text);
      list = answer.finish();
    } catch (const base::Error& e) {
      if (!answer.refused() || body.request.empty()) throw;
      throw base::wrap(e, "decoding response of {}: {}", body.request);
    }
    on_continue(continue_token(list));
    return list;
  }

  void take_element(simdjson::dom::element item) {
    if (documents_ != nullptr) {
      take_document(element_to_json(item));
      return;
    }
    if (record_keys_) {
      auto [ns, name] = element_key(item);
      handed_.add(ns, name);
    }
    (*elements_)(item);
  }

  void take_document(Json&& item) {
    if (record_keys_ || skip_handed_) {
      const std::string ns = object_namespace(item);
      const std::string name = object_name(item);
      if (skip_handed_ && handed_.contains(ns, name)) return;
      if (record_keys_) handed_.add(ns, name);
    }
    if (documents_ != nullptr) {
      (*documents_)(std::move(item));
      return;
    }
    (*elements_)(reparsed(item));
  }

  // An item that came as a document (read by the JSON library, or from a full list read as it
  // arrived) as an element of the same value.
  simdjson::dom::element reparsed(const Json& item) {
    item_text_ = item.dump();
    simdjson::dom::element element;
    const simdjson::error_code error = item_parser_.parse(item_text_).get(element);
    if (error == simdjson::SUCCESS) return element;
    if (error == simdjson::UNSUPPORTED_ARCHITECTURE) {
      throw base::Error("decoding list item: the JSON parser's library could not be loaded");
    }
    throw base::errorf("decoding list item: the JSON parser refused the item's text (error {})",
                       static_cast<int>(error));
  }

  ResourceInterface& resource_;
  const std::string what_;
  const ElementFunc* elements_;
  const DocumentFunc* documents_;
  simdjson::dom::parser parser_;       // reused for every page: it keeps its buffers
  simdjson::dom::parser item_parser_;  // for items that came as documents
  std::string item_text_;
  bool fast_ = false;
  bool record_keys_ = false;  // the keys of items handed over are kept, for an expired token
  bool skip_handed_ = false;  // items whose keys were kept are not handed over again
  HandedKeys handed_;
};

}  // namespace

Json list_paged_elements(ResourceInterface& resource, const ListOptions& options,
                         const ElementFunc& fn) {
  Lister lister(resource, &fn, nullptr);
  return lister.run(options);
}

Json list_paged(ResourceInterface& resource, const ListOptions& options, const DocumentFunc& fn) {
  if (options.limit > 0 || !options.continue_token.empty()) return resource.list_each(options, fn);
  Lister lister(resource, nullptr, &fn);
  return lister.run(options);
}

}  // namespace kube
