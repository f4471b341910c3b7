/*
 * Makes short-lived X.509 certificates in memory with EC P-256 keys and hands them out as PEM
 * text. Each certificate goes through one path: a key is generated, the fields and extensions are
 * filled in, the issuer's key signs the result, and certificate and key are then written out as
 * text. A CA has to be issued before the certificates it signs, since signing reads its subject
 * name and private key. A failed key, extension or signature surfaces as a std::runtime_error.
 */
#include "pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kube::testing {

namespace {

struct Issued {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes its own copy of the extension, so ours still has to be freed. Position
  // -1 appends.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Issued issue(const char* cn, const Issued* issuer, bool is_ca, const char* san, bool client) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  check(out.key != nullptr, "key");
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Shared by all calls, so no two certificates of one process have the same serial, even under
  // one CA.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago until a day from now, which tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate is self-signed and names itself as issuer, so its subject
  // must be filled in before this point.
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert, issuer_cert, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  }
  if (san != nullptr) add_ext(cert, issuer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, or 0 on failure.
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  check(X509_sign(cert, signing_key, EVP_sha256()) > 0, "sign");
  return out;
}

KeyPair pem(const Issued& issued) {
  KeyPair out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, issued.cert.get());
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  out.cert_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and needs no passphrase to load.
  PEM_write_bio_PrivateKey(bio, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(bio, &data);
  out.key_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki make_test_pki() {
  Issued ca = issue("test-ca", nullptr, true, nullptr, false);
  Issued server = issue("kube-apiserver", &ca, false, "DNS:localhost,DNS:kube.test", false);
  Issued client = issue("alice", &ca, false, nullptr, true);
  Issued other = issue("other-ca", nullptr, true, nullptr, false);
  Issued stranger = issue("mallory", &other, false, nullptr, true);
  return TestPki{pem(ca), pem(server), pem(client), pem(other), pem(stranger)};
}

}  // namespace kube::testing
