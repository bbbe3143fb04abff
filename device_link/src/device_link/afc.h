// The AFC file service client: its packets, the folder listing and device information, and
// reading files (file information, open for reading, read in blocks, close).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_link/bytes.h"
#include "device_link/device_socket.h"
#include "device_link/usbmuxd.h"

namespace hv::device_link {

inline constexpr uint64_t kAfcMagic = 0x4141504C36414643;  // "CFA6LPAA"
inline constexpr uint64_t kAfcHeaderSize = 40;
// A reply claiming more is refused before anything is allocated.
inline constexpr uint64_t kMaxAfcPacket = 64 * 1024 * 1024;

enum class AfcOperation : uint64_t {
  kStatus = 1,
  kData = 2,
  kReadDir = 3,
  kGetFileInfo = 10,
  kGetDevInfo = 11,
  kFileOpen = 13,
  kFileOpenResult = 14,
  kFileRead = 15,
  kFileClose = 20,
};

// A folder listing past either cap is refused. A phone's photo folder holds some thousands of
// names, a few MB at the very most; these are far above any real folder and bound what one
// listing costs.
inline constexpr uint64_t kMaxAfcListingBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxAfcListingNames = 100'000;

// The most one read asks for; a larger wish is cut to it.
inline constexpr uint64_t kMaxAfcRead = 4 * 1024 * 1024;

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

// What the service tells of one path. Times are nanoseconds since 1970; 0 when not given.
struct AfcFileInfo {
  uint64_t size = 0;
  bool is_folder = false;
  bool is_file = false;  // a regular file; neither for links and other kinds
  uint64_t modified_ns = 0;
  uint64_t created_ns = 0;
};

// The service's name as lockdown starts it.
inline constexpr std::string_view kAfcServiceName = "com.apple.afc";

// Opens the phone's file service within one deadline: lockdown, a session under the pair record
// the provider holds, the service, then TLS on it when the phone asks for it. Fails as its
// failing step does; a phone without a pair record for this PC fails reading it.
Result<AfcClient> open_afc_service(const DeviceProvider& provider, Deadline deadline);

// Takes the client's next packet number, whether or not the packet then goes out.
AfcPacket make_afc_packet(AfcClient& client, AfcOperation operation, Bytes header_payload,
                          Bytes payload = {});
Bytes afc_packet_bytes(const AfcPacket& packet);

// A request that runs out of time closes the connection, as in the lockdown client.
Result<void> afc_send(AfcClient& client, const AfcPacket& packet, Deadline deadline);
// One packet; a status other than success becomes its error. A packet longer than `most` is
// refused before anything is allocated, and the connection dropped since its rest is unread.
Result<AfcPacket> afc_receive(AfcClient& client, Deadline deadline, uint64_t most = kMaxAfcPacket);

// The names in the order the phone sends them, "." and ".." included. A reply longer than
// kMaxAfcListingBytes or with more than kMaxAfcListingNames names is refused.
Result<std::vector<std::string>> afc_read_dir(AfcClient& client, std::string_view path,
                                              Deadline deadline);
Result<AfcDeviceInfo> afc_device_info(AfcClient& client, Deadline deadline);

// The file information of `path`; fails with Afc "Missing file attribute" when the reply lacks
// its size or its kind.
Result<AfcFileInfo> afc_file_info(AfcClient& client, std::string_view path, Deadline deadline);
// Opens `path` for reading only; gives the handle the service chose.
Result<uint64_t> afc_open_for_reading(AfcClient& client, std::string_view path, Deadline deadline);
// Up to `count` bytes (at most kMaxAfcRead) from the handle's position; empty at the end of the
// file. A reply longer than asked for is refused.
Result<Bytes> afc_read(AfcClient& client, uint64_t handle, uint64_t count, Deadline deadline);
Result<void> afc_close(AfcClient& client, uint64_t handle, Deadline deadline);

bool not_dot_entry(std::string_view name);

// The zero-terminated texts of a payload, empty pieces dropped, invalid UTF-8 replaced.
std::vector<std::string> afc_strings(std::span<const uint8_t> payload);

}  // namespace hv::device_link
