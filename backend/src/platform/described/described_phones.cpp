/*
 * Plays portable phones out of a JSON description: the files and folders below a host folder
 * become a phone's objects, and described faults make chosen calls fail. read_phones parses and
 * checks the description, and replace puts the result into a State that connections, lists and
 * streams share by pointer. A caller opens a phone, enumerates a parent to be handed object ids,
 * then uses those ids for values, streams or deeper enumeration. Phones are immutable once taken
 * up, so a call finishes on the snapshot it fetched while a newer description arrives.
 */
#include "platform/described/described_phones.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "platform/mapped/fd_file.h"
#include "platform/pacer.h"
#include "util/unicode.h"

namespace hv::platform {
namespace {

using nlohmann::json;

// The description's names of the values an object reports.
constexpr std::pair<const char*, DeviceKey> kValueNames[] = {
    {"name", DeviceKey::kObjectName},
    {"original_name", DeviceKey::kOriginalFileName},
    {"content_type", DeviceKey::kContentType},
    {"format", DeviceKey::kObjectFormat},
    {"size", DeviceKey::kObjectSize},
    {"model", DeviceKey::kDeviceModel},
    {"serial", DeviceKey::kDeviceSerialNumber},
    {"protocol", DeviceKey::kDeviceProtocol},
    {"firmware", DeviceKey::kDeviceFirmwareVersion},
    {"capacity", DeviceKey::kStorageCapacity},
    {"free", DeviceKey::kStorageFreeSpace},
};

// read_phone refuses any other op, so a misspelled fault cannot pass unnoticed. "open" and "facts"
// strike whatever their path says; the others need the exact object path.
constexpr const char* kFaultOps[] = {"open",    "facts",  "list",      "batch", "values",
                                     "no_size", "stream", "no_stream", "read",  "appear"};

// read_phone dereferences the result unchecked for "model", "serial", "protocol" and "firmware",
// so those four must stay in kValueNames.
std::optional<DeviceKey> key_named(std::string_view name) {
  for (const auto& [n, key] : kValueNames) {
    if (name == n) return key;
  }
  return std::nullopt;
}

// A value of the description: a text, a number, or "" / null for a value that is missing.
Result<std::optional<DeviceValue>> read_value(const std::string& name, const json& v) {
  // The outer Result fails only for a wrong type; an empty inner optional is a good answer that
  // means the value is missing.
  if (v.is_null()) return std::optional<DeviceValue>();
  if (v.is_string()) {
    std::string text = v.get<std::string>();
    if (text.empty()) return std::optional<DeviceValue>();
    return std::optional<DeviceValue>(std::move(text));
  }
  // Only unsigned JSON integers pass: 12 is taken, while -1 and 1.5 fail. A json made in code from
  // a signed int is refused too, even when it is positive.
  if (v.is_number_unsigned()) return std::optional<DeviceValue>(v.get<uint64_t>());
  return fail("value \"" + name + "\" is neither a text nor a number");
}

// A member of the description, or an empty one when it is absent.
const json& member(const json& obj, const char* key) {
  // Static, because callers keep iterating over the returned reference; a temporary would be gone
  // by then.
  static const json kNone = json::object();
  auto it = obj.find(key);
  return it == obj.end() ? kNone : *it;
}

// "DEVICE" names the device root, as "" does.
std::string object_path(std::string text) { return text == kDeviceObjectId ? "" : text; }

// With base "/tmp/t", "phone" becomes "/tmp/t/phone", created when missing and with links
// resolved. Trouble creating it is not reported: a phone whose folder cannot be opened simply
// lists no objects.
std::string host_folder(const std::string& base_dir, const std::string& text) {
  std::filesystem::path p = text;
  if (p.is_relative()) p = std::filesystem::path(base_dir) / p;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  auto real = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.string() : real.string();
}

// Throws a json exception when "op" is absent or a member has the wrong type; read_phones turns it
// into a failure. An absent "count" or "keys" stays unset and matches any request, and an absent
// "after" strikes at once.
PhoneFault read_fault(const json& f) {
  PhoneFault fault;
  fault.op = f.at("op").get<std::string>();
  fault.path = object_path(f.value("path", ""));
  fault.code = f.value("code", hr::kFail);
  if (f.contains("count")) fault.count = f["count"].get<uint64_t>();
  if (f.contains("keys")) fault.keys = f["keys"].get<uint64_t>();
  fault.after = f.value("after", uint64_t{0});
  fault.from = f.value("from", uint64_t{0});
  return fault;
}

// Two ways of failing meet here: missing or wrongly typed members throw to read_phones, while
// unknown value names and fault ops are returned as failures.
Result<DescribedPhone> read_phone(const json& p, const std::string& base_dir) {
  DescribedPhone phone;
  phone.id = p.at("id").get<std::string>();
  phone.host = host_folder(base_dir, p.at("host").get<std::string>());
  phone.facts = {p.value("friendly_name", ""), p.value("manufacturer", ""),
                 p.value("description", "")};
  for (const char* name : {"model", "serial", "protocol", "firmware"}) {
    if (!p.contains(name)) continue;
    auto value = read_value(name, p[name]);
    if (!value) return fail(value.error());
    // An empty text or null leaves the key out, so the device reports no such value.
    if (*value) phone.device_values[*key_named(name)] = **value;
  }
  phone.sharing = p.value("sharing", true);
  phone.buffer_size = p.value("buffer_size", uint32_t{262144});
  for (const auto& [name, room] : member(p, "storages").items()) {
    DeviceValues& values = phone.storages[name];
    if (room.contains("capacity"))
      values[DeviceKey::kStorageCapacity] = room["capacity"].get<uint64_t>();
    if (room.contains("free")) values[DeviceKey::kStorageFreeSpace] = room["free"].get<uint64_t>();
  }
  for (const auto& [path, overrides] : member(p, "objects").items()) {
    // "" and "DEVICE" both land on the root's entry here.
    ValueOverrides& out = phone.objects[object_path(path)];
    for (const auto& [name, v] : overrides.items()) {
      auto key = key_named(name);
      if (!key) return fail("object \"" + path + "\": unknown value \"" + name + "\"");
      auto value = read_value(name, v);
      if (!value) return fail(value.error());
      // An empty value is stored on purpose: get_values erases the key for it, whereas a key not
      // mentioned keeps what the host gives.
      out[*key] = *value;
    }
  }
  for (const auto& f : member(p, "faults")) {
    PhoneFault fault = read_fault(f);
    if (std::find_if(std::begin(kFaultOps), std::end(kFaultOps),
                     [&](const char* op) { return fault.op == op; }) == std::end(kFaultOps)) {
      return fail("phone " + phone.id + ": unknown fault \"" + fault.op + "\"");
    }
    phone.faults.push_back(std::move(fault));
  }
  return phone;
}

// Goes by what follows the last dot, ignoring ASCII case: "IMG_1.HEIC" is an image, "a.tar.gz" and
// a name without a dot are generic files.
std::string_view content_type_of(const std::string& file_name) {
  static constexpr const char* kImages[] = {"jpg", "jpeg", "heic", "heif",
                                            "png", "gif",  "webp", "dng"};
  static constexpr const char* kVideos[] = {"mp4", "mov", "m4v", "3gp", "avi", "mkv"};
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return kContentGenericFile;
  std::string ext = ascii_lower(file_name.substr(dot + 1));
  for (const char* e : kImages) {
    if (ext == e) return kContentImage;
  }
  for (const char* e : kVideos) {
    if (ext == e) return kContentVideo;
  }
  return kContentGenericFile;
}

std::string last_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "IMG_0001.JPG" gives "IMG_0001" and "a.tar.gz" gives "a.tar"; a name whose only dot comes first,
// such as ".nomedia", stays whole.
std::string stem_of(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  return dot == std::string::npos || dot == 0 ? file_name : file_name.substr(0, dot);
}

// Object paths are relative to the phone's folder, with no leading slash; the empty path is the
// device root.
std::string host_path(const DescribedPhone& phone, const std::string& path) {
  return path.empty() ? phone.host : phone.host + "/" + path;
}

// What the host tells of an entry, links followed: all an object's own values need of it.
struct HostFacts {
  bool there = false;  // false for a link to nothing
  bool folder = false;
  uint64_t size = 0;
};

// Null stands for a failed stat and gives facts with `there` false.
HostFacts facts_of(const struct stat* st) {
  if (!st) return {};
  return {true, S_ISDIR(st->st_mode), static_cast<uint64_t>(st->st_size)};
}

// The fresh look, for when the facts kept from a listing no longer stand.
HostFacts host_facts(const DescribedPhone& phone, const std::string& path) {
  struct stat st;
  return facts_of(::stat(host_path(phone, path).c_str(), &st) == 0 ? &st : nullptr);
}

struct HostChild {
  std::string name;
  HostFacts facts;
};

// The entries of a host folder sorted by name bytes, each looked at from the open folder;
// top-level entries only when they are folders (each a storage).
std::vector<HostChild> host_children(const DescribedPhone& phone, const std::string& path) {
  std::vector<HostChild> children;
  int fd = ::open(host_path(phone, path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that is gone or unreadable counts as empty, so its enumeration succeeds with no ids.
  if (fd < 0) return children;
  // On success the DIR owns the descriptor and closedir closes it; only the failure branch may
  // close it by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return children;
  }
  while (const dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Flags of 0 follow links. Below the top level a link to nothing is still listed, with `there`
    // false, and asking for its values then gives kNotFound.
    HostFacts facts = facts_of(::fstatat(fd, ent->d_name, &st, 0) == 0 ? &st : nullptr);
    if (path.empty() && !facts.folder) continue;
    children.push_back({std::string(name), facts});
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes enumerations repeatable.
  std::sort(children.begin(), children.end(),
            [](const HostChild& a, const HostChild& b) { return a.name < b.name; });
  return children;
}

// The first match in the description's order wins. Paths must be equal, so a fault on a folder
// does not reach its children. The pointer lies inside `phone` and lasts only as long as that
// snapshot is held.
const PhoneFault* find_fault(const DescribedPhone& phone, std::string_view op,
                             const std::string& path) {
  for (const auto& f : phone.faults) {
    if (f.op == op && f.path == path) return &f;
  }
  return nullptr;
}

// What an object of the host entry `facts` reports before overrides and faults; nullopt when
// it is not there.
std::optional<DeviceValues> own_values(const DescribedPhone& phone, const std::string& path,
                                       const HostFacts& facts) {
  // The root's values come from the description alone, so it answers even when the host folder is
  // gone.
  if (path.empty()) return phone.device_values;
  if (!facts.there) return std::nullopt;
  std::string name = last_name(path);
  DeviceValues v;
  v[DeviceKey::kObjectName] = name;
  // A path without a slash is a storage and must be a folder; a plain file there is treated as
  // absent, matching what host_children lists.
  if (path.find('/') == std::string::npos) {
    if (!facts.folder) return std::nullopt;
    v[DeviceKey::kContentType] = std::string(kContentFunctionalObject);
    v[DeviceKey::kObjectFormat] = std::string(kFormatUndefined);
    if (auto it = phone.storages.find(name); it != phone.storages.end()) {
      // insert keeps keys already set, but nothing clashes: a described storage holds only
      // capacity and free space.
      v.insert(it->second.begin(), it->second.end());
    }
  } else if (facts.folder) {
    v[DeviceKey::kContentType] = std::string(kContentFolder);
    v[DeviceKey::kObjectFormat] = std::string(kFormatAssociation);
  } else {
    // Replaces the full name set above: "IMG_1.JPG" reports the object name "IMG_1" and the
    // original file name "IMG_1.JPG".
    v[DeviceKey::kObjectName] = stem_of(name);
    v[DeviceKey::kOriginalFileName] = name;
    v[DeviceKey::kContentType] = std::string(content_type_of(name));
    v[DeviceKey::kObjectFormat] = std::string(kFormatUndefined);
    v[DeviceKey::kObjectSize] = facts.size;
  }
  return v;
}

}  // namespace

// All or nothing: the first bad phone fails the whole list, so replace is never given half a
// description from here.
Result<DescribedPhoneList> read_phones(const json& d, const std::string& base_dir) {
  DescribedPhoneList list;
  try {
    if (d.contains("device_list_error")) list.list_error = d["device_list_error"].get<uint32_t>();
    for (const auto& id : member(d, "usb_devices")) {
      list.usb_devices.push_back(id.get<std::string>());
    }
    for (const auto& p : member(d, "phones")) {
      auto phone = read_phone(p, base_dir);
      if (!phone) return fail(phone.error());
      list.phones.push_back(std::move(*phone));
    }
  } catch (const json::exception& e) {
    return fail(std::string("the phones of the machine description are malformed: ") + e.what());
  }
  return list;
}

// A 64-bit FNV-1a hash of the path, so the same path gets the same id on every connection and
// after a reload. It cannot be turned back into a path, which is why State::Seen keeps the ids
// handed out.
std::string phone_object_id(std::string_view path) {
  if (path.empty()) return std::string(kDeviceObjectId);
  uint64_t h = 14695981039346656037ull;
  // Unsigned bytes matter: a signed char would sign-extend UTF-8 bytes above 127 and change the
  // ids.
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Room for "o", 16 hex digits and the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "o%016llx", static_cast<unsigned long long>(h));
  return text;
}

struct DescribedPhones::State {
  // Needs no lock: the pointer is set in the constructor, before a connection can exist, and the
  // rate behind it is atomic.
  std::shared_ptr<const std::atomic<uint64_t>> copy_rate;

