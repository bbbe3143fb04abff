/*
 * Runs the host's iPhone support against a fake usbmuxd daemon on a loopback port, with a fake
 * lockdown and a fake file service behind it. The fixture fills these fakes with one trusted
 * phone, and a test that needs refused trust or a broken read changes them before it opens the
 * device. Requests go from the machine to a portable device, and from there to object lists,
 * values and streams. Small helpers turn the answers, errors included, into plain values that can
 * be compared whole.
 */
#include "platform/host/host_iphone.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "device_link/lockdown.h"
#include "fake_device.h"
#include "fake_usbmuxd.h"
#include "pair_records.h"
#include "platform/host/host_machine.h"
#include "testing/own_host.h"

namespace hv::platform {
namespace {

namespace dlt = device_link::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUdid = "00008110-001A2B3C4D5E6F70";
constexpr uint16_t kAfcPort = 50000;
const std::string kClassGuid = "#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
// Carries the serial of kUdid in lower case and without its hyphen, so 00008110-001A... becomes
// 00008110001a... between the product and the class GUID.
const std::string kIphoneId = "\\\\?\\usb#vid_05ac&pid_12a8#00008110001a2b3c4d5e6f70" + kClassGuid;
const std::string kPhoto = "/DCIM/100APPLE/IMG_0001.HEIC";
const std::string kVideo = "/DCIM/100APPLE/IMG_0002.MOV";

// The usbmuxd daemon with one iPhone behind it that trusts this PC: lockdown, and a file service
// holding a camera folder beside other top folders.
class HostIphone : public ::testing::Test {
 protected:
  HostIphone() {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string and not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "hv-iphone-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::create_directories(dir_ + "/usb");
    usbmuxd_.set_service(device_link::kLockdownPort, lockdown_.service());
    usbmuxd_.set_service(kAfcPort, afc_.service());
    list({{kUdid, true}});
    usbmuxd_.set_pair_record(kUdid, dlt::record_xml(dlt::standard_record()));
    lockdown_.set_value("DeviceName", "<string>Ann's iPhone</string>");
    // The listings include "." and ".." as a real directory read would, and the tests expect
    // neither among an object's children.
    afc_.set_folder("/", {".", "..", "Books", "DCIM", "Downloads"});
    afc_.set_folder("/DCIM", {".", "..", "100APPLE"});
    afc_.set_folder("/DCIM/100APPLE", {".", "..", "IMG_0001.HEIC", "IMG_0002.MOV"});
    afc_.set_file(kPhoto, "heic bytes");
    afc_.set_file(kVideo, video_);
  }
  ~HostIphone() override { fs::remove_all(dir_); }

  // Builds the daemon's device list from pairs of UDID and whether the phone is on USB, numbering
  // the devices from 1. A phone not on USB is marked as Network and also gets a 16-byte address.
  // The first half of that address is built with an explicit length of 8, since its zero bytes
  // would otherwise end the string early. Calling this again changes what the next discovery sees.
  void list(const std::vector<std::pair<std::string, bool>>& devices) {
    std::string items;
    int id = 1;
    for (const auto& [udid, usb] : devices) {
      items += "<dict><key>DeviceID</key><integer>" + std::to_string(id++) +
               "</integer><key>Properties</key><dict><key>ConnectionType</key><string>" +
               (usb ? "USB" : "Network") + "</string>" +
               (usb ? ""
                    : "<key>NetworkAddress</key><data>" +
                          dlt::base64_of(std::string("\x02\0\0\0\xC0\xA8\x01\x05", 8) +
                                         std::string(8, '\0')) +
                          "</data>") +
               "<key>SerialNumber</key><string>" + udid + "</string></dict></dict>";
    }
    usbmuxd_.set_list_reply(dlt::xml_reply("<key>DeviceList</key><array>" + items + "</array>"));
  }

