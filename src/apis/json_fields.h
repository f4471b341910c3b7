#pragma once
// Field helpers for the records' JSON conversions: always-written keys, omit-if-empty keys and
// lenient reading (absent or null keys leave the field at its zero value). Private to apis/.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace apis::fields {

using json = nlohmann::json;

template <typename T>
void put(json& j, const char* key, const T& v) {
  j[key] = v;
}
template <typename T>
void put(json& j, const char* key, const std::optional<T>& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}
template <typename T>
void put(json& j, const char* key, const std::vector<T>& v) {
  if (v.empty()) {
    j[key] = nullptr;
  } else {
    j[key] = v;
  }
}

inline void omit(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void omit(json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
inline void omit(json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
inline void omit(json& j, const char* key, int v) {
  if (v != 0) j[key] = v;
}
template <typename T>
void omit(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
template <typename T>
void omit(json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
template <typename K, typename V>
void omit(json& j, const char* key, const std::map<K, V>& v) {
  if (!v.empty()) j[key] = v;
}

// A whole number that fits T. The JSON library would silently truncate fractions, turn booleans
// into 0 and 1 and wrap values out of range; records get a type error instead.
template <typename T>
T integer_value(const json& e, const char* key) {
  if (e.is_number_unsigned()) {
    auto u = e.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (e.is_number_integer()) {
    auto i = e.get<std::int64_t>();
    if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
      return static_cast<T>(i);
  } else if (e.is_number_float()) {
    double d = e.get<double>();
    // 2^63 bounds, exactly representable as doubles.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      auto i = static_cast<std::int64_t>(d);
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    }
  } else {
    throw json::type_error::create(302, std::string("\"") + key + "\" must be an integer", &e);
  }
  throw json::out_of_range::create(
      406, std::string("\"") + key + "\" is not a whole number in range: " + e.dump(), &e);
}

template <typename T>
constexpr bool is_integer_field = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
void get(const json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v = T{};
    return;
  }
  if constexpr (is_integer_field<T>) {
    v = integer_value<T>(*it, key);
  } else {
    it->get_to(v);
  }
}
template <typename T>
void get(const json& j, const char* key, std::optional<T>& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v.reset();
    return;
  }
  if constexpr (is_integer_field<T>) {
    v = integer_value<T>(*it, key);
  } else {
    T value;
    it->get_to(value);
    v = std::move(value);
  }
}
template <typename T>
void get(const json& j, const char* key, std::vector<T>& v) {
  v.clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array())
    throw json::type_error::create(302, std::string("\"") + key + "\" must be a list", &*it);
  v.reserve(it->size());
  for (const auto& e : *it) {
    T value;
    e.get_to(value);
    v.push_back(std::move(value));
  }
}
// Null entries of string lists and maps read as empty strings ("a.yml:" with no value in YAML is an
// empty file, not an error).
inline void get(const json& j, const char* key, std::vector<std::string>& v) {
  v.clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array())
    throw json::type_error::create(302, std::string("\"") + key + "\" must be a list", &*it);
  v.reserve(it->size());
  for (const auto& e : *it) v.push_back(e.is_null() ? std::string() : e.get<std::string>());
}
inline void get(const json& j, const char* key, std::map<std::string, std::string>& v) {
  v.clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object())
    throw json::type_error::create(302, std::string("\"") + key + "\" must be a map", &*it);
  for (const auto& [k, e] : it->items())
    v.emplace(k, e.is_null() ? std::string() : e.get<std::string>());
}
inline void get(const json& j, const char* key, json& v) {
  auto it = j.find(key);
  v = it == j.end() ? json() : *it;
}

// Throws a type error unless j is an object (null counts as empty).
inline void expect_object(const json& j, const char* what) {
  if (!j.is_object() && !j.is_null())
    throw json::type_error::create(302, std::string(what) + " must be an object", &j);
}

}  // namespace apis::fields

// JSON conversions of a list kind: type header, list metadata, items (always an array).
#define APIS_LIST(L)                                       \
  void to_json(json& j, const L& v) {                      \
    j = json::object();                                    \
    ::apis::fields::omit(j, "apiVersion", v.api_version);  \
    ::apis::fields::omit(j, "kind", v.kind);               \
    j["metadata"] = v.metadata;                            \
    j["items"] = json::array();                            \
    for (const auto& i : v.items) j["items"].push_back(i); \
  }                                                        \
  void from_json(const json& j, L& v) {                    \
    ::apis::fields::expect_object(j, #L);                  \
    ::apis::fields::get(j, "apiVersion", v.api_version);   \
    ::apis::fields::get(j, "kind", v.kind);                \
    ::apis::fields::get(j, "metadata", v.metadata);        \
    ::apis::fields::get(j, "items", v.items);              \
  }
