/*
 * Answers requests on resource paths from the in-memory store. serve_resource reads the write
 * options and picks a handler by HTTP method; the handler checks the route's name and subresource,
 * parses the body where one is needed, calls the store and sends its result as JSON. Refusals are
 * thrown as errors, not written to the response here. Lists and watches are streamed: their
 * content providers run after the handler has returned, so they keep their state in shared
 * pointers and copies, and watch the context's stopping flag to end early.
 */
#include "handlers.h"

#include <fmt/format.h>
#include <httplib.h>

#include "base/error.h"
#include "kube/decode.h"
#include "kube/errors.h"
#include "protobuf.h"

namespace sandbox {

namespace memstore = kube::memstore;
using kube::Json;

void send_json(httplib::Response& res, int code, const Json& body) {
  res.status = code;
  // Compact output; the replace handler substitutes invalid UTF-8, where the default one would
  // throw in the middle of an answer.
  res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  res.body += '\n';
  res.set_header("Content-Type", "application/json");
}

namespace {

// A missing parameter and one given without a value both come back as an empty string.
std::string param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

bool truthy(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

Json parse_body(const httplib::Request& req) {
  if (req.body.empty()) throw kube::new_bad_request("the request has no body");
  std::string type = req.get_header_value("Content-Type");
  // Matched as a prefix, so a content type followed by parameters is still decoded as protobuf.
  // Any other type, or none, is read as JSON.
  if (type.rfind("application/vnd.kubernetes.protobuf", 0) == 0) {
    return decode_protobuf_object(req.body);
  }
  // A document nested far deeper than any object would overflow the stack when it is stored,
  // copied or written out, so it is refused before it is built.
  try {
    return kube::parse_json(req.body);
  } catch (const base::Error& e) {
    throw kube::new_bad_request(fmt::format("the request body is not valid JSON: {}", e.what()));
  }
}

// A watch stream of newline-delimited events. It is cut without its final chunk when a fault says
// so (after a number of events or a time), and ends cleanly when the server stops.
void serve_watch(HandlerContext& ctx, httplib::Response& res, const kube::GroupVersionResource& gvr,
                 const std::string& ns, const kube::ListOptions& lo) {
  // Counted before the refusal below, so refused watches are in the number too.
  ++ctx.watch_requests;
  if (ctx.rules.refuse_watches) {
    throw kube::api_error(kube::kReasonInternalError, 500, "watches are switched off");
  }
  std::shared_ptr<kube::Watch> watch = ctx.store.watch(gvr, ns, lo);
  // Shared because the provider is called many times after this function has returned, and the
  // count must carry over between calls.
  auto sent = std::make_shared<std::int64_t>(0);
  auto started = std::chrono::steady_clock::now();
  FaultOptions faults = ctx.faults;
  // Read once, so a later change of the rule does not touch a stream already open. A negative rule
  // falls back to the fault option: -1 with watch_max_events at 5 cuts after 5 events. A rule of 0
  // cuts before the first event, and if the value stays negative no count applies.
  std::int64_t drop_after = ctx.rules.drop_watch_after.load();
  if (drop_after < 0 && faults.watch_max_events > 0) drop_after = faults.watch_max_events;
  // Points into the context, which must therefore outlive the streams it started.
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
        // A duration of zero turns this limit off. It is checked between events, so the cut can
        // come a little after the time is up.
        if (faults.watch_max_duration.count() > 0 &&
            std::chrono::steady_clock::now() - started >= faults.watch_max_duration) {
          return false;
        }
        // The wait is bounded so that an idle stream still gets back to the checks above: with no
        // event the provider returns true without writing, and httplib calls it again.
        auto event = watch->next_for(std::chrono::milliseconds(200));
        if (event) {
          std::string line = Json{{"type", event->type}, {"object", event->object}}.dump(
                                 -1, ' ', false, Json::error_handler_t::replace) +
                             "\n";
          // A failed write means the client is gone; the event is then not counted.
          if (!sink.write(line.data(), line.size())) return false;
          ++*sent;
          return true;
        }
        if (watch->ended()) sink.done();
        return true;
      },
      [watch](bool) { watch->stop(); });
}

base::Error not_allowed() {
  return kube::new_method_not_allowed(
      "the server does not allow this method on the requested resource");
}

// One request on a resource path, with the write options its query gives.
struct ResourceRequest {
  // These refer to objects of the running handler, and the struct itself is a local of
  // serve_resource, so a content provider must not capture it.
  HandlerContext& ctx;
  const httplib::Request& req;
  httplib::Response& res;
  const Route& route;
  kube::CreateOptions write_options;
};

kube::ListOptions list_options(const httplib::Request& req) {
  kube::ListOptions lo;
  lo.label_selector = param(req, "labelSelector");
  lo.field_selector = param(req, "fieldSelector");
  lo.resource_version = param(req, "resourceVersion");
  lo.continue_token = param(req, "continue");
  std::string limit = param(req, "limit");
  std::string timeout = param(req, "timeoutSeconds");
  // std::stoll throws invalid_argument for text that is no number and out_of_range for one too
  // large; both become a bad request. An absent parameter leaves the field at its default.
  try {
    if (!limit.empty()) lo.limit = std::stoll(limit);
    if (!timeout.empty()) lo.timeout_seconds = std::stoll(timeout);
  } catch (const std::exception&) {
    throw kube::new_bad_request("limit and timeoutSeconds must be integers");
  }
  return lo;
}

// A list, sent in chunks as its items are written. The items are chosen before the first byte (so
// that a refused request is still answered with its Status) from a snapshot that holds no lock
// while it is sent; a client that goes away ends the answer at its next chunk, and so does the
// server's stop.
void serve_list(HandlerContext& ctx, httplib::Response& res, const Route& route,
                const kube::ListOptions& lo) {
  auto text = std::make_shared<memstore::ListText>(ctx.store.list_stream(route.gvr, route.ns, lo));
  const std::atomic<bool>* stopping = &ctx.stopping;
  auto provide = [text, stopping](std::size_t, httplib::DataSink& sink) {
    // Returning false leaves out the final chunk, so the client can tell a list cut short by the
    // stop from a complete one.
    if (*stopping) return false;
    std::string piece;
    // Each call sends one piece. When none is left, the closing newline is written and done()
    // sends the final chunk.
    if (text->next(piece)) return sink.write(piece.data(), piece.size());
    if (!sink.write("\n", 1)) return false;
    sink.done();
    return true;
  };
  res.status = 200;
  res.set_chunked_content_provider("application/json", provide);
}

void serve_get(ResourceRequest& r) {
  const Route& route = r.route;
  if (!route.name.empty()) {
    // The subresource is not passed on to the store, so a GET of "status" answers with the same
    // object as a GET without it.
    if (!route.sub.empty() && route.sub != "status") throw not_allowed();
    return send_json(r.res, 200, r.ctx.store.get(route.gvr, route.ns, route.name));
  }
  kube::ListOptions lo = list_options(r.req);
  if (truthy(param(r.req, "watch"))) {
    // A compressed stream would hold events back in the compressor's buffer; the request
    // object is the server's own mutable one, so dropping the header here is sound.
    const_cast<httplib::Request&>(r.req).headers.erase("Accept-Encoding");
    return serve_watch(r.ctx, r.res, route.gvr, route.ns, lo);
  }
  // Only lists are counted here: reads by name and watches have returned already.
  ++r.ctx.list_requests;
  serve_list(r.ctx, r.res, route, lo);
}

void serve_post(ResourceRequest& r) {
  const Route& route = r.route;
  if (route.name.empty()) {
    return send_json(r.res, 201,
                     r.ctx.store.create(route.gvr, route.ns, parse_body(r.req), r.write_options));
  }
  // Subresources other than "status" can be posted to. A POST to "status", or to a named object
  // without a subresource, falls through to the refusal.
  if (!route.sub.empty() && route.sub != "status") {
    return send_json(r.res, 201,
                     r.ctx.store.create_subresource(route.gvr, route.ns, route.name, route.sub,
                                                    parse_body(r.req)));
  }
  throw not_allowed();
}

void serve_put(ResourceRequest& r) {
  const Route& route = r.route;
  if (route.name.empty()) throw not_allowed();
  Json body = parse_body(r.req);
  std::string body_name;
  // The type checks come first because value() throws on anything but an object. A body without
  // metadata leaves body_name empty, which cannot equal the route's name and is refused below.
  if (body.is_object() && body.contains("metadata") && body["metadata"].is_object()) {
    body_name = body["metadata"].value("name", "");
  }
  if (body_name != route.name) {
    throw kube::new_bad_request(
        fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                    body_name, route.name));
  }
  if (route.sub == "status") {
    return send_json(r.res, 200,
                     r.ctx.store.update_status(route.gvr, route.ns, body, r.write_options));
  }
  if (!route.sub.empty()) throw not_allowed();
  send_json(r.res, 200, r.ctx.store.update(route.gvr, route.ns, body, r.write_options));
}

