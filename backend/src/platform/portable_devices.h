// Phones and other portable devices as the program reads them: the list of devices present,
// the facts the device manager keeps of each, and read-only connections that enumerate a
// device's objects, read their properties and stream a file's bytes. Failures are HRESULT
// codes, shown through device_error_text. The machine (machine.h) hands these out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace hv::platform {

class File;

// HRESULT codes the device layer gives; a code with the top bit set is a failure.
namespace hr {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kFalse = 1;  // succeeded, but fewer items than asked for were left
inline constexpr uint32_t kNotImplemented = 0x80004001;
inline constexpr uint32_t kPointer = 0x80004003;
inline constexpr uint32_t kAbort = 0x80004004;
inline constexpr uint32_t kFail = 0x80004005;
inline constexpr uint32_t kClassNotRegistered = 0x80040154;  // the class is not installed
inline constexpr uint32_t kUnexpected = 0x8000FFFF;
inline constexpr uint32_t kAccessDenied = 0x80070005;
inline constexpr uint32_t kOutOfMemory = 0x8007000E;
inline constexpr uint32_t kGenFailure = 0x8007001F;
inline constexpr uint32_t kNotSupported = 0x80070032;
inline constexpr uint32_t kInvalidArg = 0x80070057;
inline constexpr uint32_t kSemTimeout = 0x80070079;
inline constexpr uint32_t kBusy = 0x800700AA;
inline constexpr uint32_t kDeviceNotConnected = 0x8007048F;
inline constexpr uint32_t kNotFound = 0x80070490;
// A Windows error code carried as an HRESULT.
constexpr uint32_t from_win32(uint32_t code) { return code ? 0x80070000u | (code & 0xFFFF) : 0; }
constexpr bool failed(uint32_t code) { return (code & 0x80000000u) != 0; }
}  // namespace hr

// A failed device call.
struct DeviceError {
  uint32_t code = hr::kFail;
  bool operator==(const DeviceError&) const = default;
};

template <class T>
using DeviceResult = Result<T, DeviceError>;

// The system's text for an HRESULT, with the code: "Unspecified error (0x80004005)". Codes of
// Windows errors (0x8007....) take the Windows error's text.
std::string device_error_text(uint32_t code);

// The root of every device's object tree.
inline constexpr std::string_view kDeviceObjectId = "DEVICE";

// The properties the program reads. Object keys apply to every object; device keys to the
// "DEVICE" object; storage keys to storages.
enum class DeviceKey {
  kObjectName,
  kOriginalFileName,
  kContentType,   // a text, one of the kContent... values
  kObjectFormat,  // a text, kFormatAssociation for a folder-like object
  kObjectSize,
  kDeviceModel,
  kDeviceSerialNumber,
  kDeviceProtocol,
  kDeviceFirmwareVersion,
  kStorageCapacity,
  kStorageFreeSpace,
};

// Content types and formats as texts (they are GUIDs on Windows; only equality matters).
inline constexpr std::string_view kContentFunctionalObject = "functional_object";
inline constexpr std::string_view kContentFolder = "folder";
inline constexpr std::string_view kContentImage = "image";
inline constexpr std::string_view kContentVideo = "video";
inline constexpr std::string_view kContentGenericFile = "generic_file";
inline constexpr std::string_view kFormatAssociation = "association";
inline constexpr std::string_view kFormatUndefined = "undefined";

// A property's value: a text or an unsigned number (sizes and capacities).
using DeviceValue = std::variant<std::string, uint64_t>;
// The values one request gave: the keys the object has a value for, among those asked.
using DeviceValues = std::map<DeviceKey, DeviceValue>;

// One answer of an object enumeration. `code` is kOk (a full batch), kFalse (the rest, fewer
// than asked) or a failure; a failure may still come with some ids.
struct DeviceBatch {
  std::vector<std::string> ids;
  uint32_t code = hr::kOk;
};

// The ids of the objects directly under one object, handed out in batches.
class DeviceObjectList {
 public:
  virtual ~DeviceObjectList() = default;
  // Up to `count` more ids, in the device's order.
  virtual DeviceBatch next(size_t count) = 0;
};

// Ids read whole when the enumeration starts, handed out in batches.
class IdList : public DeviceObjectList {
 public:
  explicit IdList(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  DeviceBatch next(size_t count) override;

 private:
  std::vector<std::string> ids_;
  size_t pos_ = 0;
};

// A file's bytes as the device sends them.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // The buffer size the device prefers for reads; may be 0.
  virtual uint32_t optimal_buffer_size() const = 0;
  // Up to `n` bytes; 0 at the end of the file.
  virtual DeviceResult<size_t> read(char* buf, size_t n) = 0;
  // Moves up to `n` bytes straight into `to` inside the system, where the device's data already
  // lies in a host file: the bytes moved, 0 at the end. hr::kNotSupported, having moved
  // nothing, where it cannot; the caller then reads and writes. A failure to write `to` sets
  // `*to_failed` and carries its Windows code as hr::from_win32.
  virtual DeviceResult<size_t> copy_to(File& /*to*/, size_t /*n*/, bool* /*to_failed*/) {
    return fail(DeviceError{hr::kNotSupported});
  }
};

// One open, read-only connection to a device. Used by one thread at a time.
class PortableDevice {
 public:
  virtual ~PortableDevice() = default;
  virtual DeviceResult<std::unique_ptr<DeviceObjectList>> enum_objects(std::string_view parent) = 0;
  virtual DeviceResult<DeviceValues> get_values(std::string_view object_id,
                                                const std::vector<DeviceKey>& keys) = 0;
  // The object's data; a null stream when the device gives none.
  virtual DeviceResult<std::unique_ptr<DeviceStream>> open_stream(std::string_view object_id) = 0;
  // Ends the connection; later calls fail.
  virtual void close() = 0;
};

// What the device manager tells of one device; each text empty when it has none.
struct DeviceFacts {
  std::string friendly_name;
  std::string manufacturer;
  std::string description;
};

}  // namespace hv::platform
