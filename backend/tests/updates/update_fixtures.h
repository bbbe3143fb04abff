// What the update tests stand on: a temporary folder, certificates made at test start, an
// HTTPS server on 127.0.0.1, and a minisign key pair made at test start.
#pragma once

#include <httplib.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>
#include <thread>

namespace hv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// PEM files in `dir`: ca.pem (a test authority), server.pem/server.key (for 127.0.0.1, issued
// by it), self.pem/self.key (for 127.0.0.1, signed by itself).
void make_tls_files(const TempDir& dir);

// Serves HTTPS on 127.0.0.1 at a free port from construction until stop() or destruction.
class HttpsTestServer {
 public:
  HttpsTestServer(const std::string& cert_file, const std::string& key_file);
  ~HttpsTestServer();
  httplib::SSLServer& routes() { return server_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const;
  void stop();

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

// A minisign key pair, with the key and signature files minisign would write.
class MinisignSigner {
 public:
  MinisignSigner();
  // The public key's base64 line.
  std::string public_key() const;
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000") const;
  std::array<unsigned char, 8>& key_id() { return key_id_; }

 private:
  std::array<unsigned char, 8> key_id_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_;
};

std::string base64(const unsigned char* data, size_t size);

}  // namespace hv::testing
