/*
 * Turns a protobuf request body into the JSON object that a client could have sent instead. The
 * envelope is opened first: it names an apiVersion and a kind and carries the object's own bytes,
 * which are held back until the whole envelope is read. The two names choose a Schema, a table
 * from field number to JSON name and type, and one generic decoder walks the bytes by that table,
 * calling itself for nested messages. A field number missing from its table is dropped without an
 * error, so a field reaches the JSON only once it has an entry.
 */
#include "protobuf.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "certs.h"
#include "kube/errors.h"

namespace sandbox {

using nlohmann::json;

namespace {

// How a field's bytes become JSON. kInt and kBool expect wire type 0, the others wire type 2.
// kBytes and the values of a kBytesMap become base64 text, since JSON has no byte strings.
enum class Type { kString, kBytes, kInt, kBool, kMessage, kStringMap, kBytesMap, kTime };

struct Schema;
// message is used for kMessage alone and must point to a schema there, as decode dereferences it.
struct Field {
  const char* name;
  Type type;
  bool repeated = false;
  const Schema* message = nullptr;
};
// Tables refer to nested tables by address, so a nested one has to be declared above its user.
struct Schema {
  std::map<int, Field> fields;
};

base::Error malformed() { return kube::new_bad_request("the protobuf request body is malformed"); }

// A cursor over borrowed bytes: the views it returns point into the request body and hold only
// while that lives. pos_ stays at or below data_.size(), which keeps data_.size() - pos_ from
// wrapping in the length checks.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  // Seven bits per byte, lowest group first; a set high bit means that more follow. The bytes AC
  // 02 give 0x2c = 44, then 2 << 7 = 256, together 300. The loop allows ten bytes, enough for 64
  // bits; a tenth that still asks for more is malformed, as is input that ends midway.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) throw malformed();
      auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw malformed();
  }
  // Reads a length and then that many bytes. The length is compared with what is left instead of
  // being added to pos_, because a huge one would overflow the sum.
  std::string_view bytes() {
    std::uint64_t n = varint();
    if (n > data_.size() - pos_) throw malformed();
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Steps over a value by its wire type alone, once the caller has read the key. Wire types 3, 4,
  // 6 and 7 are refused as malformed.
  void skip(int wire) {
    switch (wire) {
      case 0:
        varint();
        break;
      case 1:
        advance(8);
        break;
      case 2:
        bytes();
        break;
      case 5:
        advance(4);
        break;
      default:
        throw malformed();
    }
  }

 private:
  void advance(std::size_t n) {
    if (n > data_.size() - pos_) throw malformed();
    pos_ += n;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Whole seconds since 1970 in UTC: 1700000000 becomes 2023-11-14T22:13:20Z.
std::string rfc3339(std::int64_t seconds) {
  std::chrono::sys_seconds t{std::chrono::seconds{seconds}};
  // floor goes to the earlier day where a cast would go towards zero, so the time of day is not
  // negative before 1970: -1 gives 1969-12-31T23:59:59Z.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{t - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

json decode(std::string_view data, const Schema& schema);

// Keeps field 1, the seconds, and skips the rest, so fractions of a second do not reach the JSON.
json decode_time(std::string_view data) {
  Reader r(data);
  std::int64_t seconds = 0;
  while (!r.done()) {
    std::uint64_t key = r.varint();
    if ((key >> 3) == 1 && (key & 7) == 0) {
      seconds = static_cast<std::int64_t>(r.varint());
    } else {
      r.skip(static_cast<int>(key & 7));
    }
  }
  return rfc3339(seconds);
}

// A protobuf map travels as one small message per entry, with the key in field 1 and the value in
// field 2, in either order. The bytes 0A 01 61 12 01 62 give "a" and "b". A part that is absent
// stays empty. The key is copied, but the value is still a view into the body.
std::pair<std::string, std::string_view> decode_entry(std::string_view data) {
  Reader r(data);
  std::string key;
  std::string_view value;
  while (!r.done()) {
    std::uint64_t k = r.varint();
    if ((k & 7) != 2) {
      r.skip(static_cast<int>(k & 7));
      continue;
    }
    if ((k >> 3) == 1) {
      key = std::string(r.bytes());
    } else if ((k >> 3) == 2) {
      value = r.bytes();
    } else {
      r.bytes();
    }
  }
  return {key, value};
}

// One branch per wire type and field kind.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): a grammar
json decode(std::string_view data, const Schema& schema) {
  json out = json::object();
  Reader r(data);
  while (!r.done()) {
    // The key packs two numbers: 0x0A is 10, so the field number is 10 >> 3 = 1 and the wire type
    // 10 & 7 = 2.
    std::uint64_t key = r.varint();
    int number = static_cast<int>(key >> 3);
    int wire = static_cast<int>(key & 7);
    auto it = schema.fields.find(number);
    if (it == schema.fields.end()) {
      // The value must still be stepped over, or the next key would be read from the middle of it.
      r.skip(wire);
      continue;
    }
    const Field& f = it->second;
    json value;
    switch (f.type) {
      case Type::kInt:
        // A known field with an unexpected wire type is refused, not skipped; here and below,
        // reading on would take the wrong bytes for the value.
        if (wire != 0) throw malformed();
        // A negative number arrives as the ten-byte varint of its two's complement, and the cast
        // restores the sign.
        value = static_cast<std::int64_t>(r.varint());
        break;
      case Type::kBool:
        if (wire != 0) throw malformed();
        value = r.varint() != 0;
        break;
      case Type::kString: {
        if (wire != 2) throw malformed();
        // For a single field the continue below goes to the next key, past the assignment at the
        // end, so no member is made. In a repeated field an empty entry is kept because it can
        // carry meaning: "" in a rule's apiGroups is the core group.
        std::string_view text = r.bytes();
        // The JSON forms leave empty strings out; protobuf writers may still send them.
        if (text.empty() && !f.repeated) continue;
        value = std::string(text);
        break;
      }
      case Type::kBytes:
        if (wire != 2) throw malformed();
        value = base::base64_encode(r.bytes());
        break;
      case Type::kTime:
        if (wire != 2) throw malformed();
        value = decode_time(r.bytes());
        break;
      case Type::kMessage:
        if (wire != 2) throw malformed();
        // The depth of this recursion is bounded by the tables, none of which leads back to
        // itself.
        value = decode(r.bytes(), *f.message);
        break;
      case Type::kStringMap:
      case Type::kBytesMap: {
        if (wire != 2) throw malformed();
        auto [k, v] = decode_entry(r.bytes());
        // Each entry is a field of its own on the wire, so the first one makes the object and
        // later ones add to it; a key sent twice keeps its last value. The continue is needed
        // because the code after the switch would overwrite the map.
        json& map = out[f.name];
        if (!map.is_object()) map = json::object();
        map[k] = f.type == Type::kBytesMap ? json(base::base64_encode(v)) : json(std::string(v));
        continue;
      }
    }
    if (f.repeated) {
      // One occurrence on the wire is one element, in the order sent. A list without elements
      // sends nothing and so leaves no member.
      json& list = out[f.name];
      if (!list.is_array()) list = json::array();
      list.push_back(std::move(value));
    } else {
      out[f.name] = std::move(value);
    }
  }
  return out;
}

// Field tables of the built-in kinds (numbers as the API types define them).
const Schema kOwnerReference{{{1, {"kind", Type::kString}},
                              {3, {"name", Type::kString}},
                              {4, {"uid", Type::kString}},
                              {5, {"apiVersion", Type::kString}},
                              {6, {"controller", Type::kBool}},
                              {7, {"blockOwnerDeletion", Type::kBool}}}};
// Shared by the kinds that carry metadata, so an entry added here reaches them all. Numbers
// without an entry, such as 4, are dropped.
const Schema kObjectMeta{{{1, {"name", Type::kString}},
                          {2, {"generateName", Type::kString}},
                          {3, {"namespace", Type::kString}},
                          {5, {"uid", Type::kString}},
                          {6, {"resourceVersion", Type::kString}},
                          {7, {"generation", Type::kInt}},
                          {8, {"creationTimestamp", Type::kTime}},
                          {9, {"deletionTimestamp", Type::kTime}},
                          {10, {"deletionGracePeriodSeconds", Type::kInt}},
                          {11, {"labels", Type::kStringMap}},
                          {12, {"annotations", Type::kStringMap}},
                          {13, {"ownerReferences", Type::kMessage, true, &kOwnerReference}},
                          {14, {"finalizers", Type::kString, true}}}};
const Schema kNamespaceSpec{{{1, {"finalizers", Type::kString, true}}}};
const Schema kNamespaceStatus{{{1, {"phase", Type::kString}}}};
const Schema kNamespace{{{1, {"metadata", Type::kMessage, false, &kObjectMeta}},
                         {2, {"spec", Type::kMessage, false, &kNamespaceSpec}},
                         {3, {"status", Type::kMessage, false, &kNamespaceStatus}}}};
const Schema kConfigMap{{{1, {"metadata", Type::kMessage, false, &kObjectMeta}},
                         {2, {"data", Type::kStringMap}},
                         {3, {"binaryData", Type::kBytesMap}},
                         {4, {"immutable", Type::kBool}}}};
// data leaves as base64 and stringData as plain text, as in a JSON secret: the raw bytes "hi"
// under data become "aGk=".
const Schema kSecret{{{1, {"metadata", Type::kMessage, false, &kObjectMeta}},
                      {2, {"data", Type::kBytesMap}},
                      {3, {"type", Type::kString}},
                      {4, {"stringData", Type::kStringMap}},
                      {5, {"immutable", Type::kBool}}}};
const Schema kObjectReference{{{1, {"kind", Type::kString}},
                               {2, {"namespace", Type::kString}},
                               {3, {"name", Type::kString}},
                               {4, {"uid", Type::kString}},
                               {5, {"apiVersion", Type::kString}},
                               {6, {"resourceVersion", Type::kString}},
                               {7, {"fieldPath", Type::kString}}}};
const Schema kLocalObjectReference{{{1, {"name", Type::kString}}}};
const Schema kServiceAccount{
    {{1, {"metadata", Type::kMessage, false, &kObjectMeta}},
     {2, {"secrets", Type::kMessage, true, &kObjectReference}},
     {3, {"imagePullSecrets", Type::kMessage, true, &kLocalObjectReference}},
     {4, {"automountServiceAccountToken", Type::kBool}}}};
const Schema kBoundObjectReference{{{1, {"kind", Type::kString}},
                                    {2, {"apiVersion", Type::kString}},
                                    {3, {"name", Type::kString}},
                                    {4, {"uid", Type::kString}}}};
const Schema kTokenRequestSpec{
    {{1, {"audiences", Type::kString, true}},
     {3, {"boundObjectRef", Type::kMessage, false, &kBoundObjectReference}},
     {4, {"expirationSeconds", Type::kInt}}}};
const Schema kTokenRequest{{{1, {"metadata", Type::kMessage, false, &kObjectMeta}},
                            {2, {"spec", Type::kMessage, false, &kTokenRequestSpec}}}};
const Schema kPolicyRule{{{1, {"verbs", Type::kString, true}},
                          {2, {"apiGroups", Type::kString, true}},
                          {3, {"resources", Type::kString, true}},
                          {4, {"resourceNames", Type::kString, true}},
                          {5, {"nonResourceURLs", Type::kString, true}}}};
const Schema kLabelSelectorRequirement{{{1, {"key", Type::kString}},
                                        {2, {"operator", Type::kString}},
                                        {3, {"values", Type::kString, true}}}};
const Schema kLabelSelector{
    {{1, {"matchLabels", Type::kStringMap}},
     {2, {"matchExpressions", Type::kMessage, true, &kLabelSelectorRequirement}}}};
const Schema kAggregationRule{
    {{1, {"clusterRoleSelectors", Type::kMessage, true, &kLabelSelector}}}};
const Schema kClusterRole{{{1, {"metadata", Type::kMessage, false, &kObjectMeta}},
                           {2, {"rules", Type::kMessage, true, &kPolicyRule}},
                           {3, {"aggregationRule", Type::kMessage, false, &kAggregationRule}}}};
const Schema kSubject{{{1, {"kind", Type::kString}},
                       {2, {"apiGroup", Type::kString}},
                       {3, {"name", Type::kString}},
                       {4, {"namespace", Type::kString}}}};
const Schema kRoleRef{
    {{1, {"apiGroup", Type::kString}}, {2, {"kind", Type::kString}}, {3, {"name", Type::kString}}}};
const Schema kClusterRoleBinding{{{1, {"metadata", Type::kMessage, false, &kObjectMeta}},
                                  {2, {"subjects", Type::kMessage, true, &kSubject}},
                                  {3, {"roleRef", Type::kMessage, false, &kRoleRef}}}};

const Schema kPreconditions{{{1, {"uid", Type::kString}}, {2, {"resourceVersion", Type::kString}}}};
// These are the options sent with a delete and not a stored object, hence no metadata.
const Schema kDeleteOptions{{{1, {"gracePeriodSeconds", Type::kInt}},
                             {2, {"preconditions", Type::kMessage, false, &kPreconditions}},
                             {3, {"orphanDependents", Type::kBool}},
                             {4, {"propagationPolicy", Type::kString}},
                             {5, {"dryRun", Type::kString, true}}}};

// Both names must match exactly, and null means that the kind is not supported. A new kind needs
// its table above and a row here. DeleteOptions has two rows with one table, so a body under
// either version decodes alike.
const Schema* schema_for(const std::string& api_version, const std::string& kind) {
  static const std::map<std::pair<std::string, std::string>, const Schema*> table = {
      {{"v1", "Namespace"}, &kNamespace},
      {{"v1", "ConfigMap"}, &kConfigMap},
      {{"v1", "Secret"}, &kSecret},
      {{"v1", "ServiceAccount"}, &kServiceAccount},
      {{"authentication.k8s.io/v1", "TokenRequest"}, &kTokenRequest},
      {{"rbac.authorization.k8s.io/v1", "ClusterRole"}, &kClusterRole},
      {{"rbac.authorization.k8s.io/v1", "ClusterRoleBinding"}, &kClusterRoleBinding},
      {{"v1", "DeleteOptions"}, &kDeleteOptions},
      {{"meta.k8s.io/v1", "DeleteOptions"}, &kDeleteOptions},
  };
  auto it = table.find({api_version, kind});
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

json decode_protobuf_object(std::string_view body) {
  // The length is given because the literal holds a NUL, where the one-argument constructor would
  // stop.
  constexpr std::string_view magic("k8s\0", 4);
  // A body shorter than four bytes fails here too, so the substr(4) below stays in range.
  if (body.substr(0, 4) != magic) throw malformed();
  Reader r(body.substr(4));
  std::string api_version, kind;
  std::string_view raw;
  while (!r.done()) {
    std::uint64_t key = r.varint();
    int number = static_cast<int>(key >> 3);
    if ((key & 7) != 2) {
      r.skip(static_cast<int>(key & 7));
      continue;
    }
    std::string_view v = r.bytes();
    // Field 1 is itself a message, with the apiVersion in its field 1 and the kind in its field 2.
    if (number == 1) {
      Reader t(v);
      while (!t.done()) {
        std::uint64_t k = t.varint();
        if ((k & 7) != 2) {
          t.skip(static_cast<int>(k & 7));
          continue;
        }
        std::string_view s = t.bytes();
        if ((k >> 3) == 1) api_version = std::string(s);
        if ((k >> 3) == 2) kind = std::string(s);
      }
    } else if (number == 2) {
      // Only noted here and decoded after the loop, since the names that choose the table may
      // follow it.
      raw = v;
    }
  }
  const Schema* schema = schema_for(api_version, kind);
  // An envelope without type names also ends here, with both empty, and is answered with 415.
  if (schema == nullptr) {
    throw kube::api_error(
        kube::kReasonUnsupportedMediaType, 415,
        fmt::format("the sandbox cannot decode protobuf bodies of {} {}; send JSON", api_version,
                    kind));
  }
  json out = decode(raw, *schema);
  // The tables of the objects have no entries for these two, so they are added from the envelope.
  // If that held no object bytes, they are the whole result.
  out["apiVersion"] = api_version;
  out["kind"] = kind;
  return out;
}

}  // namespace sandbox
