#include "handlers.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <fmt/format.h>
#include <httplib.h>

#include "kube/errors.h"
#include "protobuf.h"

namespace sandbox {

namespace memstore = kube::memstore;
using kube::Json;

void send_json(httplib::Response& res, int code, const Json& body) {
  res.status = code;
  res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  res.body += '\n';
  res.set_header("Content-Type", "application/json");
}

namespace {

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

// A watch stream of newline-delimited events. It is cut without its final chunk when a fault says
// so (after a number of events or a time), and ends cleanly when the server stops.
void serve_watch(HandlerContext& ctx, httplib::Response& res, const kube::GroupVersionResource& gvr,
                 const std::string& ns, const kube::ListOptions& lo) {
  ++ctx.watch_requests;
  if (ctx.rules.refuse_watches) {
    throw kube::api_error(kube::kReasonInternalError, 500, "watches are switched off");
  }
  std::shared_ptr<kube::Watch> watch = ctx.store.watch(gvr, ns, lo);
  auto sent = std::make_shared<std::int64_t>(0);
  auto started = std::chrono::steady_clock::now();
  FaultOptions faults = ctx.faults;
  std::int64_t drop_after = ctx.rules.drop_watch_after.load();
  if (drop_after < 0 && faults.watch_max_events > 0) drop_after = faults.watch_max_events;
  const std::atomic<bool>* stopping = &ctx.stopping;
  res.status = 200;
  res.set_header("Cache-Control", "no-cache, private");
  res.set_chunked_content_provider(
      "application/json",
      [watch, sent, started, faults, drop_after, stopping](std::size_t, httplib::DataSink& sink) {
        if (*stopping) {
          sink.done();
          return true;
        }
        if (drop_after >= 0 && *sent >= drop_after) return false;  // cut the stream
        if (faults.watch_max_duration.count() > 0 &&
            std::chrono::steady_clock::now() - started >= faults.watch_max_duration) {
          return false;
        }
        auto event = watch->next_for(std::chrono::milliseconds(200));
        if (event) {
          std::string line = Json{{"type", event->type}, {"object", event->object}}.dump(
                                 -1, ' ', false, Json::error_handler_t::replace) +
                             "\n";
          if (!sink.write(line.data(), line.size())) return false;
          ++*sent;
          return true;
        }
        if (watch->ended()) sink.done();
        return true;
      },
      [watch](bool) { watch->stop(); });
}

}  // namespace

void serve_resource(HandlerContext& ctx, const httplib::Request& req, httplib::Response& res,
                    const Route& route) {
  const kube::GroupVersionResource& gvr = route.gvr;
  const std::string& ns = route.ns;
  const std::string& name = route.name;
  const std::string& sub = route.sub;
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
      return send_json(res, 200, ctx.store.get(gvr, ns, name));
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
      return serve_watch(ctx, res, gvr, ns, lo);
    }
    ++ctx.list_requests;
    res.status = 200;
    res.body = ctx.store.list_text(gvr, ns, lo);
    res.body += '\n';
    res.set_header("Content-Type", "application/json");
    return;
  }
  if (method == "POST") {
    if (name.empty())
      return send_json(res, 201, ctx.store.create(gvr, ns, parse_body(req), write_options));
    if (!sub.empty() && sub != "status") {
      return send_json(res, 201, ctx.store.create_subresource(gvr, ns, name, sub, parse_body(req)));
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
      throw kube::new_bad_request(fmt::format(
          "the name of the object ({}) does not match the name on the URL ({})", body_name, name));
    }
    if (sub == "status")
      return send_json(res, 200, ctx.store.update_status(gvr, ns, body, write_options));
    if (!sub.empty()) throw not_allowed();
    return send_json(res, 200, ctx.store.update(gvr, ns, body, write_options));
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
                     ctx.store.patch(gvr, ns, name, pt, parse_body(req), write_options, sub));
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
    if (!name.empty()) return send_json(res, 200, ctx.store.remove(gvr, ns, name, del));
    kube::ListOptions lo;
    lo.label_selector = param(req, "labelSelector");
    lo.field_selector = param(req, "fieldSelector");
    Json list = ctx.store.list(gvr, ns, lo);
    for (const auto& item : list["items"]) {
      try {
        ctx.store.remove(gvr, kube::object_namespace(item), kube::object_name(item), del);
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

}  // namespace sandbox
