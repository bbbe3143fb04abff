// The AFC file service client: its packets, and the folder listing and device information.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_link/bytes.h"
#include "device_link/device_socket.h"

namespace hv::device_link {

inline constexpr uint64_t kAfcMagic = 0x4141504C36414643;  // "CFA6LPAA"
inline constexpr uint64_t kAfcHeaderSize = 40;
// A reply claiming more is refused before anything is allocated.
inline constexpr uint64_t kMaxAfcPacket = 64 * 1024 * 1024;

enum class AfcOperation : uint64_t { kStatus = 1, kReadDir = 3, kGetDevInfo = 11 };

struct AfcPacketHeader {
  uint64_t magic = kAfcMagic;
  uint64_t entire_length = 0;
  uint64_t this_length = 0;
  uint64_t packet_number = 0;
  uint64_t operation = 0;
};

struct AfcPacket {
  AfcPacketHeader header;
  Bytes header_payload;
  Bytes payload;
};

struct AfcClient {
  DeviceConnection connection;
  uint64_t packet_counter = 0;
};

struct AfcDeviceInfo {
  std::string model;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t block_size = 0;
};

// Takes the client's next packet number, whether or not the packet then goes out.
AfcPacket make_afc_packet(AfcClient& client, AfcOperation operation, Bytes header_payload,
                          Bytes payload = {});
Bytes afc_packet_bytes(const AfcPacket& packet);

// A request that runs out of time closes the connection, as in the lockdown client.
Result<void> afc_send(AfcClient& client, const AfcPacket& packet, Deadline deadline);
// One packet; a status other than success becomes its error.
Result<AfcPacket> afc_receive(AfcClient& client, Deadline deadline);

// The names in the order the phone sends them, "." and ".." included.
Result<std::vector<std::string>> afc_read_dir(AfcClient& client, std::string_view path,
                                              Deadline deadline);
Result<AfcDeviceInfo> afc_device_info(AfcClient& client, Deadline deadline);

bool not_dot_entry(std::string_view name);

// The zero-terminated texts of a payload, empty pieces dropped, invalid UTF-8 replaced.
std::vector<std::string> afc_strings(std::span<const uint8_t> payload);

}  // namespace hv::device_link
