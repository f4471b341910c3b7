#pragma once
// Records as JSON objects. A record's JSON form is declared once, as its fields (key, member,
// writing rule), with CODEC_JSON; generic code writes and reads them. Writing: `omit_empty` keys
// are left out when the member holds its zero value, `always` keys are written even then (an
// absent optional or an empty list as null), `array` keys are always a list, `inlined` members
// write their own keys into the same object. Reading is lenient in presence (absent and null keys
// give zero values, unknown keys are ignored) and strict in type: a value of the wrong type is a
// codec::Error that names its key path ("spec.fetch[0].git.url: expected a string, got a number").
// Members whose type has its own to_json/from_json (found by argument-dependent lookup) go through
// them, so records of other modules nest with their paths intact.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace codec {

using json = nlohmann::json;

// A reading failure: the reason and the key path where it happened ("" for the value itself). The
// message is "path: reason", or the reason alone at the top.
class Error : public base::Error {
 public:
  explicit Error(std::string reason, std::string path = {});

  const std::string& reason() const noexcept { return reason_; }
  const std::string& path() const noexcept { return path_; }
  // The same failure seen one level further out: under `key` of an object, or at `index` of a list.
  Error under_key(std::string_view key) const;
  Error under_index(std::size_t index) const;

 private:
  std::string reason_;
  std::string path_;
};

// "a string", "a number", "a boolean", "a list", "a mapping" or "null".
std::string_view describe(const json& j);
// Throws Error "expected <want>, got <what j is>".
[[noreturn]] void wrong_type(std::string_view want, const json& got);
// Throws unless j is an object or null.
void expect_object(const json& j);

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_map<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The whole number in j if it fits [min, max]; whole numbers written as floats count. Throws Error.
std::int64_t signed_value(const json& j, std::int64_t min, std::int64_t max);
std::uint64_t unsigned_value(const json& j, std::uint64_t max);

// Inside a catch block around another type's from_json: rethrows the failure as an Error
// (a base::Error's message or the JSON library's text become the reason).
[[noreturn]] void rethrow_foreign();

// The member named key of an object, or nullptr when absent or null.
inline const json* member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace detail

// ---- values ----

template <typename T>
void read_value(const json& j, T& out);
template <typename T>
void write_value(json& j, const T& v);

// Whether a member holds its zero value (what `omit_empty` leaves out).
template <typename T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || detail::is_vector<T>::value ||
                detail::is_map<T>::value) {
    return v.empty();
  } else if constexpr (detail::is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, json>) {
    return v.is_null();
  } else {
    return v == T{};
  }
}

template <typename T>
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one branch per member type
void read_value(const json& j, T& out) {
  if constexpr (std::is_same_v<T, json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) wrong_type("a string", j);
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) wrong_type("a boolean", j);
    out = j.get<bool>();
  } else if constexpr (detail::is_integer<T> && std::is_signed_v<T>) {
    out = static_cast<T>(
        detail::signed_value(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (detail::is_integer<T>) {
    out = static_cast<T>(detail::unsigned_value(j, std::numeric_limits<T>::max()));
  } else if constexpr (detail::is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type value{};
    read_value(j, value);
    out = std::move(value);
  } else if constexpr (detail::is_vector<T>::value) {
    out.clear();
    if (j.is_null()) return;
    if (!j.is_array()) wrong_type("a list", j);
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type value{};
      const json& e = j[i];
      if (!e.is_null()) {
        try {
          read_value(e, value);
        } catch (const Error& err) {
          throw err.under_index(i);
        }
      }
      out.push_back(std::move(value));
    }
  } else if constexpr (detail::is_map<T>::value) {
    out.clear();
    if (j.is_null()) return;
    if (!j.is_object()) wrong_type("a mapping", j);
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type value{};
      if (!e.is_null()) {
        try {
          read_value(e, value);
        } catch (const Error& err) {
          throw err.under_key(k);
        }
      }
      out.emplace(k, std::move(value));
    }
  } else {
    try {
      from_json(j, out);
    } catch (...) {
      detail::rethrow_foreign();
    }
  }
}

template <typename T>
void write_value(json& j, const T& v) {
  if constexpr (std::is_same_v<T, json> || std::is_same_v<T, std::string> ||
                std::is_arithmetic_v<T>) {
    j = v;
  } else if constexpr (detail::is_optional<T>::value) {
    if (v) {
      write_value(j, *v);
    } else {
      j = nullptr;
    }
  } else if constexpr (detail::is_vector<T>::value) {
    j = json::array();
    for (const auto& e : v) {
      json item;
      write_value(item, e);
      j.push_back(std::move(item));
    }
  } else if constexpr (detail::is_map<T>::value) {
    j = json::object();
    for (const auto& [k, e] : v) write_value(j[k], e);
  } else {
    to_json(j, v);
  }
}