  std::mutex mu;  // guards what follows
  std::function<void()> refresh;
  std::optional<uint32_t> list_error;
  std::vector<std::string> usb_devices;
  std::vector<std::shared_ptr<const DescribedPhone>> phones;
  // An id handed out: its path and what the enumeration of its parent that listed it found on
  // the host, so that reading its values looks at the host no more. That stands only while
  // no later enumeration of the parent came (which may not list it) and no newly read
  // description (whose phone folder may be another one).
  struct Object {
    std::string path;
    uint64_t listing = 0;  // the parent's enumeration that listed it
    std::optional<HostFacts> found;
  };
  // What was seen of each phone for the life of the machine, by phone id: how often each
  // object was enumerated, and each id handed out.
  struct Seen {
    // Keyed by the parent's path, with "" for the root.
    std::map<std::string, uint64_t> enumerations;
    std::unordered_map<std::string, Object> objects;
  };
  std::map<std::string, Seen, std::less<>> seen;

  // Must be called without `mu`. The callback is copied under the lock and run outside it, because
  // taking up a new description through replace locks the same non-recursive mutex.
  void take_up_changes() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = refresh;
    }
    if (f) f();
  }

  // Hands out shared ownership, so the caller's phone survives a replace that drops it from the
  // list.
  std::shared_ptr<const DescribedPhone> phone(std::string_view id) {
    std::lock_guard lock(mu);
    for (const auto& p : phones) {
      if (p->id == id) return p;
    }
    return nullptr;
  }
};

