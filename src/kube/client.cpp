#include "kube/client.h"

#include <unordered_set>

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
  return "application/json-patch+json";
}

Json ResourceInterface::list_each(const ListOptions& options,
                                  const std::function<void(Json&& item)>& fn) {
  Json list = this->list(options);
  if (list.is_object()) {
    auto items = list.find("items");
    if (items != list.end() && items->is_array()) {
      for (auto& item : *items) fn(std::move(item));
      *items = Json::array();
    }
  }
  return list;
}

namespace {
std::string metadata_string(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "";
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_string()) return "";
  return it->get<std::string>();
}
}  // namespace

Json list_paged(ResourceInterface& resource, const ListOptions& options,
                const std::function<void(Json&& item)>& fn) {
  if (options.limit > 0 || !options.continue_token.empty()) return resource.list_each(options, fn);
  ListOptions page = options;
  page.limit = kListPageSize;
  // namespace/name of every item handed over, for a full list after an expired token.
  std::unordered_set<std::string> handed;
  auto key = [](const Json& item) { return object_namespace(item) + "/" + object_name(item); };
  while (true) {
    Json list;
    try {
      list = resource.list_each(page, [&](Json&& item) {
        handed.insert(key(item));
        fn(std::move(item));
      });
    } catch (const base::Error& e) {
      if (page.continue_token.empty() || !is_gone(e)) throw;
      return resource.list_each(options, [&](Json&& item) {
        if (!handed.contains(key(item))) fn(std::move(item));
      });
    }
    // The last page carries no continue token.
    std::string next = metadata_string(list, "continue");
    if (next.empty()) return list;
    page.continue_token = std::move(next);
  }
}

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
  if (!have_core) out.insert(out.begin(), "v1");
  return out;
}

std::string object_name(const Json& object) { return metadata_string(object, "name"); }
std::string object_namespace(const Json& object) { return metadata_string(object, "namespace"); }
std::string object_resource_version(const Json& object) {
  return metadata_string(object, "resourceVersion");
}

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
