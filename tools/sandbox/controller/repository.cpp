/*
 * Turns a PackageRepository into Package and PackageMetadata objects in its namespace, and removes
 * them when it is deleted. A pass reads the object afresh, returns early if it is paused or not
 * yet due, then fetches into a work folder, reads the YAML there and applies it, deletions last.
 * The in-memory repo carries the status through the steps, and write_status sends it to the server
 * at several points, so progress shows while a pass runs. A label with the repository's name marks
 * what it owns, and a finalizer holds the repository until those objects are gone.
 */
#include "sandbox/controller/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "apis/datapackaging.h"
#include "base/error.h"
#include "base/files.h"
#include "kube/conflict.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "pkg/packageinstall/status.h"
#include "sandbox/controller/jitter.h"
#include "yaml/yaml.h"

namespace sandbox::controller {
namespace {

namespace fs = std::filesystem;
using Json = kube::Json;
using namespace std::chrono_literals;

// Both the default and the lower bound of the sync period.
constexpr auto kSyncPeriod = std::chrono::nanoseconds(30s);

// Any kind but "Package" gets the PackageMetadata resource, so callers must pass one of the two;
// check_document turns away documents of other kinds.
const kube::GroupVersionResource& gvr_for_kind(std::string_view kind) {
  return kind == "Package" ? kube::gvrs::kPackages : kube::gvrs::kPackageMetadatas;
}

// A spec asking for 10s gets 30s; one asking for 5m keeps 5m.
std::chrono::nanoseconds sync_period(const apis::PackageRepository& repo) {
  auto p = repo.spec.sync_period ? repo.spec.sync_period->value : kSyncPeriod;
  return std::max(p, kSyncPeriod);
}

// The wait doubles with each failure in a row and is capped by the sync period: with a period of
// 10m, 1 failure waits 2s, 4 wait 16s, 9 wait 512s, and 10 (1024s) fall back to 10m. The limit of
// 30 keeps the shift and the conversion to nanoseconds within 64 bits.
std::chrono::nanoseconds failure_sync_period(const apis::PackageRepository& repo) {
  const auto n = repo.status.consecutive_reconcile_failures;
  const auto sync = sync_period(repo);
  if (n > 0 && n < 30) {
    const auto backoff = std::chrono::nanoseconds(std::chrono::seconds(std::int64_t{1} << n));
    if (backoff < sync) return backoff;
  }
  return sync;
}

// The newest update time among the three step records, or none when no record has one. A pass that
// fails early leaves the later steps' records of an earlier pass in place, so no single record can
// be relied on.
std::optional<std::chrono::system_clock::time_point> last_reconcile(
    const apis::PackageRepository& repo) {
  std::optional<std::chrono::system_clock::time_point> last;
  auto consider = [&](const apis::Time& t) {
    if (t.value && (!last || *t.value > *last)) last = *t.value;
  };
  if (repo.status.fetch) consider(repo.status.fetch->updated_at);
  if (repo.status.template_) consider(repo.status.template_->updated_at);
  if (repo.status.deploy) consider(repo.status.deploy->updated_at);
  return last;
}

// Goes by the condition's type alone and does not look at its status value.
bool failed(const apis::PackageRepository& repo) {
  for (const auto& c : repo.status.generic.conditions)
    if (c.type == apis::kConditionReconcileFailed || c.type == apis::kConditionDeleteFailed)
      return true;
  return false;
}

// The fetch entry of the App pipeline that fetches what the repository names.
apis::AppFetch app_fetch(const apis::PackageRepositoryFetch& f) {
  apis::AppFetch out;
  out.image = f.image;
  out.http = f.http;
  out.git = f.git;
  out.hurlex_bundle = f.hurlex_bundle;
  out.inline_ = f.inline_;
  return out;
}

// Selects by the same label that apply_document writes; the two must stay in step, or remove_stale
// would no longer find the repository's objects.
std::string label_selector(const apis::PackageRepository& repo) {
  return std::string(kRepositoryLabel) + "=" + repo.metadata.name;
}

// The object `name` of `resource`, or none when there is none.
std::optional<Json> find(kube::ResourceInterface& resource, const std::string& name) {
  try {
    return resource.get(name);
  } catch (const base::Error& e) {
    // Other errors go on to the caller: a failed read taken for "none" would make reconcile drop
    // the pass and apply_document try to create an object that may exist.
    if (!kube::is_not_found(e)) throw;
  }
  return std::nullopt;
}

// The pass's folder for what it fetches ("0" below it), emptied when the pass begins and removed
// when it ends.
class WorkFolder {
 public:
  // Leftovers of an interrupted pass are cleared first, so old files cannot be read as part of the
  // new fetch.
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::create_directories(path_ / "0");
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

namespace {

// The .yml and .yaml files under the fetched folder's "packages" folder (the folder itself when
// there is none), in path order.
std::vector<fs::path> document_files(const std::string& dir) {
  fs::path root = fs::path(dir) / "packages";
  if (!fs::is_directory(root)) root = dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Skips folders, even one named like "a.yml"; the iterator still descends into them.
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext == ".yml" || ext == ".yaml") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the order of applying, and the file
  // blamed for a duplicate, the same from pass to pass.
  std::sort(files.begin(), files.end());
  return files;
}

// The text at `key` of `object`; none when it is not an object or holds no text there.
std::optional<std::string> text_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A document's name: its metadata's, or for a Package without one "<refName>.<version>".
std::string document_name(const Json& doc, const std::string& kind) {
  // The key must already be there, since `doc` is const and indexing cannot add it; check_document
  // puts an object in place before calling. A refName "tool.example" with version "1.2.0" gives
  // "tool.example.1.2.0", and if either is missing the result is empty.
  std::string name = text_at(doc["metadata"], "name").value_or("");
  if (!name.empty() || kind != "Package") return name;
  const Json spec = doc.value("spec", Json::object());
  const auto ref_name = text_at(spec, "refName");
  const auto version = text_at(spec, "version");
  return ref_name && version ? *ref_name + "." + *version : "";
}

// Checks that `doc` (of the file `rel`) is a named Package or PackageMetadata and writes its name
// into its metadata; returns its kind and name.
std::pair<std::string, std::string> check_document(Json& doc, const std::string& rel) {
  // A document that is a list or a bare value yields an empty kind here and is refused below,
  // before anything indexes it as an object.
  const std::string kind = text_at(doc, "kind").value_or("");
  const std::string api_version = text_at(doc, "apiVersion").value_or("");
  if ((kind != "Package" && kind != "PackageMetadata") ||
      api_version != apis::kDataPackagingApiVersion)
    throw base::Error(fmt::format(
        "Reading {}: expected only Package and PackageMetadata documents of {}, found kind "
        "'{}' of '{}'",
        rel, apis::kDataPackagingApiVersion, kind, api_version));
  Json& meta = doc["metadata"];
  if (!meta.is_object()) meta = Json::object();
  const std::string name = document_name(doc, kind);
  if (name.empty()) throw base::Error(fmt::format("Reading {}: a {} without a name", rel, kind));
  // Later steps read the name from the metadata only, so a derived name has to be stored there.
  meta["name"] = name;
  return {kind, name};
}

}  // namespace

// None means the repository is due now; otherwise the result is the rest of the period. With a 30s
// period and a last update 12s ago, it is 18s.
std::optional<std::chrono::nanoseconds> time_until_due(const apis::PackageRepository& repo,
                                                       std::chrono::system_clock::time_point now) {
  // A generation not yet observed means the spec changed, which must not wait for the period to
  // run out.
  if (repo.metadata.generation != repo.status.generic.observed_generation) return std::nullopt;
  // Still marked as reconciling: a pass began and its end was never recorded, so it is run again
  // at once.
  if (repo.status.generic.is_reconciling()) return std::nullopt;
  const auto last = last_reconcile(repo);
  if (!last) return std::nullopt;
  const auto period = failed(repo) ? failure_sync_period(repo) : sync_period(repo);
  const auto elapsed = now - *last;
  if (elapsed >= period) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(period - elapsed);
}

// All or nothing: the first bad document throws, so a broken repository never yields a partial
// list that would make remove_stale delete the rest.
std::vector<Json> read_repository_documents(const std::string& dir) {
  std::vector<Json> docs;
  // Shared by all files, and keyed by kind as well as name, so a Package and a PackageMetadata may
  // have the same name.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& file : document_files(dir)) {
    const std::string rel = fs::relative(file, dir).string();
    std::vector<Json> parsed;
    // Only reading and parsing are wrapped here; the errors of check_document name the file
    // themselves and would otherwise name it twice.
    try {
      parsed = yaml::parse_all(base::read_file(file.string()));
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("Reading {}: {}", rel, e.what()));
    }
    for (Json& doc : parsed) {
      // An empty document, such as one left by a trailing separator, is no error.
      if (doc.is_null()) continue;
      const auto [kind, name] = check_document(doc, rel);
      if (!seen.emplace(kind, name).second)
        throw base::Error(fmt::format("Reading {}: {} '{}' given twice", rel, kind, name));
      docs.push_back(std::move(doc));
    }
  }
  return docs;
}

