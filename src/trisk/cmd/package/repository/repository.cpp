/*
 * Converts package repositories between the forms the commands need: a spec built from flags, a
 * JSON document, a one-line source text, and an App status that the App status printer can show.
 * Objects from the cluster come in through two decoders, a strict one that names the offending
 * object and a lenient one that salvages what it can and falls back to the strict one for its
 * error. Interrupted waits get their final wording here too.
 */
#include "trisk/cmd/package/repository/repository.h"

#include <fmt/format.h>

#include "base/error.h"
#include "kube/client.h"
#include "pkg/imageref/imageref.h"

namespace trisk::cmd::package::repository {

// Works on a copy and replaces `spec.fetch` as a whole: of the old fetch only the secret reference
// survives, and the rest of the spec stays as it was in `repo`.
apis::PackageRepository build_spec(const apis::PackageRepository& repo, const std::string& url,
                                   const std::string& secret_ref,
                                   const std::string& semver_tag_constraints) {
  apis::PackageRepository out = apis::deep_copy(repo);
  apis::AppFetchHurlexBundle bundle;
  bundle.image = url;
  if (repo.spec.fetch && repo.spec.fetch->hurlex_bundle &&
      repo.spec.fetch->hurlex_bundle->secret_ref) {
    bundle.secret_ref = repo.spec.fetch->hurlex_bundle->secret_ref;
  }
  // A given name wins over the one carried over; an empty one means "keep", so it does not remove
  // an existing reference.
  if (!secret_ref.empty()) bundle.secret_ref = apis::AppFetchLocalRef{secret_ref};

  pkg::imageref::Reference ref;
  try {
    ref = pkg::imageref::parse(url);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Parsing OCI registry URL: {}");
  }
  // The parser supplies "latest" when the reference names no tag; only a written one counts.
  std::string identifier = ref.identifier();
  // For example "reg/r" parses to the default tag but does not end in ":latest", so it is cleared
  // and the semver constraints choose the tag. "reg/r:latest" and "reg/r:1" keep their identifier
  // and get no tag selection.
  if (identifier == pkg::imageref::kDefaultTag && !url.ends_with(":latest")) identifier.clear();
  if (identifier.empty()) {
    bundle.tag_selection =
        apis::VersionSelection{apis::VersionSelectionSemver{semver_tag_constraints, std::nullopt}};
  }
  out.spec.fetch = apis::PackageRepositoryFetch{};
  out.spec.fetch->hurlex_bundle = std::move(bundle);
  return out;
}

nlohmann::json repository_document(const apis::PackageRepository& repo) {
  nlohmann::json doc = apis::encode(repo);
  // Readers of the document find a `status` key even where the encoder left it out.
  if (!doc.contains("status")) doc["status"] = apis::encode(repo.status);
  return doc;
}

// With version 1.2.0 and constraints ">1.0" this gives "(hurlex) (1.2.0) reg/r (>1.0)"; the
// version and the constraints are each left out when empty.
std::string source_text(const apis::PackageRepository& repo) {
  if (!repo.spec.fetch || !repo.spec.fetch->hurlex_bundle) return "(unknown)";
  const auto& bundle = *repo.spec.fetch->hurlex_bundle;
  std::string version = repo.metadata.annotation(apis::kAnnotationRepositoryVersion);
  std::string text = version.empty() ? fmt::format("(hurlex) {}", bundle.image)
                                     : fmt::format("(hurlex) ({}) {}", version, bundle.image);
  if (bundle.tag_selection && bundle.tag_selection->semver &&
      !bundle.tag_selection->semver->constraints.empty()) {
    text += fmt::format(" ({})", bundle.tag_selection->semver->constraints);
  }
  return text;
}

// Carries over only what is copied below; other App status fields, the friendly description among
// them, keep their defaults.
apis::AppStatus app_status_from(const apis::PackageRepositoryStatus& status) {
  apis::AppStatus out;
  out.fetch = status.fetch;
  out.template_ = status.template_;
  out.deploy = status.deploy;
  out.generic.conditions = status.generic.conditions;
  // The controller's explanation of a failure, which the failure line and error carry.
  out.generic.useful_error_message = status.generic.useful_error_message;
  return out;
}

std::string repository_description(const std::string& name, const std::string& ns) {
  std::string text = fmt::format("packagerepository/{} (packaging.ostrim.dev/v1alpha1)", name);
  return ns.empty() ? text + " cluster" : text + " namespace: " + ns;
}

// Rewords a failure only if the scope saw an interrupt. A `wait` that returns normally is not
// reported, so callers whose work can end quietly on Ctrl-C call `interrupt.check()` inside it.
void explain_interruption(const core::InterruptScope& interrupt, const std::function<void()>& wait,
                          const std::string& interrupted) {
  try {
    wait();
  } catch (const base::Error& e) {
    if (!interrupt.interrupted()) throw;
    // An unrelated failure after Ctrl-C is swapped for the standard interruption error, so the
    // cause always marks an interruption.
    throw base::Error(interrupted, core::is_interrupted(e) ? e : core::interrupted_error());
  }
}

namespace {

// The two arguments fill the first placeholders; the last one takes the message of `e`.
base::Error named(const kube::Json& object, const base::Error& e) {
  return base::wrap(e, "PackageRepository '{}' in namespace '{}': {}", kube::object_name(object),
                    kube::object_namespace(object));
}

}  // namespace

apis::PackageRepository decode_repository(const kube::Json& object) {
  try {
    return apis::decode<apis::PackageRepository>(object, "PackageRepository");
  } catch (const base::Error& e) {
    throw named(object, e);
  }
}

// Tries the whole object, then the object without status, then metadata alone with the status
// added back if it decodes. The first attempt that succeeds wins, so callers may get default
// values for a malformed part.
apis::PackageRepository decode_repository_leniently(const kube::Json& object) {
  try {
    return apis::decode<apis::PackageRepository>(object, "PackageRepository");
  } catch (const base::Error&) {
  }
  if (object.is_object()) {
    // Leave out the parts that do not decode, status first.
    kube::Json without_status = object;
    // Erased from a copy, since the later attempts still need the status.
    without_status.erase("status");
    try {
      auto repo = apis::decode<apis::PackageRepository>(without_status, "PackageRepository");
      return repo;
    } catch (const base::Error&) {
    }
    kube::Json meta_only = kube::Json::object();
    for (const char* key : {"apiVersion", "kind", "metadata"}) {
      if (object.contains(key)) meta_only[key] = object[key];
    }
    try {
      // Reached when the spec is what fails; `source_text` then shows "(unknown)".
      auto repo = apis::decode<apis::PackageRepository>(meta_only, "PackageRepository");
      // Keep the status when it is the spec that was malformed.
      if (object.contains("status")) {
        try {
          repo.status = apis::decode<apis::PackageRepositoryStatus>(object["status"],
                                                                    "PackageRepository status");
        } catch (const base::Error&) {
        }
      }
      return repo;
    } catch (const base::Error&) {
    }
  }
  // Nothing could be salvaged: decoding strictly once more raises the error that names the object.
  return decode_repository(object);
}

}  // namespace trisk::cmd::package::repository
