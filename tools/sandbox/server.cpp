#include "server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <fmt/format.h>
#include <httplib.h>

#include "base/error.h"
#include "base/text.h"
#include "base/files.h"
#include "certs.h"
#include "kube/errors.h"
#include "protobuf.h"

namespace sandbox {

namespace memstore = kube::memstore;
using kube::Json;

namespace {

const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const kube::GroupVersionResource kNodes{"", "v1", "nodes"};
const kube::GroupVersionResource kPackageInstalls{"packaging.ostrim.dev", "v1alpha1",
                                                  "packageinstalls"};

Json version_info() {
  return Json{{"major", "1"},
              {"minor", "32"},
              {"gitVersion", "v1.32.0-sandbox"},
              {"gitCommit", "0000000000000000000000000000000000000000"},
              {"gitTreeState", "clean"},
              {"buildDate", "2026-01-01T00:00:00Z"},
              {"goVersion", "go1.23.0"},
              {"compiler", "gc"},
              {"platform", "linux/amd64"}};
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void send_json(httplib::Response& res, int code, const Json& body) {
  res.status = code;
  res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  res.body += '\n';
  res.set_header("Content-Type", "application/json");
}

void send_error(httplib::Response& res, const base::Error& e) {
  const base::ApiStatus* st = base::find_status(e);
  base::ApiStatus status = st ? *st : base::ApiStatus{"InternalError", 500, e.what()};
  if (status.message.empty()) status.message = e.what();
  send_json(res, status.code, kube::status_to_json(status));
}

base::Error not_found_resource() {
  return kube::api_error(kube::kReasonNotFound, 404,
                         "the server could not find the requested resource");
}

std::string param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

bool truthy(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

Json parse_body(const httplib::Request& req) {
  if (req.body.empty()) throw kube::new_bad_request("the request has no body");
  std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/vnd.kubernetes.protobuf", 0) == 0) {
    return decode_protobuf_object(req.body);
  }
  try {
    return Json::parse(req.body);
  } catch (const Json::exception& e) {
    throw kube::new_bad_request(fmt::format("the request body is not valid JSON: {}", e.what()));
  }
}

std::string kubeconfig_text(const std::string& url, const std::string& ca_pem,
                            const std::string& token, const std::string& ns) {
  return fmt::format(
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- cluster:\n"
      "    certificate-authority-data: {}\n"
      "    server: {}\n"
      "  name: sandbox\n"
      "contexts:\n"
      "- context:\n"
      "    cluster: sandbox\n"
      "    namespace: {}\n"
      "    user: sandbox-admin\n"
      "  name: sandbox\n"
      "current-context: sandbox\n"
      "preferences: {{}}\n"
      "users:\n"
      "- name: sandbox-admin\n"
      "  user:\n"
      "    token: {}\n",
      base::base64_encode(ca_pem), url, ns, token);
}

// The OpenAPI v3 index: one entry per group version.
Json openapi_root(const memstore::Store& store) {
  Json paths = Json::object();
  for (const auto& info : store.resources()) {
    std::string key = info.gvr.group.empty() ? "api/" + info.gvr.version
                                             : "apis/" + info.gvr.group + "/" + info.gvr.version;
    paths[key] = {{"serverRelativeURL", "/openapi/v3/" + key + "?hash=sandbox"}};
  }
  return Json{{"paths", paths}};
}

// A minimal OpenAPI v3 document of one group version: the object paths with their operations,
// tagged with the kind and declaring the fieldValidation parameter, which is what clients look for
// to leave validation to the server. Schemas are open (the store keeps objects as given).
Json openapi_group_version(const memstore::Store& store, const std::string& key) {
  Json paths = Json::object();
  bool any = false;
  for (const auto& info : store.resources()) {
    std::string gv_key = info.gvr.group.empty() ? "api/" + info.gvr.version
                                                : "apis/" + info.gvr.group + "/" + info.gvr.version;
    if (gv_key != key) continue;
    any = true;
    Json gvk = {{"group", info.gvr.group}, {"version", info.gvr.version}, {"kind", info.kind}};
    Json params = Json::array(
        {{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
         {{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
         {{"name", "fieldManager"}, {"in", "query"}, {"schema", {{"type", "string"}}}}});
    Json responses = {{"200", {{"description", "OK"}}}};
    auto op = [&](const char* verb, const char* action) {
      return Json{{"operationId", std::string(verb) + info.kind},
                  {"parameters", params},
                  {"responses", responses},
                  {"x-kubernetes-action", action},
                  {"x-kubernetes-group-version-kind", gvk}};
    };
    std::string base =
        "/" + key + (info.namespaced ? "/namespaces/{namespace}/" : "/") + info.gvr.resource;
    paths[base] = {{"post", op("create", "post")}};
    paths[base + "/{name}"] = {{"put", op("replace", "put")}, {"patch", op("patch", "patch")}};
  }
  if (!any) return nullptr;
  Json schemas = Json::object();
  return Json{{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0-sandbox"}}},
              {"paths", paths},
              {"components", {{"schemas", schemas}}}};
}

}  // namespace

void seed_cluster(memstore::Store& store) {
  for (const char* ns : {"default", "kube-public", "kube-system"}) {
    try {
      store.create(kNamespaces, "", Json{{"metadata", {{"name", ns}}}});
    } catch (const base::Error& e) {
      if (!kube::is_already_exists(e)) throw;
    }
  }
  Json node = {{"apiVersion", "v1"},
               {"kind", "Node"},
               {"metadata",
                {{"name", "sandbox"},
                 {"labels",
                  {{"kubernetes.io/hostname", "sandbox"},
                   {"kubernetes.io/os", "linux"},
                   {"kubernetes.io/arch", "amd64"},
                   {"node-role.kubernetes.io/control-plane", ""}}}}},
               {"spec", Json::object()},
               {"status",
                {{"conditions",
                  {{{"type", "Ready"},
                    {"status", "True"},
                    {"reason", "KubeletReady"},
                    {"message", "sandbox node is ready"}}}},
                 {"addresses",
                  {{{"type", "InternalIP"}, {"address", "127.0.0.1"}},
                   {{"type", "Hostname"}, {"address", "sandbox"}}}},
                 {"nodeInfo",
                  {{"kubeletVersion", "v1.32.0-sandbox"},
                   {"osImage", "sandbox"},
                   {"operatingSystem", "linux"},
                   {"architecture", "amd64"},
                   {"containerRuntimeVersion", "none"},
                   {"kernelVersion", ""}}}}}};
  try {
    store.create(kNodes, "", node);
  } catch (const base::Error& e) {
    if (!kube::is_already_exists(e)) throw;
  }
}

void seed_packageinstalls(memstore::Store& store, std::int64_t count) {
  const std::int64_t per_namespace = 100;
  for (std::int64_t i = 0; i < count; ++i) {
    std::string ns = fmt::format("bench-{:03}", i / per_namespace);
    if (i % per_namespace == 0) {
      try {
        store.create(kNamespaces, "", Json{{"metadata", {{"name", ns}}}});
      } catch (const base::Error& e) {
        if (!kube::is_already_exists(e)) throw;
      }
    }
    std::string name = fmt::format("pkgi-{:05}", i);
    store.add(
        Json{{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
             {"kind", "PackageInstall"},
             {"metadata",
              {{"name", name},
               {"namespace", ns},
               {"labels", {{"bench", "list"}}},
               {"annotations", {{"packaging.ostrim.dev/package", name + "-" + ns}}},
               {"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}},
             {"spec",
              {{"serviceAccountName", name + "-" + ns + "-sa"},
               {"packageRef",
                {{"refName", "web.example.com"}, {"versionSelection", {{"constraints", "1.2.0"}}}}},
               {"values", {{{"secretRef", {{"name", name + "-" + ns + "-values"}}}}}}}},
             {"status",
              {{"conditions", {{{"type", "ReconcileSucceeded"}, {"status", "True"}}}},
               {"friendlyDescription", "Reconcile succeeded"},
               {"observedGeneration", 1},
               {"version", "1.2.0"},
               {"lastAttemptedVersion", "1.2.0"}}}});
  }
}

struct Server::Impl {
  Options options;
  std::shared_ptr<memstore::Store> store;
  std::string token;
  Certificates certs;
  std::unique_ptr<httplib::SSLServer> http;
  std::thread thread;
  std::mutex rng_mu;
  std::mt19937_64 rng{std::random_device{}()};
  std::atomic<std::uint64_t> fault_counter{0};
  std::atomic<bool> stopping{false};
  bool state_ready = false;  // the store holds a loaded or seeded state worth saving

  double roll() {
    std::lock_guard lock(rng_mu);
    return std::uniform_real_distribution<double>(0, 1)(rng);
  }

  bool authorised(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0) return false;
    std::string presented = auth.substr(prefix.size());
    // Constant-time comparison for the admin token.
    bool same = presented.size() == token.size();
    unsigned char diff = 0;
    for (std::size_t i = 0; i < presented.size() && i < token.size(); ++i) {
      diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
    }
    if (same && diff == 0) return true;
    return store->issued_token(presented);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Offer gzip only, as the real server does: the HTTP library would otherwise pick brotli at
    // its slowest setting for large lists. The request object is the server's own mutable one.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto enc = headers.find("Accept-Encoding");
    if (enc != headers.end()) {
      bool gzip = enc->second.find("gzip") != std::string::npos;
      headers.erase("Accept-Encoding");
      if (gzip) headers.emplace("Accept-Encoding", "gzip");
    }
    if (options.faults.latency.count() > 0) std::this_thread::sleep_for(options.faults.latency);
    if (req.path == "/healthz" || req.path == "/livez" || req.path == "/readyz") {
      res.set_content("ok", "text/plain");
      return;
    }
    if (!authorised(req)) {
      send_json(res, 401,
                kube::status_to_json(base::ApiStatus{"Unauthorized", 401, "Unauthorized"}));
      return;
    }
    if (options.faults.error_rate > 0 && roll() < options.faults.error_rate) {
      if (fault_counter++ % 2 == 0) {
        send_json(res, 500,
                  kube::status_to_json(
                      base::ApiStatus{"InternalError", 500, "sandbox: injected server error"}));
      } else {
        res.set_header("Retry-After", "1");
        send_json(res, 429,
                  kube::status_to_json(
                      base::ApiStatus{"TooManyRequests", 429, "sandbox: injected throttling"}));
      }
      return;
    }

    std::vector<std::string> segs = split_path(req.path);
    bool get = req.method == "GET";
    auto discovery = [&](const Json& doc) {
      if (!get) {
        throw kube::new_method_not_allowed(
            fmt::format("the server does not allow this method on the requested resource"));
      }
      if (doc.is_null()) throw not_found_resource();
      send_json(res, 200, doc);
    };
    if (segs.empty()) throw not_found_resource();
    if (segs.size() == 1 && segs[0] == "version") return discovery(version_info());
    std::string group, version;
    std::vector<std::string> rest;
    if (segs[0] == "api") {
      if (segs.size() == 1) return discovery(store->api_versions());
      if (segs[1] != "v1") throw not_found_resource();
      version = "v1";
      rest.assign(segs.begin() + 2, segs.end());
    } else if (segs[0] == "apis") {
      if (segs.size() == 1) return discovery(store->api_group_list());
      if (segs.size() == 2) return discovery(store->api_group(segs[1]));
      group = segs[1];
      version = segs[2];
      rest.assign(segs.begin() + 3, segs.end());
    } else if (segs[0] == "openapi" && segs.size() >= 2 && segs[1] == "v3") {
      if (segs.size() == 2) return discovery(openapi_root(*store));
      std::string key;
      for (std::size_t i = 2; i < segs.size(); ++i) key += (i > 2 ? "/" : "") + segs[i];
      return discovery(openapi_group_version(*store, key));
    } else {
      throw not_found_resource();
    }
    if (rest.empty()) {
      return discovery(store->api_resource_list(group.empty() ? version : group + "/" + version));
    }
    handle_resource(req, res, group, version, rest);
  }

  void handle_resource(const httplib::Request& req, httplib::Response& res,
                       const std::string& group, const std::string& version,
                       const std::vector<std::string>& rest) {
    std::string ns, resource, name, sub;
    if (rest[0] == "namespaces" && rest.size() >= 3 &&
        !(rest.size() == 3 && (rest[2] == "status" || rest[2] == "finalize"))) {
      if (rest.size() > 5) throw not_found_resource();
      ns = rest[1];
      resource = rest[2];
      if (rest.size() > 3) name = rest[3];
      if (rest.size() > 4) sub = rest[4];
    } else {
      if (rest.size() > 3) throw not_found_resource();
      resource = rest[0];
      if (rest.size() > 1) name = rest[1];
      if (rest.size() > 2) sub = rest[2];
    }
    kube::GroupVersionResource gvr{group, version, resource};
    const memstore::ResourceInfo* info = store->find_resource(gvr);
    if (info == nullptr) throw not_found_resource();
    if (info->namespaced && ns.empty() && !name.empty()) throw not_found_resource();
    if (!info->namespaced && !ns.empty()) throw not_found_resource();
    if (!sub.empty() && !(sub == "status" && info->status_subresource) &&
        std::find(info->subresources.begin(), info->subresources.end(), sub) ==
            info->subresources.end()) {
      throw not_found_resource();
    }
    bool dry_run = param(req, "dryRun") == "All";
    kube::CreateOptions write_options;
    write_options.dry_run = dry_run;
    write_options.field_manager = param(req, "fieldManager");
    const std::string& method = req.method;
    auto not_allowed = [] {
      return kube::new_method_not_allowed(
          "the server does not allow this method on the requested resource");
    };

    if (method == "GET") {
      if (!name.empty()) {
        if (!sub.empty() && sub != "status") throw not_allowed();
        return send_json(res, 200, store->get(gvr, ns, name));
      }
      kube::ListOptions lo;
      lo.label_selector = param(req, "labelSelector");
      lo.field_selector = param(req, "fieldSelector");
      lo.resource_version = param(req, "resourceVersion");
      lo.continue_token = param(req, "continue");
      std::string limit = param(req, "limit");
      std::string timeout = param(req, "timeoutSeconds");
      try {
        if (!limit.empty()) lo.limit = std::stoll(limit);
        if (!timeout.empty()) lo.timeout_seconds = std::stoll(timeout);
      } catch (const std::exception&) {
        throw kube::new_bad_request("limit and timeoutSeconds must be integers");
      }
      if (truthy(param(req, "watch"))) {
        // A compressed stream would hold events back in the compressor's buffer; the request
        // object is the server's own mutable one, so dropping the header here is sound.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        return serve_watch(res, gvr, ns, lo);
      }
      res.status = 200;
      res.body = store->list_text(gvr, ns, lo);
      res.body += '\n';
      res.set_header("Content-Type", "application/json");
      return;
    }
    if (method == "POST") {
      if (name.empty())
        return send_json(res, 201, store->create(gvr, ns, parse_body(req), write_options));
      if (!sub.empty() && sub != "status") {
        return send_json(res, 201, store->create_subresource(gvr, ns, name, sub, parse_body(req)));
      }
      throw not_allowed();
    }
    if (method == "PUT") {
      if (name.empty()) throw not_allowed();
      Json body = parse_body(req);
      std::string body_name;
      if (body.is_object() && body.contains("metadata") && body["metadata"].is_object()) {
        body_name = body["metadata"].value("name", "");
      }
      if (body_name != name) {
        throw kube::new_bad_request(
            fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                        body_name, name));
      }
      if (sub == "status")
        return send_json(res, 200, store->update_status(gvr, ns, body, write_options));
      if (!sub.empty()) throw not_allowed();
      return send_json(res, 200, store->update(gvr, ns, body, write_options));
    }
    if (method == "PATCH") {
      if (name.empty() || (!sub.empty() && sub != "status")) throw not_allowed();
      std::string type = req.get_header_value("Content-Type");
      type = type.substr(0, type.find(';'));
      kube::PatchType pt;
      if (type == "application/json-patch+json") {
        pt = kube::PatchType::kJson;
      } else if (type == "application/merge-patch+json") {
        pt = kube::PatchType::kMerge;
      } else if (type == "application/strategic-merge-patch+json") {
        pt = kube::PatchType::kStrategicMerge;
      } else {
        throw kube::api_error(kube::kReasonUnsupportedMediaType, 415,
                              fmt::format("the body of the request was in an unknown format - "
                                          "accepted media types include: "
                                          "application/json-patch+json, "
                                          "application/merge-patch+json, "
                                          "application/strategic-merge-patch+json"));
      }
      return send_json(res, 200,
                       store->patch(gvr, ns, name, pt, parse_body(req), write_options, sub));
    }
    if (method == "DELETE") {
      if (!sub.empty()) throw not_allowed();
      kube::DeleteOptions del;
      del.dry_run = dry_run;
      del.propagation_policy = param(req, "propagationPolicy");
      if (!req.body.empty()) {
        Json body = parse_body(req);
        if (body.is_object()) {
          if (body.contains("preconditions") && body["preconditions"].is_object()) {
            const Json& p = body["preconditions"];
            if (p.contains("uid") && p["uid"].is_string()) del.precondition_uid = p["uid"];
            if (p.contains("resourceVersion") && p["resourceVersion"].is_string()) {
              del.precondition_resource_version = p["resourceVersion"];
            }
          }
          if (body.contains("dryRun") && body["dryRun"].is_array() && !body["dryRun"].empty()) {
            del.dry_run = true;
          }
          if (body.contains("propagationPolicy") && body["propagationPolicy"].is_string()) {
            del.propagation_policy = body["propagationPolicy"];
          }
        }
      }
      if (!name.empty()) return send_json(res, 200, store->remove(gvr, ns, name, del));
      kube::ListOptions lo;
      lo.label_selector = param(req, "labelSelector");
      lo.field_selector = param(req, "fieldSelector");
      Json list = store->list(gvr, ns, lo);
      for (const auto& item : list["items"]) {
        try {
          store->remove(gvr, kube::object_namespace(item), kube::object_name(item), del);
        } catch (const base::Error& e) {
          if (!kube::is_not_found(e)) throw;
        }
      }
      return send_json(res, 200,
                       Json{{"kind", "Status"},
                            {"apiVersion", "v1"},
                            {"metadata", Json::object()},
                            {"status", "Success"}});
    }
    throw not_allowed();
  }

  void serve_watch(httplib::Response& res, const kube::GroupVersionResource& gvr,
                   const std::string& ns, const kube::ListOptions& lo) {
    std::shared_ptr<kube::Watch> watch = store->watch(gvr, ns, lo);
    auto sent = std::make_shared<std::int64_t>(0);
    auto started = std::chrono::steady_clock::now();
    FaultOptions faults = options.faults;
    res.status = 200;
    res.set_header("Cache-Control", "no-cache, private");
    res.set_chunked_content_provider(
        "application/json",
        [this, watch, sent, started, faults](std::size_t, httplib::DataSink& sink) {
          if (stopping) {
            sink.done();
            return true;
          }
          if (faults.watch_max_duration.count() > 0 &&
              std::chrono::steady_clock::now() - started >= faults.watch_max_duration) {
            return false;  // cut the stream without its final chunk
          }
          auto event = watch->next_for(std::chrono::milliseconds(200));
          if (event) {
            std::string line = Json{{"type", event->type}, {"object", event->object}}.dump(
                                   -1, ' ', false, Json::error_handler_t::replace) +
                               "\n";
            if (!sink.write(line.data(), line.size())) return false;
            ++*sent;
            if (faults.watch_max_events > 0 && *sent >= faults.watch_max_events) return false;
            return true;
          }
          if (watch->ended()) sink.done();
          return true;
        },
        [watch](bool) { watch->stop(); });
  }
};

Server::Server(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  try {
    stop();
  } catch (const std::exception&) {
    // A destructor cannot report; callers that care call stop() themselves.
  }
}

std::string Server::url() const { return fmt::format("https://127.0.0.1:{}", port_); }
const std::string& Server::ca_pem() const { return impl_->certs.ca_pem; }
std::string Server::kubeconfig() const {
  return kubeconfig_text(url(), impl_->certs.ca_pem, token_, options_.namespace_name);
}

void Server::start() {
  store_ = std::make_shared<memstore::Store>(memstore::StoreOptions{options_.watch_history});
  bool loaded = false;
  if (!options_.state_path.empty() && std::filesystem::exists(options_.state_path)) {
    std::ifstream in(options_.state_path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.good() && !in.eof())
      throw base::errorf("reading state {}: read failed", options_.state_path);
    try {
      store_->load(Json::parse(ss.str()));
    } catch (const Json::exception& e) {
      throw base::errorf("loading state {}: {}", options_.state_path, e.what());
    } catch (const base::Error& e) {
      throw base::wrap(fmt::format("loading state {}: %s", options_.state_path), e);
    }
    loaded = true;
  }
  if (!loaded) seed_cluster(*store_);
  // The kubeconfig's namespace exists, so that a fresh session can be used at once.
  try {
    store_->create(kNamespaces, "", Json{{"metadata", {{"name", options_.namespace_name}}}});
  } catch (const base::Error& e) {
    if (!kube::is_already_exists(e)) throw base::wrap("creating the context namespace: %s", e);
  }
  if (options_.seed_packageinstalls > 0)
    seed_packageinstalls(*store_, options_.seed_packageinstalls);
  impl_->state_ready = true;

  impl_->options = options_;
  impl_->store = store_;
  impl_->certs = generate_certificates();
  token_ = random_token();
  impl_->token = token_;
  impl_->http = std::make_unique<httplib::SSLServer>(impl_->certs.server_cert.get(),
                                                     impl_->certs.server_key.get());
  auto& http = *impl_->http;
  if (!http.is_valid()) throw base::Error("starting the API server: TLS setup failed");
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(10000);
  http.set_keep_alive_timeout(30);
  http.set_payload_max_length(64ull << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      impl_->handle(req, res);
    } catch (const base::Error& e) {
      send_error(res, e);
    } catch (const std::exception& e) {
      send_error(res, base::Error(e.what(), base::ApiStatus{"InternalError", 500, e.what()}));
    }
  };
  const std::string all = R"(/.*)";
  http.Get(all, handler);
  http.Post(all, handler);
  http.Put(all, handler);
  http.Patch(all, handler);
  http.Delete(all, handler);

  if (options_.port == 0) {
    port_ = http.bind_to_any_port("127.0.0.1");
  } else {
    port_ = http.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    throw base::errorf("starting the API server: cannot listen on 127.0.0.1:{}", options_.port);
  }
  if (!options_.kubeconfig_path.empty()) {
    try {
      base::write_file_atomic(options_.kubeconfig_path, kubeconfig(), 0600);
    } catch (const base::Error& e) {
      impl_->state_ready = false;  // nothing was served; leave any state file as it was
      throw base::wrap("writing the kubeconfig: %s", e);
    }
  }
  impl_->thread = std::thread([&http] { http.listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!http.is_running() && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
  if (stopped_.exchange(true)) return;
  impl_->stopping = true;
  if (store_) store_->stop_watches();
  if (impl_->http) impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!options_.state_path.empty() && store_ && impl_->state_ready) {
    base::write_file_atomic(options_.state_path, store_->dump().dump(1) + "\n", 0600);
  }
}

}  // namespace sandbox
