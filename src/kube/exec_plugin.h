#pragma once
// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1): runs the configured
// command with its arguments and environment plus KUBERNETES_EXEC_INFO, reads the ExecCredential it
// prints, and keeps the token or client certificate in a process-wide cache until it expires.
// Failures name the plugin and carry its install hint.

#include <chrono>
#include <optional>
#include <string>

#include "kube/rest_config.h"

namespace kube {

struct ExecCredential {
  std::string token;
  std::string client_certificate_data;  // PEM
  std::string client_key_data;          // PEM
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// The plugin's current credential: the cached one unless it has expired or `refresh` is set.
// Throws base::Error "getting credentials: exec: ..." when the plugin cannot be run or its output
// is unusable.
ExecCredential exec_credential(const ExecConfig& config, bool refresh = false);
// Forgets every cached credential.
void clear_exec_credentials();

// RFC 3339 time ("2026-01-02T15:04:05Z", fractions and offsets allowed). Throws base::Error.
std::chrono::system_clock::time_point parse_rfc3339(const std::string& text);

}  // namespace kube
