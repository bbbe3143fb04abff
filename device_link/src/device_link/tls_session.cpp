/*
 * Turns a device connection into a TLS client session that uses the certificates and key of a pair
 * record. start_tls builds an OpenSSL context, wraps the connection's socket in a TlsSocket, runs
 * the handshake and puts the wrapper back as the connection's socket. OpenSSL reaches the inner
 * socket through a custom BIO whose callbacks carry neither a deadline nor an error object.
 * Operations that enter OpenSSL therefore store the deadline first, and a socket error comes back
 * through a member. The peer is judged by a callback that replaces OpenSSL's own chain
 * verification.
 */
#include "device_link/tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string_view>

#include "device_link/base64.h"

namespace hv::device_link {
namespace {

// Deleter with the free function as a template argument, so the smart pointers carry no extra
// state.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL, SSL_free>>;

// The reason of OpenSSL's latest error: a fixed text, never key material.
std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  // Empties the whole queue, since an old entry could make SSL_get_error misjudge a later call.
  // The reason text is static and stays valid.
  ERR_clear_error();
  return reason ? reason : "unknown";
}

Failure tls_error(std::string_view what) {
  return fail(
      DeviceLinkError::of(DeviceLinkErrorKind::kTls, std::string(what) + ": " + openssl_reason()));
}

// Returns null when the bytes are not exactly one certificate: d2i_X509 moves p past what it read,
// and leftover bytes cause a refusal. Callers decide whether null is fatal.
X509Ptr parse_certificate(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// The first private-key section of the PEM text; the decoded key bytes are wiped on release.
Result<KeyPtr> parse_host_key(const SecureBytes& pem) {
  static constexpr std::array<std::string_view, 3> kLabels = {"RSA PRIVATE KEY", "PRIVATE KEY",
                                                              "EC PRIVATE KEY"};
  auto section = first_pem_section(as_text(pem), kLabels);
  if (!section) return fail(DeviceLinkError::of(DeviceLinkErrorKind::kPemParse, "no private key"));
  const unsigned char* p = section->der.data();
  // The key type is worked out from the decoded bytes, not from the PEM label.
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(section->der.size())));
  if (!key) return tls_error("host key refused");
  return key;
}

// The phone passes when it shows the paired device certificate or one the pair's root signed.
struct PairedPeer {
  X509Ptr device;
  X509Ptr root;
};

// Runs when the context is freed. The session holds its own reference to the context, so the peer
// data outlives every handshake that uses it.
void free_paired_peer(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PairedPeer*>(ptr);
}

// The static makes the index register once per process, however many contexts are built.
int paired_peer_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_paired_peer);
  return index;
}

// Returns 1 to accept and 0 to refuse. A matching issuer name is not enough for the second rule;
// the signature must also verify with the root's key. The root is never null, because
// client_context refuses a pair without one.
int check_paired_peer(X509_STORE_CTX* store, void* arg) {
  const auto* peer = static_cast<const PairedPeer*>(arg);
  X509* shown = X509_STORE_CTX_get0_cert(store);
  bool ok = false;
  if (shown) {
    ok = (peer->device && X509_cmp(shown, peer->device.get()) == 0) ||
         (X509_check_issued(peer->root.get(), shown) == X509_V_OK &&
          X509_verify(shown, X509_get0_pubkey(peer->root.get())) == 1);
  }
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
  return ok ? 1 : 0;
}

// The TLS stream: OpenSSL drives its records through a BIO over the device socket under it.
class TlsSocket : public DeviceSocket {
 public:
  TlsSocket(std::unique_ptr<DeviceSocket> inner, CtxPtr ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  Result<void> handshake(Deadline deadline) {
    ssl_.reset(SSL_new(ctx_.get()));
    BIO* bio = ssl_ ? BIO_new(bio_method()) : nullptr;
    if (!bio) return io_failure(std::errc::not_enough_memory);
    // The BIO keeps a raw pointer to this object, so the object must stay at its address. Moving
    // the unique_ptr that holds it is fine.
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // The session now owns the BIO; passing it for both directions uses up just one reference.
    SSL_set_bio(ssl_.get(), bio, bio);
    if (SSL_set_tlsext_host_name(ssl_.get(), "Device") != 1) {
      return io_failure(std::errc::invalid_argument);
    }
    // Must be set before SSL_connect, which calls the BIO callbacks.
    deadline_ = deadline;
    if (SSL_connect(ssl_.get()) == 1) return {};
    return last_failure();
  }

  Result<size_t> read(std::span<uint8_t> buffer, Deadline deadline) override {
    deadline_ = deadline;
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got) == 1) return got;
    // A close announced by the peer counts as end of stream and returns 0. This is asked before
    // last_failure(), which clears the queue SSL_get_error looks at.
    if (SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return last_failure();
  }

