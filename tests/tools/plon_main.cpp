// Stand-in for the deployment tool: `plon deploy | inspect | delete` applying to a cluster through
// Debian's kubectl. The application's record (label value, resources, namespaces, kinds) is kept in
// a ConfigMap named after the application in its namespace; deploy labels every resource with
// "plon.r7mq.io/app", applies them, deletes what the previous deploy had and this one has not, and
// writes the metadata file. The kubeconfig comes from PLON_KUBECONFIG_YAML (its
// ${PLON_KUBERNETES_SERVICE_HOST_PORT} filled from KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT), or from --kubeconfig=PATH, else kubectl's own default.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "standin_support.h"
#include "yaml/yaml.h"

namespace fs = std::filesystem;
using standin::fail;
using standin::Json;

namespace {

// Also written to the metadata as labelKey, so a reader can build a selector from the metadata
// alone.
constexpr const char* kLabelKey = "plon.r7mq.io/app";

// Taken by all three commands in the joined form `--name=value`. The values are dropped, apart
// from --filter, which is kept and checked. A name with neither a set entry nor a branch of its
// own in parse_args ends in "unknown flag".
const std::set<std::string> kCommon = {"--column",
                                       "--debug",
                                       "--json",
                                       "--tty",
                                       "--dangerous-ignore-failing-api-services",
                                       "--dangerous-scope-to-fallback-allowed-namespaces",
                                       "--filter",
                                       "--filter-age",
                                       "--filter-kind",
                                       "--filter-kind-name",
                                       "--filter-kind-ns",
                                       "--filter-kind-ns-name",
                                       "--filter-name",
                                       "--filter-ns",
                                       "--kube-api-qps",
                                       "--kube-api-burst"};
const std::set<std::string> kChangeControl = {"--diff-changes",
                                              "--diff-against-last-applied",
                                              "--diff-context",
                                              "--diff-line-numbers",
                                              "--diff-mask",
                                              "--diff-run",
                                              "--diff-summary",
                                              "--apply-check-interval",
                                              "--apply-concurrency",
                                              "--apply-default-update-strategy",
                                              "--apply-ignored",
                                              "--apply-timeout",
                                              "--exit-early-on-apply-error",
                                              "--wait",
                                              "--wait-check-interval",
                                              "--wait-concurrency",
                                              "--wait-ignored",
                                              "--wait-timeout",
                                              "--exit-early-on-wait-error"};
const std::set<std::string> kDeployOnly = {"--dangerous-allow-empty-list-of-resources",
                                           "--existing-non-labeled-resources-check",
                                           "--existing-non-labeled-resources-check-concurrency",
                                           "--dangerous-override-ownership-of-existing-resources",
                                           "--logs",
                                           "--logs-all",
                                           "--app-changes-max-to-keep",
                                           "--labels",
                                           "--patch"};
const std::set<std::string> kInspectOnly = {"--raw", "--status", "--tree"};

// Decided by the kind name alone, without the API group. A kind missing here counts as namespaced,
// so deploy gives it a namespace; a listed kind loses any namespace its document sets.
const std::set<std::string> kClusterScoped = {"Namespace",
                                              "ClusterRole",
                                              "ClusterRoleBinding",
                                              "CustomResourceDefinition",
                                              "PersistentVolume",
                                              "StorageClass",
                                              "PriorityClass",
                                              "APIService",
                                              "MutatingWebhookConfiguration",
                                              "ValidatingWebhookConfiguration",
                                              "Node"};

struct Options {
  std::string command;
  std::string app;
  std::string prev_app;
  std::string ns;
  std::string kubeconfig_flag;
  std::string metadata_file;
  std::string file;
  std::string filter;
  std::string into_ns;
  std::vector<std::pair<std::string, std::string>> map_ns;
  std::map<std::string, std::string> labels;
  bool yes = false;
};

// One `--map-ns SRC=DST`; every one given counts.
void add_map_ns(Options& o, const std::string& m) {
  const std::size_t e = m.find('=');
  // SRC and DST must both be non-empty: `a=b` has e = 1 and size 3 and passes, while `=b` (e = 0)
  // and `a=` (e + 1 = 2 = size) fail. A further = belongs to DST.
  if (e == std::string::npos || e == 0 || e + 1 == m.size())
    fail("--map-ns expects SRC=DST, got " + m);
  o.map_ns.emplace_back(m.substr(0, e), m.substr(e + 1));
}

// Picks the raw option names for the command, tries the branches for single flags first and the
// raw set last, then checks what must hold for the whole set. Problems throw through fail before
// anything has touched the cluster.
Options parse_args(const std::vector<std::string>& args) {
  if (args.empty()) fail("expected a command: deploy, inspect or delete");
  Options o;
  o.command = args[0];
  std::set<std::string> raw = kCommon;
  if (o.command == "deploy") {
    raw.insert(kChangeControl.begin(), kChangeControl.end());
    raw.insert(kDeployOnly.begin(), kDeployOnly.end());
  } else if (o.command == "delete") {
    raw.insert(kChangeControl.begin(), kChangeControl.end());
  } else if (o.command == "inspect") {
    raw.insert(kInspectOnly.begin(), kInspectOnly.end());
  } else {
    fail("unknown command " + o.command);
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) fail("flag " + a + " needs a value");
      return args[++i];
    };
    // Without an = sign eq is npos and substr gives the whole argument; `--wait-timeout=5m` gives
    // the name `--wait-timeout`. Only the first = counts, so `--map-ns=a=b` passes `a=b` on.
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    const bool deploy = o.command == "deploy";
    if (a == "--app" || a == "-a") {
      o.app = value();
    } else if (a == "--prev-app") {
      o.prev_app = value();
    } else if (a == "--namespace" || a == "-n") {
      o.ns = value();
    } else if (name == "--kubeconfig" && eq != std::string::npos) {
      o.kubeconfig_flag = a.substr(eq + 1);
    } else if (a == "--yes" || a == "-y") {
      o.yes = true;
    } else if (deploy && a == "--app-metadata-file-output") {
      o.metadata_file = value();
    } else if (deploy && (a == "-f" || a == "--file")) {
      o.file = value();
    } else if (deploy && name == "--into-ns") {
      // Given apart (`--into-ns NS`) or as a raw option (`--into-ns=NS`): the last one counts.
      o.into_ns = eq == std::string::npos ? value() : a.substr(eq + 1);
      if (o.into_ns.empty()) fail("--into-ns expects a namespace");
    } else if (deploy && name == "--map-ns") {
      add_map_ns(o, eq == std::string::npos ? value() : a.substr(eq + 1));
    } else if (o.command == "inspect" && a == "--filter") {
      o.filter = value();
    } else if (o.command == "inspect" && a == "--tty") {
    } else if (eq != std::string::npos && raw.contains(name)) {
      if (name == "--filter") o.filter = a.substr(eq + 1);
      if (name == "--labels") {
        const std::string kv = a.substr(eq + 1);
        // Split at the first =, so `a=b=c` sets label a to `b=c`. The value may be empty, the key
        // may not, and a repeated key keeps its last value.
        const std::size_t e = kv.find('=');
        if (e == std::string::npos || e == 0) fail("--labels expects KEY=VALUE, got " + kv);
        o.labels[kv.substr(0, e)] = kv.substr(e + 1);
      }
    } else {
      fail("unknown flag " + a);
    }
  }
  if (o.app.empty()) fail("expected --app");
  if (!o.yes) fail("expected --yes (no terminal to confirm on)");
  if (o.command == "deploy" && o.file != "-") fail("deploy reads its resources from -f -");
  if (!o.filter.empty()) {
    try {
      Json parsed = Json::parse(o.filter);
      static_cast<void>(parsed);
    } catch (const std::exception&) {
      fail("--filter is not JSON: " + o.filter);
    }
  }
  return o;
}

