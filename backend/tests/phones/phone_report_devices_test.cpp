/*
 * Builds pretend PCs from JSON, puts files in the phones' host folders and compares the whole text
 * of portable_devices_report() with an expected string. One test covers the tree of a working
 * phone with its limits on depth and number, next to two phones that fail in different ways. The
 * other covers a PC with no phones and two failures to get the device list. The report takes no
 * arguments: it describes whichever TempPc is alive, so the machine has to be set up before the
 * call.
 */
#include "phones/phone_report_devices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "phone_test_support.h"
#include "platform/portable_devices.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::described_phone;
using testing::kIphoneId;
using testing::kPixelId;
using testing::phone_mkdir;
using testing::phone_write;
using testing::TempPc;
namespace pd = platform;

// HV_VERSION is joined to the text around it at compile time, so it must be a string literal.
// Users wrap the view in std::string before adding to it.
constexpr std::string_view kHeader = "Holvanta Backup " HV_VERSION " phone report\n";
constexpr std::string_view kLockedId = "\\\\?\\usb#vid_18d1&pid_4ee7#locked#{x}";

// A Pixel with seven top-level storages, an iPhone that cannot be opened and a locked phone
// whose device object cannot be listed.
json three_phones() {
  json pixel = described_phone(kPixelId, "phones/pixel", "Pixel 8", "Google");
  pixel["model"] = "Pixel 8";
  pixel["protocol"] = "MTP: 1.00";
  pixel["firmware"] = "1.0";
  // Used space is capacity minus free, in units of 10^9 bytes and cut down: 64.0 - 16.5 = 47.5
  // gives "47 GB used of 64 GB". B claims more free space than it has, which must come out as 0 GB
  // and not wrap around.
  pixel["storages"] = {{"A Storage", {{"capacity", 64000000000}, {"free", 16500000000}}},
                       {"B", {{"capacity", 10000000000}, {"free", 12000000000}}}};
  json iphone = described_phone(kIphoneId, "phones/iphone", "Apple iPhone", "Apple Inc.");
  // 2147942405 is 0x80070005, the code the expected text passes to device_error_text. The fault
  // hits opening, so the report has no model line for this phone.
  iphone["faults"] = {{{"op", "open"}, {"code", 2147942405u}}};
  json locked = described_phone(kLockedId, "phones/locked", "", "Google");
  // 2147500037 is 0x80004005. This phone opens, so its model line and a count of 0 objects come
  // before the error.
  locked["faults"] = {{{"op", "list"}, {"path", ""}, {"code", 2147500037u}}};
  // Only the first two USB entries belong in the report. The others have a vendor or product id
  // that isn't reported, or, with the G in 04G8, an id that isn't hexadecimal.
  return {
      {"apple_driver", true},
      {"usb_devices",
       {"USB\\VID_05AC&PID_024F\\5&1", "USB\\VID_04E8&PID_6860\\R58M", "USB\\VID_04E8&PID_1234\\X",
        "USB\\VID_04G8&PID_6860\\X", "USB\\VID_046D&PID_C52B\\5&2"}},
      {"phones", {pixel, iphone, locked}}};
}

json phone() { return described_phone(kPixelId, "phones/pixel", "Pixel 8", "Google"); }

// Goes past each limit of the report by at least one entry, so that what is cut off shows as well
// as what is kept.
void fill_pixel(const TempPc& pc) {
  const std::string_view host = "phones/pixel";
  // Sizes are in units of 1024 bytes, cut down: 1536 bytes print as 1 KB and 1000 bytes as 0 KB.
  phone_write(pc, host, "A Storage/DCIM/Camera/a.jpg", std::string(1536, 'a'));
  phone_write(pc, host, "A Storage/DCIM/Camera/b.jpg", std::string(1000, 'b'));
  // Deep is named in the report but not looked into, so x.jpg must not appear or be counted.
  phone_write(pc, host, "A Storage/DCIM/Camera/Deep/x.jpg");
  phone_mkdir(pc, host, "A Storage/Empty");
  // Nine folders and five files are all counted, but only eight folders are listed and three files
  // named.
  for (int i = 1; i <= 9; ++i) phone_mkdir(pc, host, "A Storage/Many/f" + std::to_string(i));
  for (int i = 1; i <= 5; ++i)
    phone_write(pc, host, "A Storage/Many/n" + std::to_string(i) + ".txt");
  // With A Storage these make seven top-level objects, of which six are listed: G is only counted.
  for (auto top : {"B", "C", "D", "E", "F", "G"}) phone_mkdir(pc, host, top);
  // Both failing phones do have a storage, so their missing trees come from the faults and not
  // from empty phones.
  phone_mkdir(pc, "phones/iphone", "Internal Storage");
  phone_mkdir(pc, "phones/locked", "Internal shared storage");
}

