/*
 * Checks how the portable devices Windows lists become plugged phones, each with a name, kind,
 * model and lasting key, and how a phone's id is then used to ask whether it shares anything. Each
 * test describes its devices in JSON for a temporary PC, which stands in for Windows while it
 * lives. The results keep the order of the description, so the tests read them by position. Faults
 * in the description show which facts fall away when a step fails.
 */
#include "phones/phone_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "phone_test_support.h"
#include "platform/portable_devices.h"
#include "util/unicode.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::described_phone;
using testing::kIphoneId;
using testing::kPixelId;
using testing::phone_mkdir;
using testing::TempPc;

// Five devices go in and four come out: the entry on the software bus, WpdBusEnum, is not a phone.
// It stands second in the list, so the iPhone moves up to index 1.
TEST(ListPluggedPhones, NamesKindsAndKeys) {
  json pixel = described_phone(kPixelId, "phones/pixel", "Pixel 8", "Google");
  pixel["model"] = "Pixel 8 Pro";
  pixel["serial"] = "0A1B2C3D";
  json iphone = described_phone(kIphoneId, "phones/iphone", "", "Apple Inc.");
  iphone["description"] = "Ann's iPhone";
  iphone["model"] = "iPhone15,2";
  iphone["serial"] = "F2LX1234";
  // No serial anywhere: keyed by the id, lower-cased.
  const std::string camera_id = "\\\\?\\USB#VID_04A9&PID_3290&MI_00#7&ABC&0&0000#{6ac27878}";
  // The padding around the name tests trimming: " EOS\t" must come out as "EOS".
  json camera = described_phone(camera_id, "phones/camera", " EOS\t", "");
  // Nothing named at all.
  const std::string blank_id = "\\\\?\\usb#vid_1234&pid_5678#x1#{6ac27878}";
  json blank = described_phone(blank_id, "phones/blank", "", "");
  json bus = described_phone("\\\\?\\SWD#WpdBusEnum#{1234}", "phones/bus", "Bus", "Maker");
  TempPc pc(json{{"phones", {pixel, bus, iphone, camera, blank}}});

  auto phones = list_plugged_phones();
  ASSERT_EQ(phones.size(), 4u);

  EXPECT_EQ(phones[0].id, kPixelId);
  EXPECT_EQ(phones[0].name, "Pixel 8");
  EXPECT_EQ(phones[0].manufacturer, "Google");
  EXPECT_EQ(enum_text(phones[0].kind), "android");
  EXPECT_EQ(phones[0].model, "Pixel 8 Pro");
  // The two uses of the serial differ in case: usb_serial is lower-cased, while the key is made
  // from the text "Google|Pixel 8 Pro|0A1B2C3D" with the serial as the phone gives it. Changing
  // either would give remembered phones a new key.
  EXPECT_EQ(phones[0].usb_serial, "0a1b2c3d");
  EXPECT_EQ(phones[0].key, phone_key("Google|Pixel 8 Pro|0A1B2C3D"));

  // The description stands in for a missing friendly name; the key ignores the phone serial.
  EXPECT_EQ(phones[1].name, "Ann's iPhone");
  EXPECT_EQ(enum_text(phones[1].kind), "iphone");
  EXPECT_EQ(phones[1].key, phone_key("apple|00008110001a2b3c4d5e6f70"));

  EXPECT_EQ(phones[2].name, "EOS");
  EXPECT_EQ(enum_text(phones[2].kind), "android");
  EXPECT_EQ(phones[2].usb_serial, std::nullopt);
  EXPECT_EQ(phones[2].model, "");
  EXPECT_EQ(phones[2].key, phone_key(to_lower(camera_id)));

  // With no name, description or model, the fixed word "Phone" is used. The kind is "other"
  // because the device manager gave neither name nor maker; the camera above had a name only and
  // still counts as android.
  EXPECT_EQ(phones[3].name, "Phone");
  EXPECT_EQ(enum_text(phones[3].kind), "other");
  EXPECT_EQ(phones[3].key, phone_key(to_lower(blank_id)));
}

