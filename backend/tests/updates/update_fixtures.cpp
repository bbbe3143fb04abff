/*
 * Builds what the update tests need to run against real parts: certificates signed in memory with
 * OpenSSL and written as PEM files, an HTTPS server on the loopback address that loads them, and
 * minisign keys and signatures. One signer composes its keys and signatures byte by byte with
 * libsodium, so a test can choose each detail. The other runs the installed minisign program
 * through a spawn helper and reads back the files it wrote. Setup steps that are checked throw
 * std::runtime_error, while the spawn helper reports a failed start as an exit status.
 */
#include "updates/update_fixtures.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace hv::testing {

// mkdtemp writes the chosen name over the six X's, so the pattern must be a writable buffer, and
// it holds the real path afterwards.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hv-updates-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code form keeps a file that cannot be removed from throwing out of the destructor,
// which would end the whole test program.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The deleter is a function pointer kept beside the key, so it has to be passed at construction.
Key new_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy at the end of the list (-1), so the extension made here is
// freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuer_key` with `issuer`'s name, or by itself when `issuer` is null.
Cert new_cert(EVP_PKEY* key, const char* common_name, bool authority, X509* issuer,
              EVP_PKEY* issuer_key) {
  // Counts on across calls, so certificates of one issuer get different serials: the first
  // make_tls_files() gives the authority 1, the server 2 and the self-signed one 3.
  static long serial = 1;
  Cert cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until seven days (604800 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be set before the issuer name
  // is copied from it below.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Writes the certificate when `cert` is given and otherwise the private key, without encryption.
// The file is closed before the result is judged, so a failed write does not leak it.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  bool ok = cert ? PEM_write_X509(f, cert)
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// The authority comes first because the server certificate needs its name and key; its own private
// key is not written out. The self-signed certificate carries the same name and address as the
// server's, so a client trusting ca.pem refuses it for its issuer and not for its host.
void make_tls_files(const TempDir& dir) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Holvanta Test CA", true, nullptr, nullptr);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "127.0.0.1", false, ca.get(), ca_key.get());
  Key self_key = new_key();
  Cert self = new_cert(self_key.get(), "127.0.0.1", false, nullptr, nullptr);
  write_pem(dir.file("ca.pem"), ca.get(), nullptr);
  write_pem(dir.file("server.pem"), server.get(), nullptr);
  write_pem(dir.file("server.key"), nullptr, server_key.get());
  write_pem(dir.file("self.pem"), self.get(), nullptr);
  write_pem(dir.file("self.key"), nullptr, self_key.get());
}

HttpsTestServer::HttpsTestServer(const std::string& cert_file, const std::string& key_file)
    : server_(cert_file.c_str(), key_file.c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("test server certificate not loaded");
  // The socket listens once bound, so clients may connect before the thread accepts.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("test server could not bind");
  // Started last, once the port is known. The thread uses `this`, so it must be joined before
  // server_ is destroyed.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

HttpsTestServer::~HttpsTestServer() { stop(); }

std::string HttpsTestServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// A second call, such as the destructor's after an explicit stop(), finds the thread no longer
// joinable and neither waits nor joins.
void HttpsTestServer::stop() {
  // stop() is a no-op before the accept loop has begun, so wait for it to begin.
  while (thread_.joinable() && !server_.is_running()) std::this_thread::yield();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// The encoded length includes a terminating zero: 3 bytes need 5, of which 4 stay after the
// resize. Empty input gives an empty string.
std::string base64(const unsigned char* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string base64(std::string_view bytes) {
  return base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// sodium_init gives 1 when it has already run, so only a negative result is a failure.
MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

// The line encodes 42 bytes: the 2-byte algorithm mark, the 8-byte key id and the 32-byte key,
// which makes 56 characters.
std::string MinisignSigner::public_key() const {
  std::string raw = "Ed";
  raw.append(key_id_.begin(), key_id_.end());
  raw.append(public_key_.begin(), public_key_.end());
  return base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// The key line is already base64, so the key ends up encoded twice.
std::string MinisignSigner::stored_public_key() const {
  return base64("untrusted comment: minisign public key\n" + public_key() + "\n");
}

// Gives the four lines of a signature file. The second line encodes 74 bytes: the mark, the key id
// and a 64-byte signature.
std::string MinisignSigner::sign(std::string_view message, bool prehashed,
                                 std::string_view trusted_comment) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  const unsigned char* signed_bytes = bytes;
  size_t signed_size = message.size();
  if (prehashed) {
    // The prehashed form signs the 64-byte BLAKE2b digest in place of the message; the mark "ED"
    // or "Ed" below tells a verifier which was done.
    crypto_generichash(digest.data(), digest.size(), bytes, message.size(), nullptr, 0);
    signed_bytes = digest.data();
    signed_size = digest.size();
  }
  std::array<unsigned char, crypto_sign_BYTES> sig;
  crypto_sign_detached(sig.data(), nullptr, signed_bytes, signed_size, secret_key_.data());

  std::string raw = prehashed ? "ED" : "Ed";
  raw.append(key_id_.begin(), key_id_.end());
  raw.append(sig.begin(), sig.end());
  // The second signature covers the first one followed by the trusted comment, so neither can be
  // exchanged without the key.
  std::string global_message(sig.begin(), sig.end());
  global_message += trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global;
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key_.data());
  return "untrusted comment: signature from minisign secret key\n" +
         base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64(global.data(), global.size()) + "\n";
}

std::pair<int, std::string> run_program(const std::vector<std::string>& argv) {
  int out[2];
  // The child's copies at 1 and 2 lose the close-on-exec flag, while the original descriptors
  // close when the program starts.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buf[4096];
  if (spawned == 0) {
    // Read to the end before waiting: a child that fills the pipe would block, and waitpid with
    // it. The end is seen only because the parent's write end is closed above.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  }
  ::close(out[0]);
  // 127 is the status a shell gives for a command it cannot find.
  if (spawned != 0) return {127, std::string(argv[0]) + " cannot be started"};
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives 128 plus its number, such as 137 for SIGKILL (9).
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

MinisignTool::MinisignTool(const TempDir& dir)
    : public_file_(dir.file("minisign.pub")), secret_file_(dir.file("minisign.key")) {
  // A missing program comes back as 127, so one test covers both "not found" and "does not run".
  if (run_program({"minisign", "-v"}).first != 0) {
    throw std::runtime_error(
        "minisign is not installed: this test needs Debian's minisign package (make deps)");
  }
  // -W makes a key without a password, so nothing has to be typed; standard input is /dev/null.
  auto [status, output] =
      run_program({"minisign", "-G", "-W", "-p", public_file_, "-s", secret_file_});
  if (status != 0) throw std::runtime_error("minisign -G failed: " + output);
}

std::string MinisignTool::stored_public_key() const { return base64(read_host_file(public_file_)); }

std::string MinisignTool::sign(const std::string& file, const std::string& trusted_comment,
                               bool legacy) const {
  std::vector<std::string> argv = {
      "minisign",        "-S", "-s", secret_file_, "-t", trusted_comment, "-x",
      file + ".minisig", "-m", file};
  // Goes in after "-S", giving `minisign -S -l -s ...`.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  auto [status, output] = run_program(argv);
  if (status != 0) throw std::runtime_error("minisign -S failed: " + output);
  return read_host_file(file + ".minisig");
}

}  // namespace hv::testing