  // Points the machine at the fake daemon's port. The step limit is a parameter so that a test of
  // a silent phone can wait 3 seconds instead of 20.
  std::unique_ptr<HostMachine> host(std::chrono::milliseconds step_limit = 20s) {
    HostOptions options = testing::own_host_options(dir_);
    options.usbmuxd_address = "127.0.0.1:" + std::to_string(usbmuxd_.port());
    options.iphone_step_limit = step_limit;
    return std::make_unique<HostMachine>(options);
  }

  // Gives null after recording the failure, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. Callers must assert on the pointer before they use it.
  std::unique_ptr<PortableDevice> open(HostMachine& machine) {
    auto device = machine.open_portable_device(kIphoneId);
    EXPECT_TRUE(device);
    return device ? std::move(*device) : nullptr;
  }

  std::string dir_;
  // Five bytes over 3 MiB, 3145733 in all, so the file does not end on a 1 MiB boundary and a lost
  // tail would show in the comparison.
  std::string video_ = std::string(3 * 1024 * 1024 + 5, 'v');
  dlt::FakeLockdown lockdown_;
  dlt::FakeAfc afc_;
  // Declared after the two fakes whose services it is given, so it is destroyed before them.
  dlt::FakeUsbmuxd usbmuxd_;
};

// A failure comes back as a single "error ..." entry, so a test can compare it like any list. Only
// one batch of up to 100 ids is fetched, which is plenty for these small folders.
std::vector<std::string> children(PortableDevice& device, std::string_view parent) {
  auto list = device.enum_objects(parent);
  if (!list) return {"error " + device_error_text(list.error().code)};
  return (*list)->next(100).ids;
}

std::string text(const DeviceValues& values, DeviceKey key) {
  auto it = values.find(key);
  return it == values.end() ? "(none)" : std::get<std::string>(it->second);
}

// A missing key and a real zero both give 0, so a test that cares about absence has to ask the map
// itself, as the folder's size check does.
uint64_t number(const DeviceValues& values, DeviceKey key) {
  auto it = values.find(key);
  return it == values.end() ? 0 : std::get<uint64_t>(it->second);
}

// The stream's bytes up to its end, or up to its error and then the error's text.
std::string read_out(DeviceStream& stream) {
  std::string out;
  std::vector<char> buf(stream.optimal_buffer_size());
  while (true) {
    auto got = stream.read(buf.data(), buf.size());
    // The bytes read before the failure are kept in front of the error, so a test sees both how
    // far the stream got and why it stopped.
    if (!got) return out + "<" + device_error_text(got.error().code) + ">";
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

const std::vector<DeviceKey> kAll = {
    DeviceKey::kObjectName,         DeviceKey::kOriginalFileName, DeviceKey::kContentType,
    DeviceKey::kObjectFormat,       DeviceKey::kObjectSize,       DeviceKey::kDeviceModel,
    DeviceKey::kDeviceSerialNumber, DeviceKey::kStorageCapacity,  DeviceKey::kStorageFreeSpace};

TEST_F(HostIphone, ListsTheIphoneWithItsFacts) {
  auto machine = host();
  auto ids = machine->portable_device_ids();
  ASSERT_TRUE(ids);
  // Counting this id instead of comparing the whole list lets other devices be present, yet still
  // catches the phone being listed twice.
  EXPECT_EQ(std::count(ids->begin(), ids->end(), kIphoneId), 1);
  DeviceFacts facts = machine->portable_device_facts(kIphoneId);
  EXPECT_EQ(facts.friendly_name, "Ann's iPhone");
  EXPECT_EQ(facts.manufacturer, "Apple Inc.");
  EXPECT_EQ(machine->apple_service_address(), "127.0.0.1:" + std::to_string(usbmuxd_.port()));
  EXPECT_TRUE(machine->apple_driver_present());

  // Its USB device gives the id its product; a phone reached over the network is not plugged in.
  fs::create_directories(dir_ + "/usb/1-2");
  // The serial is written without the hyphen that the daemon's UDID has, and the two must still be
  // matched. The product 12ab then replaces the 12a8 seen in kIphoneId.
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"idVendor", "05ac"}, {"idProduct", "12ab"}, {"serial", "00008110001A2B3C4D5E6F70"}}) {
    std::ofstream(dir_ + "/usb/1-2/" + key) << value << "\n";
  }
  list({{kUdid, true}, {"00008030-0000000000000001", false}});
  auto now = iphone_ids({"127.0.0.1:" + std::to_string(usbmuxd_.port()), 20s, dir_ + "/usb"});
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, std::vector<std::string>{"\\\\?\\usb#vid_05ac&pid_12ab#00008110001a2b3c4d5e6f70" +
                                           kClassGuid});
}