RepositoryReconciler::RepositoryReconciler(std::shared_ptr<kube::Client> client,
                                           pkg::fetch::Factory fetch_factory,
                                           std::string work_folder, pkg::app::Logger log)
    : client_(std::move(client)),
      fetch_factory_(std::move(fetch_factory)),
      work_folder_(std::move(work_folder)),
      log_(std::move(log)) {}

// Returns the wait until the next pass, or zero when the repository is gone, being deleted or
// paused. Deletion is checked before anything in the spec, so a paused repository can still be
// deleted.
std::chrono::nanoseconds RepositoryReconciler::reconcile(const std::string& ns,
                                                         const std::string& name) {
  const std::optional<Json> object =
      find(*client_->resource(kube::gvrs::kPackageRepositories, ns), name);
  if (!object) return {};
  auto repo = apis::decode<apis::PackageRepository>(*object, "PackageRepository");
  if (repo.metadata.deletion_timestamp) {
    reconcile_delete(repo);
    return {};
  }
  return reconcile_install(repo);
}

// Puts the pass's status onto the object as the server holds it now, so spec or metadata changes
// made meanwhile by others are kept. The status is replaced whole: what `repo` holds wins. The
// callback may run more than once, and so starts from the object it is given each time.
void RepositoryReconciler::write_status(apis::PackageRepository& repo) {
  auto res = client_->resource(kube::gvrs::kPackageRepositories, repo.metadata.namespace_);
  try {
    kube::update_with_conflict_retry(
        *res, repo.metadata.name,
        [&](Json& object) {
          auto fresh = apis::decode<apis::PackageRepository>(object, "PackageRepository");
          if (fresh.status == repo.status) return false;
          fresh.status = repo.status;
          object = fresh;
          return true;
        },
        kube::ConflictTarget::kStatus);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Updating status: {}");
  }
}