TEST(PortableDevicesReport, PhonesWithTheirTreesWithinTheLimits) {
  TempPc pc(three_phones());
  fill_pixel(pc);
  std::string many;
  for (int i = 1; i <= 8; ++i) {
    many += "         [folder] f" + std::to_string(i) + "\n            (nothing inside)\n";
  }
  std::string expected = std::string(kHeader) +
                         "Apple USB driver (usbaapl64.sys): installed\n"
                         "USB: USB\\VID_05AC&PID_024F\\5&1\n"
                         "USB: USB\\VID_04E8&PID_6860\\R58M\n"
                         "Portable devices: 3\n"
                         "\n== Pixel 8 (Google)\n   id: " +
                         std::string(kPixelId) +
                         "\n"
                         "   model: Pixel 8 | protocol: MTP: 1.00 | firmware: 1.0\n"
                         "   top level: 7 object(s)\n"
                         "   [storage] A Storage, 47 GB used of 64 GB\n"
                         "      3 folder(s), 0 file(s)\n"
                         "      [folder] DCIM\n"
                         "         1 folder(s), 0 file(s)\n"
                         "         [folder] Camera\n"
                         "            1 folder(s), 2 file(s)\n"
                         "            [folder] Deep\n"
                         "              e.g. a.jpg (1 KB)\n"
                         "              e.g. b.jpg (0 KB)\n"
                         "      [folder] Empty\n"
                         "         (nothing inside)\n"
                         "      [folder] Many\n"
                         "         9 folder(s), 5 file(s)\n" +
                         many +
                         "           e.g. n1.txt (0 KB)\n"
                         "           e.g. n2.txt (0 KB)\n"
                         "           e.g. n3.txt (0 KB)\n"
                         "   [storage] B, 0 GB used of 10 GB\n"
                         "      (nothing inside)\n";
  // These storages have no capacity in the description, so their lines carry no sizes.
  for (auto top : {"C", "D", "E", "F"}) {
    expected += "   [storage] " + std::string(top) + "\n      (nothing inside)\n";
  }
  expected += "\n== Apple iPhone (Apple Inc.)\n   id: " + std::string(kIphoneId) +
              "\n   could not open: " + pd::device_error_text(0x80070005) + "\n" +
              "\n==  (Google)\n   id: " + std::string(kLockedId) + "\n" +
              "   model:  | protocol:  | firmware: \n"
              "   top level: 0 object(s)\n"
              "   Windows said: list DEVICE: " +
              pd::device_error_text(0x80004005) + "\n";
  EXPECT_EQ(portable_devices_report(), expected);
}

// Nothing plugged in, a device list that cannot be read, and a device layer that cannot start:
// the last ends the section, after the USB devices that look like phones.
TEST(PortableDevicesReport, NoDevicesNoDeviceListAndNoDeviceLayer) {
  const std::string start =
      std::string(kHeader) + "Apple USB driver (usbaapl64.sys): not installed\n";
  const std::string pixel_usb = "USB\\VID_18D1&PID_4EE7\\0A1B";
  // A failed list reads like an empty one, with a count of 0 although a phone is described. Only
  // the class-not-registered code replaces the count line with the message that the device layer
  // could not start.
  const struct {
    const char* what;
    json pc;
    std::string tail;
  } cases[] = {
      {"no devices", json::object(), "Portable devices: 0\n"},
      {"the list fails", json{{"device_list_error", pd::hr::kFail}, {"phones", {phone()}}},
       "Portable devices: 0\n"},
      {"no device manager",
       json{{"device_list_error", pd::hr::kClassNotRegistered},
            {"usb_devices", {pixel_usb}},
            {"phones", {phone()}}},
       "USB: " + pixel_usb + "\nWindows Portable Devices could not start.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempPc pc(c.pc);
    EXPECT_EQ(portable_devices_report(), start + c.tail);
  }
}

}  // namespace
}  // namespace hv
