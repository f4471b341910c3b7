/*
 * Keeps Kubernetes objects in memory, one ordered table per resource, and serves reads, writes,
 * lists and watches on them with an API server's rules and error wording. Methods that touch the
 * tables take one lock, shared or exclusive, and do their work through Impl. A create, update,
 * patch or delete that changes something raises a store-wide version, swaps in a new object state
 * and goes through emit, which feeds the open watches and a bounded history for watches that start
 * later. Changes inside a namespace also run finish_namespace, which removes a terminating
 * namespace once it is empty.
 */
#include "kube/memstore/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/error.h"
#include "base/random.h"
#include "base/text.h"
#include "kinds/kinds.h"
#include "kube/errors.h"
#include "kube/json_patch.h"
#include "kube/selectors.h"
#include "kube/typed.h"

namespace kube::memstore {

namespace {

// Reported for each resource by api_resource_list; the status and token entries there have shorter
// lists of their own.
const std::vector<std::string> kVerbs = {"create", "delete", "deletecollection", "get",
                                         "list",   "patch",  "update",           "watch"};

// Gives two hex digits per random byte: 16 bytes make the 32 digits new_uid cuts up, 24 bytes the
// 48 that end a service account token.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  base::random_bytes(buf);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

// Lays 32 random hex digits out as a version 4 UUID. Digit 12 becomes the version and digit 16 the
// variant, one of 8, 9, a and b: a '6' there gives 6 & 3 = 2 and so 'a'. These two digits open the
// third and fourth groups.
std::string new_uid() {
  std::string h = random_hex(16);
  h[12] = '4';
  h[16] = "89ab"[(h[16] - '0') & 3];
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

// Draws five characters from 27 that include no vowels, each byte reduced modulo 27: byte 30 gives
// index 3, 'f'. Two draws can be equal, so prepare_new repeats the call until the name is free.
std::string generated_suffix() {
  static constexpr std::string_view alphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::vector<std::uint8_t> buf(5);
  base::random_bytes(buf);
  std::string out;
  for (unsigned char c : buf) out += alphabet[c % alphabet.size()];
  return out;
}

// The time is UTC cut to whole seconds, so two changes within one second get the same text. The
// day is floored first, and what is left since midnight gives the hours, minutes and seconds.
std::string now_rfc3339() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto days = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{now - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Names a kind for the validation errors: "Secret" in the core group,
// "Role.rbac.authorization.k8s.io" in a named one.
std::string kind_group(const ResourceInfo& info) {
  return info.gvr.group.empty() ? info.kind : info.kind + "." + info.gvr.group;
}

// "[a-z0-9]([-a-z0-9]*[a-z0-9])?" without a length limit.
bool is_label_text(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test has to come first, as front() and back() need a character. With both ends
  // checked, the loop only has to let '-' in between: "a-b" passes, "-a" and "a-" do not.
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

bool is_label(std::string_view s) { return s.size() <= 63 && is_label_text(s); }

// Label texts joined by dots, at most 253 characters.
bool is_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    // The part runs from start to the next dot or to the end of the text. An empty part fails
    // is_label_text, so "a..b", ".a" and "a." are refused; "a.b" is checked as "a" at 0 and "b" at
    // 2.
    std::size_t len = dot == std::string_view::npos ? s.size() - start : dot - start;
    if (!is_label_text(s.substr(start, len))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The name rules of the real server: DNS labels for namespaces, DNS subdomains for most kinds, and
// path-segment names (no "/" or "%") for RBAC kinds.
void validate_name(const ResourceInfo& info, const std::string& name) {
  // Stays empty when the name passes; otherwise it holds the reason, and the single throw at the
  // end words the refusals alike.
  std::string problem;
  if (info.gvr.group == "rbac.authorization.k8s.io") {
    if (name == "." || name == "..") {
      problem = fmt::format("may not be '{}'", name);
    } else if (name.find_first_of("/%") != std::string::npos) {
      problem = "may not contain '/' or '%'";
    }
  } else if (info.gvr.resource == "namespaces") {
    if (!is_label(name)) {
      problem =
          "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', "
          "and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', "
          "regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
    }
  } else if (!is_subdomain(name)) {
    problem =
        "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
        "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex "
        "used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  }
  if (!problem.empty()) {
    throw new_invalid(kind_group(info), name,
                      fmt::format("metadata.name: Invalid value: \"{}\": {}", name, problem));
  }
}

// Missing metadata, a missing field and a field that is not a string all read as "", so callers
// take an empty result as "not given". An object that is null or of another type gives "" as well,
// since find on it yields end().
std::string meta_string(const Json& obj, const char* key) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto it = m->find(key);
  if (it == m->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool has_finalizers(const Json& obj) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return false;
  auto f = m->find("finalizers");
  return f != m->end() && f->is_array() && !f->empty();
}

bool is_namespace(const ResourceInfo& info) { return info.gvr == gvrs::kNamespaces; }

// The namespace finalizers of spec.finalizers ("kubernetes": its contents still to be removed).
bool has_spec_finalizers(const Json& obj) {
  auto spec = obj.find("spec");
  if (spec == obj.end() || !spec->is_object()) return false;
  auto f = spec->find("finalizers");
  return f != spec->end() && f->is_array() && !f->empty();
}

// What keeps a deleted object in the store: its finalizers, and for a namespace also those of
// its spec.
bool held_by_finalizers(const ResourceInfo& info, const Json& obj) {
  return has_finalizers(obj) || (is_namespace(info) && has_spec_finalizers(obj));
}

// Goes by the phase that delete_namespace sets. A namespace without a status object counts as not
// terminating.
bool is_terminating(const Json& ns) {
  auto st = ns.find("status");
  return st != ns.end() && st->is_object() && st->value("phase", "") == "Terminating";
}

// The answer to a create in a terminating namespace, as the server's namespace lifecycle check
// gives it.
base::Error namespace_terminating(const ResourceInfo& info, const std::string& name,
                                  const std::string& ns) {
  base::Error plain = new_forbidden(
      info.gvr.group_resource(), name,
      fmt::format("unable to create new content in namespace {} because it is being terminated",
                  ns));
  // The status is copied to add a cause, and a new error is built around it with the same message.
  // A caller can tell this refusal from other Forbidden answers by the cause's type.
  base::ApiStatus status = *plain.status();
  status.details.causes.push_back({"NamespaceTerminating",
                                   fmt::format("namespace {} is being terminated", ns),
                                   "metadata.namespace"});
  return base::Error(plain.message(), std::move(status));
}

// Everything but metadata (and status for kinds with the status sub-resource): what a generation
// bump is decided on.
Json content_of(const Json& obj, const ResourceInfo& info) {
  // Works on a copy, so the caller's object keeps its metadata. With the status left out, a status
  // change alone does not raise the generation.
  Json c = obj;
  c.erase("metadata");
  if (info.status_subresource) c.erase("status");
  return c;
}

// Secrets: stringData is merged into data (base64) on every write, as the server does.
void normalise_secret(Json& obj) {
  // A type that is missing, empty or not a string becomes "Opaque", also on an update that leaves
  // the type out.
  if (!obj.contains("type") || !obj["type"].is_string() || obj["type"].get<std::string>().empty()) {
    obj["type"] = "Opaque";
  }
  auto sd = obj.find("stringData");
  if (sd == obj.end()) return;
  if (sd->is_object()) {
    if (!obj.contains("data") || !obj["data"].is_object()) obj["data"] = Json::object();
    for (auto& [k, v] : sd->items()) {
      // An entry here replaces the data entry of the same key, and values that are not strings are
      // dropped along with stringData. For example, stringData {"a": "hi"} ends up as data {"a":
      // "aGk="}.
      if (v.is_string()) obj["data"][k] = base::base64_encode(v.get<std::string>());
    }
  }
  obj.erase("stringData");
}

// Accepts decimal digits only, without sign or blanks, and leaves `out` untouched when it returns
// false.
bool parse_rv(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

using Key = std::pair<std::string, std::string>;  // namespace, name

// What a list or a watch selects; an empty part sets no restriction. matches does not look at gvr:
// walk_list already runs over a single table, and deliver compares gvr before it calls matches.
struct Filter {
  GroupVersionResource gvr;
  std::string ns;
  LabelSelector labels;
  FieldSelector fields;

  bool matches(const Json& obj) const {
    if (obj.is_null()) return false;
    if (!ns.empty() && meta_string(obj, "namespace") != ns) return false;
    if (!labels.empty() && !labels.matches_object(obj)) return false;
    if (!fields.empty() && !fields.matches_object(obj)) return false;
    return true;
  }
};

// The meeting point of one MemWatch, which owns it, and the store, which holds a weak reference
// and pushes events. mu guards the queue and the flags. The store takes mu while it holds its own
// lock, whereas MemWatch takes mu alone, so the two cannot wait for each other in a circle.
struct WatchState {
  Filter filter;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WatchEvent> queue;
  // Set from the reading side: queued events are thrown away and later pushes ignored. closing
  // comes from the store and still lets the queue be read to its end.
  bool stopped = false;
  bool closing = false;  // no more events will be queued (drain, then end)
  // Unset for a watch without a timeout, which then lasts until it is stopped or closed.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  void push(WatchEvent e) {
    {
      std::lock_guard lock(mu);
      if (stopped || closing) return;
      queue.push_back(std::move(e));
    }
    // Notified after the lock is released, so that a woken reader does not run straight into a
    // held mutex.
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
  }
};

// The reading side of a WatchState. Destroying it stops the watch and gives up the state, after
// which the store's weak reference expires and the next emit drops the entry.
class MemWatch : public Watch {
 public:
  explicit MemWatch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}
  ~MemWatch() override { stop(); }

  std::optional<WatchEvent> next() override { return wait(std::nullopt); }
  // An empty result means either that the timeout passed or that the watch is over; ended() tells
  // the two apart.
  std::optional<WatchEvent> next_for(std::chrono::milliseconds timeout) override {
    return wait(std::chrono::steady_clock::now() + timeout);
  }
  void stop() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
      state_->queue.clear();
    }
    state_->cv.notify_all();
  }
  bool ended() const override {
    std::lock_guard lock(state_->mu);
    return finished_locked();
  }
  std::optional<std::string> end_reason() const override { return std::nullopt; }

 private:
  // Needs mu held. A stop counts at once, while closing and a passed deadline end the watch only
  // when the queue is empty, so events already queued are still handed out.
  bool finished_locked() const {
    if (state_->stopped) return true;
    if (state_->closing && state_->queue.empty()) return true;
    return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline &&
           state_->queue.empty();
  }

  // Hands out the next event, waiting until `until`, or with no limit of the caller's when that is
  // unset. The loop looks at the queue before it asks whether the watch is finished; the other
  // order gives the same result only because finished_locked itself insists on an empty queue.
  std::optional<WatchEvent> wait(std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(state_->mu);
    while (true) {
      if (state_->stopped) return std::nullopt;
      if (!state_->queue.empty()) {
        WatchEvent e = std::move(state_->queue.front());
        state_->queue.pop_front();
        return e;
      }
      if (finished_locked()) return std::nullopt;
      auto limit = until;
      // The earlier of the caller's limit and the watch's deadline. With 500 ms asked for and 200
      // ms left, the wait ends after 200 ms and the next round finds the watch finished.
      if (state_->deadline && (!limit || *state_->deadline < *limit)) limit = state_->deadline;
      if (limit) {
        if (state_->cv.wait_until(lock, *limit) == std::cv_status::timeout &&
            state_->queue.empty()) {
          // Only the caller's own limit returns from here. A wake-up for the watch's deadline goes
          // round again and leaves the answer to finished_locked.
          if (until && std::chrono::steady_clock::now() >= *until && !finished_locked()) {
            return std::nullopt;
          }
        }
      } else {
        state_->cv.wait(lock);
      }
    }
  }

  std::shared_ptr<WatchState> state_;
};

}  // namespace

// Turns the entries of kinds::kAll into table descriptions, with a generation for custom kinds
// only, and then fills in selectable fields and sub-resources for single kinds.
std::vector<ResourceInfo> default_resources() {
  std::vector<ResourceInfo> r;
  for (const kinds::Kind& k : kinds::kAll) {
    ResourceInfo info;
    info.gvr = gvr_of(k);
    info.kind = k.kind;
    info.singular = k.singular;
    info.namespaced = k.namespaced;
    if (!k.short_name.empty()) info.short_names = {std::string(k.short_name)};
    info.generation = k.custom;
    info.status_subresource = k.status_subresource;
    r.push_back(std::move(info));
  }
  // The kind has to be one of kinds::kAll, as the search result is used without a test for a miss.
  // The reference points into r, so it may be taken only now that the vector has stopped growing.
  auto info_of = [&](const kinds::Kind& k) -> ResourceInfo& {
    return *std::find_if(r.begin(), r.end(),
                         [&](const ResourceInfo& i) { return i.gvr == gvr_of(k); });
  };
  // These come on top of metadata.name and metadata.namespace, which make_filter accepts for every
  // table.
  info_of(kinds::kNamespace).selectable_fields = {"status.phase"};
  info_of(kinds::kSecret).selectable_fields = {"type"};
  info_of(kinds::kServiceAccount).subresources = {"token"};
  info_of(kinds::kPackage).selectable_fields = {"spec.refName"};
  return r;
}

// A table's objects in key order. Each stored state is immutable and shared: a write puts a new
// one in its place, so that a list can take its items under the read lock without copying them and
// write them out after the lock is released. The tree counts the keys below any key (order_of_key)
// in O(log n), which is what a page's remainingItemCount needs.
namespace {

using ObjectPtr = std::shared_ptr<const Json>;
using Objects = __gnu_pbds::tree<Key, ObjectPtr, std::less<Key>, __gnu_pbds::rb_tree_tag,
                                 __gnu_pbds::tree_order_statistics_node_update>;

// An object's metadata (an empty object when it has none).
const Json& metadata_of(const Json& obj) {
  // Static, so that the reference returned for an object without metadata stays valid after the
  // call.
  static const Json kEmpty = Json::object();
  auto m = obj.find("metadata");
  return m == obj.end() ? kEmpty : *m;
}

}  // namespace

// The state of a store and the steps its public methods are put together from. No method here
// takes `mu`: looking things up needs it held at least shared, and whatever leads to emit needs it
// exclusive, because emit changes the history and the watchers. Requests are checked before rv or
// a table changes, so a refused one leaves the store as it was.
struct Store::Impl {
  struct Table {
    ResourceInfo info;
    Objects objects;

    bool contains(const Key& key) const { return objects.find(key) != objects.end(); }
  };

  StoreOptions options;
  mutable std::shared_mutex mu;
  std::map<GroupVersionResource, Table> tables;
  std::vector<GroupVersionResource> order;  // registration order, for discovery
  // One counter for all tables, raised before each event is sent. It starts at 1, so the first
  // object written to a new store gets version 2, and the history is in ascending order of it.
  std::uint64_t rv = 1;
  std::uint64_t dropped_rv = 0;  // events at or below this version are no longer in the history
  std::deque<StoredEvent> history;
  // Weak, so that the store does not keep a watch alive that its reader has dropped.
  std::vector<std::weak_ptr<WatchState>> watchers;
  std::map<std::string, std::chrono::system_clock::time_point> tokens;  // token -> expiry

  Table& table(const GroupVersionResource& gvr) {
    auto it = tables.find(gvr);
    if (it == tables.end()) {
      throw api_error(kReasonNotFound, 404, "the server could not find the requested resource");
    }
    return it->second;
  }
  const Table& table(const GroupVersionResource& gvr) const {
    // The cast only lets both forms share one lookup, which changes nothing.
    return const_cast<Impl*>(this)->table(gvr);
  }

  // Gives the namespace part of a key. Objects of a cluster-scoped table are stored under "", so a
  // namespace passed for one is ignored.
  std::string scope_ns(const Table& t, std::string_view ns) const {
    return t.info.namespaced ? std::string(ns) : std::string();
  }

  void require_namespace_for_name(const Table& t, std::string_view ns) const {
    if (t.info.namespaced && ns.empty()) {
      throw new_bad_request("an empty namespace may not be set when a resource name is provided");
    }
  }

  // The stored state of an object (replaced, never changed in place, by a write).
  ObjectPtr& find_slot(Table& t, const std::string& ns, std::string_view name) {
    // A miss throws, so callers need no null test. The reference returned points into the tree and
    // is dead once the key is erased; what is needed after that has to be copied first, as write
    // and remove do.
    auto it = t.objects.find(Key{ns, std::string(name)});
    if (it == t.objects.end()) throw new_not_found(t.info.gvr.group_resource(), name);
    return it->second;
  }
  const Json& find_object(Table& t, const std::string& ns, std::string_view name) {
    return *find_slot(t, ns, name);
  }

  Filter make_filter(const Table& t, std::string_view ns, const ListOptions& list_options) const {
    Filter f;
    f.gvr = t.info.gvr;
    f.ns = scope_ns(t, ns);
    try {
      f.labels = LabelSelector::parse(list_options.label_selector);
    } catch (const base::Error& e) {
      throw new_bad_request(fmt::format("unable to parse requirement: {}", e.what()));
    }
    try {
      f.fields = FieldSelector::parse(list_options.field_selector);
    } catch (const base::Error& e) {
      throw new_bad_request(e.what());
    }
    // A field the table does not know is refused rather than matching nothing. With the default
    // resources, "type" works for secrets and "spec.refName" does not.
    for (const auto& req : f.fields.requirements()) {
      bool known = req.field == "metadata.name" || req.field == "metadata.namespace" ||
                   std::find(t.info.selectable_fields.begin(), t.info.selectable_fields.end(),
                             req.field) != t.info.selectable_fields.end();
      if (!known) throw new_bad_request(fmt::format("field label not supported: {}", req.field));
    }
    return f;
  }

  // Stamps the event with the current rv, so the caller has to raise rv first and put the same
  // number into the object. The event goes to the open watches and then into the history.
  void emit(const ResourceInfo& info, std::string type, const Json& object, const Json& old) {
    StoredEvent ev{rv, info.gvr, meta_string(object, "namespace"), std::move(type), object, old};
    for (auto it = watchers.begin(); it != watchers.end();) {
      auto w = it->lock();
      if (!w) {
        // erase returns the following entry, so the iterator must not be advanced again here.
        it = watchers.erase(it);
        continue;
      }
      deliver(*w, ev);
      ++it;
    }
    history.push_back(std::move(ev));
    while (history.size() > options.history_size) {
      // With room for two events and versions 5, 6 and 7 sent, 5 is dropped and dropped_rv becomes
      // 5. A watch from 5 can still be given 6 and 7, but one from 4 would miss 5 and is refused
      // in Store::watch.
      dropped_rv = history.front().rv;
      history.pop_front();
    }
  }

  // Translates a store event into what this watch has to see, since a change can move an object
  // into or out of its selection. With the selector app=a, relabelling an object from b to a
  // arrives as ADDED, and from a to b as DELETED, which carries the object's new state. Events of
  // other types pass unchanged when the object matches.
  static void deliver(WatchState& w, const StoredEvent& ev) {
    if (!(w.filter.gvr == ev.gvr)) return;
    bool now = w.filter.matches(ev.object);
    if (ev.type == "MODIFIED") {
      bool before = w.filter.matches(ev.old_object);
      if (now && before) {
        w.push({"MODIFIED", ev.object});
      } else if (now) {
        w.push({"ADDED", ev.object});
      } else if (before) {
        w.push({"DELETED", ev.object});
      }
    } else if (now) {
      w.push({ev.type, ev.object});
    }
  }

  // Completes an object for insert and refuses a bad or taken name. keep_status is false for
  // create, where server-owned fields sent by a client are replaced, and true for add, where those
  // present are kept and the missing ones filled in.
  void prepare_new(Table& t, Json& obj, const std::string& ns, bool keep_status) {
    Json& meta = obj["metadata"];
    if (t.info.namespaced) {
      meta["namespace"] = ns;
    } else {
      meta.erase("namespace");
    }
    std::string name = meta.value("name", "");
    if (name.empty()) {
      std::string gen = meta.value("generateName", "");
      if (gen.empty()) {
        throw new_invalid(kind_group(t.info), "",
                          "metadata.name: Required value: name or generateName is required");
      }
      // Draws again while the key is taken, so a generated name does not run into the
      // AlreadyExists error below.
      do {
        name = gen + generated_suffix();
      } while (t.contains(Key{ns, name}));
      meta["name"] = name;
    }
    // Comes after the name is generated, so that a bad generateName is caught as well: for a
    // secret, "My-" plus five characters fails because of its capital.
    validate_name(t.info, name);
    if (t.contains(Key{ns, name})) {
      throw new_already_exists(t.info.gvr.group_resource(), name);
    }
    obj["apiVersion"] = t.info.gvr.group_version();
    obj["kind"] = t.info.kind;
    if (!keep_status || !meta.contains("uid")) meta["uid"] = new_uid();
    if (!keep_status || !meta.contains("creationTimestamp") ||
        meta["creationTimestamp"].is_null()) {
      meta["creationTimestamp"] = now_rfc3339();
    }
    if (!keep_status) {
      meta.erase("deletionTimestamp");
      meta.erase("deletionGracePeriodSeconds");
    }
    if (t.info.generation) {
      if (!keep_status || !meta.contains("generation")) meta["generation"] = 1;
    } else {
      meta.erase("generation");
    }
    if (t.info.status_subresource && !keep_status) obj.erase("status");
    if (t.info.gvr.resource == "secrets") normalise_secret(obj);
    // Has to follow the step that drops the status, because it writes status.phase.
    if (is_namespace(t.info)) prepare_namespace(obj, name, keep_status);
  }

  // A new namespace starts Active with the "kubernetes" finalizer in its spec, which stays until
  // its contents are gone; a stored one (keep_status) keeps its phase.
  static void prepare_namespace(Json& obj, const std::string& name, bool keep_status) {
    obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
    if (!keep_status || !obj.contains("status") || !obj["status"].is_object()) {
      obj["status"] = Json::object();
    }
    if (!obj["status"].contains("phase")) obj["status"]["phase"] = "Active";
    if (!obj.contains("spec") || !obj["spec"].is_object()) obj["spec"] = Json::object();
    Json& finalizers = obj["spec"]["finalizers"];
    if (!finalizers.is_array()) finalizers = Json::array();
    // A Terminating namespace given to add() may already have lost the "kubernetes" finalizer to
    // the cleanup, so it is not put back. An empty list is removed instead of stored, as
    // finish_namespace does.
    if (keep_status && is_terminating(obj)) {
      if (finalizers.empty()) obj["spec"].erase("finalizers");
      return;
    }
    if (std::find(finalizers.begin(), finalizers.end(), "kubernetes") == finalizers.end()) {
      finalizers.push_back("kubernetes");
    }
  }

  // Expects an object completed by prepare_new: it has a name and its key is free. The version
  // goes in before the shared copy is made, because a stored state is not changed afterwards.
  Json insert(Table& t, Json obj, const std::string& ns) {
    std::string name = obj["metadata"]["name"].get<std::string>();
    ++rv;
    obj["metadata"]["resourceVersion"] = std::to_string(rv);
    t.objects.insert({Key{ns, name}, std::make_shared<const Json>(obj)});
    emit(t.info, "ADDED", obj, nullptr);
    return obj;
  }

  // The namespace of a new object must exist and must not be terminating.
  void check_namespace_admits(const Table& t, const std::string& ns, const Json& obj) {
    if (!t.info.namespaced) return;
    auto nt = tables.find(gvrs::kNamespaces);
    // A store without a namespaces table has nothing to check against and admits any namespace.
    if (nt == tables.end()) return;
    auto it = nt->second.objects.find(Key{"", ns});
    if (it == nt->second.objects.end()) throw new_not_found("namespaces", ns);
    if (is_terminating(*it->second))
      throw namespace_terminating(t.info, meta_string(obj, "name"), ns);
  }

  // Settles which namespace an object belongs to. A request for "dev" with an object that names
  // none gives "dev", an empty request takes the object's own, and two different names are
  // refused. Cluster-scoped objects get "", whatever either side says.
  std::string object_scope(const Table& t, const Json& obj, std::string_view ns) {
    if (!obj.is_object()) throw new_bad_request("the object must be a JSON object");
    if (obj.contains("metadata") && !obj["metadata"].is_object()) {
      throw new_bad_request("metadata must be an object");
    }
    if (!t.info.namespaced) return "";
    std::string objns = meta_string(obj, "namespace");
    std::string want(ns);
    if (want.empty()) want = objns;
    if (want.empty()) throw new_bad_request("the namespace of the object must be set");
    if (!objns.empty() && objns != want) {
      throw new_bad_request(
          "the namespace of the provided object does not match the namespace sent on the request");
    }
    return want;
  }

  // The write's resourceVersion and uid preconditions against the stored object.
  void check_preconditions(const Table& t, const std::string& name, const Json& incoming,
                           const Json& old) {
    // An empty version or uid means that the caller set no such condition, so the write then
    // applies to whatever state is stored.
    std::string given_rv = meta_string(incoming, "resourceVersion");
    if (!given_rv.empty() && given_rv != meta_string(old, "resourceVersion")) {
      throw new_conflict(t.info.gvr.group_resource(), name,
                         "the object has been modified; please apply your changes to the latest "
                         "version and try again");
    }
    std::string given_uid = meta_string(incoming, "uid");
    if (!given_uid.empty() && given_uid != meta_string(old, "uid")) {
      throw new_conflict(t.info.gvr.group_resource(), name,
                         fmt::format("Precondition failed: UID in precondition: {}, UID in object "
                                     "meta: {}",
                                     given_uid, meta_string(old, "uid")));
    }
  }

  // A status write: the stored object with the incoming status.
  static Json merge_status(const Json& old, const Json& incoming) {
    // All but the status comes from the stored object, so spec, label or finalizer changes sent
    // with a status write have no effect. An incoming object without a status removes the stored
    // one.
    Json result = old;
    if (incoming.contains("status")) {
      result["status"] = incoming["status"];
    } else {
      result.erase("status");
    }
    return result;
  }

  // Finalizers cannot be added to an object that is being deleted.
  void check_no_new_finalizers(const Table& t, const std::string& name, const Json& old_meta,
                               const Json& meta) {
    // The incoming list may shrink or change its order, but each entry has to be among the stored
    // ones: from [a, b], the list [b] passes and [b, c] is refused.
    std::set<std::string> before;
    if (old_meta.contains("finalizers")) {
      for (const auto& f : old_meta["finalizers"]) before.insert(f.get<std::string>());
    }
    if (!meta.contains("finalizers") || !meta["finalizers"].is_array()) return;
    for (const auto& f : meta["finalizers"]) {
      if (!f.is_string() || !before.contains(f.get<std::string>())) {
        throw new_invalid(kind_group(t.info), name,
                          "metadata.finalizers: Forbidden: no new finalizers can be added "
                          "if the object is being deleted");
      }
    }
  }

  // An object write: the incoming object with the fields the server owns kept from the stored one
  // (identity, timestamps, generation — bumped on a content change —, and the status where it is a
  // sub-resource).
  Json merge_object(const Table& t, const std::string& name, const Json& old, Json incoming) {
    Json result = std::move(incoming);
    if (!result.contains("metadata") || !result["metadata"].is_object()) {
      result["metadata"] = Json::object();
    }
    Json& meta = result["metadata"];
    const Json& old_meta = old["metadata"];
    // Each of these gets its stored value back, or is removed when the stored object lacks it, so
    // a client can neither set nor clear them. With generation 3 stored and 9 sent, it is 3 here
    // and becomes 4 below if the content changed.
    for (const char* key : {"uid", "creationTimestamp", "deletionTimestamp",
                            "deletionGracePeriodSeconds", "namespace", "name", "generation"}) {
      if (old_meta.contains(key)) {
        meta[key] = old_meta[key];
      } else {
        meta.erase(key);
      }
    }
    if (t.info.status_subresource || is_namespace(t.info)) {
      if (old.contains("status")) {
        result["status"] = old["status"];
      } else {
        result.erase("status");
      }
    }
    if (is_namespace(t.info)) keep_spec_finalizers(old, result);
    result["apiVersion"] = t.info.gvr.group_version();
    result["kind"] = t.info.kind;
    if (t.info.gvr.resource == "secrets") normalise_secret(result);
    if (old_meta.contains("deletionTimestamp")) check_no_new_finalizers(t, name, old_meta, meta);
    // An empty list means the same as none. Without this step, sending [] for an object that has
    // no finalizers would look like a change to write().
    if (meta.contains("finalizers") && meta["finalizers"].is_array() &&
        meta["finalizers"].empty()) {
      meta.erase("finalizers");
    }
    // Compared only now that apiVersion, kind and a secret's data have their final form, so that
    // differences the store evens out itself do not count as a content change.
    if (t.info.generation && content_of(result, t.info) != content_of(old, t.info)) {
      meta["generation"] = old_meta.value("generation", std::int64_t{0}) + 1;
    }
    return result;
  }

  // A namespace's spec.finalizers change only through the store's own namespace cleanup.
  static void keep_spec_finalizers(const Json& old, Json& result) {
    // Puts the stored list back even when the incoming spec is missing or not an object, and takes
    // out a list that the stored namespace does not have.
    const bool had =
        old.contains("spec") && old["spec"].is_object() && old["spec"].contains("finalizers");
    if (had) {
      if (!result.contains("spec") || !result["spec"].is_object()) result["spec"] = Json::object();
      result["spec"]["finalizers"] = old["spec"]["finalizers"];
    } else if (result.contains("spec") && result["spec"].is_object()) {
      result["spec"].erase("finalizers");
    }
  }

  // The shared path of update, status update and patch. `incoming` is the whole new object.
  Json write(Table& t, const std::string& ns, Json incoming, bool status_only, bool dry_run) {
    if (!incoming.is_object()) throw new_bad_request("the object must be a JSON object");
    std::string name = meta_string(incoming, "name");
    if (name.empty()) {
      throw new_invalid(kind_group(t.info), "", "metadata.name: Required value: name is required");
    }
    ObjectPtr& stored = find_slot(t, ns, name);
    const ObjectPtr kept = stored;  // the old state stays alive for the event
    const Json& old = *kept;
    check_preconditions(t, name, incoming, old);
    Json result =
        status_only ? merge_status(old, incoming) : merge_object(t, name, old, std::move(incoming));
    // Put back to the stored value so that the comparison below sees real differences only. An
    // object sent without a version would otherwise differ from the stored one every time.
    result["metadata"]["resourceVersion"] = old["metadata"]["resourceVersion"];
    if (result == old) return old;  // a no-op write keeps its version and sends no event
    // Comes after the checks and the merge, so a dry run shows the outcome of the write, still
    // under the old version, and stores nothing.
    if (dry_run) return result;

    ++rv;
    result["metadata"]["resourceVersion"] = std::to_string(rv);
    // Taking the last finalizer off an object that is being deleted completes the delete: the
    // entry goes, and the event is DELETED instead of MODIFIED.
    if (result["metadata"].contains("deletionTimestamp") && !held_by_finalizers(t.info, result)) {
      t.objects.erase(Key{ns, name});
      emit(t.info, "DELETED", result, old);
    } else {
      stored = std::make_shared<const Json>(result);
      emit(t.info, "MODIFIED", result, old);
    }
    // The write may have released the last object of a terminating namespace, or changed the
    // finalizers counted in its conditions. For a namespace that is not being deleted the call
    // returns without effect.
    if (t.info.namespaced) finish_namespace(ns);
    return result;
  }

  // A first delete: the deletion timestamp, with the object kept for its finalizers.
  Json mark_deleting(Table& t, ObjectPtr& stored) {
    // Keeps the old state alive, since `stored` is pointed at the new one before emit is given
    // both.
    const ObjectPtr old = stored;
    Json updated = *old;
    Json& meta = updated["metadata"];
    meta["deletionTimestamp"] = now_rfc3339();
    meta["deletionGracePeriodSeconds"] = 0;
    // A delete raises the generation although the content is unchanged.
    if (t.info.generation) meta["generation"] = meta.value("generation", std::int64_t{0}) + 1;
    ++rv;
    meta["resourceVersion"] = std::to_string(rv);
    stored = std::make_shared<const Json>(updated);
    emit(t.info, "MODIFIED", updated, *old);
    return updated;
  }

  // Deleting a namespace: it turns Terminating, everything in it is deleted (objects with
  // finalizers stay, marked deleting, until their finalizers are removed), and it goes once it is
  // empty. Returns the namespace as the delete left it, as the server answers a namespace delete.
  Json delete_namespace(Table& t, ObjectPtr& stored) {
    // Copied out because finish_namespace, called with it at the end, may erase the entry that
    // `stored` refers to.
    const std::string name = meta_string(*stored, "name");
    // A repeated delete sends no event and answers with the namespace as it stands.
    if (metadata_of(*stored).contains("deletionTimestamp")) return *stored;
    const ObjectPtr old = stored;
    Json answer = *old;
    answer["metadata"]["deletionTimestamp"] = now_rfc3339();
    answer["status"]["phase"] = "Terminating";
    ++rv;
    answer["metadata"]["resourceVersion"] = std::to_string(rv);
    stored = std::make_shared<const Json>(answer);
    emit(t.info, "MODIFIED", answer, *old);
    for (auto& [gvr, other] : tables) {
      if (!other.info.namespaced) continue;
      // The keys are gathered first because erase_object takes entries out of the tree, which
      // would break an iterator standing on them. The walk begins at (name, ""), the lowest key
      // the namespace can have, and stops at the next namespace.
      std::vector<Key> keys;
      for (auto it = other.objects.lower_bound(Key{name, ""});
           it != other.objects.end() && it->first.first == name; ++it) {
        keys.push_back(it->first);
      }
      for (const auto& k : keys) {
        ObjectPtr& obj = other.objects.find(k)->second;
        if (!has_finalizers(*obj)) {
          erase_object(other, k);
        } else if (!metadata_of(*obj).contains("deletionTimestamp")) {
          mark_deleting(other, obj);
        }
      }
    }
    finish_namespace(name);
    return answer;
  }

  // The namespace cleanup's next step for a terminating namespace: while content remains, its
  // conditions say what and which finalizers hold it; once empty, the "kubernetes" finalizer goes
  // and with it the namespace, unless other finalizers remain.
  void finish_namespace(const std::string& ns) {
    auto nt = tables.find(gvrs::kNamespaces);
    if (nt == tables.end()) return;
    auto it = nt->second.objects.find(Key{"", ns});
    if (it == nt->second.objects.end() || !metadata_of(*it->second).contains("deletionTimestamp")) {
      return;
    }
    ObjectPtr& stored = it->second;
    Json updated = *stored;
    std::map<std::string, int> resources;   // "resource.group" -> objects left
    std::map<std::string, int> finalizers;  // finalizer -> objects it holds
    for (const auto& [gvr, t] : tables) {
      if (!t.info.namespaced) continue;
      for (auto o = t.objects.lower_bound(Key{ns, ""});
           o != t.objects.end() && o->first.first == ns; ++o) {
        // The core group's name is empty, so its resources are counted under a name that ends in a
        // dot, such as "secrets.".
        ++resources[gvr.resource + "." + gvr.group];
        for (const auto& f : metadata_of(*o->second).value("finalizers", Json::array())) {
          if (f.is_string()) ++finalizers[f.get<std::string>()];
        }
      }
    }
    if (resources.empty()) {
      Json& spec = updated["spec"];
      if (spec.is_object() && spec.contains("finalizers") && spec["finalizers"].is_array()) {
        Json& list = spec["finalizers"];
        list.erase(std::remove(list.begin(), list.end(), "kubernetes"), list.end());
        if (list.empty()) spec.erase("finalizers");
      }
    }
    set_cleanup_conditions(updated, resources, finalizers);
    if (!held_by_finalizers(nt->second.info, updated)) {
      // The final state is stored before the erase because erase_object builds the DELETED event
      // from the stored entry. Watchers thus get the namespace with its last conditions and
      // without the finalizer.
      stored = std::make_shared<const Json>(std::move(updated));
      erase_object(nt->second, Key{"", ns});
      return;
    }
    // Conditions that keep their status also keep their time, so a second run over the same
    // contents gives an equal object. It then takes no new version and sends no event.
    if (updated == *stored) return;
    const ObjectPtr old = stored;
    ++rv;
    updated["metadata"]["resourceVersion"] = std::to_string(rv);
    stored = std::make_shared<const Json>(updated);
    emit(nt->second.info, "MODIFIED", updated, *old);
  }

  // The conditions the namespace cleanup reports on a terminating namespace, worded as the
  // server's namespace controller words them; a condition's transition time changes with its
  // status.
  static void set_cleanup_conditions(Json& ns, const std::map<std::string, int>& resources,
                                     const std::map<std::string, int>& finalizers) {
    // The map orders the parts, so the same counts always give the same text, for example
    // "secrets. has 2 resource instances, serviceaccounts. has 1 resource instances". fmt::runtime
    // is needed because the format is a parameter and not a constant.
    auto joined = [](const std::map<std::string, int>& counts, const char* format) {
      std::vector<std::string> parts;
      for (const auto& [what, n] : counts) {
        parts.push_back(fmt::format(fmt::runtime(format), what, n));
      }
      return base::join(parts, ", ");
    };
    struct Wanted {
      const char* type;
      bool on;
      std::string reason, message;
    };
    // The first three conditions are fixed at False; the last two depend on what is left in the
    // namespace.
    const Wanted wanted[] = {
        {"NamespaceDeletionDiscoveryFailure", false, "ResourcesDiscovered",
         "All resources successfully discovered"},
        {"NamespaceDeletionGroupVersionParsingFailure", false, "ParsedGroupVersions",
         "All legacy kube types successfully parsed"},
        {"NamespaceDeletionContentFailure", false, "ContentDeleted",
         "All content successfully deleted, may be waiting on finalization"},
        resources.empty() ? Wanted{"NamespaceContentRemaining", false, "ContentRemoved",
                                   "All content successfully removed"}
                          : Wanted{"NamespaceContentRemaining", true, "SomeResourcesRemain",
                                   "Some resources are remaining: " +
                                       joined(resources, "{} has {} resource instances")},
        finalizers.empty() ? Wanted{"NamespaceFinalizersRemaining", false, "ContentHasNoFinalizers",
                                    "All content-preserving finalizers finished"}
                           : Wanted{"NamespaceFinalizersRemaining", true, "SomeFinalizersRemain",
                                    "Some content in the namespace has finalizers remaining: " +
                                        joined(finalizers, "{} in {} resource instances")},
    };
    Json before = ns["status"].value("conditions", Json::array());
    Json conditions = Json::array();
    for (const Wanted& w : wanted) {
      std::string status = w.on ? "True" : "False";
      std::string since = now_rfc3339();
      for (const auto& c : before) {
        // Only type and status are compared, so the time stays when nothing but the message
        // changes, as when three remaining objects become two.
        if (c.is_object() && c.value("type", "") == w.type && c.value("status", "") == status) {
          since = c.value("lastTransitionTime", since);
        }
      }
      conditions.push_back({{"type", w.type},
                            {"status", status},
                            {"reason", w.reason},
                            {"message", w.message},
                            {"lastTransitionTime", since}});
    }
    ns["status"]["conditions"] = std::move(conditions);
  }

  void erase_object(Table& t, const Key& key) {
    auto it = t.objects.find(key);
    if (it == t.objects.end()) return;
    // Copied because the stored state is shared and must not change, while the DELETED event needs
    // a version of its own, newer than the object's last one.
    Json obj = *it->second;
    t.objects.erase(it);
    ++rv;
    obj["metadata"]["resourceVersion"] = std::to_string(rv);
    // deliver reads the old object for MODIFIED events only, so the same object serves for both
    // here.
    emit(t.info, "DELETED", obj, obj);
  }
};

Store::Store(StoreOptions options) : Store(default_resources(), options) {}

Store::Store(std::vector<ResourceInfo> resources, StoreOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  // Keeps at least the newest event in the history, whatever size was asked for.
  if (impl_->options.history_size == 0) impl_->options.history_size = 1;
  for (auto& r : resources) register_resource(std::move(r));
}

// A watch can outlive the store, as each MemWatch holds its own state. Closing them wakes a reader
// blocked in next(), which then reads what is queued and gets the end.
Store::~Store() { stop_watches(); }

void Store::register_resource(ResourceInfo info) {
  std::unique_lock lock(impl_->mu);
  auto gvr = info.gvr;
  // Registering a known resource again replaces its description but keeps its objects and its
  // place in the discovery order.
  if (!impl_->tables.contains(gvr)) impl_->order.push_back(gvr);
  impl_->tables[gvr].info = std::move(info);
}

// The pointer outlives the lock: tables are never taken out of the map, and map entries do not
// move. Registering the resource again changes what it points to.
const ResourceInfo* Store::find_resource(const GroupVersionResource& gvr) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->tables.find(gvr);
  return it == impl_->tables.end() ? nullptr : &it->second.info;
}

std::vector<ResourceInfo> Store::resources() const {
  std::shared_lock lock(impl_->mu);
  std::vector<ResourceInfo> out;
  for (const auto& gvr : impl_->order) out.push_back(impl_->tables.at(gvr).info);
  return out;
}

Json Store::get(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) const {
  std::shared_lock lock(impl_->mu);
  // The cast is there because find_object takes a table it could change. The lookup only reads,
  // which is all that the shared lock permits.
  auto& t = const_cast<Impl::Table&>(impl_->table(gvr));
  impl_->require_namespace_for_name(t, ns);
  return impl_->find_object(t, impl_->scope_ns(t, ns), name);
}

namespace {

// Walks a list request: calls `emit` for each returned item in key order; returns the list
// metadata (resourceVersion, and continue when a limit cut the list). The walk stops at the first
// matching item past the limit, which is what says that there is more, so a page costs what its
// items (and the items the selectors pass over) cost, not the table's size. remainingItemCount is
// given where it is exact and cheap, as the real server gives it: without label or field
// selectors, counted from the tree's order statistics.
template <typename Emit>
Json walk_list(const Objects& objects, const Filter& f, const ListOptions& options,
               std::uint64_t rv, Emit&& emit) {
  // The walk starts at the table's first key, at the first key of the namespace, or just after the
  // key in the continue token. A token is "namespace/name" cut at the first slash, so for a
  // cluster-scoped object it begins with the slash, as in "/default".
  auto it = objects.begin();
  if (!f.ns.empty()) it = objects.lower_bound(Key{f.ns, ""});
  if (!options.continue_token.empty()) {
    auto sep = options.continue_token.find('/');
    if (sep == std::string::npos) {
      throw api_error(kReasonBadRequest, 400, "continue key is not valid: incorrect encoded start");
    }
    Key after{options.continue_token.substr(0, sep), options.continue_token.substr(sep + 1)};
    it = objects.upper_bound(after);
  }
  std::int64_t count = 0;
  bool more = false;
  const Key* last = nullptr;
  for (; it != objects.end(); ++it) {
    if (!f.ns.empty() && it->first.first != f.ns) break;
    if (!f.matches(*it->second)) continue;
    // Tested only when one more match turns up, so a list that ends exactly at the limit gets no
    // continue token. A limit of 0 means no limit.
    if (options.limit > 0 && count >= options.limit) {
      more = true;
      break;
    }
    emit(it->second);
    last = &it->first;
    ++count;
  }
  Json meta = Json::object();
  meta["resourceVersion"] = std::to_string(rv);
  if (more && last != nullptr) {
    // The last returned item is the resume point.
    meta["continue"] = last->first + "/" + last->second;
    if (f.labels.empty() && f.fields.empty()) {
      // The keys of the scope (the table, or the namespace: the keys below its name followed by
      // a NUL) that come after the last returned one.
      std::size_t end = f.ns.empty() ? objects.size()
                                     : objects.order_of_key(Key{f.ns + std::string(1, '\0'), ""});
      // Both positions count from the start of the table. If 5 keys lie before a namespace of 10
      // and the limit is 4, end is 15 and the last returned key is at 8, so 15 - 8 - 1 = 6 remain.
      meta["remainingItemCount"] = end - objects.order_of_key(*last) - 1;
    }
  }
  return meta;
}

// Writes compact JSON and replaces invalid UTF-8 inside strings; with the library's default
// handling, one such string would make the whole list throw.
std::string dump_text(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json Store::list(const GroupVersionResource& gvr, std::string_view ns,
                 const ListOptions& options) const {
  std::shared_lock lock(impl_->mu);
  const auto& t = impl_->table(gvr);
  Filter f = impl_->make_filter(t, ns, options);
  Json items = Json::array();
  // Copies each item while the read lock is held; list_stream collects the shared pointers
  // instead.
  Json meta = walk_list(t.objects, f, options, impl_->rv,
                        [&](const ObjectPtr& obj) { items.push_back(*obj); });
  // Assigned member by member: an initializer list would deep-copy every item.
  Json out = Json::object();
  out["apiVersion"] = gvr.group_version();
  out["kind"] = t.info.list_kind();
  out["metadata"] = std::move(meta);
  out["items"] = std::move(items);
  return out;
}

// Splits the answer into a head, the items and a tail, which ListText::next later puts out piece
// by piece. The items and the version in the metadata are taken under one lock and so belong to
// the same moment.
ListText Store::list_stream(const GroupVersionResource& gvr, std::string_view ns,
                            const ListOptions& options) const {
  ListText out;
  std::shared_lock lock(impl_->mu);
  const auto& t = impl_->table(gvr);
  Filter f = impl_->make_filter(t, ns, options);
  Json meta = walk_list(t.objects, f, options, impl_->rv,
                        [&](const ObjectPtr& obj) { out.items_.push_back(obj); });
  lock.unlock();
  // Keys in sorted order, as the JSON library writes them: apiVersion, items, kind, metadata.
  out.head_ = "{\"apiVersion\":" + Json(gvr.group_version()).dump() + ",\"items\":[";
  out.tail_ =
      "],\"kind\":" + Json(t.info.list_kind()).dump() + ",\"metadata\":" + meta.dump() + "}";
  return out;
}

std::string Store::list_text(const GroupVersionResource& gvr, std::string_view ns,
                             const ListOptions& options) const {
  ListText text = list_stream(gvr, ns, options);
  std::string out;
  while (text.next(out)) {
  }
  return out;
}

// Appends the next piece to `out` and returns false once there is nothing left. `size` is a target
// and not a limit: items are added while the piece is shorter, and at least one goes out while any
// remain, so an item longer than `size` cannot block the list. An empty list takes one call, which
// writes head and tail together.
bool ListText::next(std::string& out, std::size_t size) {
  if (done_) return false;
  // The piece is measured from here because `out` may already hold text, as it does in list_text.
  const std::size_t start = out.size();
  if (!head_written_) {
    out += head_;
    head_written_ = true;
  }
  for (bool first = true; next_item_ < items_.size() && (first || out.size() - start < size);
       first = false) {
    // Written before each item except the list's first, so that the pieces join correctly wherever
    // a call stopped.
    if (next_item_ > 0) out += ',';
    out += dump_text(*items_[next_item_]);
    items_[next_item_].reset();  // written: the store may free it once it is replaced
    ++next_item_;
  }
  if (next_item_ == items_.size()) {
    out += tail_;
    done_ = true;
  }
  return true;
}

Json Store::create(const GroupVersionResource& gvr, std::string_view ns, const Json& object,
                   const CreateOptions& options) {
  std::unique_lock lock(impl_->mu);
  auto& t = impl_->table(gvr);
  std::string scope = impl_->object_scope(t, object, ns);
  // Checked before the name, so a missing or terminating namespace is reported ahead of a bad or
  // taken name.
  impl_->check_namespace_admits(t, scope, object);
  Json obj = object;
  if (!obj.contains("metadata")) obj["metadata"] = Json::object();
  impl_->prepare_new(t, obj, scope, false);
  // The object has passed the same checks and got the same defaults as in a real create, but it
  // takes no new version and sends no event.
  if (options.dry_run) return obj;
  return impl_->insert(t, std::move(obj), scope);
}

// Puts in an object that may already have a uid, a status or a deletion timestamp, all of which
// stay. The table is found by apiVersion and kind instead of a resource name. Unlike create, this
// does not ask whether the namespace exists.
Json Store::add(const Json& object) {
  std::unique_lock lock(impl_->mu);
  std::string api_version = object.value("apiVersion", "");
  std::string kind = object.value("kind", "");
  Impl::Table* t = nullptr;
  for (auto& [gvr, table] : impl_->tables) {
    if (gvr.group_version() == api_version && table.info.kind == kind) t = &table;
  }
  if (t == nullptr) {
    throw base::errorf("no resource for apiVersion \"{}\" and kind \"{}\"", api_version, kind);
  }
  std::string scope = impl_->object_scope(*t, object, "");
  Json obj = object;
  if (!obj.contains("metadata")) obj["metadata"] = Json::object();
  impl_->prepare_new(*t, obj, scope, true);
  return impl_->insert(*t, std::move(obj), scope);
}

// The object to replace is found by the name inside `object`, within the namespace that
// object_scope settles on.
Json Store::update(const GroupVersionResource& gvr, std::string_view ns, const Json& object,
                   const UpdateOptions& options) {
  std::unique_lock lock(impl_->mu);
  auto& t = impl_->table(gvr);
  std::string scope = impl_->object_scope(t, object, ns);
  return impl_->write(t, scope, object, false, options.dry_run);
}

Json Store::update_status(const GroupVersionResource& gvr, std::string_view ns, const Json& object,
                          const UpdateOptions& options) {
  std::unique_lock lock(impl_->mu);
  auto& t = impl_->table(gvr);
  if (!t.info.status_subresource) {
    throw api_error(kReasonNotFound, 404, "the server could not find the requested resource");
  }
  std::string scope = impl_->object_scope(t, object, ns);
  return impl_->write(t, scope, object, true, options.dry_run);
}

Json Store::patch(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                  PatchType type, const Json& patch_doc, const PatchOptions& options,
                  std::string_view subresource) {
  std::unique_lock lock(impl_->mu);
  auto& t = impl_->table(gvr);
  impl_->require_namespace_for_name(t, ns);
  bool status_only = false;
  if (subresource == "status") {
    if (!t.info.status_subresource) {
      throw api_error(kReasonNotFound, 404, "the server could not find the requested resource");
    }
    status_only = true;
  } else if (!subresource.empty()) {
    throw api_error(kReasonNotFound, 404, "the server could not find the requested resource");
  }
  std::string scope = impl_->scope_ns(t, ns);
  const Json& old = impl_->find_object(t, scope, name);
  Json patched;
  try {
    // The patch is applied to the stored object, so the result has the stored version and uid
    // unless the patch sets them. write() can therefore report a conflict only for a patch that
    // touches one of these itself.
    patched = apply_patch(old, type, patch_doc);
  } catch (const base::Error& e) {
    // An error that already has an API status is passed on as it is; a plain one becomes 422
    // Invalid.
    if (base::find_status(e) != nullptr) throw;
    throw api_error(kReasonInvalid, 422, e.what());
  }
  if (!patched.is_object())
    throw api_error(kReasonInvalid, 422, "the patch result is not an object");
  // write() looks the object up by the name in the patched document, so a changed name would reach
  // a different object.
  if (meta_string(patched, "name") != name) {
    throw new_bad_request("the name of the object may not be changed by a patch");
  }
  return impl_->write(t, scope, std::move(patched), status_only, options.dry_run);
}

Json Store::remove(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                   const DeleteOptions& options) {
  std::unique_lock lock(impl_->mu);
  auto& t = impl_->table(gvr);
  impl_->require_namespace_for_name(t, ns);
  std::string scope = impl_->scope_ns(t, ns);
  ObjectPtr& slot = impl_->find_slot(t, scope, name);
  const Json& stored = *slot;
  std::string gr = t.info.gvr.group_resource();
  if (options.precondition_uid && *options.precondition_uid != meta_string(stored, "uid")) {
    throw new_conflict(gr, name,
                       fmt::format("Precondition failed: UID in precondition: {}, UID in object "
                                   "meta: {}",
                                   *options.precondition_uid, meta_string(stored, "uid")));
  }
  if (options.precondition_resource_version &&
      *options.precondition_resource_version != meta_string(stored, "resourceVersion")) {
    throw new_conflict(gr, name,
                       fmt::format("Precondition failed: ResourceVersion in precondition: {}, "
                                   "ResourceVersion in object meta: {}",
                                   *options.precondition_resource_version,
                                   meta_string(stored, "resourceVersion")));
  }
  // Answers with the stored object after the preconditions are checked, and before anything is
  // marked or erased.
  if (options.dry_run) return stored;
  if (is_namespace(t.info)) return impl_->delete_namespace(t, slot);
  if (has_finalizers(stored)) {
    if (metadata_of(stored).contains("deletionTimestamp")) return stored;
    return impl_->mark_deleting(t, slot);
  }
  // Built before the erase, because `stored` refers to the state held by the entry that
  // erase_object takes out.
  Json details = {{"name", std::string(name)},
                  {"kind", t.info.gvr.resource},
                  {"uid", meta_string(stored, "uid")}};
  if (!t.info.gvr.group.empty()) details["group"] = t.info.gvr.group;
  impl_->erase_object(t, Key{scope, std::string(name)});
  // The object may have been the last one in a terminating namespace, which then goes too.
  if (t.info.namespaced) impl_->finish_namespace(scope);
  return Json{{"kind", "Status"},
              {"apiVersion", "v1"},
              {"metadata", Json::object()},
              {"status", "Success"},
              {"details", details}};
}

std::unique_ptr<Watch> Store::watch(const GroupVersionResource& gvr, std::string_view ns,
                                    const ListOptions& options) {
  // Exclusive although the tables are only read: the watchers list grows, and no write may come
  // between the events queued here and the registration, or the watch would miss it.
  std::unique_lock lock(impl_->mu);
  const auto& t = impl_->table(gvr);
  auto state = std::make_shared<WatchState>();
  state->filter = impl_->make_filter(t, ns, options);
  if (options.timeout_seconds && *options.timeout_seconds > 0) {
    state->deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(*options.timeout_seconds);
  }
  const std::string& from = options.resource_version;
  std::uint64_t start = 0;
  // Without a version, or with "0", the watch begins with an ADDED event for each matching object
  // there is now. They are queued without the state's mutex, since nothing else can reach the
  // state yet.
  if (from.empty() || from == "0") {
    for (const auto& [key, obj] : t.objects) {
      if (state->filter.matches(*obj)) state->queue.push_back({"ADDED", *obj});
    }
  } else if (!parse_rv(from, start)) {
    throw new_bad_request(fmt::format("invalid resource version: {}", from));
  } else if (start < impl_->dropped_rv) {
    base::ApiStatus st{std::string(kReasonExpired), 410,
                       fmt::format("too old resource version: {} ({})", start, impl_->rv)};
    // The refusal arrives as an event instead of an exception. With closing set, the reader gets
    // this event and then the end, and the watch is not registered with the store.
    state->queue.push_back({"ERROR", status_to_json(st)});
    state->closing = true;
    return std::make_unique<MemWatch>(state);
  } else {
    // Replays the later events through the same selection as live ones: from version 5, with 5, 6
    // and 7 in the history, the watch is given 6 and 7.
    for (const auto& ev : impl_->history) {
      if (ev.rv > start) Impl::deliver(*state, ev);
    }
  }
  impl_->watchers.push_back(state);
  return std::make_unique<MemWatch>(state);
}

Json Store::create_subresource(const GroupVersionResource& gvr, std::string_view ns,
                               std::string_view name, std::string_view subresource,
                               const Json& body) {
  std::unique_lock lock(impl_->mu);
  auto& t = impl_->table(gvr);
  bool known = std::find(t.info.subresources.begin(), t.info.subresources.end(), subresource) !=
               t.info.subresources.end();
  if (!known || subresource != "token") {
    throw api_error(kReasonNotFound, 404, "the server could not find the requested resource");
  }
  impl_->require_namespace_for_name(t, ns);
  // The account has to exist, so a token request for an unknown name ends in NotFound.
  const Json& sa = impl_->find_object(t, impl_->scope_ns(t, ns), name);
  // The lifetime when the request names none, in seconds. A requested 599 is refused and 600 is
  // accepted.
  std::int64_t seconds = 3600;
  Json spec = body.is_object() && body.contains("spec") ? body["spec"] : Json::object();
  if (spec.contains("expirationSeconds") && spec["expirationSeconds"].is_number_integer()) {
    seconds = spec["expirationSeconds"].get<std::int64_t>();
    if (seconds < 600) {
      throw new_invalid("TokenRequest.authentication.k8s.io", std::string(name),
                        "spec.expirationSeconds: Invalid value: " + std::to_string(seconds) +
                            ": may not specify a duration less than 10 minutes");
    }
  }
  std::string token = "sbx-sa." + random_hex(24);
  auto expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                std::chrono::seconds(seconds);
  // Remembered for issued_token. The expiry is already cut to whole seconds, so the moment tested
  // there is the one the answer shows.
  impl_->tokens[token] = expiry;
  auto days = std::chrono::floor<std::chrono::days>(expiry);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{expiry - days};
  std::string expiry_text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The answer states the lifetime in use, also when the request left it out.
  spec["expirationSeconds"] = seconds;
  if (!spec.contains("audiences")) spec["audiences"] = Json::array();
  return Json{{"kind", "TokenRequest"},
              {"apiVersion", "authentication.k8s.io/v1"},
              {"metadata",
               {{"name", std::string(name)},
                {"namespace", meta_string(sa, "namespace")},
                {"creationTimestamp", nullptr}}},
              {"spec", spec},
              {"status", {{"token", token}, {"expirationTimestamp", expiry_text}}}};
}

// A token counts up to its expiry and no longer at that moment; an unknown one gives false.
bool Store::issued_token(std::string_view token) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->tokens.find(std::string(token));
  return it != impl_->tokens.end() && std::chrono::system_clock::now() < it->second;
}

std::uint64_t Store::resource_version() const {
  std::shared_lock lock(impl_->mu);
  return impl_->rv;
}

// Gives the document that load() reads: the version, and the objects of each table under
// "group/version/resource". The history, the watches and the issued tokens are not part of it.
Json Store::dump() const {
  std::shared_lock lock(impl_->mu);
  Json resources = Json::object();
  for (const auto& gvr : impl_->order) {
    const auto& t = impl_->tables.at(gvr);
    Json items = Json::array();
    for (const auto& [key, obj] : t.objects) items.push_back(*obj);
    resources[gvr.group + "/" + gvr.version + "/" + gvr.resource] = std::move(items);
  }
  return Json{{"resourceVersion", impl_->rv}, {"resources", std::move(resources)}};
}

void Store::load(const Json& state) {
  std::unique_lock lock(impl_->mu);
  if (!state.is_object() || !state.contains("resources") || !state["resources"].is_object() ||
      !state.contains("resourceVersion") || !state["resourceVersion"].is_number_unsigned()) {
    throw base::Error("state is not a sandbox state document");
  }
  // Everything is checked and built aside first, so that a bad document throws before any table
  // has changed.
  std::map<GroupVersionResource, Objects> loaded;
  for (const auto& [name, items] : state["resources"].items()) {
    auto a = name.find('/');
    auto b = name.find('/', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos || !items.is_array()) {
      throw base::errorf("state: bad resource entry \"{}\"", name);
    }
    // For "/v1/secrets" the slashes are at 0 and 3, which gives the group "", the version "v1" (2
    // characters from 1) and the resource "secrets".
    GroupVersionResource gvr{name.substr(0, a), name.substr(a + 1, b - a - 1), name.substr(b + 1)};
    if (!impl_->tables.contains(gvr)) throw base::errorf("state: unknown resource \"{}\"", name);
    auto& objects = loaded[gvr];
    for (const auto& obj : items) {
      std::string n = meta_string(obj, "name");
      if (n.empty()) throw base::errorf("state: an object of \"{}\" has no name", name);
      // Of two objects with the same namespace and name, the later one stays.
      objects[Key{meta_string(obj, "namespace"), n}] = std::make_shared<const Json>(obj);
    }
  }
  for (auto& [gvr, t] : impl_->tables) {
    auto it = loaded.find(gvr);
    // A table that the document does not mention ends up empty.
    t.objects.clear();
    if (it != loaded.end()) t.objects.swap(it->second);
  }
  // Takes the higher number so that the version never goes back, even when the loaded state is
  // older than the current one.
  impl_->rv = std::max(impl_->rv, state["resourceVersion"].get<std::uint64_t>());
  impl_->history.clear();
  // With the history gone, a watch from any earlier version is told that it has expired, while one
  // from exactly this version can start.
  impl_->dropped_rv = impl_->rv;
  for (auto& w : impl_->watchers) {
    // No events describe the replaced objects. Open watches end after what they have queued, and
    // their readers have to list and watch anew.
    if (auto s = w.lock()) s->close();
  }
  impl_->watchers.clear();
}

Json Store::api_versions() const {
  return Json{
      {"kind", "APIVersions"}, {"versions", {"v1"}}, {"serverAddressByClientCIDRs", Json::array()}};
}

namespace {

// Needs at least one version, as the first is given as the preferred one.
Json group_entry(const std::string& group, const std::vector<std::string>& versions) {
  Json vs = Json::array();
  for (const auto& v : versions) vs.push_back({{"groupVersion", group + "/" + v}, {"version", v}});
  return Json{{"name", group}, {"versions", vs}, {"preferredVersion", vs.front()}};
}

}  // namespace

Json Store::api_group_list() const {
  std::shared_lock lock(impl_->mu);
  // A vector keeps the groups and their versions in registration order, which makes the version
  // registered first the preferred one.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& gvr : impl_->order) {
    // The core group has no name and is left out here; MemClient::server_groups adds it to the
    // list.
    if (gvr.group.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == gvr.group; });
    if (it == groups.end()) {
      groups.push_back({gvr.group, {gvr.version}});
    } else if (std::find(it->second.begin(), it->second.end(), gvr.version) == it->second.end()) {
      it->second.push_back(gvr.version);
    }
  }
  Json list = Json::array();
  for (const auto& [g, vs] : groups) list.push_back(group_entry(g, vs));
  return Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}};
}