void RepositoryReconciler::set_finalizer(apis::PackageRepository& repo, bool present) {
  auto res = client_->resource(kube::gvrs::kPackageRepositories, repo.metadata.namespace_);
  try {
    const Json stored =
        kube::update_with_conflict_retry(*res, repo.metadata.name, [&](Json& object) {
          auto fresh = apis::decode<apis::PackageRepository>(object, "PackageRepository");
          const bool changed = present ? fresh.metadata.add_finalizer(kRepositoryFinalizer)
                                       : fresh.metadata.remove_finalizer(kRepositoryFinalizer);
          if (changed) object = fresh;
          return changed;
        });
    // Takes over only the metadata; the status in `repo` stays the pass's own working copy.
    repo.metadata = apis::decode<apis::PackageRepository>(stored, "PackageRepository").metadata;
  } catch (const base::Error& e) {
    throw base::wrap(e, "Updating finalizers: {}");
  }
}

// Deletes the objects labelled as this repository's whose names are not in `keep`, and returns a
// log line for each. A kind missing from `keep` loses all its objects: with only {"Package":
// {"a.1.0"}}, that package stays and every owned PackageMetadata goes. An empty map therefore
// clears everything, which is how reconcile_delete uses it.
std::string RepositoryReconciler::remove_stale(
    const apis::PackageRepository& repo, const std::map<std::string, std::set<std::string>>& keep) {
  std::string out;
  for (const std::string_view kind : {"Package", "PackageMetadata"}) {
    auto res = client_->resource(gvr_for_kind(kind), repo.metadata.namespace_);
    kube::ListOptions opts;
    opts.label_selector = label_selector(repo);
    const Json list = res->list(opts);
    const auto it = keep.find(std::string(kind));
    for (const Json& item : list.value("items", Json::array())) {
      const std::string name = item["metadata"].value("name", "");
      if (it != keep.end() && it->second.contains(name)) continue;
      try {
        res->remove(name);
      } catch (const base::Error& e) {
        // Already gone is the state wanted, so the loop goes on.
        if (!kube::is_not_found(e)) throw;
      }
      out += fmt::format("delete {}/{} namespace: {}\n", kind, name, repo.metadata.namespace_);
    }
  }
  return out;
}

