/*
 * Shows iPhones plugged in over USB as portable devices whose objects can be listed, described and
 * streamed. The usbmuxd daemon tells which phones there are, and each gets an id built from its
 * USB identity; opening an id lists the phones again and picks the match. An opened device
 * connects to the phone's file service when first needed and shares that connection with its
 * streams, which may outlive it. Its objects form a tree: the device, one storage, the camera
 * folder, and what the phone keeps below that. Failures of the link are turned into hr codes on
 * the way out.
 */
#include "platform/host/host_iphone.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "device_link/afc.h"
#include "device_link/lockdown.h"
#include "device_link/usbmuxd.h"
#include "platform/host/mtp_objects.h"
#include "util/unicode.h"

namespace hv::platform {
namespace {

namespace dl = device_link;

constexpr uint16_t kAppleVendor = 0x05ac;
// The product id iPhones have had since the iPhone 5, for a phone not found among the USB devices.
constexpr uint16_t kIphoneProduct = 0x12a8;
constexpr std::string_view kLabel = "holvanta-backup";
constexpr std::string_view kDeviceName = "Apple iPhone";
constexpr std::string_view kManufacturer = "Apple Inc.";
// Must not begin with "o/", which marks the ids that carry a phone path.
constexpr std::string_view kStorageId = "s0";
constexpr std::string_view kStorageName = "Internal Storage";
constexpr std::string_view kCameraFolder = "DCIM";
// Both the buffer size a stream recommends and the most it asks the phone for in one read, 1 MiB.
constexpr uint32_t kReadBlock = 1024 * 1024;

// Counted from the moment of the call, so a deadline is made right before the step it limits; one
// made early would already be partly used up.
dl::Deadline step_deadline(const IphoneLink& link) { return dl::deadline_in(link.step_limit); }

// A timeout comes in two forms: as a kind of its own, or as a socket error whose code is
// timed_out.
bool timed_out(const dl::DeviceLinkError& e) {
  return e.kind == dl::DeviceLinkErrorKind::kTimeout ||
         (e.kind == dl::DeviceLinkErrorKind::kSocketIo && e.io == std::errc::timed_out);
}

// The code a failed request shows as.
uint32_t device_code(const dl::DeviceLinkError& e) {
  using K = dl::DeviceLinkErrorKind;
  // Has to come before the switch, where a timed-out socket would count as kSocketIo and show as a
  // device not connected.
  if (timed_out(e)) return hr::kSemTimeout;
  switch (e.kind) {
    case K::kSocketIo:
    case K::kNoConnection:
    case K::kDeviceNotFound:
      return hr::kDeviceNotConnected;
    case K::kLocked:
    case K::kNoPairingFile:
    case K::kProhibited:
      return hr::kAccessDenied;
    case K::kAfc:
      switch (e.afc) {
        case dl::AfcErrorCode::kObjectNotFound:
          return hr::kNotFound;
        case dl::AfcErrorCode::kPermDenied:
          return hr::kAccessDenied;
        case dl::AfcErrorCode::kObjectIsDir:
        case dl::AfcErrorCode::kInvalidArg:
          return hr::kInvalidArg;
        case dl::AfcErrorCode::kReadError:
        case dl::AfcErrorCode::kIoError:
          return hr::kGenFailure;
        default:
          return hr::kFail;
      }
    default:
      return hr::kFail;
  }
}

// The code of a file service that would not open. Short of a lost link, a listed phone refuses
// it for want of trust (no pair record, a session or TLS it declines) or while it is locked.
uint32_t opening_code(const dl::DeviceLinkError& e) {
  // A timeout and a lost link keep their codes, since they say nothing about trust; anything else,
  // even an I/O error that device_code gives as kGenFailure, becomes kAccessDenied.
  uint32_t code = device_code(e);
  return code == hr::kSemTimeout || code == hr::kDeviceNotConnected ? code : hr::kAccessDenied;
}

DeviceError error_of(const dl::DeviceLinkError& e) { return DeviceError{device_code(e)}; }

// The USB serial of a UDID: "-" removed, upper-cased.
std::string usb_serial_of(std::string_view udid) {
  // For example, "0000ab-12cd" gives "0000AB12CD".
  std::string kept;
  for (char c : udid) {
    if (c != '-') kept.push_back(c);
  }
  return to_upper(kept);
}

struct ListedIphone {
  dl::UsbmuxdDevice device;
  std::string id;
};

// The id of the phone's USB device when it is among them, else of the product iPhones share.
std::string device_id_of(const dl::UsbmuxdDevice& device, const std::vector<UsbDevice>& usb) {
  std::string serial = usb_serial_of(device.udid);
  for (const UsbDevice& d : usb) {
    // Compared as it stands, so the USB device's instance has to be in the form usb_serial_of
    // gives: upper case, without "-".
    if (d.vendor == kAppleVendor && d.instance == serial) {
      return mtp_device_id(d.vendor, d.product, serial);
    }
  }
  return mtp_device_id(kAppleVendor, kIphoneProduct, serial);
}

// An address that does not parse and a daemon that cannot be reached both give an empty list. It
// fails only when a daemon that took the connection does not deliver its devices.
DeviceResult<std::vector<ListedIphone>> listed_iphones(const IphoneLink& link) {
  std::vector<ListedIphone> out;
  auto addr = dl::UsbmuxdAddr::parse(link.usbmuxd_address);
  if (!addr) return out;
  // One deadline covers connecting and listing together.
  const dl::Deadline deadline = step_deadline(link);
  auto connection = dl::connect_usbmuxd_at(*addr, 0, deadline);
  if (!connection) return out;  // no daemon runs: no iPhone can be reached
  auto devices = dl::list_devices(*connection, deadline);
  if (!devices) return fail(error_of(devices.error()));
  const std::vector<UsbDevice> usb = usb_devices(link.usb_devices_folder);
  for (dl::UsbmuxdDevice& device : *devices) {
    // A phone the daemon reaches over the network is not plugged into this PC.
    if (device.connection_type.kind != dl::UsbmuxdConnectionType::Kind::kUsb) continue;
    // Made before the device is moved into the list, as it reads the device's UDID.
    std::string id = device_id_of(device, usb);
    out.push_back({std::move(device), std::move(id)});
  }
  return out;
}

DeviceResult<dl::UsbmuxdDevice> find_iphone(std::string_view id, const IphoneLink& link) {
  auto listed = listed_iphones(link);
  if (!listed) return fail(listed.error());
  for (ListedIphone& phone : *listed) {
    // Ids are matched without regard to ASCII case, so a caller may hand back one whose case has
    // changed.
    if (ascii_lower(phone.id) == ascii_lower(id)) return std::move(phone.device);
  }
  return fail(DeviceError{hr::kNotFound});
}

// Listed devices come from a parsed address, so it parses here too.
dl::UsbmuxdProvider provider_for(const dl::UsbmuxdDevice& device, const IphoneLink& link) {
  return dl::UsbmuxdProvider(*dl::UsbmuxdAddr::parse(link.usbmuxd_address), device.device_id,
                             device.udid, device.device_id, std::string(kLabel));
}

// The name the person gave the phone; empty when it does not tell.
std::string device_name(const dl::UsbmuxdProvider& provider, const IphoneLink& link) {
  const dl::Deadline deadline = step_deadline(link);
  auto client = dl::connect_lockdown(provider, deadline);
  if (!client) return "";
  auto value = dl::get_value(*client, "DeviceName", std::nullopt, deadline);
  // A failed request, a missing value and one that is not text all end as the empty name, for
  // which callers put kDeviceName.
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text ? *text : "";
}

// The path itself is the id, so no table of ids is needed and an id stays valid across openings:
// "/DCIM" is "o/DCIM".
std::string object_id(std::string_view path) { return "o" + std::string(path); }

// The phone path of an object id made by object_id.
std::optional<std::string> path_of(std::string_view id) {
  // Refuses the storage's "s0" and anything else without an absolute path behind the "o".
  if (id.size() < 2 || id[0] != 'o' || id[1] != '/') return std::nullopt;
  return std::string(id.substr(1));
}

std::string child_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // Only the root ends in a slash already: "/" and "DCIM" give "/DCIM", then "100APPLE" gives
  // "/DCIM/100APPLE".
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(name);
}

std::string last_name(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One open file service, shared by the device and the stream reading from it.
struct FileService {
  dl::AfcClient client;
};

// Reads one open file on the phone. The handle means something only on the connection it was
// opened on, so the stream holds that service itself, even after the device has closed or moved on
// to a new connection.
class AfcStream : public DeviceStream {
 public:
  AfcStream(std::shared_ptr<FileService> service, uint64_t handle, std::chrono::milliseconds limit)
      : service_(std::move(service)), handle_(handle), limit_(limit) {}
  ~AfcStream() override {
    // A connection lost on the way took the open file with it.
    if (service_->client.connection.socket) {
      (void)dl::afc_close(service_->client, handle_, dl::deadline_in(limit_));
    }
  }
  // A copy would close the same handle a second time.
  AfcStream(const AfcStream&) = delete;
  AfcStream& operator=(const AfcStream&) = delete;

  uint32_t optimal_buffer_size() const override { return kReadBlock; }

  DeviceResult<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};  // an empty read would look like the end of the file
    // Asks for one block at most, so a caller wanting 3 MiB has to call again; each call has a
    // full step limit of its own, and a large file is not bound by one limit as a whole.
    auto block = dl::afc_read(service_->client, handle_, std::min<size_t>(n, kReadBlock),
                              dl::deadline_in(limit_));
    if (!block) return fail(error_of(block.error()));
    // An empty block may have a null data(), which memcpy must not be given even for no bytes.
    if (!block->empty()) std::memcpy(buf, block->data(), block->size());
    return block->size();
  }

