#pragma once
// Key material for the sandbox: a throw-away CA and a server certificate for 127.0.0.1 and
// localhost signed by it, generated in memory with OpenSSL, plus random tokens.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace sandbox {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

struct Certificates {
  X509Ptr ca_cert;
  PKeyPtr ca_key;
  X509Ptr server_cert;
  PKeyPtr server_key;
  std::string ca_pem;  // what clients trust
};

// Throws base::Error when OpenSSL fails.
Certificates generate_certificates();

// PEM text of a certificate.
std::string cert_pem(X509* cert);

// `bytes` random bytes as lower-case hex.
std::string random_token(std::size_t bytes = 32);

}  // namespace sandbox
