// What the update tests stand on: a temporary folder, certificates made at test start, an
// HTTPS server on 127.0.0.1, and a minisign key pair made at test start.
#pragma once

#include <httplib.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // The public key in the form the program keeps it: its whole .pub file as base64 text.
  std::string stored_public_key() const;
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000") const;
  std::array<unsigned char, 8>& key_id() { return key_id_; }

 private:
  std::array<unsigned char, 8> key_id_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_;
};

std::string base64(const unsigned char* data, size_t size);
std::string base64(std::string_view bytes);

// The minisign program with a key pair it made, without a password, in `dir`. Throws, saying
// how to install it, when minisign is not on the PATH: it is one of the packages `make deps`
// installs, so a machine without it is not set up for the tests.
class MinisignTool {
 public:
  explicit MinisignTool(const TempDir& dir);
  // The .pub file as base64 text, the form the program keeps its key in.
  std::string stored_public_key() const;
  // Signs `file` as `minisign -S -t trusted_comment` does (prehashed, or the legacy form) and
  // gives the signature file's text.
  std::string sign(const std::string& file, const std::string& trusted_comment,
                   bool legacy = false) const;

 private:
  std::string public_file_;
  std::string secret_file_;
};

// Runs `argv` (argv[0] looked up on the PATH) with no input and gives its exit status and
// what it wrote to standard output and standard error.
std::pair<int, std::string> run_program(const std::vector<std::string>& argv);

// The whole content of a host file; throws when it cannot be read.
std::string read_host_file(const std::string& path);

}  // namespace hv::testing
