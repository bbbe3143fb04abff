/*
 * Checks Ed25519 signatures over a stream of bytes in two stages. The key and the signature text
 * are parsed first into fixed-size arrays, so malformed or mismatched input is refused before the
 * stream is read. The stream is then hashed piece by piece and the first signature checked against
 * the digest. A second signature by the same key ties the trusted comment to the first, and the
 * comment is returned only after both pass.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace hv {
namespace {

constexpr size_t kKeyIdBytes = 8;
// Both decoded forms begin with two algorithm letters and the key id: 2 + 8 + 32 = 42 bytes for a
// key, 2 + 8 + 64 = 74 for a signature.
constexpr size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kReadBytes = 1 << 20;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  // Signs the bytes of `signature` followed by trusted_comment, not the file.
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// The lines of a text, each without its line end; a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without a further newline `end` is npos and substr takes the whole rest, so the last line
    // needs no line end.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Exactly `size` bytes from strict base64, or nothing.
bool decode_exact(std::string_view text, unsigned char* out, size_t size) {
  std::vector<unsigned char> bin(text.size());
  size_t length = 0;
  // With no ignore set and no end pointer, libsodium refuses stray characters and trailing text.
  // `out` is written only after the length matches too.
  if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != size) {
    return false;
  }
  std::copy_n(bin.begin(), size, out);
  return true;
}

// The key as the program keeps it: base64 text of a whole public-key file, whose first line is
// its untrusted comment and whose second is the key itself in base64.
Result<PublicKey> parse_public_key(std::string_view stored) {
  constexpr std::string_view kInvalid = "The update public key is not valid";
  std::string file(stored.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), stored.data(),
                        stored.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(std::string(kInvalid));
  }
  // The views in `lines` point into `file`, so it is cut to its decoded length before the split
  // and left unchanged afterwards.
  file.resize(length);
  std::vector<std::string_view> lines = split_lines(file);
  std::array<unsigned char, kPublicKeyBytes> raw;
  // The order matters: `raw` holds nothing until decode_exact succeeds, so the algorithm letters
  // are tested last.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted) ||
      !decode_exact(lines[1], raw.data(), raw.size()) || raw[0] != 'E' || raw[1] != 'd') {
    return fail(std::string(kInvalid));
  }
  PublicKey key;
  std::copy_n(raw.begin() + 2, kKeyIdBytes, key.key_id.begin());
  std::copy_n(raw.begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  std::array<unsigned char, kSignatureBytes> raw;
  Signature sig;
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) ||
      !decode_exact(lines[1], raw.data(), raw.size()) || !lines[2].starts_with(kTrusted) ||
      !decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
    return fail("The update signature is not readable");
  }
  // The forms differ only in the case of the second letter. The legacy one still parses, so that
  // verify_minisign can refuse it with its own message.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else if (!(raw[0] == 'E' && raw[1] == 'd')) {
    return fail("The update signature uses an unknown algorithm");
  }
  std::copy_n(raw.begin() + 2, kKeyIdBytes, sig.key_id.begin());
  std::copy_n(raw.begin() + 2 + kKeyIdBytes, sig.signature.size(), sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  return sig;
}

bool ed25519_ok(const unsigned char* signature, const unsigned char* message, size_t size,
                const PublicKey& key) {
  return crypto_sign_verify_detached(signature, message, size, key.key.data()) == 0;
}

}  // namespace

Result<std::string> verify_minisign(const ReadSome& read, std::string_view signature_file,
                                    std::string_view public_key) {
  // sodium_init gives 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return fail("The signature checker could not start");
  Result<PublicKey> key = parse_public_key(public_key);
  if (!key) return fail(key.error());
  Result<Signature> sig = parse_signature(signature_file);
  if (!sig) return fail(sig.error());
  if (!sig->prehashed) {
    return fail("The update signature is in minisign's legacy form, which is not accepted");
  }
  // The id is just a label that allows a clearer message; the proof lies in the signature checks
  // below.
  if (sig->key_id != key->key_id) {
    return fail("The update is signed with a different key");
  }

  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    Result<size_t> got = read(buffer);
    if (!got) return fail(got.error());
    // A short read is fine, since only the bytes reported are hashed; 0 alone ends the loop.
    if (*got == 0) break;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), *got);
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (!ed25519_ok(sig->signature.data(), digest.data(), digest.size(), *key)) {
    return fail("The update's signature does not match its contents");
  }

  // The signed message is the 64 raw signature bytes and then the comment without its prefix: "app
  // 1.2.0" gives 64 + 9 = 73 bytes.
  std::string global(sig->signature.begin(), sig->signature.end());
  global += sig->trusted_comment;
  if (!ed25519_ok(sig->global_signature.data(),
                  reinterpret_cast<const unsigned char*>(global.data()), global.size(), *key)) {
    return fail("The update signature's trusted comment has been changed");
  }
  // The installer compares this text with the program name and version, so it must not be returned
  // before the global signature has passed.
  return std::move(sig->trusted_comment);
}

}  // namespace hv