// Takes the group's entry from the full list and adds the kind and apiVersion it needs to stand
// alone. An unknown group gives null, and so does the empty name of the core group.
Json Store::api_group(std::string_view group) const {
  Json all = api_group_list();
  for (const auto& g : all["groups"]) {
    if (g["name"] == group) {
      Json out = g;
      out["kind"] = "APIGroup";
      out["apiVersion"] = "v1";
      return out;
    }
  }
  return nullptr;
}

Json Store::api_resource_list(std::string_view group_version) const {
  std::shared_lock lock(impl_->mu);
  Json resources = Json::array();
  bool any = false;
  for (const auto& gvr : impl_->order) {
    if (gvr.group_version() != group_version) continue;
    any = true;
    const auto& info = impl_->tables.at(gvr).info;
    Json r = {{"name", info.gvr.resource},
              {"singularName", info.singular},
              {"namespaced", info.namespaced},
              {"kind", info.kind},
              {"verbs", kVerbs}};
    if (!info.short_names.empty()) r["shortNames"] = info.short_names;
    if (!info.categories.empty()) r["categories"] = info.categories;
    resources.push_back(r);
    if (info.status_subresource) {
      resources.push_back({{"name", info.gvr.resource + "/status"},
                           {"singularName", ""},
                           {"namespaced", info.namespaced},
                           {"kind", info.kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
    for (const auto& sub : info.subresources) {
      // Other sub-resources are not listed, in line with create_subresource, which serves "token"
      // only.
      if (sub == "token") {
        resources.push_back({{"name", info.gvr.resource + "/token"},
                             {"singularName", ""},
                             {"namespaced", info.namespaced},
                             {"group", "authentication.k8s.io"},
                             {"version", "v1"},
                             {"kind", "TokenRequest"},
                             {"verbs", {"create"}}});
      }
    }
  }
  // Null rather than an empty list, so that a caller can tell an unknown group version and answer
  // 404.
  if (!any) return nullptr;
  return Json{{"kind", "APIResourceList"},
              {"apiVersion", "v1"},
              {"groupVersion", std::string(group_version)},
              {"resources", resources}};
}

// Ends the watches that are open now; the store stays usable, and new watches can be started
// afterwards.
void Store::stop_watches() {
  std::unique_lock lock(impl_->mu);
  for (auto& w : impl_->watchers) {
    if (auto s = w.lock()) s->close();
  }
  impl_->watchers.clear();
}

std::shared_ptr<Store> new_seeded_store(StoreOptions options) {
  auto store = std::make_shared<Store>(options);
  for (const char* ns : {"default", "kube-public", "kube-system"}) {
    // Goes through create, so each namespace gets a uid, the Active phase and its finalizer like
    // any other. In the new store the three take versions 2, 3 and 4.
    store->create({"", "v1", "namespaces"}, "",
                  Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  }
  return store;
}

}  // namespace kube::memstore