namespace {

using State = DescribedPhones::State;

// What a connection and the lists and streams it gave share: the phone, while it is connected.
struct Link {
  std::shared_ptr<State> state;
  std::string id;
  // Every copy of a Link shares this flag, so closing the connection also cuts off its lists and
  // streams.
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);

  // Run at the start of each operation: a phone that left the description reads as disconnected
  // from the next call on, and works again if its id comes back before close.
  DeviceResult<std::shared_ptr<const DescribedPhone>> phone() const {
    if (!open->load()) return fail(DeviceError{hr::kDeviceNotConnected});
    state->take_up_changes();
    auto p = state->phone(id);
    if (!p) return fail(DeviceError{hr::kDeviceNotConnected});
    return p;
  }

  // An object id handed out before, with what was found of it only while that stands; a
  // locked phone shows only its root.
  DeviceResult<State::Object> object_of(const DescribedPhone& phone,
                                        std::string_view object) const {
    // The root needs no earlier enumeration; it is where a caller starts.
    if (object == kDeviceObjectId) return State::Object{};
    std::lock_guard lock(state->mu);
    // Ids are remembered per phone rather than per connection, so one handed out earlier still
    // works after reconnecting.
    State::Seen& seen = state->seen[id];
    auto it = seen.objects.find(std::string(object));
    if (it == seen.objects.end() || !phone.sharing) return fail(DeviceError{hr::kNotFound});
    State::Object out = it->second;
    if (out.found) {
      size_t slash = out.path.rfind('/');
      auto parent = seen.enumerations.find(slash == std::string::npos ? std::string()
                                                                      : out.path.substr(0, slash));
      // If "Internal/DCIM" listed a file in its enumeration 1 and has been enumerated again since,
      // the count is 2 and the old facts are dropped, unless the second listing found the file too
      // and stored 2 with it.
      if (parent == seen.enumerations.end() || parent->second != out.listing) out.found.reset();
    }
    return out;
  }