 private:
  std::shared_ptr<FileService> service_;
  uint64_t handle_;
  std::chrono::milliseconds limit_;
};

// One phone opened by id. Nothing is sent to it until the first call that needs an answer, and a
// lost connection is replaced at the next request.
class IphoneDevice : public PortableDevice {
 public:
  // `link` is read for provider_ before it is moved into link_. Members are initialised in the
  // order they are declared, so provider_ has to stay declared ahead of link_.
  IphoneDevice(const dl::UsbmuxdDevice& device, IphoneLink link)
      : provider_(provider_for(device, link)), link_(std::move(link)), udid_(device.udid) {}

  // Gives the ids one level below `parent`, all gathered before it returns. The device and the
  // storage have fixed ids; any other parent has to carry a path.
  DeviceResult<std::unique_ptr<DeviceObjectList>> enum_objects(std::string_view parent) override {
    if (closed_) return fail(DeviceError{hr::kDeviceNotConnected});
    std::vector<std::string> ids;
    if (parent == kDeviceObjectId) {
      // Only a phone whose files can be read shows its storage, as on Windows.
      auto service = file_service();
      if (!service) return fail(service.error());
      ids.emplace_back(kStorageId);
    } else if (parent == kStorageId) {
      auto names = read_dir("/");
      if (!names) return fail(names.error());
      // Other folders at the root stay hidden, and a phone without a camera folder shows an empty
      // storage.
      for (const std::string& name : *names) {
        if (name == kCameraFolder) ids.push_back(object_id("/" + name));
      }
    } else {
      auto path = path_of(parent);
      if (!path) return fail(DeviceError{hr::kNotFound});
      auto info = file_info(*path);
      if (!info) return fail(info.error());
      // A file is no error here: it has no children, so its list is empty.
      if (info->is_folder) {
        auto names = read_dir(*path);
        if (!names) return fail(names.error());
        for (const std::string& name : *names) {
          // "." and ".." would lead a walk of the tree back into the same folder or its parent.
          if (dl::not_dot_entry(name)) ids.push_back(object_id(child_path(*path, name)));
        }
      }
    }
    return std::unique_ptr<DeviceObjectList>(std::make_unique<IdList>(std::move(ids)));
  }