std::string now_clock() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%I:%M:%S%p", &tm);
  std::string s = buf;
  if (s.starts_with("0")) s.erase(0, 1);
  return s;
}

void say(const std::string& line) { std::cout << now_clock() << ": " << line << std::endl; }

// kubectl with the resolved kubeconfig and namespace.
class Kubectl {
 public:
  // The environment variable wins over the flag if it is not empty; with neither, kubeconfig_
  // stays empty and no --kubeconfig is passed on. Text from the variable is written below tmp, so
  // that directory must outlive this object.
  Kubectl(const Options& o, const std::string& tmp) {
    if (const char* yaml = std::getenv("PLON_KUBECONFIG_YAML"); yaml && *yaml) {
      std::string text = yaml;
      const std::string placeholder = "${PLON_KUBERNETES_SERVICE_HOST_PORT}";
      // Only the first occurrence is filled in, and the two service variables are required only
      // when the placeholder is there. Host h and port 443 give `h:443`.
      if (const std::size_t at = text.find(placeholder); at != std::string::npos) {
        const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
        const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
        if (!host || !*host || !port || !*port)
          fail("kubeconfig needs KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT");
        text.replace(at, placeholder.size(), std::string(host) + ":" + port);
      }
      kubeconfig_ = (fs::path(tmp) / "kubeconfig").string();
      standin::write_file(kubeconfig_, text, 0600);
      config_ = yaml::parse(text);
    } else if (!o.kubeconfig_flag.empty()) {
      if (o.kubeconfig_flag == "/dev/null")
        fail("--kubeconfig=/dev/null given but PLON_KUBECONFIG_YAML is empty");
      kubeconfig_ = o.kubeconfig_flag;
      config_ = yaml::parse(standin::read_file(kubeconfig_));
    }
    // Must come after config_ is filled, because context_namespace reads it; earlier it would find
    // a null config and answer "default".
    ns_ = o.ns.empty() ? context_namespace() : o.ns;
  }