// The finalizer comes off last: once it is gone the server may drop the repository, and no later
// pass would clean up what remained. On an error the failure is recorded, the finalizer stays and
// the error goes to the caller.
void RepositoryReconciler::reconcile_delete(apis::PackageRepository& repo) {
  // Without this finalizer the cleanup is done or was never needed; others' finalizers may still
  // hold the object.
  if (!repo.metadata.has_finalizer(kRepositoryFinalizer)) return;
  log_.info("Deleting repository",
            {{"namespace", repo.metadata.namespace_}, {"name", repo.metadata.name}});
  pkg::packageinstall::Status status(repo.status.generic, {});
  status.set_deleting(repo.metadata);
  repo.status.generic = status.result();
  write_status(repo);
  try {
    remove_stale(repo, {});
  } catch (const base::Error& e) {
    status.set_delete_completed(&e);
    repo.status.generic = status.result();
    write_status(repo);
    throw;
  }
  set_finalizer(repo, false);
}

std::chrono::nanoseconds RepositoryReconciler::reconcile_install(apis::PackageRepository& repo) {
  // Checked ahead of the due time, so that pausing is recorded even in the middle of a period.
  if (repo.spec.paused) {
    record_paused(repo);
    return {};
  }
  if (auto wait = time_until_due(repo, std::chrono::system_clock::now())) return *wait;

  log_.info("Reconciling repository",
            {{"namespace", repo.metadata.namespace_}, {"name", repo.metadata.name}});
  // Set before any object is created, so that a deletion from here on passes through
  // reconcile_delete.
  set_finalizer(repo, true);
  pkg::packageinstall::Status status(repo.status.generic, {});
  status.set_reconciling(repo.metadata);
  repo.status.generic = status.result();
  // A fresh record drops the last pass's output, and fetch relies on it being set when it
  // dereferences it.
  repo.status.fetch = apis::AppStatusFetch{};
  repo.status.fetch->started_at = apis::Time::now();
  write_status(repo);

  const std::optional<Failure> failure = fetch_read_apply(repo);
  record_completed(repo, status, failure);
  // Relies on record_completed having counted this failure already, so the first one waits 2s.
  // Jitter only lengthens the wait, so the next pass does not come before time_until_due finds it
  // due.
  return failure ? failure_sync_period(repo) : sync_period(repo) + jitter();
}

void RepositoryReconciler::record_paused(apis::PackageRepository& repo) {
  const bool generation_changed =
      repo.metadata.generation != repo.status.generic.observed_generation;
  // Already recorded for this generation, so there is nothing to write.
  if (!generation_changed && repo.status.generic.friendly_description == "Canceled/paused") return;
  repo.status.generic.observed_generation = repo.metadata.generation;
  repo.status.generic.friendly_description = "Canceled/paused";
  write_status(repo);
}

