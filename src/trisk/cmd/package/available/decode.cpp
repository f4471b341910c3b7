/*
 * Helpers that read API objects without trusting their shape. They test each level's type before
 * descending, so a misshapen object yields empty text, a placeholder or a descriptive error rather
 * than a JSON exception.
 */
#include "trisk/cmd/package/available/decode.h"

#include "apis/meta.h"
#include "trisk/cmd/package/available/available.h"

namespace trisk::cmd::package::available {

base::Error decode_error(std::string_view kind, const nlohmann::json& object,
                         const std::exception& cause) {
  // Both stay empty when the metadata is missing or has the wrong type, so building the message
  // cannot fail on the very object that failed to decode.
  std::string name, ns;
  if (object.is_object()) {
    auto meta = object.find("metadata");
    if (meta != object.end() && meta->is_object()) {
      if (auto it = meta->find("name"); it != meta->end() && it->is_string()) name = *it;
      if (auto it = meta->find("namespace"); it != meta->end() && it->is_string()) ns = *it;
    }
  }
  std::string text =
      fmt::format("Decoding {} '{}' in namespace '{}': {}", kind, name, ns, cause.what());
  // A `base::Error` is kept as the cause; other exceptions, such as those of the JSON library,
  // survive only as text.
  if (const auto* e = dynamic_cast<const base::Error*>(&cause)) return base::Error(text, *e);
  return base::Error(text);
}

std::string text_at(const nlohmann::json& object, std::initializer_list<const char*> path) {
  const nlohmann::json* node = &object;
  for (const char* key : path) {
    if (!node->is_object()) return "";
    auto it = node->find(key);
    if (it == node->end()) return "";
    node = &*it;
  }
  // The type is tested only at the end of the path, so a number or an object found there also
  // reads as empty.
  return node->is_string() ? node->get<std::string>() : std::string();
}

std::string released_at_cell(const nlohmann::json& package) {
  const nlohmann::json* spec = nullptr;
  if (package.is_object()) {
    auto it = package.find("spec");
    if (it != package.end() && it->is_object()) spec = &*it;
  }
  // A missing or non-object `spec` counts as an unset time, not as a malformed one.
  if (!spec) return released_at_text(std::nullopt);
  auto it = spec->find("releasedAt");
  if (it == spec->end() || it->is_null()) return released_at_text(std::nullopt);
  if (!it->is_string()) return "";
  try {
    return released_at_text(apis::Time::parse(it->get<std::string>()).value);
  } catch (const base::Error&) {
    return "";
  }
}

}  // namespace trisk::cmd::package::available
