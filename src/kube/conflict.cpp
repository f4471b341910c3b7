/*
 * Repeats the whole read, mutate and write cycle on a conflict, since resending the old object
 * would carry the same stale resourceVersion.
 */
#include "kube/conflict.h"

#include "base/error.h"
#include "kube/errors.h"

namespace kube {

Json update_with_conflict_retry(ResourceInterface& resource, std::string_view name,
                                const std::function<bool(Json& object)>& mutate,
                                ConflictTarget target) {
  for (int attempt = 1;; ++attempt) {
    Json object = resource.get(name);
    // Runs once per attempt, on a fresh object each time.
    if (!mutate(object)) return object;
    try {
      return target == ConflictTarget::kStatus ? resource.update_status(object)
                                               : resource.update(object);
    } catch (const base::Error& e) {
      // The fifth conflict is rethrown.
      if (!is_conflict(e) || attempt >= kConflictAttempts) throw;
    }
  }
}

}  // namespace kube