  DeviceResult<std::string> path_of(const DescribedPhone& phone, std::string_view object) const {
    auto found = object_of(phone, object);
    if (!found) return fail(found.error());
    return std::move(found->path);
  }
};

class PhoneObjectList final : public DeviceObjectList {
 public:
  // requests_ takes its size from faults_, so faults_ must stay declared before it: members are
  // initialised in declaration order.
  PhoneObjectList(Link link, std::vector<std::string> ids, std::vector<PhoneFault> faults)
      : link_(std::move(link)),
        ids_(std::move(ids)),
        faults_(std::move(faults)),
        requests_(faults_.size(), 0) {}

  DeviceBatch next(size_t count) override {
    if (auto phone = link_.phone(); !phone) return {{}, phone.error().code};
    for (size_t i = 0; i < faults_.size(); ++i) {
      // A fault bound to another count is passed over without using up its `after`.
      if (faults_[i].count && *faults_[i].count != count) continue;
      // With `after` 2, the first two matching requests succeed and the third fails, as do later
      // ones. pos_ does not move on a failure, so a request with a different count can go on
      // without losing ids.
      if (requests_[i]++ >= faults_[i].after) return {{}, faults_[i].code};
    }
    DeviceBatch batch;
    size_t n = std::min(count, ids_.size() - pos_);
    batch.ids.assign(ids_.begin() + static_cast<ptrdiff_t>(pos_),
                     ids_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    // kFalse marks a short batch. Five ids asked for by two come as 2, 2 and 1, the last with
    // kFalse; with four ids the end shows only in a third, empty batch.
    batch.code = n == count ? hr::kOk : hr::kFalse;
    return batch;
  }

 private:
  Link link_;
  std::vector<std::string> ids_;
  size_t pos_ = 0;
  std::vector<PhoneFault> faults_;  // this list's "batch" faults
  std::vector<uint64_t> requests_;  // matching requests made so far, per fault
};

class PhoneStream final : public DeviceStream {
 public:
  PhoneStream(Link link, int fd, uint32_t buffer_size, std::optional<PhoneFault> fault,
              std::shared_ptr<const std::atomic<uint64_t>> rate)
      : link_(std::move(link)),
        file_(fd, false, std::nullopt, std::nullopt),
        buffer_size_(buffer_size),
        fault_(std::move(fault)),
        pacer_(std::move(rate)) {}