TEST_F(HostIphone, WithoutTheDaemonThereIsNoIphone) {
  HostOptions options = testing::own_host_options(dir_);
  options.usbmuxd_address = "unix:" + dir_ + "/no-such-socket";
  HostMachine machine(options);
  EXPECT_FALSE(machine.apple_driver_present());
  EXPECT_EQ(machine.apple_service_address(), "127.0.0.1:27015");
  auto ids = iphone_ids({options.usbmuxd_address, 20s, dir_ + "/usb"});
  // A daemon that cannot be reached counts as a successful answer with no phones, not as an error.
  // Opening the phone by its id does fail.
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_FALSE(machine.open_portable_device(kIphoneId));
}

TEST_F(HostIphone, ObjectsFromTheDeviceDownToTheFilesWithIdsThatStay) {
  auto machine = host();
  auto device = open(*machine);
  ASSERT_TRUE(device);
  EXPECT_EQ(children(*device, kDeviceObjectId), std::vector<std::string>{"s0"});
  auto storage = device->get_values("s0", kAll);
  ASSERT_TRUE(storage);
  EXPECT_EQ(text(*storage, DeviceKey::kObjectName), "Internal Storage");
  EXPECT_EQ(text(*storage, DeviceKey::kContentType), kContentFunctionalObject);
  EXPECT_EQ(number(*storage, DeviceKey::kStorageCapacity), 127989493760u);
  EXPECT_EQ(number(*storage, DeviceKey::kStorageFreeSpace), 60000000000u);
  // Only the camera folder shows, as on Windows.
  EXPECT_EQ(children(*device, "s0"), std::vector<std::string>{"o/DCIM"});
  EXPECT_EQ(children(*device, "o/DCIM"), std::vector<std::string>{"o/DCIM/100APPLE"});
  // A file's id is "o" followed by its full path on the phone, such as
  // o/DCIM/100APPLE/IMG_0001.HEIC. Nothing in it depends on the connection, which is why it can be
  // used again after reconnecting.
  EXPECT_EQ(children(*device, "o/DCIM/100APPLE"),
            (std::vector<std::string>{"o" + kPhoto, "o" + kVideo}));
  // A file is a valid parent with no children, whereas a path that does not exist is an error.
  EXPECT_TRUE(children(*device, "o" + kPhoto).empty());
  EXPECT_EQ(children(*device, "o/DCIM/Gone"),
            std::vector<std::string>{"error Element not found (0x80070490)"});

  auto folder = device->get_values("o/DCIM/100APPLE", kAll);
  ASSERT_TRUE(folder);
  EXPECT_EQ(text(*folder, DeviceKey::kObjectName), "100APPLE");
  EXPECT_EQ(text(*folder, DeviceKey::kObjectFormat), kFormatAssociation);
  EXPECT_FALSE(folder->contains(DeviceKey::kObjectSize));
  auto video = device->get_values("o" + kVideo, kAll);
  ASSERT_TRUE(video);
  EXPECT_EQ(text(*video, DeviceKey::kOriginalFileName), "IMG_0002.MOV");
  EXPECT_EQ(text(*video, DeviceKey::kContentType), kContentGenericFile);
  EXPECT_EQ(number(*video, DeviceKey::kObjectSize), video_.size());
  auto phone = device->get_values(kDeviceObjectId, kAll);
  ASSERT_TRUE(phone);
  EXPECT_EQ(text(*phone, DeviceKey::kObjectName), "Ann's iPhone");
  EXPECT_EQ(text(*phone, DeviceKey::kDeviceSerialNumber), "00008110001A2B3C4D5E6F70");

  // A whole file in blocks, the file closed once the stream is dropped.
  {
    auto stream = device->open_stream("o" + kVideo);
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_out(**stream), video_);
  }
  // The count is taken after the block above has ended, since the handle is released when the
  // stream is destroyed.
  EXPECT_EQ(afc_.open_handles(), 0u);
  auto folder_stream = device->open_stream("o/DCIM");
  ASSERT_FALSE(folder_stream);
  EXPECT_EQ(folder_stream.error().code, hr::kInvalidArg);
  device->close();
  EXPECT_FALSE(device->enum_objects(kDeviceObjectId));

  // A new connection gives the same file the same id.
  auto again = open(*machine);
  ASSERT_TRUE(again);
  auto stream = again->open_stream("o" + kPhoto);
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_out(**stream), "heic bytes");
}

