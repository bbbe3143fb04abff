/*
 * Builds EC P-256 keys and X.509 certificates in memory with OpenSSL and returns them as PEM and
 * DER copies in plain structs. Certificates are first filled in and signed by make_cert, then
 * serialised by describe, so no OpenSSL object outlives the call that made it. An issuer given to
 * make_test_cert is therefore parsed back from its own PEM text before it can sign. One root,
 * device and host set is kept for the whole process, while further certificates are made on
 * request.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace hv::device_link::testing {
namespace {

// The free function is a template argument, so the deleter stores nothing. It must return void,
// which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The BIO keeps ownership of its buffer, which has no terminating zero, so the text is copied by
// length while the BIO is alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A null issuer makes the certificate name itself as issuer; the caller then passes the
// certificate's own key as issuer_key. Both times are offsets in seconds from now and may be
// negative.
CertPtr make_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                  long from_s = 0, long to_s = 3600) {
  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  check(cert && X509_set_version(cert.get(), 2), "cert");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_s);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // The name is copied here, so a self-issued certificate needs its subject filled in first.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  // Signing comes last because the signature covers every field set above.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

TestCert describe(EVP_PKEY* key, X509* cert) {
  TestCert out;
  BioPtr pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(pem.get(), cert);
  out.cert_pem = bio_text(pem.get());
  BioPtr key_pem(BIO_new(BIO_s_mem()));
  // With no cipher the key is written unencrypted, so make_test_cert can read it back without a
  // password.
  PEM_write_bio_PrivateKey(key_pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(key_pem.get());
  BioPtr pub_pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(pub_pem.get(), key);
  out.public_key_pem = bio_text(pub_pem.get());
  // The first call only measures. The second writes and moves the pointer it is given, hence the
  // separate p.
  int n = i2d_X509(cert, nullptr);
  out.cert_der.resize(static_cast<size_t>(n));
  unsigned char* p = out.cert_der.data();
  i2d_X509(cert, &p);
  return out;
}

TestPki make_pki() {
  KeyPtr root_key(EVP_EC_gen("P-256"));
  KeyPtr device_key(EVP_EC_gen("P-256"));
  KeyPtr host_key(EVP_EC_gen("P-256"));
  check(root_key && device_key && host_key, "keygen");
  CertPtr root = make_cert(root_key.get(), "Root", nullptr, root_key.get(), 1);
  CertPtr device = make_cert(device_key.get(), "Device", root.get(), root_key.get(), 2);
  CertPtr host = make_cert(host_key.get(), "Host", root.get(), root_key.get(), 3);
  return {describe(root_key.get(), root.get()), describe(device_key.get(), device.get()),
          describe(host_key.get(), host.get())};
}

}  // namespace

TestCert make_test_cert(const char* name, const TestCert* issuer, long from_s, long to_s) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "keygen");
  if (!issuer) {
    CertPtr cert = make_cert(key.get(), name, nullptr, key.get(), 7, from_s, to_s);
    return describe(key.get(), cert.get());
  }
  // These BIOs read the issuer's strings in place without copying, so the issuer must stay alive
  // until both are parsed.
  BioPtr cert_bio(
      BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size())));
  CertPtr issuer_cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr issuer_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(issuer_cert && issuer_key, "issuer");
  CertPtr cert = make_cert(key.get(), name, issuer_cert.get(), issuer_key.get(), 8, from_s, to_s);
  return describe(key.get(), cert.get());
}

const TestPki& test_pki() {
  // Initialised on first use, also when several threads arrive together; later callers get the
  // same keys.
  static const TestPki pki = make_pki();
  return pki;
}

}  // namespace hv::device_link::testing