  uint32_t optimal_buffer_size() const override { return buffer_size_; }

  // The host file's bytes move inside the kernel, unless a fault or a copy rate must see them.
  DeviceResult<size_t> copy_to(File& to, size_t n, bool* to_failed) override {
    *to_failed = false;
    if (auto phone = link_.phone(); !phone) return fail(phone.error());
    // Refused before any byte moves, so the caller can use read from the same position, where the
    // fault limit and pacing apply.
    if (fault_ || pacer_.active()) return fail(DeviceError{hr::kNotSupported});
    OsResult<size_t> moved = file_.copy_to(to, n, to_failed);
    if (!moved) {
      if (moved.error().code == win::kNotSupported) return fail(DeviceError{hr::kNotSupported});
      // A failure on the receiving side keeps its own code; one on the phone's side is reported as
      // a general device failure.
      return fail(DeviceError{*to_failed ? hr::from_win32(moved.error().code) : hr::kGenFailure});
    }
    given_ += *moved;
    return *moved;
  }

  DeviceResult<size_t> read(char* buf, size_t n) override {
    if (auto phone = link_.phone(); !phone) return fail(phone.error());
    if (fault_) {
      // With `after` 100 and 64-byte reads, the calls give 64 bytes, then 36, then the fault. A
      // file shorter than `after` never reaches it.
      if (given_ >= fault_->after) return fail(DeviceError{fault_->code});
      n = std::min<uint64_t>(n, fault_->after - given_);
    }
    OsResult<size_t> got = file_.read(buf, n);
    if (!got) return fail(DeviceError{hr::kGenFailure});
    given_ += *got;
    pacer_.moved(*got);
    return *got;
  }

