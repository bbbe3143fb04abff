/*
 * Turns the bytes of a stored pair record into a PairingFile, or into one of two fixed error texts
 * that tell a bad record from a bad certificate. The input is parsed as a property list,
 * raw_record matches its entries against the kKeys table, and pairing_file_from_bytes copies the
 * accepted values out. Certificates go through certificate_pem first, so that PEM, base64 text and
 * binary all end in the same PEM decoding. text_of and certificate_der dereference typed values
 * without checks and depend on raw_record having accepted them.
 */
#include "device_link/pairing_file.h"

#include <array>

#include "device_link/base64.h"
#include "device_link/plist.h"

namespace hv::device_link {
namespace {

constexpr const char* kParseFailed = "failed to parse raw pairing file from bytes";
constexpr const char* kConvertFailed = "failed to convert raw pairing file into pairing file";

enum Key {
  kDeviceCertificate,
  kHostPrivateKey,
  kHostCertificate,
  kRootPrivateKey,
  kRootCertificate,
  kSystemBuid,
  kHostId,
  kEscrowBag,
  kWifiMac,
  kUdid,
  kKeyCount
};

struct KeySpec {
  const char* name;
  bool is_data;
  bool required;
};

// The rows stand in the order of Key, because raw_record fills values by row number and
// pairing_file_from_bytes reads them by Key; a new key needs the same place in both.
constexpr std::array<KeySpec, kKeyCount> kKeys = {{
    {"DeviceCertificate", true, true},
    {"HostPrivateKey", true, true},
    {"HostCertificate", true, true},
    {"RootPrivateKey", true, true},
    {"RootCertificate", true, true},
    {"SystemBUID", false, true},
    {"HostID", false, true},
    {"EscrowBag", true, false},
    {"WiFiMACAddress", false, true},
    {"UDID", false, false},
}};

// The record's known entries, each seen at most once.
struct RawRecord {
  std::array<const PlistValue*, kKeyCount> values{};
};

// Text entries may be stored as a string or as data that is valid UTF-8; text_of reads both forms.
bool type_fits(const KeySpec& spec, const PlistValue& v) {
  if (spec.is_data) return v.get<SecureBytes>() != nullptr;
  if (v.get<std::string>()) return true;
  const SecureBytes* data = v.get<SecureBytes>();
  return data && is_valid_utf8(as_text(*data));
}

std::string text_of(const PlistValue& v) {
  if (const std::string* s = v.get<std::string>()) return *s;
  return std::string(as_text(*v.get<SecureBytes>()));
}

// The result points into top, which must outlive it. Unknown keys are skipped.
std::optional<RawRecord> raw_record(const PlistValue& top) {
  const PlistDict* dict = top.get<PlistDict>();
  if (!dict) return std::nullopt;
  RawRecord raw;
  for (const auto& [key, value] : *dict) {
    for (size_t i = 0; i < kKeyCount; ++i) {
      if (key != kKeys[i].name) continue;
      // A slot already filled means the key appears twice, and the whole record is refused instead
      // of one value being picked.
      if (raw.values[i] || !type_fits(kKeys[i], value)) return std::nullopt;
      raw.values[i] = &value;
    }
  }
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (kKeys[i].required && !raw.values[i]) return std::nullopt;
  }
  return raw;
}

bool is_base64_text(std::string_view text) {
  for (char c : text) {
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!alphabet && !(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
  }
  return true;
}

// Non-ASCII Unicode white space inside otherwise base64 text; such text is valid UTF-8 and is
// treated as base64 text whose stray characters then fail to decode.
bool is_unicode_space_text(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // ASCII bytes must pass is_base64_text one at a time; other bytes must start one of the
  // sequences above, which is skipped whole. So "QU\xC2\xA0JD" passes, with i moving from 2 to 4
  // at the space, and plain base64 text passes too.
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      if (!is_base64_text(text.substr(i, 1))) return false;
      ++i;
      continue;
    }
    bool matched = false;
    for (auto s : kSpaces) {
      if (text.substr(i, s.size()) == s) {
        i += s.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

std::optional<Bytes> certificate_der(const PlistValue& v) {
  const SecureBytes& stored = *v.get<SecureBytes>();
  std::string pem = certificate_pem(stored);
  static constexpr std::string_view kLabels[] = {"CERTIFICATE"};
  auto section = first_pem_section(pem, kLabels);
  if (!section) return std::nullopt;
  return Bytes(section->der.begin(), section->der.end());
}

}  // namespace

std::string certificate_pem(std::span<const uint8_t> bytes) {
  std::string_view text = as_text(bytes.data(), bytes.size());
  bool utf8 = is_valid_utf8(text);
  if (utf8 && text.find("-----BEGIN") != std::string_view::npos &&
      text.find("-----END") != std::string_view::npos) {
    return std::string(text);
  }
  std::string body;
  // Text that fails this test is treated like input that is not UTF-8: as binary to be encoded.
  if (utf8 && is_unicode_space_text(text)) {
    for (char c : text) {
      if (c != '\n' && c != '\r' && c != ' ') body += c;
    }
  } else {
    body = base64_encode(bytes);
  }
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // A 130-character body becomes lines of 64, 64 and 2.
  for (size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64);
    out += '\n';
  }
  // Input of only spaces and line breaks leaves no body, and the loop adds no line; this puts one
  // empty line between the markers.
  if (body.empty()) out += '\n';
  out += "-----END CERTIFICATE-----";
  return out;
}

Result<PairingFile> pairing_file_from_bytes(std::span<const uint8_t> bytes) {
  auto top = read_plist(bytes);
  if (!top) return fail(DeviceLinkError::unexpected_response(kParseFailed));
  auto raw = raw_record(*top);
  if (!raw) return fail(DeviceLinkError::unexpected_response(kParseFailed));
  const auto& v = raw->values;

  PairingFile file;
  for (auto [key, out] : {std::pair{kDeviceCertificate, &file.device_certificate},
                          std::pair{kHostCertificate, &file.host_certificate},
                          std::pair{kRootCertificate, &file.root_certificate}}) {
    // The three certificates are required data entries, so v[key] is non-null and holds
    // SecureBytes by now.
    auto der = certificate_der(*v[key]);
    if (!der) return fail(DeviceLinkError::unexpected_response(kConvertFailed));
    *out = std::move(*der);
  }
  file.host_private_key = *v[kHostPrivateKey]->get<SecureBytes>();
  file.system_buid = text_of(*v[kSystemBuid]);
  file.host_id = text_of(*v[kHostId]);
  if (v[kEscrowBag]) file.escrow_bag = *v[kEscrowBag]->get<SecureBytes>();
  file.wifi_mac_address = text_of(*v[kWifiMac]);
  if (v[kUdid]) file.udid = text_of(*v[kUdid]);
  return file;
}

}  // namespace hv::device_link
