#include "platform/host/host_usb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

// A fake /sys/bus/usb/devices in a temporary folder.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::string tmpl = (fs::temp_directory_path() / "hv-usb-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  ~FakeSysfs() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }

  // sysfs values end in a newline; numbers such as bNumInterfaces are padded with spaces.
  void node(const std::string& name, const std::map<std::string, std::string>& attributes) {
    fs::create_directories(fs::path(root_) / name);
    for (const auto& [key, value] : attributes) {
      std::ofstream(fs::path(root_) / name / key) << value << "\n";
    }
  }

 private:
  std::string root_;
};

TEST(HostUsb, InstanceIdsOfDevicesAndInterfacesOfCompositeDevices) {
  FakeSysfs sys;
  sys.node("usb1", {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"bDeviceClass", "09"}});
  sys.node("1-0:1.0", {{"bInterfaceNumber", "00"}});
  // A phone with a serial, one interface.
  sys.node("1-2", {{"idVendor", "18d1"},
                   {"idProduct", "4ee7"},
                   {"serial", "0a1b2c3d"},
                   {"bDeviceClass", "00"},
                   {"bNumInterfaces", " 1"},
                   {"busnum", "1"},
                   {"devnum", "7"}});
  sys.node("1-2:1.0", {{"bInterfaceNumber", "00"}});
  // A composite device without a serial.
  sys.node("1-3", {{"idVendor", "05ac"},
                   {"idProduct", "12a8"},
                   {"bDeviceClass", "00"},
                   {"bNumInterfaces", " 2"},
                   {"busnum", "1"},
                   {"devnum", "9"}});
  sys.node("1-3:1.0", {{"bInterfaceNumber", "00"}});
  sys.node("1-3:1.1", {{"bInterfaceNumber", "01"}});
  // A hub left out, with what hangs below it kept.
  sys.node("2-1", {{"idVendor", "05e3"}, {"idProduct", "0610"}, {"bDeviceClass", "09"}});
  sys.node("2-1.4", {{"idVendor", "2717"}, {"idProduct", "ff48"}, {"serial", "abc,def"}});
  // Not a device: no ids.
  sys.node("broken", {{"serial", "x"}});

  auto ids = usb_device_ids(sys.root());
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "USB\\VID_18D1&PID_4EE7\\0A1B2C3D");
  EXPECT_EQ(ids[1].rfind("USB\\VID_05AC&PID_12A8\\", 0), 0u) << ids[1];
  EXPECT_EQ(ids[2].rfind("USB\\VID_05AC&PID_12A8&MI_00\\", 0), 0u) << ids[2];
  EXPECT_EQ(ids[3].rfind("USB\\VID_05AC&PID_12A8&MI_01\\", 0), 0u) << ids[3];
  EXPECT_EQ(ids[4].rfind("USB\\VID_2717&PID_FF48\\", 0), 0u) << ids[4];
  // Made-up instance parts carry "&" (so no caller takes them for a serial), differ by
  // interface and stay the same from one listing to the next.
  for (size_t i : {1, 2, 3, 4}) {
    auto instance = ids[i].substr(ids[i].rfind('\\') + 1);
    EXPECT_NE(instance.find('&'), std::string::npos) << ids[i];
  }
  EXPECT_NE(ids[2], ids[3]);
  EXPECT_EQ(usb_device_ids(sys.root()), ids);
}

TEST(HostUsb, DeviceAtBusAndAddress) {
  FakeSysfs sys;
  sys.node("3-1", {{"idVendor", "04e8"},
                   {"idProduct", "6860"},
                   {"serial", "R58M12"},
                   {"busnum", "3"},
                   {"devnum", "12"}});
  auto d = usb_device_at(3, 12, sys.root());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->vendor, 0x04E8);
  EXPECT_EQ(d->product, 0x6860);
  EXPECT_EQ(d->instance, "R58M12");
  EXPECT_FALSE(usb_device_at(3, 13, sys.root()));
}

TEST(HostUsb, MissingSysfsGivesNoDevices) {
  EXPECT_TRUE(usb_device_ids("/nonexistent/sys/bus/usb/devices").empty());
}

}  // namespace
}  // namespace hv::platform
