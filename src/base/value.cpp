/*
 * Gives a value its textual form: an explicit string form wins, then a bare string, and any other
 * datum is converted recursively into a GoValue that go_value prints.
 */
#include "base/value.h"

#include <cstdint>

#include "base/text.h"

namespace base {

namespace {

// Integers stay integers here (unlike a decoded document, where every number is a float).
GoValue to_go_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return GoValue();
    case nlohmann::json::value_t::string:
      return GoValue(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return GoValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return GoValue(j.get<std::int64_t>());
    // Unsigned numbers keep their own branch so that values above the int64 maximum survive.
    case nlohmann::json::value_t::number_unsigned:
      return GoValue(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return GoValue(j.get<double>());
    case nlohmann::json::value_t::array: {
      GoValue::List list;
      list.reserve(j.size());
      for (const auto& item : j) list.push_back(to_go_value(item));
      return GoValue(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      GoValue::Map map;
      map.reserve(j.size());
      for (const auto& [k, v] : j.items()) map.emplace_back(GoValue(k), to_go_value(v));
      return GoValue::map(std::move(map));
    }
    case nlohmann::json::value_t::binary: {
      GoValue::List list;
      // Each byte becomes an unsigned integer item, so binary data prints the way a list does.
      for (auto b : j.get_binary()) list.emplace_back(static_cast<std::uint64_t>(b));
      return GoValue(std::move(list));
    }
  }
  return GoValue();
}

}  // namespace

Value Value::with_string_form(nlohmann::json data, std::string text) {
  Value v(std::move(data));
  v.string_form_ = std::move(text);
  return v;
}

std::string Value::text() const {
  // Tests presence, not content, so an empty string form is still returned instead of the datum.
  if (string_form_) return *string_form_;
  // Errors without a string form end here too, because their message is stored as the datum.
  if (data_.is_string()) return data_.get<std::string>();
  return go_value(to_go_value(data_));
}

}  // namespace base