  const std::string& ns() const { return ns_; }

  // Puts --kubeconfig ahead of the subcommand and returns what kubectl wrote to stdout. A non-zero
  // exit throws in standin::run_tool, so the steps after a failed call do not run.
  std::string run(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
    std::vector<std::string> full;
    if (!kubeconfig_.empty()) full = {"--kubeconfig", kubeconfig_};
    full.insert(full.end(), args.begin(), args.end());
    return standin::run_tool("kubectl", full, std::move(in));
  }

  // The object, or null when it does not exist.
  Json get(const std::string& kind, const std::string& ns, const std::string& name) {
    // --ignore-not-found turns a missing object into a successful exit with blank output, which
    // the test below looks for. Other errors, such as an unreachable server, still throw and are
    // not mistaken for absence.
    std::vector<std::string> args{"get", kind, name, "--ignore-not-found", "-o", "json"};
    if (!ns.empty()) args.insert(args.end(), {"-n", ns});
    const std::string out = run(args);
    if (out.find_first_not_of(" \n") == std::string::npos) return nullptr;
    return Json::parse(out);
  }

 private:
  std::string context_namespace() const {
    // config_ is null when no kubeconfig was loaded. An unknown current context, or one with an
    // empty or missing namespace, ends in the same "default" below.
    if (!config_.is_object()) return "default";
    const std::string current = config_.value("current-context", "");
    for (const Json& c : config_.value("contexts", Json::array())) {
      if (c.value("name", "") == current && c.contains("context") && c["context"].is_object() &&
          c["context"].value("namespace", "") != "")
        return c["context"]["namespace"].get<std::string>();
    }
    return "default";
  }

  std::string kubeconfig_;
  Json config_;
  std::string ns_;
};

// Kind with its group for kubectl ("configmaps" style names are not needed: Kind.group works).
std::string kubectl_type(const Json& r) {
  // The version is left out: apps/v1 with Deployment gives Deployment.apps, and v1 with ConfigMap,
  // which has no slash, gives plain ConfigMap. ref_key builds on this, so moving a resource to
  // another version of its group does not make it look new.
  const std::string api = r.value("apiVersion", "");
  const std::size_t slash = api.find('/');
  const std::string kind = r.value("kind", "");
  return slash == std::string::npos ? kind : kind + "." + api.substr(0, slash);
}

// The state that links one deploy to the next: label_value is carried over unchanged, resources is
// what pruning and deletion work from, and namespaces and used_gks describe the last deploy for
// readers of the metadata.
struct Record {
  std::string label_value;
  std::vector<Json> resources;  // {apiVersion, kind, namespace, name}
  std::vector<std::string> namespaces;
  Json used_gks = Json::array();
};

