#pragma once
// Strict-typed, lenient-presence JSON reading for the authoring records: absent or null keys give
// zero values, unknown keys are ignored, a value of the wrong type is an error naming its key path.
// Private to this module.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trisk::authoring::detail {

using json = nlohmann::json;

inline std::string key_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

// The JSON library's message without its "[json.exception...] " prefix.
inline std::string clean_message(const char* what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

[[noreturn]] inline void type_error(std::string_view path, std::string_view want, const json& j) {
  throw base::errorf("\"{}\" must be {}, not {}", path, want, j.type_name());
}

inline void expect_object(const json& j, std::string_view path) {
  if (!j.is_object() && !j.is_null()) type_error(path, "an object", j);
}

inline const json* member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::string get_string(const json& j, std::string_view key, std::string_view parent) {
  const json* v = member(j, key);
  if (v == nullptr) return {};
  if (!v->is_string()) type_error(key_path(parent, key), "a string", *v);
  return v->get<std::string>();
}

inline bool get_bool(const json& j, std::string_view key, std::string_view parent) {
  const json* v = member(j, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) type_error(key_path(parent, key), "a boolean", *v);
  return v->get<bool>();
}

inline std::vector<std::string> get_strings(const json& j, std::string_view key,
                                            std::string_view parent) {
  std::vector<std::string> out;
  const json* v = member(j, key);
  if (v == nullptr) return out;
  std::string path = key_path(parent, key);
  if (!v->is_array()) type_error(path, "a list", *v);
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (!e.is_string()) type_error(fmt::format("{}[{}]", path, i), "a string", e);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Decodes a record of another module through its from_json; its errors get the key path.
template <typename T>
void decode_foreign(const json& j, std::string_view path, T& out) {
  try {
    from_json(j, out);
  } catch (const json::exception& e) {
    throw base::errorf("\"{}\": {}", path, clean_message(e.what()));
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("\"{}\": {}", path, e.message()), e);
  }
}

}  // namespace trisk::authoring::detail
