#include "sandbox/controller/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "apis/datapackaging.h"
#include "base/error.h"
#include "base/files.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "pkg/packageinstall/status.h"
#include "yaml/yaml.h"

namespace sandbox::controller {
namespace {

namespace fs = std::filesystem;
using Json = kube::Json;
using namespace std::chrono_literals;

constexpr auto kSyncPeriod = std::chrono::nanoseconds(30s);

const kube::GroupVersionResource& gvr_for_kind(std::string_view kind) {
  return kind == "Package" ? kube::gvrs::kPackages : kube::gvrs::kPackageMetadatas;
}

std::chrono::nanoseconds sync_period(const apis::PackageRepository& repo) {
  auto p = repo.spec.sync_period ? repo.spec.sync_period->value : kSyncPeriod;
  return std::max(p, kSyncPeriod);
}

std::chrono::nanoseconds failure_sync_period(const apis::PackageRepository& repo) {
  const auto n = repo.status.consecutive_reconcile_failures;
  const auto sync = sync_period(repo);
  if (n > 0 && n < 30) {
    const auto backoff = std::chrono::nanoseconds(std::chrono::seconds(std::int64_t{1} << n));
    if (backoff < sync) return backoff;
  }
  return sync;
}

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

bool failed(const apis::PackageRepository& repo) {
  for (const auto& c : repo.status.generic.conditions)
    if (c.type == apis::kConditionReconcileFailed || c.type == apis::kConditionDeleteFailed)
      return true;
  return false;
}

std::chrono::nanoseconds jitter() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 5000)(rng));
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

// A refused or failed request the server may well serve on the next try.
bool transient(const base::Error& e) {
  const auto& status = e.status();
  return kube::is_too_many_requests(e) || (status && status->code >= 500);
}

// Runs one API request, again after a short pause when the server answered with a transient
// error (up to 5 attempts).
template <class F>
auto api(F fn) -> decltype(fn()) {
  for (int attempt = 1;; ++attempt) {
    try {
      return fn();
    } catch (const base::Error& e) {
      if (!transient(e) || attempt >= 5) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
}

std::string label_selector(const apis::PackageRepository& repo) {
  return std::string(kRepositoryLabel) + "=" + repo.metadata.name;
}

}  // namespace

std::vector<Json> read_repository_documents(const std::string& dir) {
  fs::path root = fs::path(dir) / "packages";
  if (!fs::is_directory(root)) root = dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext == ".yml" || ext == ".yaml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Json> docs;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& file : files) {
    const std::string rel = fs::relative(file, dir).string();
    std::vector<Json> parsed;
    try {
      parsed = yaml::parse_all(base::read_file(file.string()));
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("Reading {}: {}", rel, e.what()));
    }
    for (Json& doc : parsed) {
      if (doc.is_null()) continue;
      const std::string kind = doc.is_object() && doc.value("kind", Json()).is_string()
                                   ? doc["kind"].get<std::string>()
                                   : std::string();
      const std::string api_version = doc.is_object() && doc.value("apiVersion", Json()).is_string()
                                          ? doc["apiVersion"].get<std::string>()
                                          : std::string();
      if ((kind != "Package" && kind != "PackageMetadata") ||
          api_version != apis::kDataPackagingApiVersion)
        throw base::Error(fmt::format(
            "Reading {}: expected only Package and PackageMetadata documents of {}, found kind "
            "'{}' of '{}'",
            rel, apis::kDataPackagingApiVersion, kind, api_version));
      Json& meta = doc["metadata"];
      if (!meta.is_object()) meta = Json::object();
      std::string name =
          meta.value("name", Json()).is_string() ? meta["name"].get<std::string>() : std::string();
      if (name.empty() && kind == "Package") {
        const Json& spec = doc.value("spec", Json::object());
        if (spec.is_object() && spec.value("refName", Json()).is_string() &&
            spec.value("version", Json()).is_string())
          name = spec["refName"].get<std::string>() + "." + spec["version"].get<std::string>();
      }
      if (name.empty())
        throw base::Error(fmt::format("Reading {}: a {} without a name", rel, kind));
      meta["name"] = name;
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

std::chrono::nanoseconds RepositoryReconciler::reconcile(const std::string& ns,
                                                         const std::string& name) {
  Json object;
  try {
    object =
        api([&] { return client_->resource(kube::gvrs::kPackageRepositories, ns)->get(name); });
  } catch (const base::Error& e) {
    if (kube::is_not_found(e)) return {};
    throw;
  }
  auto repo = apis::decode<apis::PackageRepository>(object, "PackageRepository");
  if (repo.metadata.deletion_timestamp) {
    reconcile_delete(repo);
    return {};
  }
  return reconcile_install(repo);
}

void RepositoryReconciler::write_status(apis::PackageRepository& repo) {
  auto res = client_->resource(kube::gvrs::kPackageRepositories, repo.metadata.namespace_);
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      auto fresh = apis::decode<apis::PackageRepository>(
          api([&] { return res->get(repo.metadata.name); }), "PackageRepository");
      if (fresh.status == repo.status) return;
      fresh.status = repo.status;
      Json j = fresh;
      api([&] { return res->update_status(j); });
      return;
    } catch (const base::Error& e) {
      if (!kube::is_conflict(e)) throw base::wrap(e, "Updating status: {}");
      last = e;
    }
  }
  throw base::wrap(*last, "Updating status: {}");
}

