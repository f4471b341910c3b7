#include "apis/meta.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "apis/json_fields.h"
#include "base/error.h"

namespace apis {

using namespace fields;

void throw_decode_error(std::string_view what, const std::exception& e) {
  // Without the JSON library's "[json.exception.type_error.302] " tag, which means nothing to
  // users.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (size_t close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  throw base::errorf("decoding {}: {}", what, text);
}

// ---- Time ----

Time Time::now() {
  return Time{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

std::string Time::rfc3339() const {
  if (!value) return "";
  auto days = std::chrono::floor<std::chrono::days>(*value);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{*value - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

namespace {

bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && (s[pos] == c || std::tolower(static_cast<unsigned char>(s[pos])) == c)) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

Time Time::parse(std::string_view s) {
  size_t pos = 0;
  int y, mo, d, h, mi, se;
  auto bad = [&]() { return base::errorf("parsing time \"{}\": not an RFC 3339 time", s); };
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d) || !expect(s, pos, 't') ||
      !read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, se))
    throw bad();
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) throw bad();
  }
  int offset_minutes = 0;
  if (expect(s, pos, 'z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om))
      throw bad();
    offset_minutes = sign * (oh * 60 + om);
  } else {
    throw bad();
  }
  if (pos != s.size()) throw bad();
  std::chrono::year_month_day ymd{std::chrono::year{y},
                                  std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) throw bad();
  std::chrono::sys_seconds t = std::chrono::sys_days{ymd} + std::chrono::hours{h} +
                               std::chrono::minutes{mi} + std::chrono::seconds{se} -
                               std::chrono::minutes{offset_minutes};
  return Time{t};
}

void to_json(json& j, const Time& t) {
  if (t.value) {
    j = t.rfc3339();
  } else {
    j = nullptr;
  }
}
void from_json(const json& j, Time& t) {
  if (j.is_null()) {
    t = Time{};
    return;
  }
  if (!j.is_string()) throw json::type_error::create(302, "time must be a string", &j);
  try {
    t = Time::parse(j.get<std::string>());
  } catch (const base::Error& e) {
    throw json::type_error::create(302, e.what(), &j);
  }
}

// ---- Duration ----

namespace {

// Fraction digits without trailing zeros ("5" for 500000000 with 9 digits).
std::string fraction(std::int64_t v, int digits) {
  std::string s = fmt::format("{:0{}}", v, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

std::string with_fraction(std::int64_t whole, std::int64_t frac, int digits, const char* unit) {
  std::string f = fraction(frac, digits);
  return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::string Duration::to_string() const {
  std::int64_t ns = value.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = with_fraction(static_cast<std::int64_t>(u / 1000), static_cast<std::int64_t>(u % 1000),
                          3, "µs");
    } else {
      out = with_fraction(static_cast<std::int64_t>(u / 1000000),
                          static_cast<std::int64_t>(u % 1000000), 6, "ms");
    }
  } else {
    std::uint64_t secs = u / 1000000000ULL;
    std::uint64_t frac = u % 1000000000ULL;
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += fmt::format("{}h", h);
    if (h > 0 || m > 0) out += fmt::format("{}m", m);
    out += with_fraction(static_cast<std::int64_t>(s), static_cast<std::int64_t>(frac), 9, "s");
  }
  return neg ? "-" + out : out;
}

Duration Duration::parse(std::string_view text) {
  auto bad = [&]() { return base::errorf("time: invalid duration \"{}\"", text); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{};
  if (s.empty()) throw bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) throw bad();
    size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      throw bad();
    }
    total += v * mult;
    s.remove_prefix(u);
  }
  if (total > 9.2e18L) throw bad();
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return Duration{std::chrono::nanoseconds{neg ? -ns : ns}};
}

void to_json(json& j, const Duration& d) { j = d.to_string(); }
void from_json(const json& j, Duration& d) {
  if (!j.is_string()) throw json::type_error::create(302, "duration must be a string", &j);
  try {
    d = Duration::parse(j.get<std::string>());
  } catch (const base::Error& e) {
    throw json::type_error::create(302, e.what(), &j);
  }
}

// ---- metadata ----

void to_json(json& j, const OwnerReference& r) {
  j = json::object();
  put(j, "apiVersion", r.api_version);
  put(j, "kind", r.kind);
  put(j, "name", r.name);
  put(j, "uid", r.uid);
  omit(j, "controller", r.controller);
  omit(j, "blockOwnerDeletion", r.block_owner_deletion);
}
void from_json(const json& j, OwnerReference& r) {
  expect_object(j, "ownerReference");
  get(j, "apiVersion", r.api_version);
  get(j, "kind", r.kind);
  get(j, "name", r.name);
  get(j, "uid", r.uid);
  get(j, "controller", r.controller);
  get(j, "blockOwnerDeletion", r.block_owner_deletion);
}

bool ObjectMeta::has_finalizer(std::string_view f) const {
  return std::find(finalizers.begin(), finalizers.end(), f) != finalizers.end();
}
bool ObjectMeta::add_finalizer(std::string_view f) {
  if (has_finalizer(f)) return false;
  finalizers.emplace_back(f);
  return true;
}
bool ObjectMeta::remove_finalizer(std::string_view f) {
  auto n = std::erase(finalizers, std::string(f));
  return n > 0;
}
std::string ObjectMeta::annotation(std::string_view key) const {
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : it->second;
}

void to_json(json& j, const ObjectMeta& m) {
  j = json::object();
  omit(j, "name", m.name);
  omit(j, "generateName", m.generate_name);
  omit(j, "namespace", m.namespace_);
  omit(j, "uid", m.uid);
  omit(j, "resourceVersion", m.resource_version);
  omit(j, "generation", m.generation);
  put(j, "creationTimestamp", m.creation_timestamp);
  omit(j, "deletionTimestamp", m.deletion_timestamp);
  omit(j, "deletionGracePeriodSeconds", m.deletion_grace_period_seconds);
  omit(j, "labels", m.labels);
  omit(j, "annotations", m.annotations);
  omit(j, "ownerReferences", m.owner_references);
  omit(j, "finalizers", m.finalizers);
  if (!m.managed_fields.is_null()) j["managedFields"] = m.managed_fields;
}
void from_json(const json& j, ObjectMeta& m) {
  expect_object(j, "metadata");
  if (j.is_null()) {
    m = ObjectMeta{};
    return;
  }
  get(j, "name", m.name);
  get(j, "generateName", m.generate_name);
  get(j, "namespace", m.namespace_);
  get(j, "uid", m.uid);
  get(j, "resourceVersion", m.resource_version);
  get(j, "generation", m.generation);
  get(j, "creationTimestamp", m.creation_timestamp);
  get(j, "deletionTimestamp", m.deletion_timestamp);
  get(j, "deletionGracePeriodSeconds", m.deletion_grace_period_seconds);
  get(j, "labels", m.labels);
  get(j, "annotations", m.annotations);
  get(j, "ownerReferences", m.owner_references);
  get(j, "finalizers", m.finalizers);
  get(j, "managedFields", m.managed_fields);
}

void to_json(json& j, const ListMeta& m) {
  j = json::object();
  omit(j, "resourceVersion", m.resource_version);
  omit(j, "continue", m.continue_);
  omit(j, "remainingItemCount", m.remaining_item_count);
}
void from_json(const json& j, ListMeta& m) {
  expect_object(j, "list metadata");
  if (j.is_null()) {
    m = ListMeta{};
    return;
  }
  get(j, "resourceVersion", m.resource_version);
  get(j, "continue", m.continue_);
  get(j, "remainingItemCount", m.remaining_item_count);
}

// ---- conditions ----

void to_json(json& j, const Condition& c) {
  j = json::object();
  put(j, "type", c.type);
  put(j, "status", c.status);
  omit(j, "reason", c.reason);
  omit(j, "message", c.message);
}
void from_json(const json& j, Condition& c) {
  expect_object(j, "condition");
  get(j, "type", c.type);
  get(j, "status", c.status);
  get(j, "reason", c.reason);
  get(j, "message", c.message);
}

const Condition* GenericStatus::true_condition(std::string_view type) const {
  for (const auto& c : conditions) {
    if (c.type == type && c.status == kConditionTrue) return &c;
  }
  return nullptr;
}

void GenericStatus::set_only_condition(std::string_view type, std::string message) {
  conditions.clear();
  conditions.push_back(
      Condition{std::string(type), std::string(kConditionTrue), "", std::move(message)});
}

void put_generic_status(json& j, const GenericStatus& s) {
  put(j, "observedGeneration", s.observed_generation);
  put(j, "conditions", s.conditions);
  put(j, "friendlyDescription", s.friendly_description);
  omit(j, "usefulErrorMessage", s.useful_error_message);
}
void get_generic_status(const json& j, GenericStatus& s) {
  get(j, "observedGeneration", s.observed_generation);
  get(j, "conditions", s.conditions);
  get(j, "friendlyDescription", s.friendly_description);
  get(j, "usefulErrorMessage", s.useful_error_message);
}

}  // namespace apis