// The iPhone's key is "apple|" and the serial inside the device id, lower-cased, so
// 00008110001A2B3C4D5E6F70 and its lower-case form give one key. Friendly name, manufacturer and
// the serial the phone reports differ between the two entries and must not matter.
TEST(ListPluggedPhones, AnIphoneKeepsItsKeyOnAnotherPort) {
  const std::string other_port =
      "\\\\?\\USB#VID_05AC&PID_12A8#00008110001A2B3C4D5E6F70#{6ac27878-0000}";
  json a = described_phone(kIphoneId, "phones/a", "iPhone", "");
  json b = described_phone(other_port, "phones/b", "Renamed", "Apple Inc.");
  b["serial"] = "SOMETHING";
  TempPc pc(json{{"phones", {a, b}}});
  auto phones = list_plugged_phones();
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].key, phones[1].key);  // not de-duplicated
  EXPECT_EQ(phones[0].key, phone_key("apple|00008110001a2b3c4d5e6f70"));
}

// The two phones fail at different steps. The first cannot be opened, which loses what the phone
// itself tells (model and serial) but keeps the maker from the device manager. The second loses
// the device manager's facts, so its maker is empty although described, yet its model can still be
// read.
TEST(ListPluggedPhones, FallbacksWhenThePhoneSaysLittle) {
  json unopened = described_phone(kPixelId, "phones/pixel", "", "Google");
  unopened["model"] = "Pixel 8";
  unopened["serial"] = "0A1B2C3D";
  unopened["faults"] = json::array({{{"op", "open"}, {"code", 2147942405u}}});
  json model_only = described_phone("\\\\?\\usb#vid_18d1&pid_4ee7#zz#{g}", "phones/m", "", "");
  model_only["model"] = "Pixel 7";
  model_only["faults"] = json::array({{{"op", "facts"}}});
  model_only["manufacturer"] = "Google";
  TempPc pc(json{{"phones", {unopened, model_only}}});
  auto phones = list_plugged_phones();
  ASSERT_EQ(phones.size(), 2u);
  // Not opened: no model, no phone serial, so the id gives the key and "Phone" the name.
  EXPECT_EQ(phones[0].model, "");
  EXPECT_EQ(phones[0].name, "Phone");
  EXPECT_EQ(enum_text(phones[0].kind), "android");
  EXPECT_EQ(phones[0].key, phone_key(to_lower(kPixelId)));
  // The device manager says nothing: named by its model, kind "other".
  EXPECT_EQ(phones[1].name, "Pixel 7");
  EXPECT_EQ(phones[1].manufacturer, "");
  EXPECT_EQ(enum_text(phones[1].kind), "other");
}

// One good phone is described as well, so the empty result can only come from the failing list.
// The caller gets no error, just no phones.
TEST(ListPluggedPhones, AFailingDeviceListGivesNone) {
  TempPc pc(json{
      {"device_list_error", 2147500037u},
      {"phones", json::array({described_phone(kPixelId, "phones/pixel", "Pixel", "Google")})}});
  EXPECT_TRUE(list_plugged_phones().empty());
}

// The count is taken at the top level: the Pixel gives 2 for "Internal shared storage" and "SD
// card", and DCIM one level down does not make it 3. A phone that is not sharing, cannot be opened
// or is not plugged in gives 0, even where folders have been made for it.
TEST(PhoneReady, CountsStoragesAndFoldersAtTheTop) {
  json shares = described_phone(kPixelId, "phones/pixel", "Pixel", "Google");
  json locked = described_phone(kIphoneId, "phones/iphone", "iPhone", "Apple Inc.");
  locked["sharing"] = false;
  json broken = described_phone("\\\\?\\usb#vid_1#x#{g}", "phones/broken", "B", "");
  broken["faults"] = json::array({{{"op", "open"}, {"code", 2147942405u}}});
  TempPc pc(json{{"phones", {shares, locked, broken}}});
  phone_mkdir(pc, "phones/pixel", "Internal shared storage/DCIM");
  phone_mkdir(pc, "phones/pixel", "SD card");
  phone_mkdir(pc, "phones/iphone", "Internal Storage/DCIM");
  phone_mkdir(pc, "phones/broken", "Storage");

  EXPECT_EQ(phone_ready(kPixelId), 2u);
  EXPECT_EQ(phone_ready(kIphoneId), 0u);
  EXPECT_EQ(phone_ready("\\\\?\\usb#vid_1#x#{g}"), 0u);
  EXPECT_EQ(phone_ready("\\\\?\\usb#not#plugged"), 0u);
}

}  // namespace
}  // namespace hv