  // Gathers what is known of the object, then hands out only the keys asked for; a key the object
  // has no value for is left out rather than failing the call.
  DeviceResult<DeviceValues> get_values(std::string_view object_id,
                                        const std::vector<DeviceKey>& keys) override {
    if (closed_) return fail(DeviceError{hr::kDeviceNotConnected});
    auto asked = [&](DeviceKey k) { return std::ranges::find(keys, k) != keys.end(); };
    DeviceValues all;
    if (object_id == kDeviceObjectId) {
      // The name takes a separate connection to the phone, so it is fetched only when asked for.
      if (asked(DeviceKey::kObjectName)) {
        std::string name = device_name(provider_, link_);
        all[DeviceKey::kObjectName] = name.empty() ? std::string(kDeviceName) : name;
      }
      all[DeviceKey::kContentType] = std::string(kContentFunctionalObject);
      all[DeviceKey::kObjectFormat] = std::string(kFormatUndefined);
      all[DeviceKey::kDeviceModel] = std::string(kDeviceName);
      all[DeviceKey::kDeviceSerialNumber] = usb_serial_of(udid_);
      all[DeviceKey::kDeviceProtocol] = std::string("AFC");
    } else if (object_id == kStorageId) {
      all[DeviceKey::kObjectName] = std::string(kStorageName);
      all[DeviceKey::kContentType] = std::string(kContentFunctionalObject);
      all[DeviceKey::kObjectFormat] = std::string(kFormatUndefined);
      // One request answers both, so asking for either fills in the two of them.
      if (asked(DeviceKey::kStorageCapacity) || asked(DeviceKey::kStorageFreeSpace)) {
        auto info = on_service<dl::AfcDeviceInfo>(
            [](dl::AfcClient& c, dl::Deadline d) { return dl::afc_device_info(c, d); });
        if (!info) return fail(info.error());
        all[DeviceKey::kStorageCapacity] = info->total_bytes;
        all[DeviceKey::kStorageFreeSpace] = info->free_bytes;
      }
    } else {
      auto path = path_of(object_id);
      if (!path) return fail(DeviceError{hr::kNotFound});
      auto info = file_info(*path);
      if (!info) return fail(info.error());
      std::string name = last_name(*path);
      all[DeviceKey::kObjectName] = name;
      all[DeviceKey::kOriginalFileName] = name;
      all[DeviceKey::kContentType] =
          std::string(info->is_folder ? kContentFolder : kContentGenericFile);
      all[DeviceKey::kObjectFormat] =
          std::string(info->is_folder ? kFormatAssociation : kFormatUndefined);
      // A folder has no size, so its values lack the key instead of showing 0.
      if (!info->is_folder) all[DeviceKey::kObjectSize] = info->size;
    }
    DeviceValues out;
    for (DeviceKey k : keys) {
      if (auto it = all.find(k); it != all.end()) out.insert(*it);
    }
    return out;
  }