// Each step leaves its record; the first failure ends the pass with its error.
std::optional<RepositoryReconciler::Failure> RepositoryReconciler::fetch_read_apply(
    apis::PackageRepository& repo) {
  // Lives until all steps are done. Naming it by uid keeps apart repositories of the same name in
  // different namespaces, or one deleted and created again.
  const WorkFolder dir(fs::path(work_folder_) / ("repo-" + repo.metadata.uid));
  if (auto failure = fetch(repo, dir.path())) return failure;
  std::vector<Json> docs;
  if (auto failure = read(repo, dir.path() / "0", docs)) return failure;
  return apply(repo, docs);
}

// A missing source and a thrown error both end up in the result, so fetch has one form of failure
// to record.
pkg::exec::CmdRunResult RepositoryReconciler::run_fetch(const apis::PackageRepository& repo,
                                                        const fs::path& dir) {
  pkg::exec::CmdRunResult result;
  if (!repo.spec.fetch) {
    result.attach_errorf("Fetching resources: {}",
                         base::Error("Expected a fetch source in spec.fetch"));
    return result;
  }
  try {
    auto tolvan = fetch_factory_.new_tolvan(repo.metadata.namespace_);
    // The "0" must match the folder WorkFolder creates and fetch_read_apply hands to read.
    tolvan.add_dir(app_fetch(*repo.spec.fetch), "0");
    result = tolvan.run(tolvan.config_bytes(), dir.string(), "repo-" + repo.metadata.uid);
  } catch (const base::Error& e) {
    result.attach_errorf("Fetching resources: {}", e);
  }
  return result;
}

std::optional<RepositoryReconciler::Failure> RepositoryReconciler::fetch(
    apis::PackageRepository& repo, const fs::path& dir) {
  const pkg::exec::CmdRunResult result = run_fetch(repo, dir);
  apis::AppStatusFetch& record = *repo.status.fetch;
  record.stdout_ = result.Stdout;
  record.stderr_ = result.Stderr;
  record.exit_code = result.ExitCode;
  record.error = result.Error ? std::string(result.Error->what()) : std::string();
  record.updated_at = apis::Time::now();
  // Written before the error is looked at, so the output of a failed fetch is visible too.
  write_status(repo);
  if (!result.Error) return std::nullopt;
  // The user-facing message prefers the tool's own error output, and falls back to the error text
  // when there is none.
  return Failure{*result.Error,
                 result.Stderr.empty() ? std::string(result.Error->what()) : result.Stderr};
}

std::optional<RepositoryReconciler::Failure> RepositoryReconciler::read(
    apis::PackageRepository& repo, const fs::path& dir, std::vector<Json>& docs) {
  apis::AppStatusTemplate record;
  std::optional<Failure> failure;
  try {
    // On a throw the assignment does not happen and `docs` stays empty.
    docs = read_repository_documents(dir.string());
  } catch (const base::Error& e) {
    record.exit_code = 1;
    record.stderr_ = std::string(e.what()) + "\n";
    record.error = std::string("Templating dir: ") + e.what();
    // The error carries the step's prefix, while the useful message is the bare text.
    failure = Failure{base::Error(record.error), e.what()};
  }
  record.updated_at = apis::Time::now();
  repo.status.template_ = record;
  write_status(repo);
  return failure;
}

