// Certificates and keys made with OpenSSL when a test starts; nothing secret is committed.
#pragma once

#include <string>
#include <vector>

namespace hv::device_link::testing {

struct TestCert {
  std::string cert_pem;
  std::vector<uint8_t> cert_der;
  std::string key_pem;  // PKCS #8
  std::string public_key_pem;
};

struct TestPki {
  TestCert root;
  TestCert device;
  TestCert host;
};

// Made once per test binary (EC P-256 keys, certificates signed by the root).
const TestPki& test_pki();

// A further certificate with a fresh key, valid from `from_s` to `to_s` seconds from now,
// signed by `issuer` or, without one, by itself.
TestCert make_test_cert(const char* name, const TestCert* issuer, long from_s, long to_s);

}  // namespace hv::device_link::testing
