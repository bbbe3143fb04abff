// TLS over a device connection, with the PC's pair-record certificate and key. The phone's
// certificate must be the paired device certificate or one issued by the pair's root.
#pragma once

#include "device_link/device_socket.h"
#include "device_link/pairing_file.h"

namespace hv::device_link {

// The signature schemes offered to the phone, strongest first.
inline constexpr const char* kTlsSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// Upgrades the connection in place. A failed handshake leaves the connection without socket;
// a failure before the handshake leaves it as it was.
Result<void> start_tls(DeviceConnection& connection, const PairingFile& pair, Deadline deadline);

}  // namespace hv::device_link
