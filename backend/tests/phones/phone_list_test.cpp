/*
 * Checks the full phone list, which joins three sources: phones Windows can open, phones seen only
 * on the USB bus, and phones remembered in the settings. Plugged phones come first, then the
 * bus-only ones, then those away. The main test compares the whole list with a golden JSON text,
 * so field order counts as well as values. A remembered phone is matched to a plugged one by key,
 * so the tests take keys from list_plugged_phones before they save settings.
 */
#include "phones/phone_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apple_fake.h"
#include "phone_test_support.h"
#include "phones/phone_discovery.h"
#include "platform/clock.h"
#include "records/settings_file.h"
#include "testing/closed_port.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::described_phone;
using testing::kIphoneId;
using testing::kPixelId;

PhoneSetting remembered(std::string key, std::string name, std::string kind, bool on) {
  PhoneSetting p;
  p.key = std::move(key);
  p.name = std::move(name);
  p.kind = OpenEnum<PhoneKind>::from_text(kind);
  // Read from p.name because the parameter has been moved from by now.
  p.folder = p.name;
  p.on = on;
  return p;
}

// Returns void because ASSERT_TRUE needs it. A failed save ends only this helper, and the calling
// test goes on.
void save(const std::optional<Dest>& dest, std::vector<PhoneSetting> phones) {
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.dest = dest;
    s.phones = std::move(phones);
    return {};
  }));
}

// The list as the phones command writes it, keys in their order.
std::string phones_json() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PhoneEntry& entry : list_phones()) list.push_back(to_json(entry));
  return list.dump(2);
}

// "{name}" in the golden text replaced by the value.
std::string with(std::string text, const std::string& name, const std::string& value) {
  const std::string mark = "{" + name + "}";
  for (size_t at; (at = text.find(mark)) != std::string::npos;)
    text.replace(at, mark.size(), value);
  return text;
}

// A PC with a sharing Pixel (remembered under another name), a locked iPhone, phones seen only
// on the USB bus, and remembered phones away; Apple's service is not running.
class PhoneListTest : public ::testing::Test {
 protected:
  // Facts remembered from an earlier test would be shown however old they are, and would fill the
  // iPhone's model, which the golden list expects empty.
  PhoneListTest() {
    forget_apple_probe();
    forget_iphone_facts();
  }
  ~PhoneListTest() override { forget_apple_probe(); }

  // Eight bus entries must give three rows. The Pixel is already listed as a sharing phone, the
  // two Samsungs with the same vid and pid fold into one, and the interface, the unknown Samsung
  // product and the hub are dropped. That leaves one Samsung, one iPhone and one HTC.
  json mixed_pc() const {
    json pixel = described_phone(kPixelId, "phones/pixel", "Pixel 8", "Google");
    pixel["serial"] = "0A1B2C3D";
    pixel["model"] = "Pixel 8";
    json iphone = described_phone(kIphoneId, "phones/iphone", "Apple iPhone", "Apple Inc.");
    iphone["sharing"] = false;
    return {{"phones", {pixel, iphone}},
            {"apple_service", apple_down_.address()},
            {"apple_driver", true},
            {"usb_devices",
             {"USB\\VID_18D1&PID_4EE7\\0A1B2C3D",               // the Pixel, sharing
              "USB\\VID_04E8&PID_6860\\R58M1",                  // a Samsung not sharing
              "USB\\VID_04E8&PID_6860\\R58M2",                  // same vid/pid: one entry
              "USB\\VID_05AC&PID_12A8&mi_01\\7&1C2B3A&0&0001",  // an interface
              "USB\\VID_04E8&PID_1234\\X1",                     // Samsung, not a phone
              "USB\\VID_05AC&PID_12A0\\ABCDEF",                 // an iPhone not sharing
              "USB\\VID_0BB4&PID_0C02\\HT1",                    // an HTC phone
              "USB\\ROOT_HUB30\\4&1"}}};                        // no vid/pid
  }

  platform::ManualClock clock_;
  platform::ScopedClock clock_installed_{clock_};
  testing::ClosedPort apple_down_;  // before the PC that names it
  testing::TempPc pc_{mixed_pc()};
};

