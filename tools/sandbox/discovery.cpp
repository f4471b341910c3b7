#include "discovery.h"

namespace sandbox {

using kube::Json;
namespace memstore = kube::memstore;

Json version_info() {
  return Json{{"major", "1"},
              {"minor", "32"},
              {"gitVersion", "v1.32.0-sandbox"},
              {"gitCommit", "0000000000000000000000000000000000000000"},
              {"gitTreeState", "clean"},
              {"buildDate", "2026-01-01T00:00:00Z"},
              {"goVersion", "go1.23.0"},
              {"compiler", "gc"},
              {"platform", "linux/amd64"}};
}

// The OpenAPI v3 index: one entry per group version.
Json openapi_root(const memstore::Store& store) {
  Json paths = Json::object();
  for (const auto& info : store.resources()) {
    std::string key = info.gvr.group.empty() ? "api/" + info.gvr.version
                                             : "apis/" + info.gvr.group + "/" + info.gvr.version;
    paths[key] = {{"serverRelativeURL", "/openapi/v3/" + key + "?hash=sandbox"}};
  }
  return Json{{"paths", paths}};
}

// A minimal OpenAPI v3 document of one group version: the object paths with their operations,
// tagged with the kind and declaring the fieldValidation parameter, which is what clients look for
// to leave validation to the server. Schemas are open (the store keeps objects as given).
Json openapi_group_version(const memstore::Store& store, const std::string& key) {
  Json paths = Json::object();
  bool any = false;
  for (const auto& info : store.resources()) {
    std::string gv_key = info.gvr.group.empty() ? "api/" + info.gvr.version
                                                : "apis/" + info.gvr.group + "/" + info.gvr.version;
    if (gv_key != key) continue;
    any = true;
    Json gvk = {{"group", info.gvr.group}, {"version", info.gvr.version}, {"kind", info.kind}};
    Json params = Json::array(
        {{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
         {{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
         {{"name", "fieldManager"}, {"in", "query"}, {"schema", {{"type", "string"}}}}});
    Json responses = {{"200", {{"description", "OK"}}}};
    auto op = [&](const char* verb, const char* action) {
      return Json{{"operationId", std::string(verb) + info.kind},
                  {"parameters", params},
                  {"responses", responses},
                  {"x-kubernetes-action", action},
                  {"x-kubernetes-group-version-kind", gvk}};
    };
    std::string base =
        "/" + key + (info.namespaced ? "/namespaces/{namespace}/" : "/") + info.gvr.resource;
    paths[base] = {{"post", op("create", "post")}};
    paths[base + "/{name}"] = {{"put", op("replace", "put")}, {"patch", op("patch", "patch")}};
  }
  if (!any) return nullptr;
  Json schemas = Json::object();
  return Json{{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0-sandbox"}}},
              {"paths", paths},
              {"components", {{"schemas", schemas}}}};
}

}  // namespace sandbox
