#pragma once
// What `repository add` and `repository update` write: the repository is created when it is
// missing (add only), rewritten when its bundle fetch differs from the one asked for, and left as
// it is when it already fetches that bundle. A write that loses a race with the controller's
// status is redone on a fresh read (kube::update_with_conflict_retry); a create whose reply was
// lost is the retrying client's to recover.
//
//   ApplyResult r = apply_repository(*repos, {.ns = "team", .name = "repo", .url = url}, status);
//   if (r.outcome == ApplyOutcome::kUnchanged) ...   // r.object: the repository as read

#include <string>

#include "apis/packaging.h"
#include "kube/client.h"
#include "trisk/cmd/core/messages_ui.h"

namespace trisk::cmd::package::repository {

// The repository asked for.
struct RepositorySource {
  std::string ns;
  std::string name;
  std::string url;
  std::string secret_ref;              // empty: keep the present one
  std::string semver_tag_constraints;  // used when the URL names no tag or digest
  bool create_missing = false;         // add: a missing repository is created
};

enum class ApplyOutcome { kCreated, kUpdated, kUnchanged };

struct ApplyResult {
  ApplyOutcome outcome = ApplyOutcome::kUnchanged;
  kube::Json object;  // as written (created, updated) or as read (unchanged)
};

// Whether `bundle` already fetches what `source` asks for: the same image, the secret asked for
// (none asked: whatever it has) and the tag constraints asked for (none asked, or a URL with a tag
// or digest: whatever it has).
bool fetches_source(const apis::AppFetchHurlexBundle& bundle, const RepositorySource& source);

// Creates, updates or leaves the repository as above, printing "Creating package repository
// resource ..." or "Updating package repository resource ..." before it writes. A missing
// repository that may not be created is the read's not-found error; a malformed one is named
// (decode_repository).
ApplyResult apply_repository(kube::ResourceInterface& repos, const RepositorySource& source,
                             core::StatusLoggingUI& status);

// Creates the namespace; false when it exists already.
bool create_namespace_if_missing(kube::ResourceInterface& namespaces, const std::string& ns);

}  // namespace trisk::cmd::package::repository
