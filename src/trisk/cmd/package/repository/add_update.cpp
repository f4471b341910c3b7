// `repository add` and `repository update`.

#include <fmt/format.h>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/retry.h"
#include "kube/typed.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/repository/repo_tailer.h"
#include "trisk/cmd/package/repository/repository.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::repository {

namespace {

// Updates conflicting with a concurrent write (the controller's status) are redone on a fresh copy.
constexpr int kConflictAttempts = 5;

}  // namespace

// Whether the bundle already selects its tag by the constraints given (none given: whatever it
// has), so that the new spec would leave its tag selection as it is.
bool AddOrUpdateOptions::same_tag_constraints(const apis::AppFetchHurlexBundle& bundle) const {
  if (SemverTagConstraints.empty()) return true;
  const apis::PackageRepository built =
      build_spec(apis::PackageRepository{}, URL, "", SemverTagConstraints);
  const auto& wanted = built.spec.fetch->hurlex_bundle->tag_selection;
  // A URL with a tag or digest takes no constraints.
  if (!wanted) return true;
  return bundle.tag_selection && bundle.tag_selection->semver &&
         bundle.tag_selection->semver->constraints == SemverTagConstraints;
}

void AddOrUpdateOptions::run(const cli::Args& args) {
  Name = args.empty() ? "" : args[0];
  if (Name.empty()) throw base::Error("Expected package repository name to be non-empty");
  if (URL.empty()) throw base::Error("Expected package repository url to be non-empty");
  const std::string& ns = NamespaceFlags.name;
  SecureNamespaceFlags.check_for_disallowed_shared_namespaces(ns);

  if (DryRun) {
    print_dry_run();
    return;
  }

  auto client = deps_factory->plonctrl_client();
  core::StatusLoggingUI status(ui);
  if (CreateNamespace) {
    auto namespaces = deps_factory->core_client().core_v1().namespaces();
    kube::Json object = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    bool created = true;
    try {
      kube::with_api_retry([&] { return namespaces->create(object); });
    } catch (const base::Error& e) {
      if (!kube::is_already_exists(e)) throw;
      created = false;
    }
    if (created) status.print_message(fmt::format("Created namespace '{}'", ns));
  }

  auto repos = client.packaging_v1alpha1().package_repositories(ns);
  kube::Json existing;
  try {
    existing = kube::with_api_retry([&] { return repos->get(Name); });
  } catch (const base::Error& e) {
    if (kube::is_not_found(e) && CreateRepository) {
      create(repos);
      return;
    }
    throw;
  }
  apis::PackageRepository repo = decode_repository(existing);

  const apis::AppFetchHurlexBundle* bundle = repo.spec.fetch && repo.spec.fetch->hurlex_bundle
                                                 ? &*repo.spec.fetch->hurlex_bundle
                                                 : nullptr;
  if (bundle != nullptr && bundle->image == URL &&
      (SecretRef.empty() || (bundle->secret_ref && bundle->secret_ref->name == SecretRef)) &&
      same_tag_constraints(*bundle)) {
    // Nothing to write: show where the repository stands.
    RepoTailer(ns, Name, ui, client, {.PrintCurrentState = true})
        .tail_repo_status({}, WaitFlags.timeout, existing);
    return;
  }

  status.print_message(
      fmt::format("Updating package repository resource '{}' in namespace '{}'", Name, ns));
  kube::Json written;
  for (int attempt = 1;; ++attempt) {
    kube::Json body = apis::encode(build_spec(repo, URL, SecretRef, SemverTagConstraints));
    try {
      written = kube::with_api_retry([&] { return repos->update(body); });
      break;
    } catch (const base::Error& e) {
      if (!kube::is_conflict(e) || attempt >= kConflictAttempts) throw;
    }
    repo = decode_repository(kube::with_api_retry([&] { return repos->get(Name); }));
  }
  if (WaitFlags.enabled) wait(written);
}

void AddOrUpdateOptions::print_dry_run() {
  apis::PackageRepository repo;
  repo.metadata.name = Name;
  repo.metadata.namespace_ = NamespaceFlags.name;
  std::string text;
  try {
    repo = build_spec(repo, URL, SecretRef, SemverTagConstraints);
    try {
      text = yaml::emit(repository_document(repo));
    } catch (const std::exception& e) {
      throw base::wrap(e, "Marshaling PackageRepository YAML: {}");
    }
  } catch (const base::Error& e) {
    throw base::wrap(e, "Generating resource YAML: {}");
  }
  ui->print_block(text);
}

void AddOrUpdateOptions::create(const kube::ResourcePtr& repos) {
  apis::PackageRepository repo;
  repo.metadata.name = Name;
  repo.metadata.namespace_ = NamespaceFlags.name;
  repo = build_spec(repo, URL, SecretRef, SemverTagConstraints);
  core::StatusLoggingUI(ui).print_message(fmt::format(
      "Creating package repository resource '{}' in namespace '{}'", Name, NamespaceFlags.name));
  kube::Json body = apis::encode(repo);
  bool retried = false;
  kube::Json written;
  try {
    written = kube::with_api_retry([&] {
      try {
        return repos->create(body);
      } catch (const base::Error& e) {
        if (kube::is_retryable_api_error(e)) retried = true;
        throw;
      }
    });
  } catch (const base::Error& e) {
    // A create that the server carried out although it answered with an error, then retried.
    if (!(retried && kube::is_already_exists(e))) throw;
    written = kube::with_api_retry([&] { return repos->get(Name); });
  }
  if (WaitFlags.enabled) {
    ui->print_line("Waiting for package repository to be added");
    wait(written);
  }
}

void AddOrUpdateOptions::wait(const kube::Json& written) {
  core::StatusLoggingUI(ui).print_message(
      fmt::format("Waiting for package repository reconciliation for '{}'", Name));
  RepoTailer(NamespaceFlags.name, Name, ui, deps_factory->plonctrl_client(),
             {.PrintCurrentState = false})
      .tail_repo_status({}, WaitFlags.timeout, written);
}

}  // namespace trisk::cmd::package::repository
