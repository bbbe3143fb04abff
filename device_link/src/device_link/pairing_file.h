// Pair records: the certificates and keys with which the PC proves itself to a phone.
// The private key is held in a wiped buffer; nothing here prints, logs or stores a record.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "device_link/bytes.h"
#include "device_link/result.h"

namespace hv::device_link {

struct PairingFile {
  Bytes device_certificate;      // DER
  SecureBytes host_private_key;  // as stored (PEM text)
  Bytes host_certificate;        // DER
  Bytes root_certificate;        // DER
  std::string system_buid;
  std::string host_id;
  std::optional<SecureBytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;
};

// The root private key is checked for its type and then dropped: nothing needs it.
Result<PairingFile> pairing_file_from_bytes(std::span<const uint8_t> bytes);

// A certificate as PEM text: PEM kept as it is, bare base64 text or binary wrapped.
std::string certificate_pem(std::span<const uint8_t> bytes);

}  // namespace hv::device_link
