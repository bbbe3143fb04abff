/*
 * Tests phones that a description file and a host folder tree stand in for: listing, values,
 * streams, injected faults, and plugging in or out. A test calls machine() to write and load a
 * description, then open() for a connection, and moves through the object tree with children(),
 * find() and walk(). Object ids are hashes of the path, so a test can compute an id with
 * phone_object_id() and compare it with what a listing gives. Calling write() alone changes the
 * description under a machine and connections that are already in use, which is how state changes
 * are played.
 */
#include "platform/described/described_phones.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/described/described_machine.h"

namespace hv::platform {
namespace {

using nlohmann::json;

constexpr char kPhoneId[] = "\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878}";
constexpr char kDcim[] = "Internal shared storage/DCIM";

const std::vector<DeviceKey> kAllKeys = {
    DeviceKey::kObjectName,         DeviceKey::kOriginalFileName, DeviceKey::kContentType,
    DeviceKey::kObjectFormat,       DeviceKey::kObjectSize,       DeviceKey::kDeviceModel,
    DeviceKey::kDeviceSerialNumber, DeviceKey::kDeviceProtocol,   DeviceKey::kDeviceFirmwareVersion,
    DeviceKey::kStorageCapacity,    DeviceKey::kStorageFreeSpace};

// A phone in a temporary folder: a description file rewritten the way a test harness does it
// (a new file renamed over the old one) and the phone's host folder tree.
class DescribedPhonesTest : public ::testing::Test {
 protected:
  DescribedPhonesTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hv-phones-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    put("Internal shared storage/DCIM/Camera/a.jpg", "jpeg bytes");
    put("Internal shared storage/DCIM/Camera/b.MP4", "movie");
    put("Internal shared storage/DCIM/Camera/notes.txt", "");
    put("Internal shared storage/DCIM/Odd/x.heic", "h");
    put("SD card/c.png", "png");
    // Top-level folders are the phone's storages. This file lies beside them, so no listing may
    // show it.
    put("stray.txt", "not a storage");
  }
  ~DescribedPhonesTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Takes a path inside the phone, creates missing folders and overwrites an existing file, which
  // the tests use to change a file's size under an open connection.
  void put(const std::string& path, const std::string& content) {
    std::filesystem::path p = dir_ + "/phones/pixel/" + path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // The patch follows JSON merge rules: nested objects are merged key by key, while arrays and
  // plain values are replaced. So {"sharing": false} adds one key and {"host": "phones/other"}
  // swaps the folder, with the rest of the phone kept.
  static json phone(json patch = json::object()) {
    json p = {{"id", kPhoneId},
              {"host", "phones/pixel"},
              {"friendly_name", "Pixel 8"},
              {"manufacturer", "Google"},
              {"model", "Pixel 8"},
              {"serial", "0A1B2C3D"},
              {"buffer_size", 4096},
              {"storages", {{"Internal shared storage", {{"capacity", 128}, {"free", 64}}}}}};
    p.merge_patch(patch);
    return p;
  }

  void write(const json& description) {
    std::string temp = dir_ + "/pc.json.new";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << description.dump();
    std::rename(temp.c_str(), (dir_ + "/pc.json").c_str());
    // Past the machine's 50 ms look-again interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }

  // The fixture owns the machine, and the reference is good only until the next machine() call,
  // which destroys the old one. To change the description of a running machine, call write()
  // instead.
  DescribedMachine& machine(const json& description) {
    write(description);
    auto made = DescribedMachine::from_file(dir_ + "/pc.json");
    if (!made) throw std::runtime_error(made.error());
    machine_ = std::move(*made);
    return *machine_;
  }

  // Needs machine() first, since machine_ starts out null. The caller owns the connection, and
  // each call makes a separate one.
  std::unique_ptr<PortableDevice> open() {
    auto dev = machine_->open_portable_device(kPhoneId);
    if (!dev) throw std::runtime_error("the phone does not open");
    return std::move(*dev);
  }

  std::string dir_;
  std::unique_ptr<DescribedMachine> machine_;
};

// Every id under an object, in batches of 64.
std::vector<std::string> children(PortableDevice& dev, std::string_view parent) {
  auto list = dev.enum_objects(parent);
  // A failed listing comes back as one made-up id, so a test that expects an empty result does not
  // mistake failure for emptiness.
  if (!list) return {"list failed"};
  std::vector<std::string> ids;
  for (;;) {
    DeviceBatch batch = (*list)->next(64);
    ids.insert(ids.end(), batch.ids.begin(), batch.ids.end());
    // A full batch is kOk, so exactly 64 children take a second, empty batch to end the loop. An
    // error code ends it too and is not reported; tests that care about the code call next()
    // themselves.
    if (batch.code != hr::kOk) return ids;
  }
}

std::string text(const DeviceValues& v, DeviceKey key) {
  auto it = v.find(key);
  // A missing value reads "-", which keeps it apart from an empty string and from a size of 0.
  if (it == v.end()) return "-";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::to_string(std::get<uint64_t>(it->second));
}

// The id of the object at a "/" path, found by listing each level on the way.
std::string find(PortableDevice& dev, const std::string& path) {
  std::string id(kDeviceObjectId), so_far;
  // For "a/bc" the passes look up "a" and then "a/bc", each among the children of the object
  // before. After the last part start is one past the size, which ends the loop. The object at the
  // end of the path is not listed itself, only the folders above it.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    so_far = path.substr(0, slash);
    std::string want = phone_object_id(so_far);
    auto ids = children(dev, id);
    if (std::find(ids.begin(), ids.end(), want) == ids.end()) return "missing " + so_far;
    id = want;
    start = slash + 1;
  }
  return id;
}

// Each object under `id` as "path: name|original|content|format|size|capacity|free".
void walk(PortableDevice& dev, const std::string& id, const std::string& path,
          std::vector<std::string>& out) {
  for (const auto& child : children(dev, id)) {
    auto v = dev.get_values(child, kAllKeys);
    // ASSERT leaves just this level of the recursion; the callers go on with their other children.
    ASSERT_TRUE(v);
    // Ids are hashed from the host path, which has the extension. The object name of a.jpg is only
    // "a", so the original file name is preferred; folders have none and use the object name.
    std::string name = v->contains(DeviceKey::kOriginalFileName)
                           ? text(*v, DeviceKey::kOriginalFileName)
                           : text(*v, DeviceKey::kObjectName);
    std::string child_path = path.empty() ? name : path + "/" + name;
    EXPECT_EQ(child, phone_object_id(child_path));
    // Fields follow in the order of the list below, parted by spaces: "a a.jpg image undefined 10
    // - -" is name, original name, content type, format, size, and no capacity or free space.
    std::string line = child_path + ":";
    for (DeviceKey key : {DeviceKey::kObjectName, DeviceKey::kOriginalFileName,
                          DeviceKey::kContentType, DeviceKey::kObjectFormat, DeviceKey::kObjectSize,
                          DeviceKey::kStorageCapacity, DeviceKey::kStorageFreeSpace}) {
      line += " " + text(*v, key);
    }
    out.push_back(line);
    walk(dev, child, child_path, out);
  }
}

TEST(PhoneObjectId, IsFnv1aOfThePath) {
  // The empty path is the device itself and gets its fixed id instead of a hash. Others are "o"
  // and the 64-bit hash in 16 hex digits.
  EXPECT_EQ(phone_object_id(""), "DEVICE");
  EXPECT_EQ(phone_object_id("a"), "oaf63dc4c8601ec8c");
  EXPECT_EQ(phone_object_id("foobar"), "o85944171f73967e8");
}

TEST_F(DescribedPhonesTest, ListsThePhoneTreeWithItsValues) {
  // The "objects" entry overrides single values by path: Odd becomes a generic_file in the tree
  // below, yet keeps its folder format and still lists its child.
  auto& m = machine({{"usb_devices", {"USB\\VID_18D1&PID_4EE7\\0A1B2C3D"}},
                     {"phones",
                      {phone({{"objects",
                               {{"Internal shared storage/DCIM/Odd",
                                 {{"content_type", "generic_file"}, {"original_name", ""}}}}}})}}});
  EXPECT_EQ(m.portable_device_ids().value(), std::vector<std::string>{kPhoneId});
  EXPECT_EQ(m.usb_device_ids(), std::vector<std::string>{"USB\\VID_18D1&PID_4EE7\\0A1B2C3D"});
  DeviceFacts facts = m.portable_device_facts(kPhoneId);
  EXPECT_EQ(facts.friendly_name, "Pixel 8");
  EXPECT_EQ(facts.manufacturer, "Google");
  EXPECT_EQ(facts.description, "");
  EXPECT_EQ(m.portable_device_facts("no such phone").friendly_name, "");

  auto dev = open();
  auto device = dev->get_values(kDeviceObjectId, kAllKeys);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (DeviceValues{{DeviceKey::kDeviceModel, std::string("Pixel 8")},
                                   {DeviceKey::kDeviceSerialNumber, std::string("0A1B2C3D")}}))
      << "values the phone has none for are left out";

