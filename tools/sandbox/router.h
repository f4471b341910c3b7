#pragma once
// Request paths of the API server as targets: a discovery document, or a resource (group, version,
// resource, namespace, name, sub-resource) checked against what the store serves.

#include <string>
#include <vector>

#include "kube/memstore/store.h"

namespace sandbox {

struct Route {
  enum class Kind {
    version,         // /version
    api_versions,    // /api
    api_group_list,  // /apis
    api_group,       // /apis/GROUP
    resource_list,   // /api/v1, /apis/GROUP/VERSION
    openapi_root,    // /openapi/v3
    openapi_doc,     // /openapi/v3/KEY
    resource,        // a collection or an object
  };
  Kind kind = Kind::resource;
  std::string group;
  std::string version;
  std::string openapi_key;  // openapi_doc: "api/v1", "apis/GROUP/VERSION"
  // resource:
  kube::GroupVersionResource gvr;
  std::string ns;
  std::string name;
  std::string sub;
  const kube::memstore::ResourceInfo* info = nullptr;
};

// The route of `path`, or a NotFound API error ("the server could not find the requested
// resource") for paths the server does not serve.
Route route(const kube::memstore::Store& store, const std::string& path);

}  // namespace sandbox