TEST_F(PhoneListTest, AMixOfPhonesAgainstTheGoldenList) {
  // Without a folder to see, the Pixel would not count as ready; the iPhone, with sharing off,
  // shows the other outcome, "needs_ok".
  testing::phone_mkdir(pc_, "phones/pixel", "Internal shared storage/DCIM");
  const std::string pixel_key = list_plugged_phones().at(0).key;
  PhoneSetting pixel = remembered(pixel_key, "Ann's Pixel", "android", true);
  pixel.last_ok = 1'700'000'000;
  pixel.last.name = "Ann's Pixel";
  pixel.last.files = 2;
  pixel.last.bytes = 20;
  PhoneSetting away = remembered("feedfacefeedface", "Old iPhone", "iphone", true);
  away.last_ok = 1'600'000'000;  // its last copy counted nothing
  // Neither plugged in nor switched on, so it must not appear at all. It is saved first to show
  // that the list does not simply follow the order of the settings.
  PhoneSetting off = remembered("0000000000000000", "Tablet", "android", false);
  save(Dest{"E:\\", PlaceKind::kRemovable, "Backup", "Family"}, {off, pixel, away});

  // The last run of a phone never copied: every field is present with a zero or empty value, not
  // left out.
  const std::string run = R"({
      "name": "", "files": 0, "bytes": 0, "kept": 0, "media": 0, "oldest": "", "newest": "",
      "also_in_backup": 0, "folder": "", "on_phone_files": 0, "on_phone_bytes": 0,
      "storage_total": 0, "storage_free": 0, "problem": "", "errors": []})";
  auto info = [](const char* brand, const char* model, bool apple_driver) {
    return std::string(R"({"brand": ")") + brand + R"(", "model": ")" + model +
           R"(", "model_code": "", "os": "", "connector": "", "fast_usb": false,
      "apple_service": false, "apple_driver": )" +
           (apple_driver ? "true" : "false") + R"(, "apple_reached": false, "trusted": -1,
      "look": null, "on_drive_files": 0, "on_drive_bytes": 0, "icloud_photos": ""})";
  };
  // The remembered name "Ann's Pixel" wins over "Pixel 8", which remains as the model. The
  // unremembered iPhone still gets a folder, made from the place, "Family", "Phones" and its own
  // name, while bus-only rows get none. The away iPhone's last_ok is 0 despite the saved time,
  // because its last copy counted nothing.
  std::string golden = R"([
    {"key": "{pixel}", "name": "Ann's Pixel", "kind": "android", "state": "ready",
     "plugged": true, "on": true, "last_ok": 1700000000,
     "folder": "E:\\Family\\Phones\\Ann's Pixel",
     "last": {"name": "Ann's Pixel", "files": 2, "bytes": 20, "kept": 0, "media": 0,
              "oldest": "", "newest": "", "also_in_backup": 0, "folder": "",
              "on_phone_files": 0, "on_phone_bytes": 0, "storage_total": 0, "storage_free": 0,
              "problem": "", "errors": []},
     "info": {pixel_info}},
    {"key": "{iphone}", "name": "Apple iPhone", "kind": "iphone", "state": "needs_ok",
     "plugged": true, "on": false, "last_ok": 0, "folder": "E:\\Family\\Phones\\Apple iPhone",
     "last": {run}, "info": {iphone_info}},
    {"key": "usb:vid_04e8&pid_6860", "name": "Samsung phone", "kind": "android",
     "state": "not_sharing", "plugged": true, "on": false, "last_ok": 0, "folder": "",
     "last": {run}, "info": {samsung_info}},
    {"key": "usb:vid_05ac&pid_12a0", "name": "iPhone", "kind": "iphone",
     "state": "not_sharing", "plugged": true, "on": false, "last_ok": 0, "folder": "",
     "last": {run}, "info": {usb_iphone_info}},
    {"key": "usb:vid_0bb4&pid_0c02", "name": "HTC phone", "kind": "android",
     "state": "not_sharing", "plugged": true, "on": false, "last_ok": 0, "folder": "",
     "last": {run}, "info": {htc_info}},
    {"key": "feedfacefeedface", "name": "Old iPhone", "kind": "iphone", "state": "away",
     "plugged": false, "on": true, "last_ok": 0, "folder": "E:\\Family\\Phones\\Old iPhone",
     "last": {run}, "info": {away_info}}
  ])";
  golden = with(golden, "pixel", pixel_key);
  golden = with(golden, "iphone", list_plugged_phones().at(1).key);
  golden = with(golden, "pixel_info", info("google", "Pixel 8", false));
  golden = with(golden, "iphone_info", info("apple", "", true));
  golden = with(golden, "samsung_info", info("samsung", "", false));
  // An iPhone seen only on the bus still reports the PC's Apple driver, while the away iPhone
  // below reports false: the driver is looked up for plugged iPhones only.
  golden = with(golden, "usb_iphone_info", info("apple", "", true));
  // The maker is known well enough for the name "HTC phone", but the brand falls back to
  // "android".
  golden = with(golden, "htc_info", info("android", "", false));
  golden = with(golden, "away_info", info("apple", "", false));
  golden = with(golden, "run", run);
  // Parsing the golden text and writing it again with the same indent evens out its spacing, so
  // only keys, their order and values are compared.
  EXPECT_EQ(phones_json(), nlohmann::ordered_json::parse(golden).dump(2));
}

// Covers remembered, unremembered, bus-only and away phones at once, since the fixture's PC is
// still in place; with no backup place there is nothing to build a path from.
TEST_F(PhoneListTest, WithoutABackupPlaceNoFolderIsGiven) {
  save(std::nullopt, {remembered(list_plugged_phones().at(0).key, "Pixel", "android", false),
                      remembered("feedfacefeedface", "Old iPhone", "iphone", true)});
  for (const PhoneEntry& entry : list_phones()) EXPECT_EQ(entry.folder, "") << entry.key;
}

TEST(PhoneList, NoPhonesAndNoneRememberedIsEmpty) {
  testing::TempPc pc;
  EXPECT_TRUE(list_phones().empty());
}

}  // namespace
}  // namespace hv