// The patch type from the Content-Type header (its parameters left out).
kube::PatchType patch_type(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  // Without a ';' find returns npos and substr keeps the whole text;
  // "application/merge-patch+json; charset=utf-8" is cut to "application/merge-patch+json".
  type = type.substr(0, type.find(';'));
  if (type == "application/json-patch+json") return kube::PatchType::kJson;
  if (type == "application/merge-patch+json") return kube::PatchType::kMerge;
  if (type == "application/strategic-merge-patch+json") return kube::PatchType::kStrategicMerge;
  throw kube::api_error(kube::kReasonUnsupportedMediaType, 415,
                        fmt::format("the body of the request was in an unknown format - "
                                    "accepted media types include: "
                                    "application/json-patch+json, "
                                    "application/merge-patch+json, "
                                    "application/strategic-merge-patch+json"));
}

void serve_patch(ResourceRequest& r) {
  const Route& route = r.route;
  if (route.name.empty() || (!route.sub.empty() && route.sub != "status")) throw not_allowed();
  // Settled before the body is parsed, so an unknown patch type is answered with 415 even when the
  // body is malformed.
  kube::PatchType pt = patch_type(r.req);
  send_json(r.res, 200,
            r.ctx.store.patch(route.gvr, route.ns, route.name, pt, parse_body(r.req),
                              r.write_options, route.sub));
}