  std::vector<std::string> tree;
  walk(*dev, std::string(kDeviceObjectId), "", tree);
  // Parents come before their children, and siblings in name order. SD card has no entry under
  // "storages", so its capacity and free space are missing, not 0.
  EXPECT_EQ(tree, (std::vector<std::string>{
                      "Internal shared storage: Internal shared storage - functional_object "
                      "undefined - 128 64",
                      "Internal shared storage/DCIM: DCIM - folder association - - -",
                      "Internal shared storage/DCIM/Camera: Camera - folder association - - -",
                      "Internal shared storage/DCIM/Camera/a.jpg: a a.jpg image undefined 10 - -",
                      "Internal shared storage/DCIM/Camera/b.MP4: b b.MP4 video undefined 5 - -",
                      "Internal shared storage/DCIM/Camera/notes.txt: notes notes.txt "
                      "generic_file undefined 0 - -",
                      "Internal shared storage/DCIM/Odd: Odd - generic_file association - - -",
                      "Internal shared storage/DCIM/Odd/x.heic: x x.heic image undefined 1 - -",
                      "SD card: SD card - functional_object undefined - - -",
                      "SD card/c.png: c c.png image undefined 3 - -",
                  }));

  // Batches: full ones are kOk, the rest (and the empty end) kFalse.
  std::string camera = find(*dev, "Internal shared storage/DCIM/Camera");
  auto list = dev->enum_objects(camera);
  ASSERT_TRUE(list);
  // Declarators are evaluated one after the other, so the three files of Camera arrive as 2, 1 and
  // 0.
  DeviceBatch first = (*list)->next(2), second = (*list)->next(2), end = (*list)->next(2);
  EXPECT_EQ(first.ids.size(), 2u);
  EXPECT_EQ(first.code, hr::kOk);
  EXPECT_EQ(second.ids.size(), 1u);
  EXPECT_EQ(second.code, hr::kFalse);
  EXPECT_TRUE(end.ids.empty());
  EXPECT_EQ(end.code, hr::kFalse);

