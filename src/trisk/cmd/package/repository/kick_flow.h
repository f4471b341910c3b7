#pragma once
// What `repository kick` does to the repository: the controller reconciles a repository again when
// its spec changes, so a kick pauses it and resumes it at once (two new generations; the
// controller reconciles the resumed one). Once the pause is written the resume is always sent, a
// Ctrl-C notwithstanding (the command hands in a client whose retries a Ctrl-C does not cut
// short); a resume that fails leaves the repository paused, and the error says so and how to
// resume it.
//
//   require_repository(*repos, {.ns = "team", .name = "repo", .binary_name = "jex"});
//   kube::Json resumed = pause_and_resume(*repos, target);

#include <string>

#include "kube/client.h"

namespace trisk::cmd::package::repository {

struct KickTarget {
  std::string ns;
  std::string name;
  std::string binary_name;  // the host's command word, for the resume hint
};

// Throws "Repository 'NAME' does not exist in namespace 'NS'" when it is missing; other read
// errors as they are.
void require_repository(kube::ResourceInterface& repos, const KickTarget& target);

// Pauses, then resumes the repository; returns it as resumed. A failed pause is thrown as it is
// (nothing changed). A failed resume throws "<cause>\nReconciliation of package repository 'NAME'
// in namespace 'NS' is paused; run '<binary> package repository kick NAME -n NS' again to resume
// it." (the cause reads "Interrupted" once a Ctrl-C arrived).
kube::Json pause_and_resume(kube::ResourceInterface& repos, const KickTarget& target);

}  // namespace trisk::cmd::package::repository
