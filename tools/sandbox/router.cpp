/*
 * Maps a request path to a Route: discovery documents, OpenAPI documents or a resource with its
 * namespace, name and sub-resource. The path is split into segments, the first ones pick the API
 * group and version, and what remains is matched against the resources the store knows. Paths that
 * fit nothing throw a 404. Group and version are checked against the store only for resource
 * routes, not for the discovery kinds.
 */
#include "router.h"

#include <algorithm>

#include "kube/errors.h"

namespace sandbox {

namespace {

// Empty segments are dropped, so "/api//v1/" gives "api" and "v1".
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

base::Error not_found_resource() {
  return kube::api_error(kube::kReasonNotFound, 404,
                         "the server could not find the requested resource");
}

// Needs a non-empty rest, which route() ensures.
void resource_route(const kube::memstore::Store& store, const std::vector<std::string>& rest,
                    Route& r) {
  // "namespaces" is both a prefix and a resource. namespaces/a/configmaps/b is configmap b in
  // namespace a, but namespaces/a/status is the status of namespace a itself.
  if (rest[0] == "namespaces" && rest.size() >= 3 &&
      !(rest.size() == 3 && (rest[2] == "status" || rest[2] == "finalize"))) {
    if (rest.size() > 5) throw not_found_resource();
    r.ns = rest[1];
    r.gvr.resource = rest[2];
    if (rest.size() > 3) r.name = rest[3];
    if (rest.size() > 4) r.sub = rest[4];
  } else {
    if (rest.size() > 3) throw not_found_resource();
    r.gvr.resource = rest[0];
    if (rest.size() > 1) r.name = rest[1];
    if (rest.size() > 2) r.sub = rest[2];
  }
  r.gvr.group = r.group;
  r.gvr.version = r.version;
  r.info = store.find_resource(r.gvr);
  if (r.info == nullptr) throw not_found_resource();
  // Without a name the same path is a list across all namespaces, which is allowed.
  if (r.info->namespaced && r.ns.empty() && !r.name.empty()) throw not_found_resource();
  if (!r.info->namespaced && !r.ns.empty()) throw not_found_resource();
  if (!r.sub.empty() && !(r.sub == "status" && r.info->status_subresource) &&
      std::find(r.info->subresources.begin(), r.info->subresources.end(), r.sub) ==
          r.info->subresources.end()) {
    throw not_found_resource();
  }
}

}  // namespace

Route route(const kube::memstore::Store& store, const std::string& path) {
  std::vector<std::string> segs = split_path(path);
  Route r;
  if (segs.empty()) throw not_found_resource();
  if (segs.size() == 1 && segs[0] == "version") {
    r.kind = Route::Kind::version;
    return r;
  }
  std::vector<std::string> rest;
  if (segs[0] == "api") {
    if (segs.size() == 1) {
      r.kind = Route::Kind::api_versions;
      return r;
    }
    if (segs[1] != "v1") throw not_found_resource();
    // The group stays empty, which stands for the core group.
    r.version = "v1";
    rest.assign(segs.begin() + 2, segs.end());
  } else if (segs[0] == "apis") {
    if (segs.size() == 1) {
      r.kind = Route::Kind::api_group_list;
      return r;
    }
    r.group = segs[1];
    if (segs.size() == 2) {
      r.kind = Route::Kind::api_group;
      return r;
    }
    r.version = segs[2];
    rest.assign(segs.begin() + 3, segs.end());
  } else if (segs[0] == "openapi" && segs.size() >= 2 && segs[1] == "v3") {
    if (segs.size() == 2) {
      r.kind = Route::Kind::openapi_root;
      return r;
    }
    r.kind = Route::Kind::openapi_doc;
    // /openapi/v3/apis/apps/v1 gives the key "apis/apps/v1".
    for (std::size_t i = 2; i < segs.size(); ++i) r.openapi_key += (i > 2 ? "/" : "") + segs[i];
    return r;
  } else {
    throw not_found_resource();
  }
  if (rest.empty()) {
    r.kind = Route::Kind::resource_list;
    return r;
  }
  r.kind = Route::Kind::resource;
  resource_route(store, rest, r);
  return r;
}

}  // namespace sandbox
