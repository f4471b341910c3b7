#pragma once
// Read, change, write — again from a fresh read when the write lost a race. The one way an object
// that others write too (the controller's status beside a command's spec, the command's spec beside
// the controller's status) is updated:
//
//   kube::update_with_conflict_retry(*repos, name, [&](kube::Json& object) {
//     object["spec"]["paused"] = true;
//     return true;  // false: nothing to write, the object read is returned as it is
//   });
//
// Only a 409 Conflict is retried here (up to kConflictAttempts writes); server errors and
// throttling are the retrying client's to ride through, and every other failure — including the
// read's, and an exception thrown by `mutate` — is thrown unchanged.

#include <functional>
#include <string_view>

#include "kube/client.h"

namespace kube {

enum class ConflictTarget {
  kObject,  // `update`: spec and metadata
  kStatus,  // `update_status`: the status sub-resource
};

inline constexpr int kConflictAttempts = 5;

// Returns the written object (or, when `mutate` declined, the object read).
Json update_with_conflict_retry(ResourceInterface& resource, std::string_view name,
                                const std::function<bool(Json& object)>& mutate,
                                ConflictTarget target = ConflictTarget::kObject);

}  // namespace kube