// The delete options from the query, then from a DeleteOptions body when there is one.
kube::DeleteOptions delete_options(const httplib::Request& req, bool dry_run) {
  kube::DeleteOptions del;
  del.dry_run = dry_run;
  del.propagation_policy = param(req, "propagationPolicy");
  // An empty body has to return here, since parse_body refuses one.
  if (req.body.empty()) return del;
  Json body = parse_body(req);
  if (!body.is_object()) return del;
  if (body.contains("preconditions") && body["preconditions"].is_object()) {
    const Json& p = body["preconditions"];
    // A precondition of another type than string is ignored, not refused.
    if (p.contains("uid") && p["uid"].is_string()) del.precondition_uid = p["uid"];
    if (p.contains("resourceVersion") && p["resourceVersion"].is_string()) {
      del.precondition_resource_version = p["resourceVersion"];
    }
  }
  // The body can switch a dry run on but not off: dryRun=All in the query holds even if the body's
  // list is empty.
  if (body.contains("dryRun") && body["dryRun"].is_array() && !body["dryRun"].empty()) {
    del.dry_run = true;
  }
  // The body's policy replaces the one from the query.
  if (body.contains("propagationPolicy") && body["propagationPolicy"].is_string()) {
    del.propagation_policy = body["propagationPolicy"];
  }
  return del;
}

void serve_delete(ResourceRequest& r) {
  const Route& route = r.route;
  if (!route.sub.empty()) throw not_allowed();
  kube::DeleteOptions del = delete_options(r.req, r.write_options.dry_run);
  if (!route.name.empty()) {
    return send_json(r.res, 200, r.ctx.store.remove(route.gvr, route.ns, route.name, del));
  }
  // Without a name the whole collection is deleted. Only the selectors narrow it; limit and
  // continue are not read from the query.
  kube::ListOptions lo;
  lo.label_selector = param(r.req, "labelSelector");
  lo.field_selector = param(r.req, "fieldSelector");
  // The matches are gathered before the first removal, so the loop does not walk a collection it
  // is changing.
  Json list = r.ctx.store.list(route.gvr, route.ns, lo);
  for (const auto& item : list["items"]) {
    try {
      // The namespace comes from the item, which matters when one list covers several namespaces.
      // The same delete options, preconditions included, go with each removal.
      r.ctx.store.remove(route.gvr, kube::object_namespace(item), kube::object_name(item), del);
    } catch (const base::Error& e) {
      // An object that vanished since the list was taken is already in the wanted state. Another
      // error ends the loop, and the removals made before it stay.
      if (!kube::is_not_found(e)) throw;
    }
  }
  send_json(r.res, 200,
            Json{{"kind", "Status"},
                 {"apiVersion", "v1"},
                 {"metadata", Json::object()},
                 {"status", "Success"}});
}

}  // namespace

void serve_resource(HandlerContext& ctx, const httplib::Request& req, httplib::Response& res,
                    const Route& route) {
  ResourceRequest r{ctx, req, res, route, {}};
  // Only the exact value "All" makes a dry run. serve_delete passes this flag on as the starting
  // value of its own options.
  r.write_options.dry_run = param(req, "dryRun") == "All";
  r.write_options.field_manager = param(req, "fieldManager");
  const std::string& method = req.method;
  if (method == "GET") return serve_get(r);
  if (method == "POST") return serve_post(r);
  if (method == "PUT") return serve_put(r);
  if (method == "PATCH") return serve_patch(r);
  if (method == "DELETE") return serve_delete(r);
  throw not_allowed();
}

}  // namespace sandbox
