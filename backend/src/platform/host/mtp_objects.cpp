/*
 * Answers listings, value queries and stream requests by turning an object id back into the
 * phone's own number and asking the session about it. An id is tried as the device first, then as
 * a storage, then as a file or folder. Records that come back are kept in the device object, so a
 * value query after a listing is answered without another call to the phone. File bytes take
 * another path: a stream runs the session's download on its own thread and hands the blocks to the
 * reader through a bounded queue under one mutex. Device and streams share ownership of the
 * session, so closing the device does not end a running download.
 */
#include "platform/host/mtp_objects.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "util/unicode.h"

namespace hv::platform {
namespace {

// The device interface class of portable devices.
constexpr std::string_view kPortableDeviceClass = "{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
constexpr uint32_t kStreamBuffer = 256 * 1024;
// How far the download may run ahead of the copy.
constexpr size_t kMostQueued = 1024 * 1024;

// Ids carry no leading zeros: hex_id('s', 65537) gives "s10001". The longest result is the prefix,
// eight digits and the terminator, 10 bytes, which fits the buffer.
std::string hex_id(char prefix, uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%X", prefix, id);
  return buf;
}

// The number of an id "s{hex}" or "o{hex}" with the given prefix.
std::optional<uint32_t> id_number(std::string_view id, char prefix) {
  // One to eight digits after the prefix, so the value below cannot overflow 32 bits.
  if (id.size() < 2 || id.size() > 9 || id[0] != prefix) return std::nullopt;
  uint32_t v = 0;
  // Digits of either case count: "o1F" and "o1f" both give 1 * 16 + 15 = 31.
  for (char c : id.substr(1)) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

std::string_view content_type(MtpFileKind kind) {
  switch (kind) {
    case MtpFileKind::kFolder:
      return kContentFolder;
    case MtpFileKind::kImage:
      return kContentImage;
    case MtpFileKind::kVideo:
      return kContentVideo;
    case MtpFileKind::kOther:
      break;
  }
  return kContentGenericFile;
}

// A file's bytes as the phone sends them: the download runs on a thread of its own and hands
// its blocks over through a short queue, so the copy sees each block as it arrives and the
// phone is held back while the copy is paused. Dropping the stream cancels the download.
class PumpStream : public DeviceStream {
 public:
  PumpStream(std::shared_ptr<MtpSession> session, uint32_t id) {
    pump_ = std::thread([this, session = std::move(session), id] {
      // Starts out as a failure, so a download that throws is reported to the reader as one. The
      // exception is swallowed because one that leaves a thread's function ends the whole process.
      DeviceResult<void> got = fail(DeviceError{hr::kFail});
      try {
        got = session->download(id, [this](std::string_view block) { return push(block); });
      } catch (...) {
      }
      // The error and the end are set under one lock, so a reader that sees done_ also sees why
      // the download ended.
      std::lock_guard lock(mu_);
      if (!got) error_ = got.error();
      done_ = true;
      ready_.notify_all();
    });
  }
  // The flag wakes a push that waits for room and makes it return false. The lock is let go before
  // the join, since push needs it to see the flag. The join has to finish before the fields go
  // away, because the thread uses them through `this`; it lasts until the session's download
  // returns.
  ~PumpStream() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      room_.notify_all();
    }
    pump_.join();
  }
  PumpStream(const PumpStream&) = delete;
  PumpStream& operator=(const PumpStream&) = delete;

  uint32_t optimal_buffer_size() const override { return kStreamBuffer; }

  // Bytes of the blocks in order; the download's failure once they are all read.
  DeviceResult<size_t> read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !blocks_.empty() || done_; });
    // Queued blocks come before the error, so bytes that arrived ahead of a failure are still
    // delivered. The error stays set, and later reads fail again. Zero bytes with no error means
    // the end of the file.
    if (blocks_.empty()) {
      if (error_) return fail(*error_);
      return size_t{0};
    }
    std::string& front = blocks_.front();
    // Gives at most what is left of one block, so a short read is not the end: with a block of
    // 1000 bytes and n = 600, the first read gives 600 and the next 400.
    size_t take = std::min(n, front.size() - front_used_);
    std::memcpy(buf, front.data() + front_used_, take);
    front_used_ += take;
    queued_ -= take;
    if (front_used_ == front.size()) {
      blocks_.pop_front();
      front_used_ = 0;
    }
    room_.notify_all();
    return take;
  }

 private:
  // On the download's thread: false once the stream is dropped, which cancels the download.
  bool push(std::string_view block) {
    std::unique_lock lock(mu_);
    // The room is checked before the block is added, and the block is then taken whole. The queue
    // can therefore pass kMostQueued by up to one block, and a block larger than the limit still
    // gets through.
    room_.wait(lock, [&] { return queued_ < kMostQueued || cancelled_; });
    if (cancelled_) return false;
    // An empty block is not queued: read would return 0 for it, which its caller takes for the end
    // of the file.
    if (!block.empty()) blocks_.emplace_back(block);
    queued_ += block.size();
    ready_.notify_all();
    return true;
  }

  // Guards the fields below except pump_, which only the constructor and destructor touch.
  std::mutex mu_;
  std::condition_variable ready_;  // a block came, or the download ended
  std::condition_variable room_;   // a block was read, or the stream was dropped
  std::deque<std::string> blocks_;
  // How much of the front block is already read; below that block's size between reads, since a
  // block read to its end is removed at once.
  size_t front_used_ = 0;
  size_t queued_ = 0;  // bytes not read yet
  bool done_ = false;
  bool cancelled_ = false;
  std::optional<DeviceError> error_;
  std::thread pump_;
};

