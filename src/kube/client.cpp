/*
 * Supplies the parts of the client interface that need no transport. The default list_each and
 * list_body both go through the virtual list, so a resource that implements list gets them without
 * more code. The remaining functions work on plain JSON: they flatten discovery into version
 * names, read metadata strings and build a token request body.
 */
#include "kube/client.h"

#include "base/error.h"
#include "kube/errors.h"
#include "kube/typed.h"

namespace kube {

std::string_view patch_content_type(PatchType type) {
  switch (type) {
    case PatchType::kJson:
      return "application/json-patch+json";
    case PatchType::kMerge:
      return "application/merge-patch+json";
    case PatchType::kStrategicMerge:
      return "application/strategic-merge-patch+json";
  }
  // Reached when the value is none of the enumerators; it is then treated as a JSON patch.
  return "application/json-patch+json";
}

Json ResourceInterface::list_each(const ListOptions& options,
                                  const std::function<void(Json&& item)>& fn) {
  Json list = this->list(options);
  if (list.is_object()) {
    auto items = list.find("items");
    if (items != list.end() && items->is_array()) {
      // Moving an item out leaves a null in its slot, so the array is replaced afterwards. If fn
      // throws, the items after that one are not delivered and no list is returned.
      for (auto& item : *items) fn(std::move(item));
      *items = Json::array();
    }
  }
  return list;
}

ListBody ResourceInterface::list_body(const ListOptions& options) {
  return {.text = list(options).dump(), .request = ""};
}

namespace {
// Anything but a string under the key reads as "", so callers can't tell a missing field from an
// empty one.
std::string metadata_string(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "";
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_string()) return "";
  return it->get<std::string>();
}
}  // namespace

std::vector<std::string> api_group_versions(Client& client) {
  std::vector<std::string> out;
  Json groups = client.server_groups();
  bool have_core = false;
  if (auto it = groups.find("groups"); it != groups.end() && it->is_array()) {
    for (const Json& group : *it) {
      auto versions = group.find("versions");
      if (versions == group.end() || !versions->is_array()) continue;
      for (const Json& version : *versions) {
        std::string gv = version.value("groupVersion", "");
        if (gv.empty()) continue;
        if (gv == "v1") have_core = true;
        out.push_back(std::move(gv));
      }
    }
  }
  // Groups holding just "apps/v1" give {"v1", "apps/v1"}; a "v1" the server did list keeps its
  // place.
  if (!have_core) out.insert(out.begin(), "v1");
  return out;
}

std::string object_name(const Json& object) { return metadata_string(object, "name"); }
std::string object_namespace(const Json& object) { return metadata_string(object, "namespace"); }
std::string object_resource_version(const Json& object) {
  return metadata_string(object, "resourceVersion");
}

// An audience "a" with 600 gives the spec {"audiences": ["a"], "expirationSeconds": 600}. Without
// an expiry the key is left out, not sent as null.
Json token_request(const std::vector<std::string>& audiences,
                   std::optional<std::int64_t> expiration_seconds) {
  Json spec = Json::object();
  spec["audiences"] = audiences.empty() ? Json::array() : Json(audiences);
  if (expiration_seconds) spec["expirationSeconds"] = *expiration_seconds;
  return Json{{"apiVersion", "authentication.k8s.io/v1"},
              {"kind", "TokenRequest"},
              {"metadata", Json::object()},
              {"spec", spec}};
}

}  // namespace kube