TEST_F(HostIphone, APhoneThatDoesNotTrustThisPcShowsNothing) {
  usbmuxd_.set_pair_reply(dlt::xml_reply(
      "<key>MessageType</key><string>Result</string><key>Number</key><integer>2</integer>"));
  auto machine = host();
  // Opening succeeds even without trust; the refusal only appears when objects are asked for.
  auto device = open(*machine);
  ASSERT_TRUE(device);
  auto list = device->enum_objects(kDeviceObjectId);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code, hr::kAccessDenied);
  // What discovery reads of it still comes.
  auto phone = device->get_values(kDeviceObjectId,
                                  {DeviceKey::kDeviceModel, DeviceKey::kDeviceSerialNumber});
  ASSERT_TRUE(phone);
  EXPECT_EQ(text(*phone, DeviceKey::kDeviceModel), "Apple iPhone");
  // The refusal comes before the file service is contacted at all, so no request may have reached
  // it.
  EXPECT_TRUE(afc_.requests().empty());

  // A locked phone refuses its session the same way.
  usbmuxd_.set_pair_reply(dlt::xml_reply("<key>PairRecordData</key><data>" +
                                         dlt::base64_of(dlt::record_xml(dlt::standard_record())) +
                                         "</data>"));
  lockdown_.set_session_reply(dlt::xml_reply("<key>Error</key><string>DeviceLocked</string>"));
  auto locked = open(*machine);
  ASSERT_TRUE(locked);
  auto locked_list = locked->enum_objects(kDeviceObjectId);
  ASSERT_FALSE(locked_list);
  EXPECT_EQ(locked_list.error().code, hr::kAccessDenied);
}

TEST_F(HostIphone, AReadThatFailsMidway) {
  // The fault sits 10 bytes past 1 MiB, inside the file and off any round block boundary. All
  // 1048586 bytes before it must still be delivered ahead of the error.
  afc_.set_read_fault(kVideo, dlt::FakeAfc::ReadFault::kError, 1024 * 1024 + 10);
  auto machine = host();
  auto device = open(*machine);
  ASSERT_TRUE(device);
  auto stream = device->open_stream("o" + kVideo);
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_out(**stream), video_.substr(0, 1024 * 1024 + 10) +
                                    "<A device attached to the system is not functioning "
                                    "(0x8007001F)>");
}

TEST_F(HostIphone, AReadThatMissesItsDeadlineLetsTheNextRequestConnectAgain) {
  afc_.set_read_fault(kVideo, dlt::FakeAfc::ReadFault::kSilent, 1024 * 1024);
  auto machine = host(3s);
  auto device = open(*machine);
  ASSERT_TRUE(device);
  auto stream = device->open_stream("o" + kVideo);
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_out(**stream), video_.substr(0, 1024 * 1024) +
                                    "<The semaphore timeout period has expired (0x80070079)>");
  // Drops the timed-out stream itself, not the device. The photo is then opened through the same
  // device object, which has to recover without the caller opening it again.
  stream->reset();
  auto photo = device->open_stream("o" + kPhoto);
  ASSERT_TRUE(photo);
  EXPECT_EQ(read_out(**photo), "heic bytes");
}

}  // namespace
}  // namespace hv::platform