class MtpDevice : public PortableDevice {
 public:
  explicit MtpDevice(std::unique_ptr<MtpSession> session) : session_(std::move(session)) {}

  // The optional from storage_of tells whether the id has a storage's form, the result inside it
  // whether that storage was found. A parent that is a file gives an empty list, not an error.
  DeviceResult<std::unique_ptr<DeviceObjectList>> enum_objects(std::string_view parent) override {
    if (!session_) return fail(DeviceError{hr::kDeviceNotConnected});
    std::vector<std::string> ids;
    if (parent == kDeviceObjectId) {
      auto storages = storage_list();
      if (!storages) return fail(storages.error());
      for (const auto& s : **storages) ids.push_back(hex_id('s', s.id));
    } else if (auto storage = storage_of(parent)) {
      if (!*storage) return fail(storage->error());
      auto listed = list(storage->value()->id, kMtpTopLevel, ids);
      if (!listed) return fail(listed.error());
    } else {
      auto record = file_of(parent);
      if (!record) return fail(record.error());
      if (record->kind == MtpFileKind::kFolder) {
        auto listed = list(record->storage_id, record->id, ids);
        if (!listed) return fail(listed.error());
      }
    }
    return std::unique_ptr<DeviceObjectList>(std::make_unique<IdList>(std::move(ids)));
  }

  DeviceResult<DeviceValues> get_values(std::string_view object_id,
                                        const std::vector<DeviceKey>& keys) override {
    if (!session_) return fail(DeviceError{hr::kDeviceNotConnected});
    DeviceValues all;
    if (object_id == kDeviceObjectId) {
      all = device_values();
    } else if (auto storage = storage_of(object_id)) {
      if (!*storage) return fail(storage->error());
      all = storage_values(*storage->value());
    } else {
      auto record = file_of(object_id);
      if (!record) return fail(record.error());
      all = file_values(*record);
    }
    // A key the object has no value for is left out of the answer; the call still succeeds.
    DeviceValues asked;
    for (DeviceKey k : keys) {
      if (auto it = all.find(k); it != all.end()) asked.insert(*it);
    }
    return asked;
  }

  DeviceResult<std::unique_ptr<DeviceStream>> open_stream(std::string_view object_id) override {
    if (!session_) return fail(DeviceError{hr::kDeviceNotConnected});
    // A storage's id or the device's own fails here as not found, since only "o" ids name files.
    auto record = file_of(object_id);
    if (!record) return fail(record.error());
    if (record->kind == MtpFileKind::kFolder) return fail(DeviceError{hr::kInvalidArg});
    try {
      // Starting the thread can throw std::system_error, which becomes a result code here. A
      // download that fails later shows up in the stream's read instead.
      return std::unique_ptr<DeviceStream>(std::make_unique<PumpStream>(session_, record->id));
    } catch (const std::system_error&) {
      return fail(DeviceError{hr::kOutOfMemory});
    }
  }

  void close() override { session_.reset(); }

 private:
  // Asked of the phone once and then kept, so capacity and free space stay as first reported. A
  // failure is not kept, and the next call asks again. The pointer leads into storages_, which is
  // not replaced once filled.
  DeviceResult<const std::vector<MtpStorageRecord>*> storage_list() {
    if (!storages_) {
      auto got = session_->storages();
      if (!got) return fail(got.error());
      storages_ = std::move(*got);
    }
    return &*storages_;
  }

  // None when the id is not a storage's; else the storage, or why the storages are unknown.
  std::optional<DeviceResult<const MtpStorageRecord*>> storage_of(std::string_view id) {
    auto number = id_number(id, 's');
    if (!number) return std::nullopt;
    auto storages = storage_list();
    if (!storages) return DeviceResult<const MtpStorageRecord*>(fail(storages.error()));
    for (const auto& s : **storages) {
      if (s.id == *number) return DeviceResult<const MtpStorageRecord*>(&s);
    }
    // A well-formed storage id the phone does not list is an error, not none, so callers stop here
    // and do not try it as a file.
    return DeviceResult<const MtpStorageRecord*>(fail(DeviceError{hr::kNotFound}));
  }