  // The host folder is read live; ids stay the same in a new connection.
  put("Internal shared storage/DCIM/Camera/new.jpg", "n");
  dev->close();
  auto again = open();
  // The id found through the first connection is used here without walking down to the folder
  // again. new.jpg sorts between b.MP4 and notes.txt, hence index 2.
  auto ids = children(*again, camera);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[2], phone_object_id("Internal shared storage/DCIM/Camera/new.jpg"));
  EXPECT_EQ(again->get_values("o0000000000000000", kAllKeys).error().code, hr::kNotFound);
}

// A listing tells each object's kind and size, as a phone's object list does: reading values
// then trusts it until the folder is listed again or the description is read anew.
TEST_F(DescribedPhonesTest, ValuesAreWhatTheLatestListingFound) {
  const std::string camera = std::string(kDcim) + "/Camera";
  const std::string a_jpg = camera + "/a.jpg";
  machine({{"phones", {phone()}}});
  auto dev = open();
  std::string camera_id = find(*dev, camera);
  std::string a_id = phone_object_id(a_jpg);
  // Reads the value without listing anything, so a stale size stays visible. An error becomes text
  // and can be compared in the same way.
  auto size = [&] {
    auto v = dev->get_values(a_id, {DeviceKey::kObjectSize});
    return v ? text(*v, DeviceKey::kObjectSize) : "error " + std::to_string(v.error().code);
  };
  children(*dev, camera_id);
  put(a_jpg, "seventeen bytes!!");
  EXPECT_EQ(size(), "10") << "as listed";
  children(*dev, camera_id);
  EXPECT_EQ(size(), "17");

  std::filesystem::remove(dir_ + "/phones/pixel/" + a_jpg);
  // The file is gone from the host, but the last listing still answers for its values.
  EXPECT_EQ(size(), "17");
  EXPECT_EQ(dev->open_stream(a_id).error().code, hr::kNotFound) << "a stream reads the host";
  children(*dev, camera_id);
  EXPECT_EQ(size(), "error " + std::to_string(hr::kNotFound)) << "no longer listed";

  // The same phone in another folder: what was found in the old one no longer stands.
  put(a_jpg, "jpeg bytes");
  children(*dev, camera_id);
  EXPECT_EQ(size(), "10");
  std::filesystem::create_directories(dir_ + "/phones/other/" + camera);
  std::ofstream(dir_ + "/phones/other/" + a_jpg, std::ios::binary) << "other";
  // Both folders hold the same path, so a_id stays valid. Nothing is listed after this rewrite:
  // the 5 bytes of "other" show that the remembered 10 was dropped with the old description.
  write({{"phones", {phone({{"host", "phones/other"}})}}});
  EXPECT_EQ(size(), "5");
}