// No ConfigMap means no such app and gives nullopt. One that exists but cannot be read stops the
// command: taken as absent, it would make deploy pick a new label value and skip pruning.
std::optional<Record> load_record(Kubectl& k, const std::string& app) {
  const Json cm = k.get("configmap", k.ns(), app);
  if (cm.is_null()) return std::nullopt;
  Record r;
  try {
    const Json spec = Json::parse(cm.at("data").at("spec").get<std::string>());
    r.label_value = spec.at("labelValue").get<std::string>();
    for (const Json& x : spec.at("resources")) r.resources.push_back(x);
    r.namespaces = spec.at("lastChange").at("namespaces").get<std::vector<std::string>>();
    r.used_gks = spec.at("usedGKs");
  } catch (const std::exception& e) {
    fail("app record " + app + " is malformed: " + e.what());
  }
  return r;
}

// Shared by the ConfigMap and the metadata file. load_record reads these keys back, so renaming
// one also makes the records already stored in clusters unreadable.
Json meta_json(const Record& r) {
  return {{"labelKey", kLabelKey},
          {"labelValue", r.label_value},
          {"lastChange", {{"namespaces", r.namespaces}}},
          {"usedGKs", r.used_gks}};
}

// apply lets the same call create the ConfigMap on a first deploy and update it later. The record
// is dumped to text because ConfigMap data values are strings, hence the second parse in
// load_record.
void save_record(Kubectl& k, const std::string& app, const Record& r) {
  Json spec = meta_json(r);
  spec["resources"] = r.resources;
  const Json cm = {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata",
       {{"name", app}, {"namespace", k.ns()}, {"labels", {{"plon.r7mq.io/is-app", "true"}}}}},
      {"data", {{"spec", spec.dump()}}}};
  k.run({"apply", "--validate=false", "-f", "-"}, cm.dump());
}

// Identity of a resource across deploys, for example `Deployment.apps|web|api` for namespace web
// and name api; a cluster-scoped one has an empty middle part. Since the namespace counts, moving
// a resource to another one applies a new object and prunes the old.
std::string ref_key(const Json& r) {
  return kubectl_type(r) + "|" + r.value("namespace", "") + "|" + r.value("name", "");
}

// --ignore-not-found lets a repeated run pass over what an earlier one already deleted. With
// --wait=false kubectl returns before finalizers are done, so the object may still exist after the
// line is printed.
void delete_resource(Kubectl& k, const Json& r) {
  std::vector<std::string> args{"delete", kubectl_type(r), r.value("name", ""),
                                "--ignore-not-found", "--wait=false"};
  if (!r.value("namespace", "").empty()) args.insert(args.end(), {"-n", r.value("namespace", "")});
  k.run(args);
  say("delete " + r.value("kind", "") + "/" + r.value("name", "") +
      (r.value("namespace", "").empty() ? "" : " namespace: " + r.value("namespace", "")));
}