std::optional<RepositoryReconciler::Failure> RepositoryReconciler::apply(
    apis::PackageRepository& repo, const std::vector<Json>& docs) {
  apis::AppStatusDeploy record;
  record.started_at = apis::Time::now();
  std::string out;
  std::optional<Failure> failure;
  try {
    std::map<std::string, std::set<std::string>> keep;
    for (const Json& doc : docs) {
      // Every name is noted as kept, including those apply_document finds unchanged; otherwise
      // remove_stale would delete them.
      keep[doc["kind"].get<std::string>()].insert(doc["metadata"]["name"].get<std::string>());
      out += apply_document(repo, doc);
    }
    // Reached only when every document was applied, so a failed pass deletes nothing and new
    // objects exist before old ones go.
    out += remove_stale(repo, keep);
    out += "Succeeded\n";
  } catch (const base::Error& e) {
    record.exit_code = 1;
    record.stderr_ = std::string(e.what()) + "\n";
    record.error = std::string("Deploying: ") + e.what();
    failure = Failure{base::Error(record.error), e.what()};
  }
  // Also set after a failure, so the lines of the documents applied before it are kept.
  record.stdout_ = out;
  record.finished = true;
  record.updated_at = apis::Time::now();
  // Not written to the server here; record_completed follows directly and sends it together with
  // the final conditions.
  repo.status.deploy = record;
  return failure;
}

// Creates or updates one object and returns its log line, empty when nothing had to change. `doc`
// is taken by value, so the fields added here stay out of the caller's list.
std::string RepositoryReconciler::apply_document(const apis::PackageRepository& repo, Json doc) {
  const std::string kind = doc["kind"];
  const std::string name = doc["metadata"]["name"];
  const std::string& ns = repo.metadata.namespace_;
  // Replaces any namespace the document names: a repository writes only to its own.
  doc["metadata"]["namespace"] = ns;
  doc["metadata"]["labels"][std::string(kRepositoryLabel)] = repo.metadata.name;
  auto res = client_->resource(gvr_for_kind(kind), ns);
  const std::optional<Json> existing = find(*res, name);
  if (!existing) {
    res->create(doc);
    return fmt::format("create {}/{} namespace: {}\n", kind, name, ns);
  }
  const Json& labels = (*existing)["metadata"].value("labels", Json::object());
  const std::string owner = labels.is_object() ? labels.value(kRepositoryLabel, "") : "";
  // An object without the label has an empty owner and is refused as well, so one made by hand or
  // by another repository is not overwritten.
  if (owner != repo.metadata.name)
    throw base::Error(
        fmt::format("{} '{}' in namespace '{}' already exists and is not owned by this repository",
                    kind, name, ns));
  // Only the spec and the annotations decide; a field missing on both sides counts as equal.
  // Skipping the update spares a write on each sync of an unchanged repository.
  if (existing->value("spec", Json()) == doc.value("spec", Json()) &&
      (*existing)["metadata"].value("annotations", Json()) ==
          doc["metadata"].value("annotations", Json()))
    return "";
  // Ties the update to the object just read: if someone changed it since, the server answers with
  // a conflict, which fails this pass.
  doc["metadata"]["resourceVersion"] = (*existing)["metadata"]["resourceVersion"];
  res->update(doc);
  return fmt::format("update {}/{} namespace: {}\n", kind, name, ns);
}

// `status` must be the object that set_reconciling was called on, so that the same conditions are
// brought to their end. Each outcome resets the other's counter: after 3 failures, one success
// leaves 0 failures and 1 success, and the backoff starts anew.
void RepositoryReconciler::record_completed(apis::PackageRepository& repo,
                                            pkg::packageinstall::Status& status,
                                            const std::optional<Failure>& failure) {
  if (failure) {
    status.set_reconcile_completed(&failure->error);
    status.set_useful_error_message(failure->useful_message);
    repo.status.consecutive_reconcile_failures++;
    repo.status.consecutive_reconcile_successes = 0;
  } else {
    status.set_reconcile_completed(nullptr);
    repo.status.consecutive_reconcile_successes++;
    repo.status.consecutive_reconcile_failures = 0;
  }
  repo.status.generic = status.result();
  write_status(repo);
  pkg::app::KeyValues kv{{"namespace", repo.metadata.namespace_}, {"name", repo.metadata.name}};
  if (failure) kv.emplace_back("error", failure->error.what());
  log_.info(failure ? "Reconcile failed" : "Reconcile succeeded", kv);
}

}  // namespace sandbox::controller
