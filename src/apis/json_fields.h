#pragma once
// Field helpers for the records' JSON conversions: always-written keys, omit-if-empty keys and
// lenient reading (absent or null keys leave the field at its zero value). Private to apis/.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

template <typename T>
void get(const json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v = T{};
    return;
  }
  it->get_to(v);
}
template <typename T>
void get(const json& j, const char* key, std::optional<T>& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v.reset();
    return;
  }
  T value;
  it->get_to(value);
  v = std::move(value);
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
inline void get(const json& j, const char* key, std::vector<std::string>& v) {
  v.clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(v);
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
