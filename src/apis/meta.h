#pragma once
// Object metadata shared by every resource record: the type header, ObjectMeta, ListMeta, RFC 3339
// timestamps at one-second precision (null when unset), durations in the "1h2m3s" text form,
// conditions with the reconcile vocabulary, and the generic status inlined into every status.
// Records are plain values: a copy is a deep copy. JSON forms follow the resources' own rules
// (omit-if-empty keys left out, unknown keys ignored on reading).

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "codec/codec.h"
#include "kinds/kinds.h"

namespace apis {

using json = nlohmann::json;

// Declares the JSON conversions of a record (found by argument-dependent lookup); the .cpp files
// define them from the record's fields with CODEC_JSON.
#define APIS_JSON(T)                 \
  void to_json(json& j, const T& v); \
  void from_json(const json& j, T& v);

// The identity of a kind record, from the kinds table: kApiKind and its kKind, kListKind,
// kResource, kGroup and kVersion.
#define APIS_KIND(K)                                                \
  static constexpr const ::kinds::Kind& kApiKind = K;               \
  static constexpr std::string_view kKind = kApiKind.kind;          \
  static constexpr std::string_view kListKind = kApiKind.list_kind; \
  static constexpr std::string_view kResource = kApiKind.resource;  \
  static constexpr std::string_view kGroup = kApiKind.group;        \
  static constexpr std::string_view kVersion = kApiKind.version;

// A point in time at one-second precision; unset serialises as null.
struct Time {
  std::optional<std::chrono::sys_seconds> value;

  bool is_zero() const { return !value.has_value(); }
  static Time now();
  // "2006-01-02T15:04:05Z"; empty when unset.
  std::string rfc3339() const;
  // RFC 3339 with optional fractional seconds (dropped) and zone offset, as base::parse_rfc3339
  // reads it; throws its base::Error.
  static Time parse(std::string_view text);
  friend bool operator==(const Time&, const Time&) = default;
};
void to_json(json& j, const Time& t);
void from_json(const json& j, Time& t);

// A duration written as hours, minutes and seconds ("10m0s", "1h0m0s", "1.5s").
struct Duration {
  std::chrono::nanoseconds value{0};

  // base::go_duration's form.
  std::string to_string() const;
  // Parses "300ms", "1h2m", "-1.5s" and so on, as base::parse_duration does; throws its
  // base::Error.
  static Duration parse(std::string_view text);
  friend bool operator==(const Duration&, const Duration&) = default;
};
void to_json(json& j, const Duration& d);
void from_json(const json& j, Duration& d);

struct OwnerReference {
  std::string api_version;  // apiVersion
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;  // blockOwnerDeletion
  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};
void to_json(json& j, const OwnerReference& r);
void from_json(const json& j, OwnerReference& r);

struct ObjectMeta {
  std::string name;
  std::string generate_name;  // generateName
  std::string namespace_;     // namespace
  std::string uid;
  std::string resource_version;  // resourceVersion
  std::int64_t generation = 0;
  Time creation_timestamp;                                    // always written (null when unset)
  std::optional<Time> deletion_timestamp;                     // deletionTimestamp
  std::optional<std::int64_t> deletion_grace_period_seconds;  // deletionGracePeriodSeconds
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> owner_references;  // ownerReferences
  std::vector<std::string> finalizers;
  json managed_fields;  // managedFields, kept as read (null when absent)