// The order matters: normalize all documents, load the old record, build the new one, apply,
// prune, save the record, write the metadata. A kubectl failure throws and leaves out the later
// steps, so until save_record succeeds the next attempt starts from the old record.
int deploy(const Options& o, Kubectl& k) {
  std::vector<Json> objects = standin::parse_yaml_stream(standin::read_stdin(), "standard input");
  for (Json& obj : objects) {
    if (!obj.is_object() || !obj.contains("apiVersion") || !obj["apiVersion"].is_string() ||
        !obj.contains("kind") || !obj["kind"].is_string() || !obj.contains("metadata") ||
        !obj["metadata"].is_object() || !obj["metadata"].contains("name") ||
        !obj["metadata"]["name"].is_string())
      fail("every document must be a resource with apiVersion, kind and metadata.name");
    const bool cluster_scoped = kClusterScoped.contains(obj["kind"].get<std::string>());
    Json& meta = obj["metadata"];
    if (cluster_scoped) {
      meta.erase("namespace");
    } else {
      std::string ns = meta.value("namespace", "");
      bool mapped = false;
      // There is no break, so each pair sees the result of the ones before it: with `a=b` and then
      // `b=c`, namespace a becomes b and then c. A document without a namespace matches no pair,
      // as SRC cannot be empty.
      for (const auto& [from, to] : o.map_ns)
        if (ns == from) ns = to, mapped = true;
      // Applies only where no pair matched; the Kubectl namespace then fills what is still empty.
      // From here on each namespaced object names its namespace, which ref_key and the apply of
      // one mixed list rely on.
      if (!mapped && !o.into_ns.empty()) ns = o.into_ns;
      meta["namespace"] = ns.empty() ? k.ns() : ns;
    }
  }
  if (objects.empty()) fail("expected at least one resource to deploy");

  std::optional<Record> old = load_record(k, o.app);
  bool took_over = false;
  // Tried only while the new name has no record, so --prev-app has no effect once a deploy under
  // the new name has saved one.
  if (!old && !o.prev_app.empty()) {
    old = load_record(k, o.prev_app);
    took_over = old.has_value();
  }
  Record rec;
  if (old) {
    // Reusing the value keeps the label on existing resources unchanged, also after a takeover
    // from the previous name.
    rec.label_value = old->label_value;
  } else {
    std::mt19937_64 rng{std::random_device{}()};
    // The remainder is 0 to 8999999999999999999 and the offset is 1000000000000000000, so the
    // value has 19 digits in every case, and the largest, 9999999999999999999, still fits in 64
    // unsigned bits.
    rec.label_value = std::to_string(rng() % 9000000000000000000ull + 1000000000000000000ull);
  }

  std::set<std::string> namespaces;
  std::set<std::pair<std::string, std::string>> gks;
  std::set<std::string> keep;
  for (Json& obj : objects) {
    // operator[] adds the labels mapping when a document has none, and replaces a value the
    // document brought along for this key.
    obj["metadata"]["labels"][kLabelKey] = rec.label_value;
    for (const auto& [lk, lv] : o.labels) obj["metadata"]["labels"][lk] = lv;
    const std::string api = obj["apiVersion"].get<std::string>();
    const std::size_t slash = api.find('/');
    // A set, so two Deployments of the group apps give one pair. The core API, whose apiVersion
    // has no slash, gets an empty group.
    gks.insert(
        {slash == std::string::npos ? "" : api.substr(0, slash), obj["kind"].get<std::string>()});
    Json ref = {{"apiVersion", api},
                {"kind", obj["kind"]},
                {"name", obj["metadata"]["name"]},
                {"namespace", obj["metadata"].value("namespace", "")}};
    if (!ref["namespace"].get<std::string>().empty())
      namespaces.insert(ref["namespace"].get<std::string>());
    keep.insert(ref_key(ref));
    rec.resources.push_back(ref);
  }
  rec.namespaces.assign(namespaces.begin(), namespaces.end());
  for (const auto& [g, kind] : gks) rec.used_gks.push_back({{"Group", g}, {"Kind", kind}});

  // Counted ahead of the work because the first progress line shows the total. With 3 documents
  // and an old record of 4 resources, 2 of them kept, pruned is 2 and total is 5.
  std::size_t pruned = 0;
  if (old)
    for (const Json& r : old->resources) pruned += keep.contains(ref_key(r)) ? 0 : 1;
  const std::size_t total = objects.size() + pruned;
  std::cout << "Target cluster\n\nChanges\n\n";
  for (const Json& r : rec.resources)
    std::cout << r.value("namespace", "") << "  " << r.value("name", "") << "  "
              << r.value("kind", "") << "  apply\n";
  std::cout << "\n" << std::flush;
  say("---- applying " + std::to_string(total) + " changes [0/" + std::to_string(total) +
      " done] ----");

  Json list = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", objects}};
  // One List means one kubectl call for all objects. It runs before pruning: if it fails, nothing
  // the app had before is deleted.
  const std::string applied = k.run({"apply", "--validate=false", "-f", "-"}, list.dump());
  std::cout << applied << std::flush;
  // The record is saved only after this loop. If a deletion fails, the old record still lists the
  // leftovers and the next deploy tries them again.
  if (old)
    for (const Json& r : old->resources)
      if (!keep.contains(ref_key(r))) delete_resource(k, r);

  save_record(k, o.app, rec);
  // Comes after the new record is stored, so that a failure in between cannot leave the app
  // without one.
  if (took_over) k.run({"delete", "configmap", o.prev_app, "-n", k.ns(), "--ignore-not-found"});
  if (!o.metadata_file.empty()) {
    // Written whole under a temporary name, then renamed.
    const std::string tmp = o.metadata_file + ".tmp";
    standin::write_file(tmp, yaml::emit(meta_json(rec)), 0600);
    // The temporary file is in the same directory, so the rename replaces the target in one step
    // and a reader sees the old or the new content in full. A failure here throws after the
    // cluster has already changed.
    fs::rename(tmp, o.metadata_file);
  }
  say("---- applying complete [" + std::to_string(total) + "/" + std::to_string(total) +
      " done] ----");
  say("---- waiting complete [" + std::to_string(total) + "/" + std::to_string(total) +
      " done] ----");
  std::cout << "\nSucceeded\n";
  return 0;
}