void RepositoryReconciler::set_finalizer(apis::PackageRepository& repo, bool present) {
  auto res = client_->resource(kube::gvrs::kPackageRepositories, repo.metadata.namespace_);
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      auto fresh = apis::decode<apis::PackageRepository>(
          api([&] { return res->get(repo.metadata.name); }), "PackageRepository");
      const bool changed = present ? fresh.metadata.add_finalizer(kRepositoryFinalizer)
                                   : fresh.metadata.remove_finalizer(kRepositoryFinalizer);
      if (changed) {
        Json j = fresh;
        j = api([&] { return res->update(j); });
        fresh = apis::decode<apis::PackageRepository>(j, "PackageRepository");
      }
      repo.metadata = fresh.metadata;
      return;
    } catch (const base::Error& e) {
      if (!kube::is_conflict(e)) throw base::wrap(e, "Updating finalizers: {}");
      last = e;
    }
  }
  throw base::wrap(*last, "Updating finalizers: {}");
}

std::string RepositoryReconciler::remove_stale(
    const apis::PackageRepository& repo, const std::map<std::string, std::set<std::string>>& keep) {
  std::string out;
  for (const std::string_view kind : {"Package", "PackageMetadata"}) {
    auto res = client_->resource(gvr_for_kind(kind), repo.metadata.namespace_);
    kube::ListOptions opts;
    opts.label_selector = label_selector(repo);
    const Json list = api([&] { return res->list(opts); });
    const auto it = keep.find(std::string(kind));
    for (const Json& item : list.value("items", Json::array())) {
      const std::string name = item["metadata"].value("name", "");
      if (it != keep.end() && it->second.contains(name)) continue;
      try {
        api([&] { return res->remove(name); });
      } catch (const base::Error& e) {
        if (!kube::is_not_found(e)) throw;
      }
      out += fmt::format("delete {}/{} namespace: {}\n", kind, name, repo.metadata.namespace_);
    }
  }
  return out;
}

