#pragma once
// Patching of JSON documents: RFC 6902 JSON patch and RFC 7386 merge patch, with failures reported
// as base::Error (the texts a server puts into its 422/400 responses).

#include <nlohmann/json.hpp>

#include "kube/client.h"

namespace kube {

// Applies an RFC 6902 patch (a list of operations). Throws base::Error for a malformed patch or a
// failed operation (missing path, failed "test").
nlohmann::json apply_json_patch(const nlohmann::json& document, const nlohmann::json& patch);
// Applies an RFC 7386 merge patch.
nlohmann::json apply_merge_patch(const nlohmann::json& document, const nlohmann::json& patch);
// Dispatches on the type; a strategic merge patch is applied as a merge patch.
nlohmann::json apply_patch(const nlohmann::json& document, PatchType type,
                           const nlohmann::json& patch);

}  // namespace kube
