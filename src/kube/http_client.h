#pragma once
// The HTTP implementation of kube::Client: JSON over HTTPS with libcurl, authentication (bearer
// token/file, client certificates, basic auth, exec plugins), TLS settings, a QPS/burst token
// bucket, Status bodies turned into errors, Retry-After on 429, request timeouts, one reused
// connection per thread, and watches streamed on handles of their own. Credentials never reach the
// log.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kube/client.h"
#include "kube/rest_config.h"

namespace kube {

// A request trace line for debug output ("GET https://.../api/v1/nodes 200 OK in 3 ms"). Lines
// never contain credentials or request bodies.
using RequestLogger = std::function<void(std::string_view line)>;
// Process-wide trace sink (default: none).
void set_request_logger(RequestLogger logger);

// Builds a client. Throws base::Error when the configuration cannot be used (unreadable CA or
// certificate file, malformed host).
std::shared_ptr<Client> new_http_client(const RestConfig& config);

// Closes the calling thread's idle connections (the next request opens a new one).
void close_idle_connections();

// Drops the cached exec-plugin credentials (tests; a credential is otherwise kept until it
// expires).
void clear_exec_credential_cache();

}  // namespace kube