 private:
  Link link_;
  FdFile file_;  // owns the descriptor
  uint32_t buffer_size_;
  std::optional<PhoneFault> fault_;  // "read": fails once `after` bytes were given
  Pacer pacer_;
  uint64_t given_ = 0;
};

class PhoneConnection final : public PortableDevice {
 public:
  explicit PhoneConnection(Link link) : link_(std::move(link)) {}
  ~PhoneConnection() override { close(); }

  DeviceResult<std::unique_ptr<DeviceObjectList>> enum_objects(std::string_view parent) override {
    auto phone = link_.phone();
    if (!phone) return fail(phone.error());
    auto path = link_.path_of(**phone, parent);
    if (!path) return fail(path.error());
    if (const PhoneFault* f = find_fault(**phone, "list", *path)) return fail(DeviceError{f->code});
    std::vector<HostChild> children;
    // A locked phone's root enumerates as empty instead of failing; deeper paths were already
    // refused by path_of. The host is read before the lock is taken, so a slow folder does not
    // hold up other threads.
    if (!path->empty() || (*phone)->sharing) children = host_children(**phone, *path);
    std::vector<std::string> ids;
    std::vector<PhoneFault> batch_faults;
    for (const auto& f : (*phone)->faults) {
      // Copied into the list, which counts its own requests from zero and keeps these faults even
      // if the description changes.
      if (f.op == "batch" && f.path == *path) batch_faults.push_back(f);
    }
    // Only now, since link_.phone and path_of lock the same mutex themselves.
    std::lock_guard lock(link_.state->mu);
    State::Seen& seen = link_.state->seen[link_.id];
    // Counts over the machine's whole life, across connections. An enumeration stopped by a "list"
    // fault returned earlier and is not counted.
    uint64_t listing = ++seen.enumerations[*path];
    ids.reserve(children.size());
    for (const HostChild& host_child : children) {
      std::string child = path->empty() ? host_child.name : *path + "/" + host_child.name;
      const PhoneFault* appear = find_fault(**phone, "appear", child);
      // With `from` 2 the child is left out of its parent's first enumeration and listed from the
      // second on.
      if (appear && listing < appear->from) continue;
      std::string id = phone_object_id(child);
      // The id has to be computed before this line, which moves `child` away. An older entry for
      // the same id is replaced, giving it this listing's number and facts.
      seen.objects[id] = {std::move(child), listing, host_child.facts};
      ids.push_back(std::move(id));
    }
    return std::unique_ptr<DeviceObjectList>(
        std::make_unique<PhoneObjectList>(link_, std::move(ids), std::move(batch_faults)));
  }

  // The order decides the outcome: faults, then the host's own values, the description's
  // overrides, "no_size", and last the filter to the requested keys.
  DeviceResult<DeviceValues> get_values(std::string_view object_id,
                                        const std::vector<DeviceKey>& keys) override {
    auto phone = link_.phone();
    if (!phone) return fail(phone.error());
    auto object = link_.object_of(**phone, object_id);
    if (!object) return fail(object.error());
    const std::string& path = object->path;
    for (const auto& f : (*phone)->faults) {
      // `keys` compares how many values are asked for, not which, so a fault can hit a large
      // request and spare a smaller one.
      if (f.op == "values" && f.path == path && (!f.keys || *f.keys == keys.size())) {
        return fail(DeviceError{f.code});
      }
    }
    HostFacts facts = object->found ? *object->found : host_facts(**phone, path);
    auto values = own_values(**phone, path, facts);
    // Checked before the overrides, so describing values for an object cannot bring a missing one
    // into being.
    if (!values) return fail(DeviceError{hr::kNotFound});
    if (auto it = (*phone)->objects.find(path); it != (*phone)->objects.end()) {
      for (const auto& [key, value] : it->second) {
        if (value) {
          (*values)[key] = *value;
        } else {
          values->erase(key);
        }
      }
    }
    // After the overrides, so that a described size is removed as well.
    if (find_fault(**phone, "no_size", path)) values->erase(DeviceKey::kObjectSize);
    // A requested key without a value is simply absent from the answer; it is not an error.
    std::erase_if(*values, [&](const auto& value) {
      return std::find(keys.begin(), keys.end(), value.first) == keys.end();
    });
    return std::move(*values);
  }

