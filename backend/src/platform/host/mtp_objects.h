// Phones that share their files over MTP, as portable devices: the records an MTP session
// gives (device facts, storages, files and folders with their parents) turned into device
// ids, device facts, object ids, values and streams. Plain code: the session is an interface
// that host_mtp fills from the phone and tests fill by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable_devices.h"

namespace hv::platform {

// What the phone tells of itself; each text empty when it has none.
struct MtpDeviceRecord {
  std::string friendly_name;  // the name the user gave the phone
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string firmware_version;
};

struct MtpStorageRecord {
  uint32_t id = 0;
  std::string description;  // such as "Internal shared storage"
  std::string volume_label;
  uint64_t capacity = 0;
  uint64_t free_space = 0;
};

enum class MtpFileKind { kFolder, kImage, kVideo, kOther };

struct MtpFileRecord {
  uint32_t id = 0;
  uint32_t parent_id = 0;  // 0 at a storage's top level
  uint32_t storage_id = 0;
  std::string name;
  uint64_t size = 0;
  MtpFileKind kind = MtpFileKind::kOther;
};

// The parent id that asks for a storage's top level.
inline constexpr uint32_t kMtpTopLevel = 0xFFFFFFFF;

// Takes one block of a file; false to stop the transfer.
using MtpSink = std::function<bool(std::string_view block)>;

// One open session with a phone. Calls block on the phone; failures are HRESULT codes.
class MtpSession {
 public:
  virtual ~MtpSession() = default;
  virtual MtpDeviceRecord device() = 0;
  virtual DeviceResult<std::vector<MtpStorageRecord>> storages() = 0;
  // The files and folders directly in one folder (kMtpTopLevel: the storage's top level).
  virtual DeviceResult<std::vector<MtpFileRecord>> children(uint32_t storage_id,
                                                            uint32_t folder_id) = 0;
  virtual DeviceResult<MtpFileRecord> file(uint32_t id) = 0;
  // Hands the file's bytes to `sink` block by block, in order, as they arrive. A sink that
  // returns false cancels the transfer, and the download then fails.
  virtual DeviceResult<void> download(uint32_t id, const MtpSink& sink) = 0;
};

// The device id a phone at a USB vendor, product and instance part has, in the form of a
// device interface path: "\\?\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878-...}".
std::string mtp_device_id(uint16_t vendor, uint16_t product, std::string_view instance);

// The device manager's facts of a phone: its own name (else its model), maker and model.
DeviceFacts mtp_device_facts(const MtpDeviceRecord& device);

// A read-only portable device over a session. Storages are objects "s{id}", files and folders
// "o{id}" (hexadecimal ids), under "DEVICE". A stream downloads on a thread of its own, at
// most about 1 MiB ahead of its reader, and fails on its first read past the bytes that came
// when the transfer broke off. A stream keeps the session busy until it is read to its end or
// dropped (dropping cancels the transfer): read it out or drop it before other calls.
std::unique_ptr<PortableDevice> mtp_portable_device(std::unique_ptr<MtpSession> session);

}  // namespace hv::platform
