/*
 * Implements the metadata, time, duration and condition types that resource records embed. Time
 * and Duration convert by hand because their JSON form is one string, while the other records bind
 * fields to keys. GenericStatus finds and replaces the conditions that its is_ helpers in the
 * header test.
 */
#include "apis/meta.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace apis {

using codec::always;
using codec::inlined;
using codec::omit_empty;

// Puts the record name before a message that already carries the key path. It never returns, so
// decode() can end its catch block without a value.
void throw_decode_error(std::string_view what, const base::Error& e) {
  throw base::Error(fmt::format("decoding {}: {}", what, e.message()), e);
}

// ---- Time ----

Time Time::now() {
  return Time{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

std::string Time::rfc3339() const { return value ? base::format_rfc3339(*value) : ""; }

Time Time::parse(std::string_view text) {
  // Floor, not truncation toward zero, keeps times before 1970 in their own second: 23:59:59.5 on
  // 1969-12-31 is -0.5 s and becomes -1 s, not 0.
  return Time{std::chrono::floor<std::chrono::seconds>(base::parse_rfc3339(text))};
}

void to_json(json& j, const Time& t) {
  // Tests the value itself, since rfc3339() gives "" when unset and from_json would hand that to
  // the parser instead of reading it as unset.
  if (t.value) {
    j = t.rfc3339();
  } else {
    j = nullptr;
  }
}
void from_json(const json& j, Time& t) {
  if (j.is_null()) {
    // Overwrites whatever t held, so a reused record keeps no old time.
    t = Time{};
    return;
  }
  if (!j.is_string()) codec::wrong_type("a string", j);
  t = Time::parse(j.get_ref<const std::string&>());
}

// ---- Duration ----

std::string Duration::to_string() const { return base::go_duration(value); }

Duration Duration::parse(std::string_view text) { return Duration{base::parse_duration(text)}; }

void to_json(json& j, const Duration& d) { j = d.to_string(); }
void from_json(const json& j, Duration& d) {
  // Null is rejected here, unlike for Time, because a Duration has no unset state.
  if (!j.is_string()) codec::wrong_type("a string", j);
  d = Duration::parse(j.get_ref<const std::string&>());
}

// ---- metadata ----

CODEC_JSON(OwnerReference, always("apiVersion", &Self::api_version), always("kind", &Self::kind),
           always("name", &Self::name), always("uid", &Self::uid),
           omit_empty("controller", &Self::controller),
           omit_empty("blockOwnerDeletion", &Self::block_owner_deletion))

bool ObjectMeta::has_finalizer(std::string_view f) const {
  return std::find(finalizers.begin(), finalizers.end(), f) != finalizers.end();
}
bool ObjectMeta::add_finalizer(std::string_view f) {
  if (has_finalizer(f)) return false;
  finalizers.emplace_back(f);
  return true;
}
bool ObjectMeta::remove_finalizer(std::string_view f) {
  // Takes out duplicates too: removing "a" from a, b, a erases two entries and leaves b.
  auto n = std::erase(finalizers, std::string(f));
  return n > 0;
}
std::string ObjectMeta::annotation(std::string_view key) const {
  // Uses find because operator[] would insert missing keys. A missing annotation and an empty one
  // look the same to the caller.
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : it->second;
}

CODEC_JSON(ObjectMeta, omit_empty("name", &Self::name),
           omit_empty("generateName", &Self::generate_name),
           omit_empty("namespace", &Self::namespace_), omit_empty("uid", &Self::uid),
           omit_empty("resourceVersion", &Self::resource_version),
           omit_empty("generation", &Self::generation),
           always("creationTimestamp", &Self::creation_timestamp),
           omit_empty("deletionTimestamp", &Self::deletion_timestamp),
           omit_empty("deletionGracePeriodSeconds", &Self::deletion_grace_period_seconds),
           omit_empty("labels", &Self::labels), omit_empty("annotations", &Self::annotations),
           omit_empty("ownerReferences", &Self::owner_references),
           omit_empty("finalizers", &Self::finalizers),
           omit_empty("managedFields", &Self::managed_fields))

CODEC_JSON(ListMeta, omit_empty("resourceVersion", &Self::resource_version),
           omit_empty("continue", &Self::continue_),
           omit_empty("remainingItemCount", &Self::remaining_item_count))

// ---- conditions ----

CODEC_JSON(Condition, always("type", &Self::type), always("status", &Self::status),
           omit_empty("reason", &Self::reason), omit_empty("message", &Self::message))

const Condition* GenericStatus::true_condition(std::string_view type) const {
  // Returns the first match, as a pointer into conditions that is valid only until the vector
  // changes.
  for (const auto& c : conditions) {
    if (c.type == type && c.status == kConditionTrue) return &c;
  }
  return nullptr;
}

void GenericStatus::set_only_condition(std::string_view type, std::string message) {
  // Only the conditions are replaced; the descriptions and observed generation stay as they were,
  // for the caller to update.
  conditions.clear();
  conditions.push_back(
      Condition{std::string(type), std::string(kConditionTrue), "", std::move(message)});
}

CODEC_JSON(GenericStatus, always("observedGeneration", &Self::observed_generation),
           always("conditions", &Self::conditions),
           always("friendlyDescription", &Self::friendly_description),
           omit_empty("usefulErrorMessage", &Self::useful_error_message))

}  // namespace apis
