// The pure rules of the phones module: cleaned names, ids cut from device ids, keys, brands,
// phone folders.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "phones/phone_discovery.h"
#include "phones/phone_objects.h"
#include "phones/phone_settings.h"
#include "phones/usb_brands.h"
#include "util/unicode.h"

namespace hv {
namespace {

// White space is trimmed first and trailing dots are dropped after that, with no second trim. So "
// . . " becomes ". ." and then ". ", which still ends in a space. Each forbidden or control
// character turns into one underscore, even when it takes two bytes as U+0080 does.
TEST(PhoneFolderName, CleansNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"a:b?c", "a_b_c"},
      {"<>:\"/\\|?*", "_________"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xc2\x80\xc2\x9f end", "c1__ end"},    // U+0080 and U+009F are controls
      {"\xc2\xa0keep\xc2\xa1", "keep\xc2\xa1"},  // U+00A0 is trimmed white space, U+00A1 kept
      {"Fotos \xe6\x97\xa5\xe6\x9c\xac", "Fotos \xe6\x97\xa5\xe6\x9c\xac"},
      {"name.. ", "name"},  // the trailing space goes, then the dots before it
      {"name .", "name "},  // trimmed before the dots go: the space stays
      {"...", ""},
      {" . . ", ". "},
      {"..", ""},
      {"", ""},
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"bad\xff", "bad\xef\xbf\xbd"},  // invalid UTF-8 never reaches a path raw
  };
  for (const auto& c : cases) EXPECT_EQ(phone_folder_name(c.in), c.want) << c.in;
}

TEST(FitName, CutsBetweenCharactersWithAHashOfTheWhole) {
  EXPECT_EQ(fit_name("short", 255), "short");
  EXPECT_EQ(fit_name(std::string(255, 'x'), 255), std::string(255, 'x'));
  // 150 characters of two bytes each make 300 bytes, which shows that the limit of 255 counts
  // bytes and not characters.
  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "\xc3\xa9";
  for (const std::string& name : {std::string(300, 'x'), two_byte}) {
    std::string cut = fit_name(name, 255);
    EXPECT_LE(cut.size(), 255u);
    // A two-byte character that would cross the limit is left out whole, which can cost one byte,
    // so 254 is allowed.
    EXPECT_GE(cut.size(), 254u);
    // utf8_lossy changes invalid UTF-8, so an unchanged result proves that no character was cut in
    // half.
    EXPECT_EQ(utf8_lossy(cut), cut);
    // What stands before the last "~" is the kept start of the name; the hash comes after it.
    EXPECT_TRUE(name.starts_with(cut.substr(0, cut.rfind('~'))));
    EXPECT_EQ(fit_name(name, 255), cut);  // the same every time
  }
  // Both names have 300 bytes and differ only in the last one, which the cut removes. Only a hash
  // over the whole name keeps them apart, and without it two files could end up under one name.
  EXPECT_NE(fit_name(std::string(300, 'x'), 255), fit_name(std::string(299, 'x') + "y", 255));
}

