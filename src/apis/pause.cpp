/*
 * Builds single-operation patches: add also overwrites an existing value, whereas remove fails
 * when the field is absent.
 */
#include "apis/pause.h"

namespace apis {

nlohmann::json pause_patch() {
  return nlohmann::json::array({{{"op", "add"}, {"path", "/spec/paused"}, {"value", true}}});
}

nlohmann::json resume_patch() {
  return nlohmann::json::array({{{"op", "remove"}, {"path", "/spec/paused"}}});
}

}  // namespace apis
