#pragma once
// The one decode of what an API server answers: response bodies, list items and watch events all
// become JSON through `parse_json`, which refuses nesting deeper than `kMaxJsonDepth` before any
// document is built (copying or printing a document that deep would overflow the stack), and the
// checks below turn an answer that is not the kind asked for into an error saying what was
// expected ("expected a PackageInstall, got an empty answer", "items[1]: expected an object, got
// a number"). Wrong field types inside an object are the typed decoders' to report.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kube/client.h"

namespace kube {

// Far above the nesting of any real object (a few dozen levels), far below what copying a
// document can take on a thread's stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON text. Throws base::Error when it nests deeper than kMaxJsonDepth or is not
// valid JSON.
Json parse_json(std::string_view text);

// Throws base::Error when arrays and objects in `text` nest deeper than kMaxJsonDepth; strings
// are skipped. Does not check anything else.
void check_json_depth(std::string_view text);

// "an object", "an array", "a string", "a number", "a boolean", "null".
std::string_view json_type_name(const Json& value);

// What a get of one object of `gvr` answers, for messages: "a PackageInstall" (the kind from the
// kinds table), "an object" for a resource the table does not have.
std::string object_kind_text(const GroupVersionResource& gvr);
// The same for a list: "a PackageInstallList", "a list".
std::string list_kind_text(const GroupVersionResource& gvr);

// Throws "expected <what>, got <type>" unless `value` is an object.
void expect_object(const Json& value, std::string_view what);
// Throws "items[<index>]: expected an object, got <type>" unless `item` is an object.
void expect_list_item(const Json& item, std::size_t index);

}  // namespace kube
