/*
 * Plays the phone's services on a tunnel's socket. Each serve loop reads one length-framed
 * request, logs it and picks an answer from the shared State under its mutex, then writes the
 * reply with the mutex released so that a test can script or inspect the fake meanwhile.
 * PeerStream hides whether the bytes go plain or through TLS: lockdown switches to TLS after a
 * StartSession reply, AFC before its first packet. A serve function that returns ends the tunnel,
 * because the caller then shuts the socket down.
 */
#include "fake_device.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "test_pki.h"

namespace hv::device_link::testing {
namespace {

// The fake's side of one tunnel: plain until TLS is accepted on it.
struct PeerStream {
  // Borrowed: the fake usbmuxd that accepted the socket closes it, and the destructor here frees
  // just the TLS objects.
  int fd;
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;

  ~PeerStream() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
  // Fills out with exactly n bytes, looping because a stream may deliver them in pieces. False
  // means the peer closed or the read failed, and out is then partly filled. With n of 0 it
  // succeeds at once.
  bool read(std::string& out, size_t n) {
    out.resize(n);
    size_t done = 0;
    while (done < n) {
      size_t got = 0;
      if (ssl) {
        if (SSL_read_ex(ssl, out.data() + done, n - done, &got) != 1) return false;
      } else {
        ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
        if (r <= 0) return false;
        got = static_cast<size_t>(r);
      }
      done += got;
    }
    return true;
  }
  // A failed write is not reported; the serve loop notices a lost client at its next read.
  void write(const std::string& bytes) {
    if (ssl) {
      size_t put = 0;
      SSL_write_ex(ssl, bytes.data(), bytes.size(), &put);
      return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL keeps a departed client from raising SIGPIPE. The TLS branch has no such flag
      // and relies on the process ignoring that signal, which the FakeUsbmuxd constructor
      // arranges.
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

// Returning 1 overrides OpenSSL's chain check, so a client certificate with no known issuer still
// completes the handshake.
int accept_any_client(int, X509_STORE_CTX*) { return 1; }

// Accepts TLS on the stream as the phone; false when the handshake did not complete.
bool accept_tls(PeerStream& s, const TlsServerConfig& config, TlsSeen* seen) {
  // Takes at most 16 bytes of the client's first message and gives up, leaving seen untouched. The
  // caller returns on false, so the client loses the connection in the middle of its handshake.
  if (config.close_mid_handshake) {
    char hello[16];
    ::recv(s.fd, hello, sizeof hello, 0);
    return false;
  }
  const TestPki& pki = test_pki();
  std::string cert = config.cert_pem.empty() ? pki.device.cert_pem : config.cert_pem;
  std::string key = config.key_pem.empty() ? pki.device.key_pem : config.key_pem;
  s.ctx = SSL_CTX_new(TLS_server_method());
  // The memory BIOs read straight from these strings without copying, so cert and key must outlive
  // them.
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and key, which is why both can be
  // freed right after.
  SSL_CTX_use_certificate(s.ctx, x);
  SSL_CTX_use_PrivateKey(s.ctx, k);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  if (config.max_version) SSL_CTX_set_max_proto_version(s.ctx, config.max_version);
  // The client must present some certificate or the handshake fails; which one it presents does
  // not matter because of the callback.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_client);
  s.ssl = SSL_new(s.ctx);
  SSL_set_fd(s.ssl, s.fd);
  bool ok = SSL_accept(s.ssl) == 1;
  // OpenSSL's error queue belongs to the thread, so entries left by a failed handshake would
  // otherwise linger for later calls on it.
  ERR_clear_error();
  const char* name = SSL_get_servername(s.ssl, TLSEXT_NAMETYPE_host_name);
  // What was seen is recorded for failed handshakes too, so a test can examine an attempt that the
  // client broke off.
  seen->done = ok;
  seen->server_name = name ? name : "";
  seen->version = SSL_version(s.ssl);
  // This call adds a reference, hence the free below, which accepts null when no certificate came.
  X509* peer = SSL_get1_peer_certificate(s.ssl);
  seen->client_certificate = peer != nullptr;
  X509_free(peer);
  // An index of -1 asks just for the number of signature algorithms the client offered.
  int count = SSL_get_sigalgs(s.ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    unsigned char rsig = 0, rhash = 0;
    SSL_get_sigalgs(s.ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    // Rebuilds the two-byte TLS code point from its halves: hash byte 8 and signature byte 4 give
    // 0x0804.
    seen->signature_schemes.push_back(rhash << 8 | rsig);
  }
  return ok;
}

// Waits until the client closes its side (or the fake stops).
void wait_for_client_to_leave(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The end of the client's stream counts as readable, so poll returns then. The loop repeats only
  // when poll itself fails, as when a signal interrupts it.
  while (::poll(&p, 1, -1) < 0) {
  }
}

// Lockdown lengths go high byte first: 258 becomes 00 00 01 02. AFC numbers use the opposite
// order, see le64.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// Builds the value from the highest byte down. The caller must make sure that 8 bytes exist from
// at onwards.
uint64_t read_le64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Every piece gets a terminator, the last one included: "a" and "b" become four bytes.
std::string zero_joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p + '\0';
  return out;
}

}  // namespace

// The header is five 64-bit words, 40 bytes. Its second word counts the whole packet and its third
// stops before the payload: a reply with a 10-byte payload and no header payload carries 50 and
// 40, while a status carries 48 in both.
std::string afc_packet(uint64_t operation, const std::string& header_payload,
                       const std::string& payload, uint64_t number, uint64_t magic) {
  uint64_t this_length = 40 + header_payload.size();
  return le64(magic) + le64(this_length + payload.size()) + le64(this_length) + le64(number) +
         le64(operation) + header_payload + payload;
}

std::string afc_status(uint64_t code) { return afc_packet(1, le64(code), ""); }

// The defaults describe a phone that wants TLS after StartSession and offers its service on port
// 50000. GetValue has no defaults, so an unscripted key answers MissingValue.
FakeLockdown::FakeLockdown() {
  state_->session_reply = xml_reply(
      "<key>Request</key><string>StartSession</string><key>EnableSessionSSL</key><true/>");
  state_->service_reply = xml_reply("<key>Port</key><integer>50000</integer>");
}

void FakeLockdown::set_value(const std::string& key, const std::string& value_xml) {
  set_reply(key,
            xml_reply("<key>Request</key><string>GetValue</string><key>Value</key>" + value_xml));
}

void FakeLockdown::set_reply(const std::string& key, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->replies[key] = std::move(body);
}

void FakeLockdown::set_late(const std::string& key) {
  std::lock_guard lock(state_->mu);
  state_->late.insert(key);
}

void FakeLockdown::set_session_reply(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->session_reply = std::move(body);
}

void FakeLockdown::set_service_reply(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->service_reply = std::move(body);
}

// The lambda holds its own shared_ptr to the state, so a tunnel still running keeps it alive after
// the fake is gone.
std::function<void(int)> FakeLockdown::service() {
  return [state = state_](int fd) { serve(*state, fd); };
}

std::vector<LoggedRequest> FakeLockdown::requests() {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<TlsSeen> FakeLockdown::tls_seen() {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

// One thread runs this per tunnel, all on the same State. The mutex is held in short blocks and
// never across a socket read, a handshake or a wait.
void FakeLockdown::serve(State& state, int fd) {
  PeerStream s{fd};
  std::string length;
  std::string body;
  while (s.read(length, 4)) {
    // Going through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
    // be sign-extended and spoil the higher bits.
    auto n = static_cast<uint32_t>(static_cast<uint8_t>(length[0])) << 24 |
             static_cast<uint32_t>(static_cast<uint8_t>(length[1])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(length[2])) << 8 |
             static_cast<uint32_t>(static_cast<uint8_t>(length[3]));
    // Bodies over 1 MiB end the tunnel before memory is set aside for them.
    if (n > (1u << 20) || !s.read(body, n)) return;
    LoggedRequest r = parse_xml_request(body);
    // The count check keeps operator[] from inserting an empty entry into the request that is
    // logged below.
    std::string request = r.values.count("Request") ? r.values["Request"].second : "";
    // A GetValue without a Key looks up "", the name under which set_value scripts the reply for
    // the whole domain.
    std::string key = r.values.count("Key") ? r.values["Key"].second : "";
    std::string reply;
    bool late = false;
    {
      std::lock_guard lock(state.mu);
      state.log.push_back(r);
      if (request == "GetValue") {
        auto it = state.replies.find(key);
        reply = it != state.replies.end()
                    ? it->second
                    : xml_reply("<key>Error</key><string>MissingValue</string>");
        late = state.late.count(key) > 0;
      } else if (request == "StartSession") {
        reply = state.session_reply;
      } else if (request == "StartService") {
        reply = state.service_reply;
      } else {
        reply = xml_reply("<key>Error</key><string>MalformedCommand</string>");
      }
    }
    // By now the client has left, so the write goes nowhere useful and the next read ends the
    // loop.
    if (late) wait_for_client_to_leave(fd);
    s.write(be32(static_cast<uint32_t>(reply.size())) + reply);
    // The StartSession reply itself still goes out in plain text, and TLS starts right after it.
    // The match is on exact text, so a scripted reply that spaces these two elements differently
    // stays plain.
    if (request == "StartSession" &&
        reply.find("<key>EnableSessionSSL</key><true/>") != std::string::npos) {
      TlsServerConfig config;
      {
        // Works on a copy, so that the mutex stays free while the handshake waits for the client.
        std::lock_guard lock(state.mu);
        config = state.tls;
      }
      TlsSeen seen;
      bool ok = accept_tls(s, config, &seen);
      std::lock_guard lock(state.mu);
      // A handshake cut short on purpose left nothing in seen, so no empty entry is logged for it.
      if (!config.close_mid_handshake) state.seen.push_back(seen);
      if (!ok) return;
    }
  }
}

FakeAfc::FakeAfc() {
  // A flat list in which names and values alternate, the form in which the reply sends them.
  state_->info = {"Model",       "iPhone15,2",  "FSTotalBytes", "127989493760",
                  "FSFreeBytes", "60000000000", "FSBlockSize",  "4096"};
}

void FakeAfc::set_folder(const std::string& path, std::vector<std::string> names) {
  std::lock_guard lock(state_->mu);
  state_->folders[path] = std::move(names);
}

void FakeAfc::set_device_info(std::vector<std::string> pieces) {
  std::lock_guard lock(state_->mu);
  state_->info = std::move(pieces);
}

void FakeAfc::set_file(const std::string& path, std::string content, uint64_t modified_ns) {
  std::lock_guard lock(state_->mu);
  // Reuses an existing entry, so a fault or reported size set earlier survives new content.
  File& file = state_->files[path];
  file.content = std::move(content);
  file.modified_ns = modified_ns;
}

void FakeAfc::set_read_fault(const std::string& path, ReadFault fault, size_t after) {
  std::lock_guard lock(state_->mu);
  // Creates the entry if the path is new, so a fault alone already makes the path an empty file
  // that can be opened.
  File& file = state_->files[path];
  file.fault = fault;
  file.fault_after = after;
}

void FakeAfc::set_reported_size(const std::string& path, uint64_t size) {
  std::lock_guard lock(state_->mu);
  state_->files[path].reported_size = size;
}

void FakeAfc::set_endless(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->files[path].endless = true;
}

void FakeAfc::set_silent(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->silent.insert(path);
}

void FakeAfc::push_raw_reply(std::string bytes, bool then_close) {
  std::lock_guard lock(state_->mu);
  state_->raw.emplace_back(std::move(bytes), then_close);
}

std::function<void(int)> FakeAfc::service() {
  return [state = state_](int fd) { serve(*state, fd); };
}

std::vector<std::string> FakeAfc::requests() {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<std::string> FakeAfc::opened() {
  std::lock_guard lock(state_->mu);
  return state_->opened;
}

size_t FakeAfc::open_handles() {
  std::lock_guard lock(state_->mu);
  return state_->open_handles;
}

std::vector<TlsSeen> FakeAfc::tls_seen() {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

// Replies are chosen in a fixed order: queued raw replies, then the scripted answer for the
// operation. Handles belong to one tunnel, while files, logs and the count of open handles are
// shared by all tunnels of this fake.
void FakeAfc::serve(State& state, int fd) {
  PeerStream s{fd};
  if (state.use_tls) {
    TlsSeen seen;
    bool ok = accept_tls(s, state.tls, &seen);
    {
      std::lock_guard lock(state.mu);
      state.seen.push_back(seen);
    }
    if (!ok) return;
  }
  std::string header;
  std::string rest;
  // This tunnel's open files: each handle's path and read position.
  std::map<uint64_t, std::pair<std::string, size_t>> handles;
  uint64_t last_handle = 0;
  while (s.read(header, 40)) {
    uint64_t entire = read_le64(header, 8);
    // The declared length includes the 40 header bytes, so a smaller value would wrap around in
    // the subtraction.
    if (entire < 40 || entire > (1u << 20) || !s.read(rest, entire - 40)) return;
    uint64_t this_length = read_le64(header, 16);
    uint64_t number = read_le64(header, 24);
    uint64_t operation = read_le64(header, 32);
    std::string reply;
    bool close = false;
    {
      std::lock_guard lock(state.mu);
      state.log.push_back(header + rest);
      // A raw reply replaces the handling of the request altogether: an open answered this way is
      // logged but creates no handle.
      if (!state.raw.empty()) {
        reply = state.raw.front().first;
        close = state.raw.front().second;
        state.raw.erase(state.raw.begin());
      } else if (operation == 3 && state.silent.count(rest.substr(0, this_length - 40))) {
        // No reply is sent, yet the tunnel stays up and the next request is read as usual.
        continue;
      } else if (operation == 3) {
        // The path fills the header payload: a third word of 46 means a path of 6 bytes.
        auto it = state.folders.find(rest.substr(0, this_length - 40));
        reply = it == state.folders.end() ? afc_status(8)
                                          : afc_packet(3, "", zero_joined(it->second), number);
      } else if (operation == 11) {
        reply = afc_packet(11, "", zero_joined(state.info), number);
      } else if (operation == 10) {
        std::string path = rest.substr(0, this_length - 40);
        auto file = state.files.find(path);
        if (file != state.files.end()) {
          const std::string mtime = std::to_string(file->second.modified_ns);
          reply = afc_packet(
              2, "",
              zero_joined(
                  {"st_size",
                   std::to_string(file->second.reported_size.value_or(file->second.content.size())),
                   "st_blocks", "8", "st_nlink", "1", "st_ifmt", "S_IFREG", "st_mtime", mtime,
                   "st_birthtime", mtime}),
              number);
        } else if (state.folders.count(path)) {
          reply = afc_packet(2, "",
                             zero_joined({"st_size", "64", "st_blocks", "0", "st_nlink", "2",
                                          "st_ifmt", "S_IFDIR", "st_mtime", "0"}),
                             number);
        } else {
          reply = afc_status(8);
        }
      } else if (operation == 13 && this_length >= 48) {
        // The first 8 bytes before the path are skipped, so 48 is the least length: 53 leaves a
        // path of 5 bytes.
        std::string path = rest.substr(8, this_length - 48);
        if (!state.files.count(path)) {
          reply = afc_status(8);
        } else {
          // Numbering starts at 1 on each tunnel, so 0 is never a valid handle.
          handles[++last_handle] = {path, 0};
          state.opened.push_back(path);
          ++state.open_handles;
          reply = afc_packet(14, le64(last_handle), "", number);
        }
      } else if (operation == 15 && this_length >= 56) {
        // The payload holds two 64-bit numbers, the handle and the wanted byte count, hence the
        // minimum of 40 + 16 = 56.
        auto handle = handles.find(read_le64(rest, 0));
        auto file =
            handle == handles.end() ? state.files.end() : state.files.find(handle->second.first);
        if (file == state.files.end()) {
          reply = afc_status(7);
        } else {
          const File& f = file->second;
          size_t& at = handle->second.second;
          size_t end = f.content.size();
          // A fault moves the end forward, never past the real content. With 10 bytes and a fault
          // after 4, a read of 8 gives 4 bytes and the next one meets the fault.
          if (f.fault != ReadFault::kNone) end = std::min(end, f.fault_after);
          if (f.fault == ReadFault::kSilent && at >= end) continue;
          if (f.fault == ReadFault::kError && at >= end) {
            reply = afc_status(4);
          } else if (f.endless && at >= end) {
            // The inner min keeps the subtraction from wrapping once the position reaches
            // kEndlessBound; reads then give no bytes, which finally looks like an end.
            size_t n =
                std::min<size_t>(read_le64(rest, 8), kEndlessBound - std::min(at, kEndlessBound));
            reply = afc_packet(2, "", std::string(n, 'e'), number);
            at += n;
          } else {
            // At the end n is 0 and an empty data packet goes out, which is how the client learns
            // that the file is finished.
            size_t n = std::min<size_t>(read_le64(rest, 8), end - at);
            reply = afc_packet(2, "", f.content.substr(at, n), number);
            at += n;
          }
        }
      } else if (operation == 20 && this_length >= 48) {
        // erase returns 0 for an unknown handle, so closing the same one twice gets status 7 and
        // the shared count drops once.
        if (handles.erase(read_le64(rest, 0))) {
          --state.open_handles;
          reply = afc_status(0);
        } else {
          reply = afc_status(7);
        }
      } else {
        // Also reached by a known operation whose header is too short for its fields.
        reply = afc_status(15);
      }
    }
    s.write(reply);
    if (close) return;
  }
}

}  // namespace hv::device_link::testing