  // A file or folder, as listed before or asked of the phone.
  DeviceResult<MtpFileRecord> file_of(std::string_view id) {
    auto number = id_number(id, 'o');
    if (!number) return fail(DeviceError{hr::kNotFound});
    if (auto it = files_.find(*number); it != files_.end()) return it->second;
    auto got = session_->file(*number);
    if (!got) return fail(got.error());
    files_[got->id] = *got;
    return got;
  }

  // Appends to `ids` and keeps each record for file_of. Listing a folder again replaces the kept
  // records of the children it returns; a failed listing changes neither.
  DeviceResult<void> list(uint32_t storage_id, uint32_t folder_id, std::vector<std::string>& ids) {
    auto children = session_->children(storage_id, folder_id);
    if (!children) return fail(children.error());
    for (auto& c : *children) {
      ids.push_back(hex_id('o', c.id));
      files_[c.id] = std::move(c);
    }
    return {};
  }

  DeviceValues device_values() {
    if (!device_) device_ = session_->device();
    DeviceValues v;
    // The name falls back to the model here, so the object name is missing only when both are
    // empty.
    auto facts = mtp_device_facts(*device_);
    if (!facts.friendly_name.empty()) v[DeviceKey::kObjectName] = facts.friendly_name;
    v[DeviceKey::kContentType] = std::string(kContentFunctionalObject);
    v[DeviceKey::kObjectFormat] = std::string(kFormatUndefined);
    if (!device_->model.empty()) v[DeviceKey::kDeviceModel] = device_->model;
    if (!device_->serial.empty()) v[DeviceKey::kDeviceSerialNumber] = device_->serial;
    v[DeviceKey::kDeviceProtocol] = std::string("MTP");
    if (!device_->firmware_version.empty()) {
      v[DeviceKey::kDeviceFirmwareVersion] = device_->firmware_version;
    }
    return v;
  }

  static DeviceValues storage_values(const MtpStorageRecord& s) {
    DeviceValues v;
    // The description wins over the volume label; with both empty the storage has no name value.
    const std::string& name = s.description.empty() ? s.volume_label : s.description;
    if (!name.empty()) v[DeviceKey::kObjectName] = name;
    v[DeviceKey::kContentType] = std::string(kContentFunctionalObject);
    v[DeviceKey::kObjectFormat] = std::string(kFormatUndefined);
    v[DeviceKey::kStorageCapacity] = s.capacity;
    v[DeviceKey::kStorageFreeSpace] = s.free_space;
    return v;
  }

  static DeviceValues file_values(const MtpFileRecord& f) {
    DeviceValues v;
    bool folder = f.kind == MtpFileKind::kFolder;
    if (!f.name.empty()) {
      v[DeviceKey::kObjectName] = f.name;
      v[DeviceKey::kOriginalFileName] = f.name;
    }
    v[DeviceKey::kContentType] = std::string(content_type(f.kind));
    v[DeviceKey::kObjectFormat] = std::string(folder ? kFormatAssociation : kFormatUndefined);
    // A folder has no size value at all, rather than a size of 0.
    if (!folder) v[DeviceKey::kObjectSize] = f.size;
    return v;
  }

  // Null once closed; a stream still open keeps the session until it is dropped.
  std::shared_ptr<MtpSession> session_;
  std::optional<MtpDeviceRecord> device_;
  std::optional<std::vector<MtpStorageRecord>> storages_;
  std::map<uint32_t, MtpFileRecord> files_;  // every file and folder seen, by id
};

}  // namespace

// Numbers are padded to four lower-case digits, so vendor 0x5AC becomes "vid_05ac". The part in
// the buffer is 17 characters and a terminator.
std::string mtp_device_id(uint16_t vendor, uint16_t product, std::string_view instance) {
  char vid_pid[24];
  std::snprintf(vid_pid, sizeof vid_pid, "vid_%04x&pid_%04x", vendor, product);
  return "\\\\?\\usb#" + std::string(vid_pid) + "#" + ascii_lower(instance) + "#" +
         std::string(kPortableDeviceClass);
}

DeviceFacts mtp_device_facts(const MtpDeviceRecord& device) {
  DeviceFacts facts;
  facts.friendly_name = device.friendly_name.empty() ? device.model : device.friendly_name;
  facts.manufacturer = device.manufacturer;
  facts.description = device.model;
  return facts;
}

// Takes over the session. A null one gives a device that answers as not connected, as after close.
std::unique_ptr<PortableDevice> mtp_portable_device(std::unique_ptr<MtpSession> session) {
  return std::make_unique<MtpDevice>(std::move(session));
}

}  // namespace hv::platform
