/*
 * Brings one package repository in the cluster to the source asked for, writing only when
 * something differs. `apply_repository` reads the repository inside the conflict-retry helper,
 * compares its bundle fetch through the `fetches_source` overloads, and then either leaves it or
 * swaps the read object for a newly built spec. A not-found error raised before that decision
 * leads to `create`, if the source allows it. Both write paths encode through `encoded_spec`, so
 * created and rewritten repositories follow the same rules.
 */
#include "trisk/cmd/package/repository/apply.h"

#include <fmt/format.h>

#include <optional>

#include "base/error.h"
#include "kube/conflict.h"
#include "kube/errors.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

namespace {

// Whether the bundle already selects its tag by the constraints asked for, so that the new spec
// would leave its tag selection as it is.
bool same_tag_constraints(const apis::AppFetchHurlexBundle& bundle,
                          const RepositorySource& source) {
  if (source.semver_tag_constraints.empty()) return true;
  // Builds a throwaway spec from the URL and constraints so that build_spec, and not a second
  // parser here, decides whether this URL leaves room for a tag selection.
  const apis::PackageRepository built =
      build_spec(apis::PackageRepository{}, source.url, "", source.semver_tag_constraints);
  // A URL with a tag or digest takes no constraints.
  if (!built.spec.fetch->hurlex_bundle->tag_selection) return true;
  return bundle.tag_selection && bundle.tag_selection->semver &&
         bundle.tag_selection->semver->constraints == source.semver_tag_constraints;
}

bool fetches_source(const apis::PackageRepository& repo, const RepositorySource& source) {
  return repo.spec.fetch && repo.spec.fetch->hurlex_bundle &&
         fetches_source(*repo.spec.fetch->hurlex_bundle, source);
}

kube::Json encoded_spec(const apis::PackageRepository& repo, const RepositorySource& source) {
  return apis::encode(
      build_spec(repo, source.url, source.secret_ref, source.semver_tag_constraints));
}

ApplyResult create(kube::ResourceInterface& repos, const RepositorySource& source,
                   core::StatusLoggingUI& status) {
  apis::PackageRepository repo;
  repo.metadata.name = source.name;
  repo.metadata.namespace_ = source.ns;
  // Encoded before the message is printed: a URL that does not parse throws here, with nothing
  // announced and nothing created.
  kube::Json body = encoded_spec(repo, source);
  status.print_message(fmt::format("Creating package repository resource '{}' in namespace '{}'",
                                   source.name, source.ns));
  return {ApplyOutcome::kCreated, repos.create(body)};
}

}  // namespace

bool fetches_source(const apis::AppFetchHurlexBundle& bundle, const RepositorySource& source) {
  return bundle.image == source.url &&
         (source.secret_ref.empty() ||
          (bundle.secret_ref && bundle.secret_ref->name == source.secret_ref)) &&
         same_tag_constraints(bundle, source);
}

ApplyResult apply_repository(kube::ResourceInterface& repos, const RepositorySource& source,
                             core::StatusLoggingUI& status) {
  // The first read decides between leaving and rewriting; a read after a conflict only rebuilds
  // the spec on the fresh copy.
  std::optional<ApplyOutcome> decided;
  kube::Json object;
  try {
    object = kube::update_with_conflict_retry(repos, source.name, [&](kube::Json& read) {
      apis::PackageRepository repo = decode_repository(read);
      if (!decided) {
        if (fetches_source(repo, source)) {
          decided = ApplyOutcome::kUnchanged;
          return false;
        }
        decided = ApplyOutcome::kUpdated;
        status.print_message(fmt::format(
            "Updating package repository resource '{}' in namespace '{}'", source.name, source.ns));
      }
      // Built on `repo` as just read, so that a change by another writer, such as a new label,
      // survives the rewrite.
      read = encoded_spec(repo, source);
      return true;
    });
  } catch (const base::Error& e) {
    // `decided` is set as soon as a read has been decoded and compared, so a repository that
    // vanishes during a retry is reported as not found and is not created anew.
    if (!decided && source.create_missing && kube::is_not_found(e)) {
      return create(repos, source, status);
    }
    throw;
  }
  return {*decided, std::move(object)};
}

bool create_namespace_if_missing(kube::ResourceInterface& namespaces, const std::string& ns) {
  kube::Json object = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
  try {
    namespaces.create(object);
  } catch (const base::Error& e) {
    // Creating first and taking "already exists" as an answer leaves no gap between a check and
    // the create in which another client could step in.
    if (!kube::is_already_exists(e)) throw;
    return false;
  }
  return true;
}

}  // namespace trisk::cmd::package::repository