  DeviceResult<std::unique_ptr<DeviceStream>> open_stream(std::string_view object_id) override {
    auto phone = link_.phone();
    if (!phone) return fail(phone.error());
    auto path = link_.path_of(**phone, object_id);
    if (!path) return fail(path.error());
    if (const PhoneFault* f = find_fault(**phone, "stream", *path)) {
      return fail(DeviceError{f->code});
    }
    // Success with a null stream, which callers must check for before reading.
    if (find_fault(**phone, "no_stream", *path)) return std::unique_ptr<DeviceStream>();
    struct stat st;
    std::string host = host_path(**phone, *path);
    // Looks at the host afresh rather than at the listing's facts, so a file deleted since it was
    // listed is not found. The root has no stream.
    if (path->empty() || ::stat(host.c_str(), &st) != 0) return fail(DeviceError{hr::kNotFound});
    // Needed because opening a folder read-only succeeds on Linux.
    if (S_ISDIR(st.st_mode)) return fail(DeviceError{hr::kAccessDenied});
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(DeviceError{hr::kAccessDenied});
    // The stream keeps its own copy of the fault, fixed at opening, while the copy rate stays
    // shared and can change under way.
    std::optional<PhoneFault> read_fault;
    if (const PhoneFault* f = find_fault(**phone, "read", *path)) read_fault = *f;
    return std::unique_ptr<DeviceStream>(std::make_unique<PhoneStream>(
        link_, fd, (*phone)->buffer_size, std::move(read_fault), link_.state->copy_rate));
  }

  void close() override { link_.open->store(false); }

 private:
  Link link_;
};

}  // namespace

DescribedPhones::DescribedPhones(std::shared_ptr<const std::atomic<uint64_t>> copy_rate,
                                 std::function<void()> refresh)
    : state_(std::make_shared<State>()) {
  state_->copy_rate = std::move(copy_rate);
  state_->refresh = std::move(refresh);
}

DescribedPhones::~DescribedPhones() {
  // Connections may outlive the machine; they no longer reach it.
  std::lock_guard lock(state_->mu);
  // Calls on connections still open then skip the refresh and go on with the last phones taken up.
  state_->refresh = nullptr;
}

void DescribedPhones::replace(DescribedPhoneList list) {
  std::vector<std::shared_ptr<const DescribedPhone>> phones;
  for (auto& p : list.phones)
    phones.push_back(std::make_shared<const DescribedPhone>(std::move(p)));
  std::lock_guard lock(state_->mu);
  // Ids and enumeration counts outlive the change, so ids already handed out still resolve; only
  // the host facts go, as they may describe another folder.
  for (auto& [id, seen] : state_->seen) {
    for (auto& [object_id, object] : seen.objects) object.found.reset();
  }
  state_->list_error = list.list_error;
  state_->usb_devices = std::move(list.usb_devices);
  state_->phones = std::move(phones);
}

DeviceResult<std::vector<std::string>> DescribedPhones::ids() {
  state_->take_up_changes();
  std::lock_guard lock(state_->mu);
  // A described list error hides the phones from this call only; open and facts still reach one by
  // its id.
  if (state_->list_error) return fail(DeviceError{*state_->list_error});
  std::vector<std::string> ids;
  for (const auto& p : state_->phones) ids.push_back(p->id);
  return ids;
}

// An unknown phone and a "facts" fault give the same empty answer.
DeviceFacts DescribedPhones::facts(std::string_view id) {
  state_->take_up_changes();
  auto phone = state_->phone(id);
  if (!phone) return {};
  for (const auto& f : phone->faults) {
    if (f.op == "facts") return {};
  }
  return phone->facts;
}

DeviceResult<std::unique_ptr<PortableDevice>> DescribedPhones::open(std::string_view id) {
  state_->take_up_changes();
  auto phone = state_->phone(id);
  if (!phone) return fail(DeviceError{hr::kDeviceNotConnected});
  for (const auto& f : phone->faults) {
    if (f.op == "open") return fail(DeviceError{f.code});
  }
  // The connection holds the id, not this snapshot, and looks the phone up anew on each operation.
  return std::unique_ptr<PortableDevice>(
      std::make_unique<PhoneConnection>(Link{state_, std::string(id)}));
}

std::vector<std::string> DescribedPhones::usb_ids() {
  state_->take_up_changes();
  std::lock_guard lock(state_->mu);
  return state_->usb_devices;
}

}  // namespace hv::platform
