#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "updates/update_fixtures.h"

namespace hv {
namespace {

using testing::MinisignSigner;

constexpr std::string_view kPackage = "#!/bin/sh\necho new version\n";

// `text` with its line `index` (0-based) replaced.
std::string with_line(std::string_view text, size_t index, std::string_view line) {
  std::string out;
  size_t i = 0;
  for (size_t start = 0; start < text.size(); ++i) {
    size_t end = text.find('\n', start);
    out += i == index ? std::string(line) : std::string(text.substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string line_of(std::string_view text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return std::string(text.substr(start, text.find('\n', start) - start));
}

TEST(Minisign, AcceptsPrehashedAndLegacySignaturesAndTheKeyFileWithItsComment) {
  MinisignSigner signer;
  EXPECT_TRUE(verify_minisign(kPackage, signer.sign(kPackage, true), signer.public_key()));
  EXPECT_TRUE(verify_minisign(kPackage, signer.sign(kPackage, false), signer.public_key()));
  std::string key_file = "untrusted comment: minisign public key\n" + signer.public_key() + "\n";
  EXPECT_TRUE(verify_minisign(kPackage, signer.sign(kPackage), key_file));
}

TEST(Minisign, FailsClosedOnEveryChangedOrMalformedPart) {
  MinisignSigner signer;
  MinisignSigner stranger;
  stranger.key_id() = signer.key_id();  // same id, other key
  MinisignSigner renamed = signer;
  renamed.key_id()[0] ^= 1;  // same key, other id
  const std::string good = signer.sign(kPackage);
  const std::string legacy = signer.sign(kPackage, false);
  std::string tampered(kPackage);
  tampered[3] ^= 0x20;
  std::string unknown_algorithm = line_of(good, 1);
  unknown_algorithm[1] = 'X';  // base64 of "E?" where "ED" stood
  const std::string bad_signature = "The update's signature does not match its contents";
  const std::string unreadable = "The update signature is not readable";
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string key;
    std::string error;
  } cases[] = {
      {"tampered byte", tampered, good, signer.public_key(), bad_signature},
      {"tampered byte, legacy", tampered, legacy, signer.public_key(), bad_signature},
      {"other key, same id", std::string(kPackage), stranger.sign(kPackage), signer.public_key(),
       bad_signature},
      {"wrong key id", std::string(kPackage), renamed.sign(kPackage), signer.public_key(),
       "The update is signed with a different key"},
      {"tampered trusted comment", std::string(kPackage),
       with_line(good, 2, "trusted comment: timestamp:1800000000"), signer.public_key(),
       "The update signature's trusted comment has been changed"},
      {"garbage base64", std::string(kPackage), with_line(good, 1, "RUQ*not@base64!"),
       signer.public_key(), unreadable},
      {"garbage global signature", std::string(kPackage), with_line(good, 3, "%%%"),
       signer.public_key(), unreadable},
      {"short signature", std::string(kPackage), with_line(good, 1, line_of(good, 1).substr(0, 40)),
       signer.public_key(), unreadable},
      {"missing lines", std::string(kPackage), good.substr(0, good.find("trusted comment:") - 1),
       signer.public_key(), unreadable},
      {"no trusted comment line", std::string(kPackage), with_line(good, 2, "comment: x"),
       signer.public_key(), unreadable},
      {"empty signature", std::string(kPackage), "", signer.public_key(), unreadable},
      {"unknown algorithm", std::string(kPackage), with_line(good, 1, unknown_algorithm),
       signer.public_key(), "The update signature uses an unknown algorithm"},
      {"key bad base64", std::string(kPackage), good, "RWQ$$$",
       "The update public key is not valid"},
      {"key too short", std::string(kPackage), good, signer.public_key().substr(0, 40),
       "The update public key is not valid"},
      {"empty key", std::string(kPackage), good, "", "The update public key is not valid"},
  };
  for (const Case& c : cases) {
    Result<void> result = verify_minisign(c.message, c.signature, c.key);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace hv
