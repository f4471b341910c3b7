#pragma once
// Scalar rules shared by the readers and the emitter: the YAML 1.2 core schema resolution of plain
// scalars (plus timestamps, which the node tree reports), the conversions behind the !!int,
// !!float,
// !!bool and !!null tags, UTF-8 checks, and the looser YAML 1.1 forms the emitter quotes so that
// older readers do not take a string for something else.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace yaml::detail {

enum class PlainType { null_value, boolean, integer, floating, timestamp, string };

// What an untagged plain scalar means under the core schema.
PlainType classify_plain(std::string_view s);

bool is_null(std::string_view s);
// "true"/"True"/"TRUE" and the false forms.
bool parse_bool(std::string_view s, bool& out);
// Core integers: decimal with optional sign, 0o octal, 0x hexadecimal. Values beyond int64 become
// uint64 when they fit, else a float.
bool parse_int(std::string_view s, nlohmann::json& out);
// Core floats, including .inf, -.inf and .nan; integer forms are accepted too (for !!float).
bool parse_float(std::string_view s, double& out);
bool is_timestamp(std::string_view s);

// Strings a YAML 1.1 reader would take for a boolean, a number or a null (yes, on, 1_000, 0b11,
// 1:20).
bool is_yaml11_special(std::string_view s);

// Offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t find_invalid_utf8(std::string_view s);

}  // namespace yaml::detail
