#pragma once
// Reading Packages and PackageMetadatas from the API. A single object is decoded into its record
// and one that does not fit fails with an error naming it; list rows read their fields leniently,
// so a malformed object shows empty cells instead of hiding the rest of the list.

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "kube/client.h"
#include "kube/typed.h"

namespace trisk::cmd::package::available {

// "Decoding <Kind> 'name' in namespace 'ns': <cause>"
base::Error decode_error(std::string_view kind, const nlohmann::json& object,
                         const std::exception& cause);

template <typename T>
T decode_object(const nlohmann::json& object) {
  try {
    return object.get<T>();
  } catch (const std::exception& e) {
    throw decode_error(T::kKind, object, e);
  }
}

// The string at `path` below `object`; empty when a key is missing or the value is not a string.
std::string text_at(const nlohmann::json& object, std::initializer_list<const char*> path);

// The release time cell of a Package object: "-" when `spec.releasedAt` is unset, the long time
// form when it is a time stamp, empty when it is malformed.
std::string released_at_cell(const nlohmann::json& package);

// Lists the resource in pages and hands each item to `fn`, in the order the API lists them. The
// HTTP client decodes the answer as it arrives, so only one item is held at a time.
inline void list_items(kube::ResourceInterface& resource, const kube::ListOptions& options,
                       const std::function<void(const nlohmann::json&)>& fn) {
  kube::list_paged(resource, options, [&](nlohmann::json&& item) { fn(item); });
}

}  // namespace trisk::cmd::package::available
