#pragma once
// A value of any kind, as key/value lists of log lines and the cells of output rows hold it: a
// JSON-like datum (string, number, boolean, null, list, map), or an error, optionally with a string
// form of its own (the text a value type gives itself). Its JSON form is the datum (an error's is
// its text); its default textual form is the string form when there is one, else the datum printed
// as %v prints it (strings bare, numbers shortest, lists "[a b]", maps "map[k:v]", null "<nil>").

#include <cstddef>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base {

class Value {
 public:
  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(bool b) : data_(b) {}
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Value(T n) : data_(n) {}
  Value(nlohmann::json j) : data_(std::move(j)) {}
  // Containers and other types with a JSON form (lists, maps).
  template <typename T>
  requires(!std::is_arithmetic_v<std::decay_t<T>> &&
           !std::is_convertible_v<const T&, std::string_view> &&
           !std::is_same_v<std::decay_t<T>, nlohmann::json> &&
           !std::is_same_v<std::decay_t<T>, Value> &&
           !std::is_base_of_v<std::exception, std::decay_t<T>> &&
           std::is_constructible_v<nlohmann::json, const T&>) Value(const T& v)
      : data_(v) {}
  Value(const Error& e) : data_(e.message()), error_(std::make_shared<Error>(e)) {}

  // A value that prints as `text` but serialises as `data`.
  static Value with_string_form(nlohmann::json data, std::string text);

  // A plain string: not an error and without a string form of its own.
  bool is_string() const { return !error_ && !string_form_ && data_.is_string(); }
  bool is_error() const { return error_ != nullptr; }
  // The string; only meaningful when is_string().
  const std::string& as_string() const { return data_.get_ref<const std::string&>(); }
  // The error; only meaningful when is_error().
  const Error& as_error() const { return *error_; }
  // The JSON form (an error's is its text).
  const nlohmann::json& data() const { return data_; }
  nlohmann::json to_json() const { return data_; }
  const std::optional<std::string>& string_form() const { return string_form_; }
  // The default textual form.
  std::string text() const;
  // The value replaced by its textual form.
  Value stringified() const { return Value(text()); }

 private:
  nlohmann::json data_;
  std::shared_ptr<const Error> error_;
  std::optional<std::string> string_form_;
};

}  // namespace base
