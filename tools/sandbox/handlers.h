#pragma once
// The verbs of the API on the store: get, list and watch, create (and sub-resource creates such as
// token requests), update and status update, JSON and merge patch, delete of an object or a
// collection. Errors are thrown as API errors for the caller to send as Status objects.

#include <atomic>
#include <cstdint>

#include "kube/memstore/store.h"
#include "router.h"
#include "server.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace sandbox {

struct HandlerContext {
  kube::memstore::Store& store;
  const FaultOptions& faults;
  FaultRules& rules;
  const std::atomic<bool>& stopping;
  std::atomic<std::int64_t>& list_requests;
  std::atomic<std::int64_t>& watch_requests;
};

void serve_resource(HandlerContext& ctx, const httplib::Request& req, httplib::Response& res,
                    const Route& route);

// Writes `body` as the JSON response.
void send_json(httplib::Response& res, int code, const kube::Json& body);

}  // namespace sandbox