  DeviceResult<std::unique_ptr<DeviceStream>> open_stream(std::string_view object_id) override {
    if (closed_) return fail(DeviceError{hr::kDeviceNotConnected});
    auto path = path_of(object_id);
    if (!path) return fail(DeviceError{hr::kNotFound});
    auto info = file_info(*path);
    if (!info) return fail(info.error());
    // Refused here, before a handle is opened that would then have to be closed.
    if (info->is_folder) return fail(DeviceError{hr::kInvalidArg});
    auto service = file_service();
    if (!service) return fail(service.error());
    auto handle = dl::afc_open_for_reading((*service)->client, *path, step_deadline(link_));
    if (!handle) return fail(error_of(handle.error()));
    // Moves only this call's share of the service; service_ keeps its own, so device and stream go
    // on using one connection.
    return std::unique_ptr<DeviceStream>(
        std::make_unique<AfcStream>(std::move(*service), *handle, link_.step_limit));
  }

  // Gives up the device's hold on the connection, and later calls fail with kDeviceNotConnected. A
  // stream still open keeps the connection until it is destroyed. Closing twice does no harm.
  void close() override {
    closed_ = true;
    service_.reset();
  }

 private:
  // The open file service, opened now when there is none or the last one was lost.
  DeviceResult<std::shared_ptr<FileService>> file_service() {
    // A missing socket marks a lost connection. Dropping it first means a failed opening leaves
    // service_ empty, so the next call tries again; streams on the old connection keep it and do
    // not move over.
    if (service_ && service_->client.connection.socket) return service_;
    service_.reset();
    auto client = dl::open_afc_service(provider_, step_deadline(link_));
    if (!client) return fail(DeviceError{opening_code(client.error())});
    service_ = std::make_shared<FileService>(FileService{std::move(*client)});
    return service_;
  }