// Works from the record and not from the label, so it deletes exactly what the last saved deploy
// listed. name follows the record that was found, so the matching ConfigMap goes at the end.
int remove(const Options& o, Kubectl& k) {
  std::optional<Record> rec = load_record(k, o.app);
  std::string name = o.app;
  if (!rec && !o.prev_app.empty()) {
    rec = load_record(k, o.prev_app);
    name = o.prev_app;
  }
  // A missing app counts as success, so a delete can be repeated; inspect treats the same case as
  // a failure.
  if (!rec) {
    std::cout << "App '" << o.app << "' (namespace: " << k.ns()
              << ") does not exist\n\nSucceeded\n";
    return 0;
  }
  const std::string n = std::to_string(rec->resources.size());
  std::cout << "Target cluster\n\nChanges\n\n" << std::flush;
  say("---- applying " + n + " changes [0/" + n + " done] ----");
  for (const Json& r : rec->resources) delete_resource(k, r);
  // Comes last, so that a failed deletion leaves the record in place for another try.
  k.run({"delete", "configmap", name, "-n", k.ns(), "--ignore-not-found"});
  say("---- applying complete [" + n + "/" + n + " done] ----");
  std::cout << "\nSucceeded\n";
  return 0;
}

int inspect(const Options& o, Kubectl& k) {
  std::optional<Record> rec = load_record(k, o.app);
  if (!rec) fail("App '" + o.app + "' (namespace: " + k.ns() + ") does not exist");
  std::cout << "Resources in app '" << o.app << "'\n\n";
  std::cout << "Namespace  Name  Kind  Owner  Rs  Ri\n";
  std::size_t n = 0;
  for (const Json& r : rec->resources) {
    // The record only says what was deployed, so each resource is looked up. Those gone from the
    // cluster are skipped and not counted: 3 recorded with one deleted by hand prints `2
    // resources`.
    const Json live = k.get(kubectl_type(r), r.value("namespace", ""), r.value("name", ""));
    if (live.is_null()) continue;
    ++n;
    const std::string ns = r.value("namespace", "");
    std::cout << (ns.empty() ? "(cluster)" : ns) << "  " << r.value("name", "") << "  "
              << r.value("kind", "") << "  plon  ok  -\n";
  }
  std::cout << "\nRs: Reconcile state\nRi: Reconcile information\n\n"
            << n << " resources\n\nSucceeded\n";
  return 0;
}

int body(const std::vector<std::string>& args) {
  const Options o = parse_args(args);
  // Declared before k, which may keep a kubeconfig in it, and so destroyed after k. The directory
  // is cleaned up on return and also when a Failure passes through to run_main.
  standin::TempDir tmp("plon-standin-");
  ::chmod(tmp.path().c_str(), 0700);
  Kubectl k(o, tmp.path());
  if (o.command == "deploy") return deploy(o, k);
  if (o.command == "delete") return remove(o, k);
  return inspect(o, k);
}

}  // namespace

int main(int argc, char** argv) { return standin::run_main("plon", argc, argv, body); }