  Result<size_t> write(std::span<const uint8_t> bytes, Deadline deadline) override {
    deadline_ = deadline;
    size_t put = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &put) == 1) return put;
    return last_failure();
  }

  // Nothing is held back at this level, since bio_write passes each record down in full.
  Result<void> flush(Deadline deadline) override { return inner_->flush(deadline); }

  // Sends the closing message with at most a second for it and ignores the outcome; the inner
  // socket is shut down either way.
  Result<void> shutdown() override {
    deadline_ = deadline_in(std::chrono::seconds(1));
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    return inner_->shutdown();
  }

  // Writes just the first buffer that is not empty and returns its count, so the caller has to go
  // on from there. Sizes 0, 5 and 7 give 5.
  Result<size_t> write_vectored(std::span<const std::span<const uint8_t>> buffers,
                                Deadline deadline) override {
    for (auto b : buffers) {
      if (!b.empty()) return write(b, deadline);
    }
    return size_t{0};
  }
  bool supports_vectored() const override { return true; }
  std::string describe() const override {
    return "TlsStream { inner: " + inner_->describe() + " }";
  }

 private:
  // The method table is built on first use, shared by all sessions and kept for the life of the
  // process.
  static BIO_METHOD* bio_method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "device socket");
      BIO_meth_set_read_ex(m, [](BIO* b, char* data, size_t n, size_t* got) {
        return static_cast<TlsSocket*>(BIO_get_data(b))->bio_read(data, n, got);
      });
      BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t n, size_t* put) {
        return static_cast<TlsSocket*>(BIO_get_data(b))->bio_write(data, n, put);
      });
      // OpenSSL flushes its BIO during the handshake and takes 0 for a failure, so flush has to
      // answer 1.
      BIO_meth_set_ctrl(
          m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return method;
  }

  int bio_read(char* data, size_t n, size_t* got) {
    auto r = inner_->read(std::span(reinterpret_cast<uint8_t*>(data), n), deadline_);
    if (!r) {
      inner_error_ = std::move(r).error();
      return 0;
    }
    *got = *r;
    // An end of stream below TLS came without a closing message, so it is recorded as an aborted
    // connection and not passed on as a normal end.
    if (*r == 0) inner_error_ = io_error(std::errc::connection_aborted);
    return *r > 0 ? 1 : 0;
  }

  // Writes everything or fails, so OpenSSL never has to resume a partly written record.
  int bio_write(const char* data, size_t n, size_t* put) {
    auto r = write_all(*inner_, std::span(reinterpret_cast<const uint8_t*>(data), n), deadline_);
    if (!r) {
      inner_error_ = std::move(r).error();
      return 0;
    }
    *put = n;
    return 1;
  }

  static DeviceLinkError io_error(std::errc e) {
    return DeviceLinkError::socket_io(std::make_error_code(e));
  }
  static Failure io_failure(std::errc e) { return fail(io_error(e)); }

  // The socket's own error when it caused the failure, else a protocol failure; OpenSSL's
  // queue is cleared so nothing of this session lingers in it.
  Failure last_failure() {
    ERR_clear_error();
    // Taking the error out also resets it, so a later failure does not report this one again.
    if (inner_error_) return fail(*std::exchange(inner_error_, std::nullopt));
    return io_failure(std::errc::protocol_error);
  }

  // Members are destroyed in reverse order, so the session and its BIO go before the context and
  // the socket they use.
  std::unique_ptr<DeviceSocket> inner_;
  CtxPtr ctx_;
  SslPtr ssl_;
  Deadline deadline_{};
  std::optional<DeviceLinkError> inner_error_;
};

Result<CtxPtr> client_context(const PairingFile& pair) {
  auto root = parse_certificate(pair.root_certificate);
  if (!root) return tls_error("root certificate");
  auto key = parse_host_key(pair.host_private_key);
  if (!key) return fail(std::move(key).error());
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return tls_error("context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  auto host = parse_certificate(pair.host_certificate);
  // OpenSSL takes its own references to the certificate and key, so the local ones may be freed.
  // The last call confirms that the two belong together and needs both loaded.
  if (!host || SSL_CTX_use_certificate(ctx.get(), host.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return tls_error("host certificate and key");
  }
  if (SSL_CTX_set1_sigalgs_list(ctx.get(), kTlsSignatureSchemes) != 1) {
    ERR_clear_error();
    return fail(DeviceLinkError::of(DeviceLinkErrorKind::kTlsVerifierBuild, "signature schemes"));
  }
  // A device certificate that does not parse is stored as null, which leaves only the root rule.
  // The context owns this object through its ex data; the callback merely borrows it.
  auto* peer = new PairedPeer{parse_certificate(pair.device_certificate), std::move(root)};
  SSL_CTX_set_ex_data(ctx.get(), paired_peer_index(), peer);
  SSL_CTX_set_cert_verify_callback(ctx.get(), check_paired_peer, peer);
  // Without this mode a client would carry on even when the callback returns 0.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

Result<void> start_tls(DeviceConnection& connection, const PairingFile& pair, Deadline deadline) {
  // Built before the socket is touched, so an unusable pair record leaves the connection as it
  // was.
  auto ctx = client_context(pair);
  if (!ctx) return fail(std::move(ctx).error());
  if (!connection.socket) return fail(DeviceLinkError::of(DeviceLinkErrorKind::kNoConnection));
  // The socket is taken now: a failed handshake closes it with the session.
  auto tls = std::make_unique<TlsSocket>(std::move(connection.socket), std::move(*ctx));
  if (auto done = tls->handshake(deadline); !done) {
    auto error = std::move(done).error();
    // Callers see every handshake failure as a socket error; one of another kind is replaced by a
    // socket error with an empty code.
    if (error.kind != DeviceLinkErrorKind::kSocketIo) error = DeviceLinkError::socket_io({});
    return fail(std::move(error));
  }
  connection.socket = std::move(tls);
  return {};
}

}  // namespace hv::device_link
