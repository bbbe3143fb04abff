/*
 * Checks verify_minisign with signatures from a test signer and from the real minisign program.
 * The package is fed through a reader that hands it out in small pieces, so verification is
 * exercised across several reads. Success must give back the trusted comment; each changed or
 * malformed input must give its own exact error text, so a case refused for the wrong reason fails
 * too. The line helpers cut a good signature apart and put one altered line back.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "updates/update_fixtures.h"

namespace hv {
namespace {

using testing::MinisignSigner;

constexpr std::string_view kPackage = "#!/bin/sh\necho new version\n";

// `text` with its line `index` (0-based) replaced.
std::string with_line(std::string_view text, size_t index, std::string_view line) {
  // `text` must end with a newline, since each step continues one past the newline it finds. An
  // index beyond the last line leaves the text as it was.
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
  // Skips `index` newlines, so index 1 starts just after the first; the line is returned without
  // its newline, and that many lines must exist.
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return std::string(text.substr(start, text.find('\n', start) - start));
}

// Gives `bytes` at most `piece` at a time, as a file read in pieces would.
ReadSome reader(std::string bytes, size_t piece = 7) {
  // `at` lives in the mutable lambda and carries the position from call to call, so a reader
  // serves one pass. With a buffer of at least 7, the 27 bytes of kPackage come as 7, 7, 7 and 6,
  // and then 0 marks the end.
  return [bytes = std::move(bytes), piece, at = size_t{0}](std::span<char> buffer) mutable {
    size_t n = std::min({piece, buffer.size(), bytes.size() - at});
    std::memcpy(buffer.data(), bytes.data() + at, n);
    at += n;
    return Result<size_t>(n);
  };
}

Result<std::string> verify(std::string_view message, std::string_view signature,
                           std::string_view key) {
  // The message is copied into the reader, which therefore does not depend on the caller's view.
  return verify_minisign(reader(std::string(message)), signature, key);
}

TEST(Minisign, ReadsTheKeyAsTheProgramKeepsItAndGivesTheTrustedComment) {
  MinisignSigner signer;
  auto comment = verify(kPackage, signer.sign(kPackage, true, "holvanta-backup 1.4.2"),
                        signer.stored_public_key());
  ASSERT_TRUE(comment) << comment.error();
  EXPECT_EQ(*comment, "holvanta-backup 1.4.2");
}

// What the real minisign makes: its key file and its prehashed signature with -t.
TEST(Minisign, AcceptsWhatMinisignMakesAndRefusesItsLegacyForm) {
  testing::TempDir dir;
  testing::MinisignTool minisign(dir);
  const std::string file = dir.file("holvanta-backup");
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before minisign signs it.
  std::ofstream(file, std::ios::binary) << kPackage;
  auto comment =
      verify(kPackage, minisign.sign(file, "holvanta-backup 1.4.2"), minisign.stored_public_key());
  ASSERT_TRUE(comment) << comment.error();
  EXPECT_EQ(*comment, "holvanta-backup 1.4.2");

  // The same file, comment and key as above, so only the form of the signature can cause the
  // refusal.
  auto legacy = verify(kPackage, minisign.sign(file, "holvanta-backup 1.4.2", true),
                       minisign.stored_public_key());
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(),
            "The update signature is in minisign's legacy form, which is not accepted");
}

TEST(Minisign, FailsClosedOnEveryChangedOrMalformedPart) {
  MinisignSigner signer;
  MinisignSigner stranger;
  // With the ids equal, a check of the id alone would let this signer through; the signature
  // itself has to fail.
  stranger.key_id() = signer.key_id();  // same id, other key
  MinisignSigner renamed = signer;
  // The reverse case: the signature is made with the right key, but one flipped bit in the id must
  // be enough to refuse it.
  renamed.key_id()[0] ^= 1;  // same key, other id
  const std::string key = signer.stored_public_key();
  const std::string good = signer.sign(kPackage);
  std::string tampered(kPackage);
  // Turns the 'b' of "/bin" into 'B', leaving the length unchanged.
  tampered[3] ^= 0x20;
  std::string unknown_algorithm = line_of(good, 1);
  // 'U' is 20 in base64 and 'X' is 23, so the second byte goes from 0x44 to 0x74. The line stays
  // valid base64 of the same length, so the algorithm check is what must refuse it.
  unknown_algorithm[1] = 'X';  // base64 of "E?" where "ED" stood
  const std::string bad_signature = "The update's signature does not match its contents";
  const std::string unreadable = "The update signature is not readable";
  const std::string bad_key = "The update public key is not valid";
  // The key file's plain text, which the table uses to show that it is refused when not itself
  // encoded in base64.
  const std::string key_file = "untrusted comment: minisign public key\n" + signer.public_key();
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string key;
    std::string error;
  } cases[] = {
      {"tampered byte", tampered, good, key, bad_signature},
      {"other key, same id", std::string(kPackage), stranger.sign(kPackage), key, bad_signature},
      {"wrong key id", std::string(kPackage), renamed.sign(kPackage), key,
       "The update is signed with a different key"},
      {"tampered trusted comment", std::string(kPackage),
       with_line(good, 2, "trusted comment: timestamp:1800000000"), key,
       "The update signature's trusted comment has been changed"},
      {"legacy form", std::string(kPackage), signer.sign(kPackage, false), key,
       "The update signature is in minisign's legacy form, which is not accepted"},
      {"garbage base64", std::string(kPackage), with_line(good, 1, "RUQ*not@base64!"), key,
       unreadable},
      {"garbage global signature", std::string(kPackage), with_line(good, 3, "%%%"), key,
       unreadable},
      {"short signature", std::string(kPackage), with_line(good, 1, line_of(good, 1).substr(0, 40)),
       key, unreadable},
      {"missing lines", std::string(kPackage), good.substr(0, good.find("trusted comment:") - 1),
       key, unreadable},
      {"no trusted comment line", std::string(kPackage), with_line(good, 2, "comment: x"), key,
       unreadable},
      {"empty signature", std::string(kPackage), "", key, unreadable},
      {"unknown algorithm", std::string(kPackage), with_line(good, 1, unknown_algorithm), key,
       "The update signature uses an unknown algorithm"},
      // Only the stored form is a key: not the bare key line, not the file's plain text.
      {"bare key line", std::string(kPackage), good, signer.public_key(), bad_key},
      {"key file not in base64", std::string(kPackage), good, key_file, bad_key},
      {"key file without its comment", std::string(kPackage), good,
       testing::base64(signer.public_key() + "\n"), bad_key},
      {"key bad base64", std::string(kPackage), good, "RWQ$$$", bad_key},
      {"key too short", std::string(kPackage), good, key.substr(0, 40), bad_key},
      {"empty key", std::string(kPackage), good, "", bad_key},
  };
  for (const Case& c : cases) {
    Result<std::string> result = verify(c.message, c.signature, c.key);
    // The case name is printed with a failure, as the loop gives the cases no other mark; a case
    // wrongly accepted ends the test here, because there is no error to compare.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(Minisign, AFailedReadEndsTheCheckWithItsText) {
  MinisignSigner signer;
  // Fails on the first read. Signature and key are both good, so the reader's own text must come
  // through rather than a complaint about the signature.
  ReadSome broken = [](std::span<char>) -> Result<size_t> { return fail("disk gone"); };
  auto result = verify_minisign(broken, signer.sign(kPackage), signer.stored_public_key());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk gone");
}

}  // namespace
}  // namespace hv