void RepositoryReconciler::reconcile_delete(apis::PackageRepository& repo) {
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
  const auto now = std::chrono::system_clock::now();
  const bool generation_changed =
      repo.metadata.generation != repo.status.generic.observed_generation;
  if (repo.spec.paused) {
    if (generation_changed || repo.status.generic.friendly_description != "Canceled/paused") {
      repo.status.generic.observed_generation = repo.metadata.generation;
      repo.status.generic.friendly_description = "Canceled/paused";
      write_status(repo);
    }
    return {};
  }
  // A pass that ended before its outcome was written (still "Reconciling") is run again at once.
  if (!generation_changed && !repo.status.generic.is_reconciling()) {
    const auto last = last_reconcile(repo);
    if (last) {
      const auto period = failed(repo) ? failure_sync_period(repo) : sync_period(repo);
      const auto elapsed = now - *last;
      if (elapsed < period)
        return std::chrono::duration_cast<std::chrono::nanoseconds>(period - elapsed);
    }
  }

  log_.info("Reconciling repository",
            {{"namespace", repo.metadata.namespace_}, {"name", repo.metadata.name}});
  set_finalizer(repo, true);
  pkg::packageinstall::Status status(repo.status.generic, {});
  status.set_reconciling(repo.metadata);
  repo.status.generic = status.result();
  repo.status.fetch = apis::AppStatusFetch{};
  repo.status.fetch->started_at = apis::Time::now();
  write_status(repo);

  // Each step leaves its record; the first failure ends the pass with its error.
  std::optional<base::Error> failure;
  std::string useful;
  std::error_code ec;
  const fs::path dir = fs::path(work_folder_) / ("repo-" + repo.metadata.uid);
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "0");

  std::vector<Json> docs;
  {
    pkg::exec::CmdRunResult result;
    if (!repo.spec.fetch) {
      result.attach_errorf("Fetching resources: {}",
                           base::Error("Expected a fetch source in spec.fetch"));
    } else {
      try {
        auto tolvan = fetch_factory_.new_tolvan(repo.metadata.namespace_);
        tolvan.add_dir(app_fetch(*repo.spec.fetch), "0");
        result = tolvan.run(tolvan.config_bytes(), dir.string(), "repo-" + repo.metadata.uid);
      } catch (const base::Error& e) {
        result.attach_errorf("Fetching resources: {}", e);
      }
    }
    repo.status.fetch->stdout_ = result.Stdout;
    repo.status.fetch->stderr_ = result.Stderr;
    repo.status.fetch->exit_code = result.ExitCode;
    repo.status.fetch->error = result.Error ? std::string(result.Error->what()) : std::string();
    repo.status.fetch->updated_at = apis::Time::now();
    if (result.Error) {
      failure = *result.Error;
      useful = result.Stderr.empty() ? std::string(result.Error->what()) : result.Stderr;
    }
    write_status(repo);
  }

  if (!failure) {
    apis::AppStatusTemplate tpl;
    try {
      docs = read_repository_documents((dir / "0").string());
    } catch (const base::Error& e) {
      tpl.exit_code = 1;
      tpl.stderr_ = std::string(e.what()) + "\n";
      tpl.error = std::string("Templating dir: ") + e.what();
      failure = base::Error(tpl.error);
      useful = e.what();
    }
    tpl.updated_at = apis::Time::now();
    repo.status.template_ = tpl;
    write_status(repo);
  }

  if (!failure) {
    apis::AppStatusDeploy deploy;
    deploy.started_at = apis::Time::now();
    std::string out;
    std::map<std::string, std::set<std::string>> keep;
    try {
      for (Json doc : docs) {
        const std::string kind = doc["kind"];
        const std::string name = doc["metadata"]["name"];
        doc["metadata"]["namespace"] = repo.metadata.namespace_;
        doc["metadata"]["labels"][std::string(kRepositoryLabel)] = repo.metadata.name;
        keep[kind].insert(name);
        auto res = client_->resource(gvr_for_kind(kind), repo.metadata.namespace_);
        std::optional<Json> existing;
        try {
          existing = api([&] { return res->get(name); });
        } catch (const base::Error& e) {
          if (!kube::is_not_found(e)) throw;
        }
        if (!existing) {
          api([&] { return res->create(doc); });
          out += fmt::format("create {}/{} namespace: {}\n", kind, name, repo.metadata.namespace_);
          continue;
        }
        const Json& labels = (*existing)["metadata"].value("labels", Json::object());
        const std::string owner = labels.is_object() ? labels.value(kRepositoryLabel, "") : "";
        if (owner != repo.metadata.name)
          throw base::Error(fmt::format(
              "{} '{}' in namespace '{}' already exists and is not owned by this repository", kind,
              name, repo.metadata.namespace_));
        if ((*existing).value("spec", Json()) == doc.value("spec", Json()) &&
            (*existing)["metadata"].value("annotations", Json()) ==
                doc["metadata"].value("annotations", Json()))
          continue;
        doc["metadata"]["resourceVersion"] = (*existing)["metadata"]["resourceVersion"];
        api([&] { return res->update(doc); });
        out += fmt::format("update {}/{} namespace: {}\n", kind, name, repo.metadata.namespace_);
      }
      out += remove_stale(repo, keep);
      out += "Succeeded\n";
    } catch (const base::Error& e) {
      deploy.exit_code = 1;
      deploy.stderr_ = std::string(e.what()) + "\n";
      deploy.error = std::string("Deploying: ") + e.what();
      failure = base::Error(deploy.error);
      useful = e.what();
    }
    deploy.stdout_ = out;
    deploy.finished = true;
    deploy.updated_at = apis::Time::now();
    repo.status.deploy = deploy;
  }
  fs::remove_all(dir, ec);

  if (failure) {
    status.set_reconcile_completed(&*failure);
    status.set_useful_error_message(useful);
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
  if (failure) kv.emplace_back("error", failure->what());
  log_.info(failure ? "Reconcile failed" : "Reconcile succeeded", kv);
  return failure ? failure_sync_period(repo) : sync_period(repo) + jitter();
}

}  // namespace sandbox::controller
