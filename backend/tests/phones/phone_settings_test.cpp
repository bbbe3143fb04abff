#include "phones/phone_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "phone_test_support.h"
#include "phones/phone_discovery.h"
#include "records/settings_file.h"
#include "util/unicode.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::described_phone;
using testing::TempPc;

constexpr std::string_view kSettingsFile =
    "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\settings.json";

PhoneSetting remembered(std::string key, std::string name, std::string folder, bool on) {
  PhoneSetting p;
  p.key = std::move(key);
  p.name = std::move(name);
  p.kind = PhoneKind::kAndroid;
  p.folder = std::move(folder);
  p.on = on;
  p.last_ok = 7;
  p.last.files = 3;
  return p;
}

void remember(std::vector<PhoneSetting> phones) {
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.phones = phones;
    return {};
  }));
}

// Phones plugged in, one per name, each with its own serial.
json plugged(const std::vector<std::string>& names) {
  json phones = json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    std::string serial = "s" + std::to_string(i);
    json phone = described_phone("\\\\?\\usb#vid_18d1&pid_4ee7#" + serial + "#{g}",
                                 "phones/" + serial, names[i], "Google");
    phone["serial"] = serial;
    phones.push_back(phone);
  }
  return json{{"phones", phones}};
}

// The key of the only phone plugged in.
std::string only_key() {
  auto phones = list_plugged_phones();
  return phones.size() == 1 ? phones[0].key : std::string("no phone");
}

TEST(SetPhone, SwitchesTheFirstRememberedPhoneWithoutItBeingPlugged) {
  TempPc pc;
  auto first = remembered("k1", "Pixel", "Pixel", true);
  auto twin = remembered("k1", "Pixel", "Pixel (2)", true);
  remember({first, twin});
  ASSERT_TRUE(set_phone("k1", false));
  auto phones = load_settings().phones;
  ASSERT_EQ(phones.size(), 2u);
  first.on = false;
  EXPECT_EQ(phones[0], first);  // nothing else changes
  EXPECT_EQ(phones[1], twin);
  EXPECT_FALSE(set_phone("K1", true));  // keys match byte for byte
}

TEST(SetPhone, RemembersAPluggedPhoneUnderAFreeFolderName) {
  // Names are told apart without case in any script; "." and U+F02E is ".." on the host.
  TempPc pc(plugged({"Pixel 8", "Pixel 8", "Pixel 8", "...", " . ", "Ann: phone?", "Ärger", "ärger",
                     "Σοφία", "σοφία", "Straße", "STRASSE", ".\xef\x80\xae"}));
  remember({remembered("old", "Other", "pixel 8 (2)", false)});
  auto phones = list_plugged_phones();
  ASSERT_EQ(phones.size(), 13u);
  for (const auto& phone : phones) ASSERT_TRUE(set_phone(phone.key, true)) << phone.name;

  auto saved = load_settings().phones;
  ASSERT_EQ(saved.size(), 14u);
  const char* want[] = {"pixel 8 (2)", "Pixel 8",     "Pixel 8 (3)", "Pixel 8 (4)", "Phone",
                        "Phone (2)",   "Ann_ phone_", "Ärger",       "ärger (2)",   "Σοφία",
                        "σοφία (2)",   "Straße",      "STRASSE (2)", "Phone (3)"};
  for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i].folder, want[i]) << i;

  PhoneSetting want_first;
  want_first.key = phones[0].key;
  want_first.name = "Pixel 8";
  want_first.kind = PhoneKind::kAndroid;
  want_first.folder = "Pixel 8";
  want_first.on = true;
  EXPECT_EQ(saved[1], want_first);  // no copy yet: zero times, an empty run

  // Remembered now: switching it leaves its folder alone even when the phone is renamed.
  ASSERT_TRUE(set_phone(phones[0].key, false));
  EXPECT_EQ(load_settings().phones[1].folder, "Pixel 8");
}

TEST(SetPhone, LongNamesGetFoldersThatFitAndStayApart) {
  // 300 bytes of two-byte letters; the second shares its first 280 bytes with the first.
  std::string a, b;
  for (int i = 0; i < 150; ++i) a += "Ä";
  b = a.substr(0, 280) + std::string(20, 'b');
  TempPc pc(plugged({a, b, a}));
  for (const auto& phone : list_plugged_phones()) ASSERT_TRUE(set_phone(phone.key, true));
  auto saved = load_settings().phones;
  ASSERT_EQ(saved.size(), 3u);
  for (const auto& p : saved) {
    EXPECT_LE(p.folder.size(), 255u) << p.folder;
    EXPECT_EQ(utf8_lossy(p.folder), p.folder);  // cut between characters
    EXPECT_TRUE(p.folder.starts_with(a.substr(0, 200))) << p.folder;
  }
  EXPECT_NE(saved[0].folder, saved[1].folder);
  EXPECT_TRUE(saved[2].folder.ends_with(" (2)")) << saved[2].folder;
  // The folder named once is the folder used from then on.
  for (const auto& p : saved) EXPECT_EQ(phone_folder(p.name, p.folder), p.folder);
}

TEST(SetPhone, AFolderInUseUnderAnEmptySavedNameIsTaken) {
  TempPc pc(plugged({"Pixel 8"}));
  remember({remembered("old", "Pixel 8", "", true)});
  ASSERT_TRUE(set_phone(only_key(), true));
  EXPECT_EQ(load_settings().phones[1].folder, "Pixel 8 (2)");
}

TEST(SetPhone, APhoneNeitherRememberedNorPluggedWritesNothing) {
  TempPc pc(plugged({"Pixel 8"}));
  Result<void> r = set_phone("0123456789abcdef", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That phone is not plugged in any more.");
  EXPECT_FALSE(pc.exists(kSettingsFile));
}

TEST(SetPhone, AFailedWriteGivesItsError) {
  json patch = plugged({"Pixel 8"});
  patch["faults"] =
      json::array({{{"path", std::string(kSettingsFile)}, {"op", "rename"}, {"code", 5}}});
  TempPc pc(patch);
  // A damaged settings file must be set aside before the write, and that rename fails.
  pc.write(kSettingsFile, "{\"mode\":\"pick\",}");
  Result<void> r = set_phone(only_key(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Access is denied. (os error 5)");
  EXPECT_EQ(pc.read(kSettingsFile), "{\"mode\":\"pick\",}");
}

TEST(PhonesFolder, InsideTheBackupFolderOfThePlace) {
  TempPc pc;
  Settings s;
  EXPECT_EQ(phones_folder(s), std::nullopt);
  s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", "Family"};
  EXPECT_EQ(phones_folder(s), "E:\\Family\\Phones");
}

}  // namespace
}  // namespace hv
