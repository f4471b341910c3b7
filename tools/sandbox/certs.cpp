/*
 * Builds an in-memory chain of two certificates, a self-signed CA and a server certificate signed
 * by it, and also produces random hex tokens. generate_certificates makes the CA first because its
 * key and name go into the server certificate; new_cert serves both cases, telling them apart by
 * whether an issuer is given. OpenSSL objects are held by owning pointers, so a failure that
 * throws midway releases those already made.
 */
#include "certs.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <vector>

#include "base/error.h"

namespace sandbox {

namespace {

[[noreturn]] void fail(const char* what) {
  throw base::errorf("generating certificates: {}", what);
}

PKeyPtr new_key() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates, from which "hash" and "keyid" values are computed.
  // The subject's public key must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

X509Ptr new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new failed");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::vector<unsigned char> rnd(8);
  RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
  long s = serial;
  for (unsigned char c : rnd) s = (s << 4) ^ c;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), s < 0 ? -s : s);
  // Starts an hour in the past to tolerate clock differences, and ends a year from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  // Copies the subject name, so for a self-signed certificate it must be filled in before this.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (issuer == nullptr) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Refers to the issuer's subject key identifier, which the CA branch adds.
    add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers everything set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    fail("signing failed");
  return cert;
}

}  // namespace

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  // The buffer belongs to the BIO and has no terminator, so it is copied by length before the BIO
  // is freed.
  std::string out(mem->data, mem->length);
  BIO_free(bio);
  return out;
}

Certificates generate_certificates() {
  Certificates c;
  c.ca_key = new_key();
  c.ca_cert = new_cert(c.ca_key.get(), "sandbox-ca", nullptr, nullptr, 1);
  c.server_key = new_key();
  c.server_cert =
      new_cert(c.server_key.get(), "sandbox-apiserver", c.ca_cert.get(), c.ca_key.get(), 2);
  c.ca_pem = cert_pem(c.ca_cert.get());
  return c;
}

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw base::Error("generating a token failed");
  }
  std::string out;
  // Two digits per byte, zero-padded: 10 gives "0a", and 32 bytes give 64 characters.
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace sandbox