// Each fault once: what it does to the call it names.
TEST_F(DescribedPhonesTest, FaultsStrikeTheCallsTheyName) {
  const std::string a_jpg = std::string(kDcim) + "/Camera/a.jpg";
  using Probe = std::function<std::string()>;
  auto code = [](uint32_t c) { return std::to_string(c); };
  struct Case {
    const char* name;
    json faults;
    Probe probe;
    std::string want;
  };
  // The probes are only stored here. They run in the loop below, once machine() has loaded the
  // faults of their case, and turn all they see into one string to compare.
  const Case cases[] = {
      {"open",
       {{{"op", "open"}, {"code", 2147942405}}},
       [&] { return code(machine_->open_portable_device(kPhoneId).error().code); },
       "2147942405"},
      {"facts",
       {{{"op", "facts"}}},
       [&] {
         DeviceFacts f = machine_->portable_device_facts(kPhoneId);
         return f.friendly_name + "|" + f.manufacturer + "|" + f.description;
       },
       "||"},
      {"list",
       {{{"op", "list"}, {"path", kDcim}, {"code", 2147500037}}},
       [&] {
         auto dev = open();
         // The fault belongs to listing DCIM itself; its parent still shows it as the one child.
         size_t shown = children(*dev, find(*dev, "Internal shared storage")).size();
         return code(dev->enum_objects(phone_object_id(kDcim)).error().code) + " " +
                std::to_string(shown);
       },
       "2147500037 1"},
      {"batch of 64 after one",
       {{{"op", "batch"}, {"path", kDcim}, {"code", 2147500037}, {"count", 64}, {"after", 1}}},
       [&] {
         auto dev = open();
         auto list = dev->enum_objects(find(*dev, kDcim));
         std::string out;
         // The first batch of 64 passes with both folders of DCIM and kFalse, the second one
         // fails. Batches of 1 do not match the fault's count, so they just report the end.
         for (size_t n : {64, 64, 1, 1}) {
           DeviceBatch b = (*list)->next(n);
           out += std::to_string(b.ids.size()) + ":" + code(b.code) + " ";
         }
         return out;
       },
       "2:1 0:2147500037 0:1 0:1 "},
      {"values of five keys",
       {{{"op", "values"}, {"path", a_jpg}, {"code", 2147500037}, {"keys", 5}}},
       [&] {
         auto dev = open();
         std::string id = find(*dev, a_jpg);
         auto five =
             dev->get_values(id, std::vector<DeviceKey>(kAllKeys.begin(), kAllKeys.begin() + 5));
         // The same object asked for a single key is not struck, and gives the 10 bytes of a.jpg.
         auto one = dev->get_values(id, {DeviceKey::kObjectSize});
         return code(five.error().code) + " " + text(one.value(), DeviceKey::kObjectSize);
       },
       "2147500037 10"},
      {"no_size",
       {{{"op", "no_size"}, {"path", a_jpg}}},
       [&] {
         auto dev = open();
         auto v = dev->get_values(find(*dev, a_jpg), kAllKeys).value();
         return text(v, DeviceKey::kObjectSize) + " " + text(v, DeviceKey::kOriginalFileName);
       },
       "- a.jpg"},
      {"stream",
       {{{"op", "stream"}, {"path", a_jpg}, {"code", 2147942431}}},
       [&] {
         auto dev = open();
         return code(dev->open_stream(find(*dev, a_jpg)).error().code);
       },
       "2147942431"},
      {"no_stream",
       {{{"op", "no_stream"}, {"path", a_jpg}}},
       [&] {
         auto dev = open();
         auto s = dev->open_stream(find(*dev, a_jpg));
         // The call succeeds but hands over a null stream, so both the result and the pointer are
         // checked.
         return std::string(s && !*s ? "null" : "not null");
       },
       "null"},
      {"read after 4 bytes",
       {{{"op", "read"}, {"path", a_jpg}, {"code", 2147942431}, {"after", 4}}},
       [&] {
         auto dev = open();
         auto s = dev->open_stream(find(*dev, a_jpg)).value();
         char buf[64];
         std::string out;
         // Reads of 3 from "jpeg bytes": "jpe", then only "g", because the fault stands at byte 4,
         // then the error.
         for (int i = 0; i < 3; ++i) {
           auto got = s->read(buf, 3);
           out += got ? std::string(buf, *got) + " " : code(got.error().code);
         }
         return out;
       },
       "jpe g 2147942431"},
      {"appear from the 3rd listing",
       {{{"op", "appear"}, {"path", a_jpg}, {"from", 3}}},
       [&] {
         std::string out;
         // find() lists the folders above Camera but not Camera, so each round adds one listing of
         // it. Two rounds show 2 files, and the third has a.jpg as well.
         for (int i = 0; i < 3; ++i) {
           auto dev = open();  // counted across connections
           auto camera = find(*dev, std::string(kDcim) + "/Camera");
           out += std::to_string(children(*dev, camera).size());
         }
         return out;
       },
       "223"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, so that no fault or count carries over from the one before.
    machine({{"phones", {phone({{"faults", c.faults}})}}});
    EXPECT_EQ(c.probe(), c.want);
  }

  machine({{"device_list_error", 2147500037u}, {"phones", {phone()}}});
  EXPECT_EQ(machine_->portable_device_ids().error().code, 2147500037u);
}

TEST_F(DescribedPhonesTest, PluggingUnlockingAndPullingOutByRewritingTheDescription) {
  // The machine is loaded once and kept through the whole test; the later steps only rewrite its
  // file. No phones is an empty list, not an error.
  auto& m = machine(json::object());
  EXPECT_TRUE(m.portable_device_ids().value().empty());
  EXPECT_EQ(m.open_portable_device(kPhoneId).error().code, hr::kDeviceNotConnected);

  // Plugged in, locked: the device answers, its root lists nothing.
  write({{"phones", {phone({{"sharing", false}})}}});
  EXPECT_EQ(m.portable_device_ids().value(), std::vector<std::string>{kPhoneId});
  auto dev = open();
  // Empty here means that the listing succeeded, as children() would return an id for a failure.
  EXPECT_TRUE(children(*dev, kDeviceObjectId).empty());
  EXPECT_TRUE(dev->get_values(kDeviceObjectId, {DeviceKey::kDeviceModel}));

  // Unlocked: the same connection sees its files.
  write({{"phones", {phone()}}});
  std::string a_jpg = find(*dev, std::string(kDcim) + "/Camera/a.jpg");
  // The stream and the list are opened while the phone is there, so that pulling it out strikes
  // objects already in use.
  auto stream = dev->open_stream(a_jpg).value();
  auto list = dev->enum_objects(kDeviceObjectId).value();

  // Pulled out: every call of the connection, its lists and streams fails.
  write(json::object());
  char buf[16];
  EXPECT_EQ(stream->read(buf, sizeof buf).error().code, hr::kDeviceNotConnected);
  EXPECT_EQ(list->next(64).code, hr::kDeviceNotConnected);
  EXPECT_EQ(dev->enum_objects(kDeviceObjectId).error().code, hr::kDeviceNotConnected);
  EXPECT_EQ(dev->get_values(a_jpg, kAllKeys).error().code, hr::kDeviceNotConnected);
  EXPECT_EQ(dev->open_stream(a_jpg).error().code, hr::kDeviceNotConnected);
  EXPECT_TRUE(m.portable_device_ids().value().empty());
}

TEST_F(DescribedPhonesTest, StreamsGiveTheFileAndClosedConnectionsNothing) {
  std::string photo(10000, 'p');
  put("Internal shared storage/DCIM/Camera/a.jpg", photo);
  machine({{"phones", {phone()}}, {"copy_bytes_per_second", 1000}});
  auto dev = open();
  std::string a_jpg = find(*dev, std::string(kDcim) + "/Camera/a.jpg");
  auto stream = dev->open_stream(a_jpg).value();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->optimal_buffer_size(), 4096u);

  ManualClock clock;
  ScopedClock installed(clock);
  int64_t before = clock.monotonic_ms();
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = stream->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A count of 0 is the end of the file, not an error. Shorter reads are fine, since only the
    // bytes returned are appended.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, photo);
  // 10000 bytes at 1000 per second; the final empty read must add no time.
  EXPECT_EQ(clock.monotonic_ms() - before, 10000) << "paced at copy_bytes_per_second";

  auto list = dev->enum_objects(kDeviceObjectId).value();
  // Opened anew before close(), so the failure below comes from the closed connection and not from
  // a stream already read to its end.
  stream = dev->open_stream(a_jpg).value();
  dev->close();
  EXPECT_EQ(list->next(64).code, hr::kDeviceNotConnected);
  EXPECT_EQ(stream->read(buf, 1).error().code, hr::kDeviceNotConnected);
  EXPECT_EQ(dev->enum_objects(kDeviceObjectId).error().code, hr::kDeviceNotConnected);
  EXPECT_EQ(dev->get_values(a_jpg, kAllKeys).error().code, hr::kDeviceNotConnected);
  EXPECT_EQ(dev->open_stream(a_jpg).error().code, hr::kDeviceNotConnected);
  EXPECT_TRUE(open()->open_stream(a_jpg)) << "a new connection reads again";
}

TEST_F(DescribedPhonesTest, MalformedPhonesAreRefused) {
  // One fault each: a phone without an id, an unknown fault op, and an unknown key for an object.
  // Any of them refuses the whole description.
  for (const json& bad : {json{{"phones", {{{"host", "x"}}}}},
                          json{{"phones", {phone({{"faults", {{{"op", "explode"}}}}})}}},
                          json{{"phones", {phone({{"objects", {{"a", {{"colour", "red"}}}}}})}}}}) {
    EXPECT_FALSE(DescribedMachine::create(bad, dir_)) << bad.dump();
  }
}

}  // namespace
}  // namespace hv::platform
