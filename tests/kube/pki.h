#pragma once
// Certificates for the HTTPS tests, made with OpenSSL at run time: a CA, a server certificate for
// "localhost" and "kube.test", a client certificate for "alice", and an unrelated CA.

#include <string>

namespace kube::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  KeyPair ca;
  KeyPair server;
  KeyPair client;
  KeyPair other_ca;
  KeyPair stranger;  // a client certificate signed by other_ca
};

// Generates a fresh set (EC P-256 keys).
TestPki make_test_pki();

}  // namespace kube::testing