// ---- fields ----

enum class Rule { omit_empty, always, array, inlined };

template <Rule R, typename T, typename M>
struct Field {
  const char* key;
  M T::*member;
};

template <typename T, typename M>
constexpr Field<Rule::omit_empty, T, M> omit_empty(const char* key, M T::*member) {
  return {key, member};
}
template <typename T, typename M>
constexpr Field<Rule::always, T, M> always(const char* key, M T::*member) {
  return {key, member};
}
template <typename T, typename M>
constexpr Field<Rule::array, T, M> array(const char* key, M T::*member) {
  static_assert(detail::is_vector<M>::value, "an array field holds a list");
  return {key, member};
}
template <typename T, typename M>
constexpr Field<Rule::inlined, T, M> inlined(M T::*member) {
  return {nullptr, member};
}

template <Rule R, typename T, typename M>
void write_field(json& j, const T& v, const Field<R, T, M>& f) {
  const M& m = v.*f.member;
  if constexpr (R == Rule::inlined) {
    json inner;
    write_value(inner, m);
    for (auto& [k, e] : inner.get_ref<json::object_t&>()) j[k] = std::move(e);
  } else {
    if constexpr (R == Rule::omit_empty) {
      if (is_empty(m)) return;
    }
    if constexpr (R == Rule::always && detail::is_vector<M>::value) {
      if (m.empty()) {
        j[f.key] = nullptr;
        return;
      }
    }
    write_value(j[f.key], m);
  }
}

template <Rule R, typename T, typename M>
void read_field(const json& j, T& v, const Field<R, T, M>& f, const char*& current) {
  M& m = v.*f.member;
  current = f.key;
  if constexpr (R == Rule::inlined) {
    read_value(j, m);
  } else {
    const json* e = detail::member(j, f.key);
    if (e == nullptr) {
      m = M{};
    } else {
      read_value(*e, m);
    }
  }
}

// The JSON object of v from its fields.
template <typename T, typename... F>
void write_fields(json& j, const T& v, const F&... fields) {
  j = json::object();
  (write_field(j, v, fields), ...);
}

// Reads v's fields from an object (null reads as an empty object).
template <typename T, typename... F>
void read_fields(const json& j, T& v, const F&... fields) {
  expect_object(j);
  const char* current = nullptr;
  try {
    (read_field(j, v, fields, current), ...);
  } catch (const Error& e) {
    if (current == nullptr) throw;  // an inlined member's keys are this object's own
    throw e.under_key(current);
  }
}

// ---- single keys, for code that reads or writes an object by hand ----

// Reads one key of an object (or null) by the reading rules; failures name the key.
template <typename T>
void get(const json& j, std::string_view key, T& out) {
  expect_object(j);
  const json* e = detail::member(j, key);
  if (e == nullptr) {
    out = T{};
    return;
  }
  try {
    read_value(*e, out);
  } catch (const Error& err) {
    throw err.under_key(key);
  }
}
template <typename T>
T get(const json& j, std::string_view key) {
  T out{};
  get(j, key, out);
  return out;
}

// Writes one key by a rule.
template <Rule R = Rule::always, typename T>
void put(json& j, const char* key, const T& v) {
  if constexpr (R == Rule::omit_empty) {
    if (is_empty(v)) return;
  }
  if constexpr (R == Rule::always && detail::is_vector<T>::value) {
    if (v.empty()) {
      j[key] = nullptr;
      return;
    }
  }
  write_value(j[key], v);
}

// ---- whole values ----

// Decodes a value; throws Error (a base::Error).
template <typename T>
T decode(const json& j) {
  T v{};
  read_value(j, v);
  return v;
}

template <typename T>
json encode(const T& v) {
  json j;
  write_value(j, v);
  return j;
}

}  // namespace codec

// Defines to_json and from_json of record T (found by argument-dependent lookup; use it in T's
// namespace) from its fields, each `codec::omit_empty/always/array("key", &Self::member)` or
// `codec::inlined(&Self::member)`; `Self` names T inside the field list.
#define CODEC_JSON(T, ...)                                  \
  void to_json(::codec::json& j, const T& v) {              \
    using Self [[maybe_unused]] = T;                        \
    ::codec::write_fields(j, v __VA_OPT__(, ) __VA_ARGS__); \
  }                                                         \
  void from_json(const ::codec::json& j, T& v) {            \
    using Self [[maybe_unused]] = T;                        \
    ::codec::read_fields(j, v __VA_OPT__(, ) __VA_ARGS__);  \
  }