  // One request on the file service under the step limit.
  template <class T, class Step>
  DeviceResult<T> on_service(Step&& step) {
    auto service = file_service();
    if (!service) return fail(service.error());
    // The deadline is made after the service is open, so opening and request may each take the
    // full limit. A request that fails is not repeated.
    auto got = step((*service)->client, step_deadline(link_));
    if (!got) return fail(error_of(got.error()));
    return std::move(*got);
  }

  DeviceResult<std::vector<std::string>> read_dir(const std::string& path) {
    return on_service<std::vector<std::string>>(
        [&](dl::AfcClient& c, dl::Deadline d) { return dl::afc_read_dir(c, path, d); });
  }

  DeviceResult<dl::AfcFileInfo> file_info(const std::string& path) {
    // Spares a round trip when a listed object is then described and opened. An entry stays as
    // long as the device object, so a file that changes meanwhile keeps its first size here;
    // failures are not kept and are asked again.
    if (auto it = infos_.find(path); it != infos_.end()) return it->second;
    auto info = on_service<dl::AfcFileInfo>(
        [&](dl::AfcClient& c, dl::Deadline d) { return dl::afc_file_info(c, path, d); });
    if (info) infos_[path] = *info;
    return info;
  }

  dl::UsbmuxdProvider provider_;
  IphoneLink link_;
  std::string udid_;
  bool closed_ = false;
  std::shared_ptr<FileService> service_;
  std::map<std::string, dl::AfcFileInfo> infos_;  // every path asked about, as the phone told
};

}  // namespace

bool is_iphone_id(std::string_view id) {
  // Goes by the vendor alone, whatever the product, and sends nothing to the phone.
  return ascii_lower(id).find("usb#vid_05ac&") != std::string::npos;
}

DeviceResult<std::vector<std::string>> iphone_ids(const IphoneLink& link) {
  auto listed = listed_iphones(link);
  if (!listed) return fail(listed.error());
  std::vector<std::string> ids;
  for (ListedIphone& phone : *listed) ids.push_back(std::move(phone.id));
  return ids;
}

// Does not fail: for a phone that is gone, or does not tell its name, the friendly name is the
// general one.
DeviceFacts iphone_device_facts(std::string_view id, const IphoneLink& link) {
  DeviceFacts facts;
  facts.manufacturer = kManufacturer;
  facts.description = kDeviceName;
  auto device = find_iphone(id, link);
  std::string name = device ? device_name(provider_for(*device, link), link) : "";
  facts.friendly_name = name.empty() ? std::string(kDeviceName) : name;
  return facts;
}

// Only finds the phone in the daemon's list. One that is locked or not paired still opens here and
// is refused at the first call that needs its files.
DeviceResult<std::unique_ptr<PortableDevice>> open_iphone(std::string_view id,
                                                          const IphoneLink& link) {
  auto device = find_iphone(id, link);
  if (!device) return fail(device.error());
  return std::unique_ptr<PortableDevice>(std::make_unique<IphoneDevice>(*device, link));
}

}  // namespace hv::platform
