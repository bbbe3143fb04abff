/*
 * Normalises line ends in a copy of the script, hashes that copy with SHA-256 and wraps the base64
 * digest as a policy source.
 */
#include "shell/script_hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace hv {

std::string script_hash_source(std::string_view script) {
  std::string text;
  text.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '\r') {
      text += script[i];
    } else {
      text += '\n';
      // Skips the LF of a CR LF pair, so "a\r\nb" becomes "a\nb" with one line end, not two.
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), length) + "'";
}

}  // namespace hv
