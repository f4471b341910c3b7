/*
 * Turns JSON numbers into range-checked integers and builds the errors that say where a read
 * failed. A failure raised here starts with a reason and an empty path. Each enclosing level of
 * the header's read templates catches it and throws a copy with its own key or index in front, so
 * the path grows from the inside out. Failures from other types' readers are first converted to
 * the same error type, so they can carry a path too.
 */
#include "codec/codec.h"

#include <fmt/format.h>

#include <cmath>

namespace codec {

namespace {

std::string message_of(const std::string& reason, const std::string& path) {
  return path.empty() ? reason : path + ": " + reason;
}

// The JSON library's text without its "[json.exception.type_error.302] " tag.
std::string clean_message(std::string_view text) {
  if (text.starts_with("[json.exception.")) {
    if (size_t close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  return std::string(text);
}

[[noreturn]] void out_of_range(const json& j, const std::string& range) {
  throw Error(fmt::format("expected an integer from {}, got {}", range, j.dump()));
}

}  // namespace

Error::Error(std::string reason, std::string path)
    : base::Error(message_of(reason, path)), reason_(std::move(reason)), path_(std::move(path)) {}

Error Error::under_key(std::string_view key) const {
  std::string p(key);
  if (!path_.empty()) {
    // An index joins without a dot: "fetch" before "[0].git" gives "fetch[0].git", while "spec"
    // before "fetch[0]" gives "spec.fetch[0]".
    if (path_.front() != '[') p += '.';
    p += path_;
  }
  return Error(reason_, std::move(p));
}

Error Error::under_index(std::size_t index) const {
  std::string p = fmt::format("[{}]", index);
  if (!path_.empty()) {
    if (path_.front() != '[') p += '.';
    p += path_;
  }
  return Error(reason_, std::move(p));
}

std::string_view describe(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "a mapping";
    case json::value_t::null:
      return "null";
    default:
      return "a value";
  }
}

void wrong_type(std::string_view want, const json& got) {
  throw Error(fmt::format("expected {}, got {}", want, describe(got)));
}

void expect_object(const json& j) {
  if (!j.is_object() && !j.is_null()) wrong_type("a mapping", j);
}

namespace detail {

namespace {

// A float that holds a whole number within the 64-bit range (2^63 is exactly representable).
bool whole(double d) {
  // The upper bound is exclusive because 2^63 itself does not fit int64_t, and casting it in
  // signed_value would be undefined.
  return std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
         d < 9223372036854775808.0;
}

}  // namespace

std::int64_t signed_value(const json& j, std::int64_t min, std::int64_t max) {
  if (!j.is_number()) wrong_type("an integer", j);
  // Tested first because is_number_integer() is also true for unsigned values, and one above
  // 2^63-1 read as int64_t would turn negative.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
  } else if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i >= min && i <= max) return i;
  } else if (double d = j.get<double>(); whole(d)) {
    auto i = static_cast<std::int64_t>(d);
    if (i >= min && i <= max) return i;
  }
  out_of_range(j, fmt::format("{} to {}", min, max));
}

std::uint64_t unsigned_value(const json& j, std::uint64_t max) {
  if (!j.is_number()) wrong_type("an integer", j);
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= max) return u;
  } else if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 2^64-1.
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
  } else if (double d = j.get<double>(); whole(d) && d >= 0) {
    auto u = static_cast<std::uint64_t>(d);
    if (u <= max) return u;
  }
  out_of_range(j, fmt::format("0 to {}", max));
}

// Call only while an exception is being handled: a bare throw with none active terminates the
// program. Error derives from base::Error, so its handler comes first to keep the path; unrelated
// exception types pass through unchanged.
void rethrow_foreign() {
  try {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const base::Error& e) {
    throw Error(e.message());
  } catch (const json::exception& e) {
    throw Error(clean_message(e.what()));
  }
}

}  // namespace detail

}  // namespace codec
