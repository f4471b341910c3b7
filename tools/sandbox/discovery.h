#pragma once
// The documents a client reads before it talks about resources: /version, and the OpenAPI v3 index
// and group-version documents (open schemas, the operations clients look for).

#include <string>

#include "kube/memstore/store.h"

namespace sandbox {

kube::Json version_info();
kube::Json openapi_root(const kube::memstore::Store& store);
// Null when no resource of the store belongs to `key` ("api/v1", "apis/GROUP/VERSION").
kube::Json openapi_group_version(const kube::memstore::Store& store, const std::string& key);

}  // namespace sandbox