// The serial is the part after the "#" that follows the vendor and product ids, up to the next "#"
// or the end, in small letters. A part with "&" in it, such as "7&1c2b3a&0&2", is an instance id
// that Windows makes up for a device without a usable serial, so it gives none. An empty part
// gives none too.
TEST(UsbSerialFromId, FindsTheSerialOrNone) {
  struct Case {
    std::string id;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"\\\\?\\usb#vid_18d1&pid_4ee7#0A1B2C3D#{6ac27878-a6fa-4155-ba85-f98f491d4f33}", "0a1b2c3d"},
      {"\\\\?\\USB#VID_05AC&PID_12A8#00008110001A2B3C4D5E6F70#{6ac27878}",
       "00008110001a2b3c4d5e6f70"},
      {"\\\\?\\usb#vid_05ac&pid_12a8#serial", "serial"},  // no closing "#": the rest
      {"\\\\?\\usb#vid_05ac&pid_12a8&mi_00#6&1c2b3a&0&0000#{6ac27878}", std::nullopt},
      {"\\\\?\\usb#vid_05ac&pid_12a8#7&1c2b3a&0&2#{6ac27878}", std::nullopt},
      {"\\\\?\\usb#vid_05ac&pid_12a8##{6ac27878}", std::nullopt},
      {"\\\\?\\usb#vid_05ac&pid_12a8", std::nullopt},
      {"\\\\?\\swd#wpdbusenum#{1234}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_serial_from_id(c.id), c.want) << c.id;
}

// Settings store a phone under its key, so any change to these digests would part remembered
// phones from their entries.
TEST(PhoneKey, MatchesSha256sumOfTheKeyText) {
  // Digests from `printf '%s' TEXT | sha256sum`, first 16 hex digits.
  EXPECT_EQ(phone_key("apple|00008110-001a2b3c4d5e6f70"), "96709fff72f0df6d");
  // The text is hashed as it stands, capitals included: "0a1b2c3d" in place of "0A1B2C3D" would
  // give another key.
  EXPECT_EQ(phone_key("Google|Pixel 8|0A1B2C3D"), "07a48c23db287318");
  EXPECT_EQ(phone_key("\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878-a6fa-4155-ba85-"
                      "f98f491d4f33}"),
            "79f623846194d3ea");
  EXPECT_EQ(phone_key(""), "e3b0c44298fc1c14");
}

// The pattern is four characters after "vid_", then "&pid_" and four more, found in either case
// and returned in small letters. "VID_18D12&PID_4EE7" fails because a fifth character stands where
// the "&" must be. usb_ids then reads each half by itself, and a half that is not hexadecimal
// becomes 0 while the other is kept.
TEST(VidPid, CutFromDeviceIds) {
  struct Case {
    std::string id;
    std::optional<std::string> want;
    UsbIds ids;
  };
  const Case cases[] = {
      {"USB\\VID_18D1&PID_4EE7\\0A1B2C3D", "vid_18d1&pid_4ee7", {0x18D1, 0x4EE7}},
      {"USB\\VID_05AC&PID_12A8&MI_00\\7&1C2B3A", "vid_05ac&pid_12a8", {0x05AC, 0x12A8}},
      {"\\\\?\\usb#vid_04e8&pid_6860#x#{g}", "vid_04e8&pid_6860", {0x04E8, 0x6860}},
      {"USB\\VID_ZZZZ&PID_12A8\\1", "vid_zzzz&pid_12a8", {0, 0x12A8}},  // digits not checked
      {"USB\\VID_18D1&PID_4EE", std::nullopt, {}},                      // too short
      {"USB\\VID_18D1_PID_4EE7", std::nullopt, {}},
      {"USB\\VID_18D12&PID_4EE7", std::nullopt, {}},
      {"USB\\ROOT_HUB30\\4&1", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = vid_pid_from_id(c.id);
    EXPECT_EQ(got, c.want) << c.id;
    // Where no pair is expected there is nothing to turn into numbers, so the ids in those rows
    // are not compared.
    if (got) {
      EXPECT_EQ(usb_ids(*got), c.ids) << c.id;
    }
  }
}

// For Samsung and Apple the product id matters too, since both make USB devices that are not
// phones: 0x68FF is taken and 0x6900 is not, 0x12AF is taken and 0x1460 is not. The rows for HTC,
// vivo and Nokia use product ids as far apart as 0x0000 and 0xFFFF and are still taken.
TEST(UsbPhoneBrand, MakersAndTheirPhoneRanges) {
  struct Case {
    uint16_t vendor, product;
    std::optional<UsbPhoneMaker> want;
  };
  const Case cases[] = {
      {0x04E8, 0x6860, UsbPhoneMaker{"Samsung", PhoneKind::kAndroid}},
      {0x04E8, 0x6850, UsbPhoneMaker{"Samsung", PhoneKind::kAndroid}},
      {0x04E8, 0x68FF, UsbPhoneMaker{"Samsung", PhoneKind::kAndroid}},
      {0x04E8, 0x6900, std::nullopt},
      {0x05AC, 0x12A8, UsbPhoneMaker{"Apple", PhoneKind::kIphone}},
      {0x05AC, 0x1290, UsbPhoneMaker{"Apple", PhoneKind::kIphone}},
      {0x05AC, 0x12AF, UsbPhoneMaker{"Apple", PhoneKind::kIphone}},
      {0x05AC, 0x1460, std::nullopt},
      {0x0BB4, 0x0001, UsbPhoneMaker{"HTC", PhoneKind::kAndroid}},
      {0x2D95, 0xFFFF, UsbPhoneMaker{"vivo", PhoneKind::kAndroid}},
      {0x22D9, 0x2765, UsbPhoneMaker{"OPPO", PhoneKind::kAndroid}},
      {0x2E04, 0x0000, UsbPhoneMaker{"Nokia", PhoneKind::kAndroid}},
      {0x046D, 0xC52B, std::nullopt},
      {0x0000, 0x0000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usb_phone_brand(c.vendor, c.product), c.want) << c.vendor << ":" << c.product;
  }
}

// Manufacturer, name and model are joined with spaces, and words are looked for in that text
// without regard to case. If none fits, the vendor id from the device id decides, and after that
// the kind. "LG" with "G8" joins to "lg g8 ", which lacks "lge ", so that phone is only known as
// lg once its id brings vendor 0x1004. HTC has no brand of its own here, neither by word nor by
// vendor, and falls through to android.
TEST(PhoneBrand, WordsThenVendorThenKind) {
  struct Case {
    std::string manufacturer, name, model, id, kind;
    std::string want;
  };
  const std::string google_id = "\\\\?\\usb#vid_18d1&pid_4ee7#1#{g}";
  const Case cases[] = {
      {"Apple Inc.", "Ann's phone", "", "", "iphone", "apple"},
      {"", "iPhone", "", "", "iphone", "apple"},
      {"SAMSUNG Electronics", "Galaxy S24", "", "", "android", "samsung"},
      {"", "Moto g", "", "", "android", "motorola"},
      {"", "", "My moto", "", "android", "android"},   // "moto" ends the joined text
      {"", "My moto", "", "", "android", "motorola"},  // the join puts a space after it
      {"LGE", "G8", "", "", "android", "lg"},          // "lge " from the joined text
      {"LG", "G8", "", "", "android", "android"},
      {"LG", "G8", "", "usb\\vid_1004&pid_633e\\1", "android", "lg"},
      {"", "REDMI Note", "", "", "android", "xiaomi"},
      {"", "my POCO", "", "", "android", "xiaomi"},
      {"", "realme 11", "", "", "android", "oppo"},
      {"", "HONOR 90", "", "", "android", "huawei"},
      {"", "Xperia 1", "", "", "android", "sony"},
      {"HMD Global", "", "", "", "android", "nokia"},
      {"Samsung", "Pixel", "", "", "android", "samsung"},  // table order decides
      {"", "Phone", "", google_id, "android", "google"},
      {"HTC", "One", "", "usb\\vid_0bb4&pid_0c02\\1", "android", "android"},
      {"", "Phone", "", "usb\\vid_zzzz&pid_12a8\\1", "iphone", "apple"},  // vendor 0: kind
      {"", "Phone", "", "usb\\vid_zzzz&pid_12a8\\1", "android", "android"},
  };
  for (const auto& c : cases) {
    PluggedPhone phone;
    phone.manufacturer = c.manufacturer;
    phone.name = c.name;
    phone.model = c.model;
    phone.id = c.id;
    phone.kind = enum_named<PhoneKind>(c.kind).value();
    EXPECT_EQ(phone_brand(phone), c.want) << c.manufacturer << "/" << c.name << "/" << c.id;
  }
}

TEST(PhoneFolderPath, SavedNameOrCleanedPhoneName) {
  const std::optional<std::string> phones = "E:\\Ann's Backup\\Phones";
  // Without a Phones folder there is no path to build, and the answer is empty even though a saved
  // name exists.
  EXPECT_EQ(phone_folder_path(std::nullopt, "Pixel 8", "Pixel 8"), "");
  EXPECT_EQ(phone_folder_path(phones, "Pixel 9", "Pixel 8"), "E:\\Ann's Backup\\Phones\\Pixel 8");
  EXPECT_EQ(phone_folder_path(phones, "Ann: phone?", ""), "E:\\Ann's Backup\\Phones\\Ann_ phone_");
  // Never the Phones folder itself, its parent, or a path outside it.
  struct Case {
    std::string name, saved, want;
  };
  // A saved name counts only if it can stand as a single folder name unchanged; " spaced" fails
  // because cleaning would trim it. The phone's own name is cleaned and used next, and "Phone" is
  // the last resort when nothing usable remains.
  const Case cases[] = {
      {"...", "", "Phone"},
      {"Pixel", "..", "Pixel"},
      {"Pixel", ".", "Pixel"},
      {"Pixel", "..\\..\\Windows", "Pixel"},
      {"Pixel", "a/b", "Pixel"},
      {"Pixel", "C:", "Pixel"},
      {"..", "..", "Phone"},
      {"Pixel", "Pixel (2)", "Pixel (2)"},
      {"Pixel", " spaced", "Pixel"},
      // "." and U+F02E reaches the host as "..", U+F02E alone as ".".
      {".\xef\x80\xae", "", "Phone"},
      {"\xef\x80\xae", "", "Phone"},
      {"Pixel", ".\xef\x80\xae", "Pixel"},
      {"Pixel", std::string(256, 'x'), "Pixel"},  // never made: too long for a name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phone_folder(c.name, c.saved), c.want) << c.name << "/" << c.saved;
    // The path must end in the very name that phone_folder picks, so both are checked with the
    // same rows.
    EXPECT_EQ(phone_folder_path(phones, c.name, c.saved), *phones + "\\" + c.want);
  }
}

TEST(ClonePhoneRun, CopiesEveryField) {
  // The fields set here differ from an empty run, because a default value would compare equal even
  // if the clone had dropped it.
  PhoneRun run;
  run.name = "Pixel 8";
  run.files = 3;
  run.problem = "x";
  run.folder = "E:\\B\\Phones\\Pixel 8";
  run.errors = {"a: b", "c: d"};
  PhoneRun copy = clone_phone_run(run);
  EXPECT_EQ(copy, run);
  // The copy must own its list of errors: adding a third to it leaves the two in the source alone.
  copy.errors.push_back("e");
  EXPECT_EQ(run.errors.size(), 2u);
}

}  // namespace
}  // namespace hv
