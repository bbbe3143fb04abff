/*
 * Feeds pairing records to pairing_file_from_bytes and checks the resulting fields or the exact
 * error text, then checks certificate_pem on its own. Records come from standard_record with one
 * or more entries changed, and most go through the reader twice, as XML and as binary.
 * Certificates are compared with the DER form from test_pki, whatever form the record held them
 * in.
 */
#include "device_link/pairing_file.h"

#include <gtest/gtest.h>

#include "device_link/error.h"
#include "pair_records.h"
#include "test_pki.h"
#include "test_support.h"

namespace hv::device_link {
namespace {

using testing::base64_of;
using testing::Record;
using testing::RecordEntry;
using testing::standard_record;
using testing::test_pki;
using testing::to_bytes;
using testing::with;
using testing::without;

// Two stages can refuse a record, and the text tells which. This one covers the property list
// itself, its required keys and their types; the next covers certificate data that has the right
// type but yields no certificate.
constexpr const char* kParse =
    "unexpected response from device: failed to parse raw pairing file from bytes";
constexpr const char* kConvert =
    "unexpected response from device: failed to convert raw pairing file into pairing file";

std::string der_text(const std::vector<uint8_t>& der) { return {der.begin(), der.end()}; }

// Bare base64 in lines of 76 characters ending in CR LF.
std::string base64_lines(const std::string& b64) {
  // The last line may be shorter and gets its CR LF too: 100 characters give lines of 76 and 24.
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

// Compares fields one by one; a failure never prints key material.
void expect_same(const PairingFile& a, const PairingFile& b) {
  // Key material is compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on a
  // mismatch. The identifiers below use EXPECT_EQ, where seeing the values helps.
  EXPECT_TRUE(a.device_certificate == b.device_certificate);
  EXPECT_TRUE(a.host_certificate == b.host_certificate);
  EXPECT_TRUE(a.root_certificate == b.root_certificate);
  EXPECT_TRUE(a.host_private_key == b.host_private_key);
  EXPECT_EQ(a.system_buid, b.system_buid);
  EXPECT_EQ(a.host_id, b.host_id);
  EXPECT_TRUE(a.escrow_bag == b.escrow_bag);
  EXPECT_EQ(a.wifi_mac_address, b.wifi_mac_address);
  EXPECT_EQ(a.udid, b.udid);
}

// The XML result is checked field by field against the source values, and the binary one is then
// only compared with it. Certificates go in as PEM and come out as DER, while the host's private
// key keeps its PEM text.
TEST(PairingFile, StandardRecordInBothForms) {
  const auto& pki = test_pki();
  auto xml = pairing_file_from_bytes(to_bytes(testing::record_xml(standard_record())));
  ASSERT_TRUE(xml) << fmt_device_link_error(xml.error());
  EXPECT_TRUE(xml->device_certificate == pki.device.cert_der);
  EXPECT_TRUE(xml->host_certificate == pki.host.cert_der);
  EXPECT_TRUE(xml->root_certificate == pki.root.cert_der);
  EXPECT_TRUE(as_text(xml->host_private_key) == pki.host.key_pem);
  EXPECT_EQ(xml->host_id, "5D1E2F30-1111-4111-8111-000000000001");
  EXPECT_EQ(xml->system_buid, "30A1B2C3-0000-4000-8000-00000000BEEF");
  EXPECT_EQ(xml->wifi_mac_address, "a4:83:e7:00:11:22");
  EXPECT_EQ(xml->udid, "00008110-001A2B3C4D5E6F70");
  ASSERT_TRUE(xml->escrow_bag);
  EXPECT_TRUE(*xml->escrow_bag == (SecureBytes{1, 2, 0, 0xff}));

  auto binary = pairing_file_from_bytes(testing::record_binary(standard_record()));
  ASSERT_TRUE(binary) << fmt_device_link_error(binary.error());
  expect_same(*xml, *binary);
}

// All these spellings of one certificate must give the same DER bytes. The last two show that the
// reader looks for the certificate section itself: another PEM section or loose text may stand
// before it.
TEST(PairingFile, CertificateForms) {
  const auto& pki = test_pki();
  const std::string b64 = base64_of(der_text(pki.device.cert_der));
  struct Case {
    const char* name;
    RecordEntry::Kind kind;
    std::string device_certificate;
  };
  const Case cases[] = {
      {"DER bytes", RecordEntry::kData, der_text(pki.device.cert_der)},
      {"base64 on one line", RecordEntry::kData, b64},
      {"base64 in CRLF lines", RecordEntry::kData, base64_lines(b64)},
      {"public key first", RecordEntry::kData, pki.device.public_key_pem + pki.device.cert_pem},
      {"text before the section", RecordEntry::kData, "Device\n" + pki.device.cert_pem},
  };
  for (const auto& c : cases) {
    Record r = with(standard_record(), {"DeviceCertificate", c.kind, c.device_certificate});
    for (const auto& bytes : {to_bytes(testing::record_xml(r)), testing::record_binary(r)}) {
      auto file = pairing_file_from_bytes(bytes);
      ASSERT_TRUE(file) << c.name << ": " << fmt_device_link_error(file.error());
      EXPECT_TRUE(file->device_certificate == pki.device.cert_der) << c.name;
    }
  }
}

TEST(PairingFile, OptionalKeysExtraKeysAndTextFromData) {
  // The escrow bag and the UDID may be missing and then stay unset. Unknown entries are passed
  // over whatever their type, so one goes at the end and a nested one at the front, ahead of all
  // the known keys.
  Record r = without(without(standard_record(), "EscrowBag"), "UDID");
  r.push_back({"ExtraNumber", RecordEntry::kInteger, "-3"});
  r.insert(r.begin(), {"ExtraDict", RecordEntry::kDict, "anything"});
  r = with(r, {"HostID", RecordEntry::kData, "5D1E2F30"});  // a string key takes UTF-8 data
  auto file = pairing_file_from_bytes(testing::record_binary(r));
  ASSERT_TRUE(file) << fmt_device_link_error(file.error());
  EXPECT_FALSE(file->escrow_bag);
  EXPECT_FALSE(file->udid);
  EXPECT_EQ(file->host_id, "5D1E2F30");
  // A private key that is no key at all is not looked at here.
  auto odd = pairing_file_from_bytes(to_bytes(testing::record_xml(
      with(standard_record(), {"HostPrivateKey", RecordEntry::kData, "not a key"}))));
  EXPECT_TRUE(odd);
}

TEST(PairingFile, Refusals) {
  const auto& pki = test_pki();
  // The duplicate is pushed by hand, since with() would replace the existing entry instead of
  // adding a second.
  Record twice = standard_record();
  twice.push_back({"SystemBUID", RecordEntry::kString, "again"});
  struct Case {
    const char* name;
    Record record;
    const char* text;
  };
  // The cases expecting kParse have a missing, repeated or wrongly typed entry; the bytes ff fe
  // can't occur in UTF-8, so that data can't serve as a string. The kConvert cases are data
  // entries as required, but hold no certificate section, a character outside base64, or an end
  // marker that breaks off.
  const Case cases[] = {
      {"missing WiFiMACAddress", without(standard_record(), "WiFiMACAddress"), kParse},
      {"missing RootPrivateKey", without(standard_record(), "RootPrivateKey"), kParse},
      {"HostID an integer", with(standard_record(), {"HostID", RecordEntry::kInteger, "7"}),
       kParse},
      {"SystemBUID twice", twice, kParse},
      {"certificate as a string",
       with(standard_record(), {"RootCertificate", RecordEntry::kString, "abc"}), kParse},
      {"root key as a string",
       with(standard_record(), {"RootPrivateKey", RecordEntry::kString, "abc"}), kParse},
      {"HostID data not UTF-8", with(standard_record(), {"HostID", RecordEntry::kData, "\xff\xfe"}),
       kParse},
      {"only a public key",
       with(standard_record(), {"HostCertificate", RecordEntry::kData, pki.host.public_key_pem}),
       kConvert},
      {"broken base64 in the section",
       with(standard_record(), {"RootCertificate", RecordEntry::kData,
                                "-----BEGIN CERTIFICATE-----\nAB*C\n-----END CERTIFICATE-----\n"}),
       kConvert},
      {"section never ends",
       with(standard_record(), {"DeviceCertificate", RecordEntry::kData,
                                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END"}),
       kConvert},
  };
  for (const auto& c : cases) {
    for (const auto& bytes :
         {to_bytes(testing::record_xml(c.record)), testing::record_binary(c.record)}) {
      // The assertion must come before error() is read, because a successful result holds no
      // error.
      auto file = pairing_file_from_bytes(bytes);
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(fmt_device_link_error(file.error()), c.text) << c.name;
    }
  }
  // A root that is not a dictionary, and a well-formed plain-text dictionary without the required
  // keys, fail with the same text as a broken record.
  for (const char* bytes : {"", "<plist version=\"1.0\"><array/></plist>", "{ a = b; }"}) {
    auto file = pairing_file_from_bytes(to_bytes(bytes));
    ASSERT_FALSE(file);
    EXPECT_EQ(fmt_device_link_error(file.error()), kParse) << bytes;
  }
}

// Input that already has BEGIN and END markers is returned unchanged, and the label between them
// isn't checked. Other text is taken as base64: spaces, CR and LF are dropped and the rest is
// wrapped between certificate markers.
TEST(CertificatePem, WrapsWhatIsNotPem) {
  auto pem = [](std::string s) { return certificate_pem(to_bytes(s)); };
  EXPECT_EQ(pem(""), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
  EXPECT_EQ(pem("-----BEGIN x-----END"), "-----BEGIN x-----END");
  EXPECT_EQ(pem("QUJD\r\nREVG \n"),
            "-----BEGIN CERTIFICATE-----\nQUJDREVG\n-----END CERTIFICATE-----");
  // Other white space stays where it is.
  EXPECT_EQ(pem("QUJD\tREVG"),
            "-----BEGIN CERTIFICATE-----\nQUJD\tREVG\n-----END CERTIFICATE-----");
  // Bytes that are not text are encoded first: 00 ff splits into the six-bit groups 0, 15 and 60,
  // which are A, P and 8, plus one pad character. The explicit length keeps the leading zero byte.
  EXPECT_EQ(pem(std::string("\x00\xff", 2)),
            "-----BEGIN CERTIFICATE-----\nAP8=\n-----END CERTIFICATE-----");
  // Lines break at 64 characters, so 100 become 64 and 36.
  std::string long_text(100, 'A');
  EXPECT_EQ(pem(long_text), "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" +
                                std::string(36, 'A') + "\n-----END CERTIFICATE-----");
}

}  // namespace
}  // namespace hv::device_link
