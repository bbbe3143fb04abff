/*
 * Lists the MTP devices on the USB bus and opens them through libmtp as shared, read-only
 * sessions. A lookup detects the raw devices, builds an id for each from its USB identity, and
 * opens the one whose id matches, ignoring ASCII letter case. Two levels of locking apply:
 * devices_mutex covers detection, opening, release and the session table, while each Connection's
 * own mutex makes calls on one device take turns. The table holds weak pointers, so a device is
 * released once the last session using it goes.
 */
#include "platform/host/host_mtp.h"

#include <libmtp.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/host/mtp_objects.h"
#include "util/unicode.h"

namespace hv::platform {
namespace {

// Guards detecting and opening devices, and the table of open sessions.
std::mutex& devices_mutex() {
  static std::mutex mu;
  return mu;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { LIBMTP_Init(); });
}

// libmtp hands these texts over malloc'ed and owned by the caller, so they are freed here; a null
// text becomes an empty one.
std::string take_text(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// The instance comes from the sysfs entry with the same bus and address. Without one it is built
// from those two numbers: bus 1, address 7 gives "5&1&0&7".
std::string raw_device_id(const LIBMTP_raw_device_t& raw, const std::string& sysfs_root) {
  auto usb = usb_device_at(raw.bus_location, raw.devnum, sysfs_root);
  std::string instance =
      usb ? usb->instance
          : "5&" + std::to_string(raw.bus_location) + "&0&" + std::to_string(raw.devnum);
  return mtp_device_id(raw.device_entry.vendor_id, raw.device_entry.product_id, instance);
}

// One open libmtp device; its calls take turns.
struct Connection {
  explicit Connection(LIBMTP_mtpdevice_t* d) : device(d) {}
  // Takes devices_mutex, which is not recursive: dropping the last reference while holding it
  // would deadlock.
  ~Connection() {
    std::lock_guard lock(devices_mutex());
    LIBMTP_Release_Device(device);
  }
  LIBMTP_mtpdevice_t* device;
  std::mutex mu;
};

// Open sessions by lower-cased id, so a second opener shares the phone's one session.
std::map<std::string, std::weak_ptr<Connection>>& open_connections() {
  static std::map<std::string, std::weak_ptr<Connection>> table;
  return table;
}

// The code of the call that just failed on `device`, its error stack then cleared.
uint32_t last_error(LIBMTP_mtpdevice_t* device) {
  // Stays the general failure unless an entry on the stack tells of a missing device or a USB
  // fault; one such entry is enough, wherever it stands.
  uint32_t code = hr::kFail;
  for (auto* e = LIBMTP_Get_Errorstack(device); e; e = e->next) {
    if (e->errornumber == LIBMTP_ERROR_NO_DEVICE_ATTACHED ||
        e->errornumber == LIBMTP_ERROR_USB_LAYER) {
      code = hr::kDeviceNotConnected;
    }
  }
  LIBMTP_Clear_Errorstack(device);
  return code;
}

MtpFileRecord file_record(const LIBMTP_file_t& f) {
  MtpFileRecord r;
  r.id = f.item_id;
  r.parent_id = f.parent_id;
  r.storage_id = f.storage_id;
  r.name = f.filename ? f.filename : "";
  r.size = f.filesize;
  r.kind = f.filetype == LIBMTP_FILETYPE_FOLDER   ? MtpFileKind::kFolder
           : LIBMTP_FILETYPE_IS_IMAGE(f.filetype) ? MtpFileKind::kImage
           : LIBMTP_FILETYPE_IS_VIDEO(f.filetype) ? MtpFileKind::kVideo
                                                  : MtpFileKind::kOther;
  return r;
}

// libmtp's data handler: each block as it comes off the wire goes to the sink.
uint16_t put_block(void* /*params*/, void* priv, uint32_t sendlen, unsigned char* data,
                   uint32_t* putlen) {
  // priv is the sink pointer that download passed in; the sink outlives the transfer because that
  // call blocks until it ends.
  const MtpSink& sink = *static_cast<const MtpSink*>(priv);
  *putlen = 0;
  // libmtp is C code, so an exception from the sink must not pass through it and becomes an error
  // return; a false from the sink becomes a cancel. Either way putlen stays 0 and download ends
  // with an error.
  try {
    if (!sink(std::string_view(reinterpret_cast<const char*>(data), sendlen))) {
      return LIBMTP_HANDLER_RETURN_CANCEL;
    }
  } catch (...) {
    return LIBMTP_HANDLER_RETURN_ERROR;
  }
  *putlen = sendlen;
  return LIBMTP_HANDLER_RETURN_OK;
}

// Each call holds the Connection's mutex from start to end, error stack included, so sessions
// sharing one phone do not read each other's errors.
class LibmtpSession : public MtpSession {
 public:
  explicit LibmtpSession(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  MtpDeviceRecord device() override {
    std::lock_guard lock(c_->mu);
    MtpDeviceRecord r;
    r.friendly_name = take_text(LIBMTP_Get_Friendlyname(c_->device));
    r.manufacturer = take_text(LIBMTP_Get_Manufacturername(c_->device));
    r.model = take_text(LIBMTP_Get_Modelname(c_->device));
    r.serial = take_text(LIBMTP_Get_Serialnumber(c_->device));
    r.firmware_version = take_text(LIBMTP_Get_Deviceversion(c_->device));
    // A text that could not be read is left empty rather than reported, so its errors are dropped
    // here.
    LIBMTP_Clear_Errorstack(c_->device);
    return r;
  }

  DeviceResult<std::vector<MtpStorageRecord>> storages() override {
    std::lock_guard lock(c_->mu);
    // A result of 1 is accepted too: libmtp then knows the storage ids but not their properties,
    // so the texts may be null.
    if (LIBMTP_Get_Storage(c_->device, LIBMTP_STORAGE_SORTBY_NOTSORTED) < 0) {
      return fail(DeviceError{last_error(c_->device)});
    }
    std::vector<MtpStorageRecord> out;
    for (auto* s = c_->device->storage; s; s = s->next) {
      MtpStorageRecord r;
      r.id = s->id;
      r.description = s->StorageDescription ? s->StorageDescription : "";
      r.volume_label = s->VolumeIdentifier ? s->VolumeIdentifier : "";
      r.capacity = s->MaxCapacity;
      r.free_space = s->FreeSpaceInBytes;
      out.push_back(std::move(r));
    }
    return out;
  }

  DeviceResult<std::vector<MtpFileRecord>> children(uint32_t storage_id,
                                                    uint32_t folder_id) override {
    std::lock_guard lock(c_->mu);
    // Errors left by an earlier call would make an empty folder look like a failed request below.
    LIBMTP_Clear_Errorstack(c_->device);
    LIBMTP_file_t* list = LIBMTP_Get_Files_And_Folders(c_->device, storage_id, folder_id);
    // An empty folder and a failed request both give no list; only the latter leaves errors.
    if (!list && LIBMTP_Get_Errorstack(c_->device)) {
      return fail(DeviceError{last_error(c_->device)});
    }
    std::vector<MtpFileRecord> out;
    while (list) {
      LIBMTP_file_t* next = list->next;
      out.push_back(file_record(*list));
      LIBMTP_destroy_file_t(list);
      list = next;
    }
    return out;
  }

  DeviceResult<MtpFileRecord> file(uint32_t id) override {
    std::lock_guard lock(c_->mu);
    LIBMTP_file_t* f = LIBMTP_Get_Filemetadata(c_->device, id);
    // Any failure is reported as not found, whatever its cause, and the stack is cleared for the
    // next call.
    if (!f) {
      LIBMTP_Clear_Errorstack(c_->device);
      return fail(DeviceError{hr::kNotFound});
    }
    MtpFileRecord r = file_record(*f);
    LIBMTP_destroy_file_t(f);
    return r;
  }

  DeviceResult<void> download(uint32_t id, const MtpSink& sink) override {
    std::lock_guard lock(c_->mu);
    if (LIBMTP_Get_File_To_Handler(c_->device, id, put_block, const_cast<MtpSink*>(&sink), nullptr,
                                   nullptr) != 0) {
      return fail(DeviceError{last_error(c_->device)});
    }
    return {};
  }

 private:
  std::shared_ptr<Connection> c_;
};

// The raw devices present; called with devices_mutex held.
DeviceResult<std::vector<LIBMTP_raw_device_t>> detect() {
  init_once();
  LIBMTP_raw_device_t* raw = nullptr;
  int count = 0;
  LIBMTP_error_number_t err = LIBMTP_Detect_Raw_Devices(&raw, &count);
  std::vector<LIBMTP_raw_device_t> out;
  if (err == LIBMTP_ERROR_NONE && raw) out.assign(raw, raw + count);
  std::free(raw);
  if (err != LIBMTP_ERROR_NONE && err != LIBMTP_ERROR_NO_DEVICE_ATTACHED) {
    return fail(DeviceError{hr::kFail});
  }
  return out;
}

// The phone's session, shared when already open; called with devices_mutex held.
DeviceResult<std::shared_ptr<Connection>> connect(std::string_view id,
                                                  const std::string& sysfs_root) {
  std::string key = ascii_lower(id);
  auto& table = open_connections();
  // table[key] adds an empty slot when the id is new. Locking it gives null, as does a slot whose
  // session has gone, and both lead to a fresh open.
  if (auto open = table[key].lock()) return open;
  auto raws = detect();
  if (!raws) return fail(raws.error());
  for (auto& raw : *raws) {
    if (ascii_lower(raw_device_id(raw, sysfs_root)) != key) continue;
    // Opening uncached skips reading the whole object list up front, and children relies on it:
    // libmtp lists single folders only for devices opened this way.
    LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device_Uncached(&raw);
    if (!device) return fail(DeviceError{hr::kDeviceNotConnected});
    auto c = std::make_shared<Connection>(device);
    table[key] = c;
    return c;
  }
  // No attached device has this id, so the slot made by the lookup above goes again.
  table.erase(key);
  return fail(DeviceError{hr::kNotFound});
}

}  // namespace

DeviceResult<std::vector<std::string>> mtp_phone_ids(const std::string& sysfs_root) {
  std::lock_guard lock(devices_mutex());
  auto raws = detect();
  if (!raws) return fail(raws.error());
  std::vector<std::string> ids;
  for (const auto& raw : *raws) ids.push_back(raw_device_id(raw, sysfs_root));
  return ids;
}

DeviceFacts mtp_phone_facts(std::string_view id, const std::string& sysfs_root) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(devices_mutex());
    auto got = connect(id, sysfs_root);
    if (!got) return {};
    c = std::move(*got);
  }
  // The temporary session ends with this statement, after the lock above was let go; if it held
  // the last reference, the phone is released here.
  return mtp_device_facts(LibmtpSession(std::move(c)).device());
}

DeviceResult<std::unique_ptr<PortableDevice>> open_mtp_phone(std::string_view id,
                                                             const std::string& sysfs_root) {
  std::shared_ptr<Connection> c;
  {
    // A connection let go takes this lock to release its device: never under it.
    std::lock_guard lock(devices_mutex());
    auto got = connect(id, sysfs_root);
    if (!got) return fail(got.error());
    c = std::move(*got);
  }
  return mtp_portable_device(std::make_unique<LibmtpSession>(std::move(c)));
}

}  // namespace hv::platform