  bool has_finalizer(std::string_view f) const;
  // Adds unless present; returns whether it changed anything.
  bool add_finalizer(std::string_view f);
  // Removes every occurrence; returns whether it changed anything.
  bool remove_finalizer(std::string_view f);
  // The annotation's value, or empty.
  std::string annotation(std::string_view key) const;
  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};
void to_json(json& j, const ObjectMeta& m);
void from_json(const json& j, ObjectMeta& m);

struct ListMeta {
  std::string resource_version;                      // resourceVersion
  std::string continue_;                             // continue
  std::optional<std::int64_t> remaining_item_count;  // remainingItemCount
  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};
void to_json(json& j, const ListMeta& m);
void from_json(const json& j, ListMeta& m);

// The list kind of kind record T ("PackageInstallList"): type header, list metadata and the items
// (always written as a list).
template <typename T>
struct ResourceList {
  std::string api_version{T::kApiKind.api_version};
  std::string kind{T::kListKind};
  ListMeta metadata;
  std::vector<T> items;
  friend bool operator==(const ResourceList&, const ResourceList&) = default;
};
template <typename T>
inline constexpr auto kResourceListFields =
    std::make_tuple(codec::omit_empty("apiVersion", &ResourceList<T>::api_version),
                    codec::omit_empty("kind", &ResourceList<T>::kind),
                    codec::always("metadata", &ResourceList<T>::metadata),
                    codec::array("items", &ResourceList<T>::items));
template <typename T>
void to_json(json& j, const ResourceList<T>& v) {
  std::apply([&](const auto&... f) { codec::write_fields(j, v, f...); }, kResourceListFields<T>);
}
template <typename T>
void from_json(const json& j, ResourceList<T>& v) {
  std::apply([&](const auto&... f) { codec::read_fields(j, v, f...); }, kResourceListFields<T>);
}

using ConditionType = std::string;

inline constexpr std::string_view kConditionReconciling = "Reconciling";
inline constexpr std::string_view kConditionReconcileSucceeded = "ReconcileSucceeded";
inline constexpr std::string_view kConditionReconcileFailed = "ReconcileFailed";
inline constexpr std::string_view kConditionDeleting = "Deleting";
inline constexpr std::string_view kConditionDeleteFailed = "DeleteFailed";

inline constexpr std::string_view kConditionTrue = "True";
inline constexpr std::string_view kConditionFalse = "False";
inline constexpr std::string_view kConditionUnknown = "Unknown";

// friendlyDescription texts of a status ("%s" is filled with the error text).
inline constexpr std::string_view kFriendlyReconciling = "Reconciling";
inline constexpr std::string_view kFriendlyReconcileSucceeded = "Reconcile succeeded";
inline constexpr std::string_view kFriendlyReconcileFailed = "Reconcile failed: %s";
inline constexpr std::string_view kFriendlyDeleting = "Deleting";
inline constexpr std::string_view kFriendlyDeleteFailed = "Delete failed: %s";
inline constexpr std::string_view kFriendlyCanceledPaused = "Canceled/paused";

struct Condition {
  ConditionType type;
  std::string status;   // "True", "False" or "Unknown"
  std::string reason;   // omit if empty
  std::string message;  // omit if empty
  friend bool operator==(const Condition&, const Condition&) = default;
};
void to_json(json& j, const Condition& c);
void from_json(const json& j, Condition& c);

// Inlined into every status record.
struct GenericStatus {
  std::int64_t observed_generation = 0;  // observedGeneration, always written
  std::vector<Condition> conditions;     // always written (null when empty)
  std::string friendly_description;      // friendlyDescription, always written
  std::string useful_error_message;      // usefulErrorMessage, omit if empty

  // The condition of this type whose status is "True", or nullptr; other statuses do not count.
  const Condition* true_condition(std::string_view type) const;
  bool has_condition(std::string_view type) const { return true_condition(type) != nullptr; }
  bool is_reconciling() const { return has_condition(kConditionReconciling); }
  bool is_reconcile_succeeded() const { return has_condition(kConditionReconcileSucceeded); }
  bool is_reconcile_failed() const { return has_condition(kConditionReconcileFailed); }
  bool is_deleting() const { return has_condition(kConditionDeleting); }
  bool is_delete_failed() const { return has_condition(kConditionDeleteFailed); }
  // Replaces all conditions by one of this type with status "True" (a status holds one at a time).
  void set_only_condition(std::string_view type, std::string message = {});
  friend bool operator==(const GenericStatus&, const GenericStatus&) = default;
};
// Inlined into the status records (codec::inlined).
void to_json(json& j, const GenericStatus& s);
void from_json(const json& j, GenericStatus& s);

// Decodes a record from JSON; a failure is a base::Error naming the record and the key path
// ("decoding PackageInstall: spec.paused: expected a boolean, got a string").
[[noreturn]] void throw_decode_error(std::string_view what, const base::Error& e);
template <typename T>
T decode(const json& j, std::string_view what) {
  try {
    return codec::decode<T>(j);
  } catch (const codec::Error& e) {
    throw_decode_error(what, e);
  }
}

// Serialises any record of this module.
template <typename T>
json encode(const T& v) {
  return codec::encode(v);
}

// An explicit deep copy; records are values, so this is a copy, named for readers.
template <typename T>
T deep_copy(const T& v) {
  return v;
}

}  // namespace apis
