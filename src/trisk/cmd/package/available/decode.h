#pragma once
// Reading Packages and PackageMetadatas from the API. A single object is decoded into its record
// and one that does not fit fails with an error naming it; list rows read their fields leniently,
// so a malformed object shows empty cells instead of hiding the rest of the list.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "kube/client.h"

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

// Items asked for per request: the list comes in pages, so that a large list is never held whole.
inline constexpr std::int64_t kListPageSize = 500;

// The string at `path` below `object`; empty when a key is missing or the value is not a string.
std::string text_at(const nlohmann::json& object, std::initializer_list<const char*> path);

// The release time cell of a Package object: "-" when `spec.releasedAt` is unset, the long time
// form when it is a time stamp, empty when it is malformed.
std::string released_at_cell(const nlohmann::json& package);

// Lists the resource and hands each item to `fn`, in the order the API lists them. The
// list is read in pages of kListPageSize items (continue tokens); `options.limit` is ignored.
inline void list_items(kube::ResourceInterface& resource, kube::ListOptions options,
                       std::string_view list_kind,
                       const std::function<void(const nlohmann::json&)>& fn) {
  options.limit = kListPageSize;
  options.continue_token.clear();
  do {
    nlohmann::json page = resource.list(options);
    options.continue_token.clear();
    if (auto meta = page.find("metadata"); meta != page.end() && meta->is_object()) {
      if (auto c = meta->find("continue"); c != meta->end() && c->is_string())
        options.continue_token = c->get<std::string>();
    }
    auto items = page.find("items");
    if (items == page.end() || items->is_null()) continue;
    if (!items->is_array()) throw base::errorf("Decoding {}: items is not a list", list_kind);
    for (auto& item : *items) {
      fn(item);
      item = nullptr;  // release each item once it is read
    }
  } while (!options.continue_token.empty());
}

}  // namespace trisk::cmd::package::available
