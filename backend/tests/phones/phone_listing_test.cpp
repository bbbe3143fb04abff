/*
 * Checks which files on a phone are picked for copying, how a month is read from a file's path,
 * and what the listing reports besides the files. Each listing test puts files on a pretend phone
 * and then lists it by its id. Two ways of walking are covered: with known folders such as DCIM
 * only those are entered, and without them the visible ones are. A folder that cannot be read is
 * noted in the text of the result, while a phone that cannot be opened fails the whole listing.
 */
#include "phones/phone_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phones/phone_pc.h"

namespace hv {
namespace {

using hv::testing::kPhoneId;
using hv::testing::PhonePc;
using nlohmann::json;

std::vector<std::string> paths(const PhoneListing& listing) {
  std::vector<std::string> out;
  for (const PhoneFile& file : listing.files) out.push_back(file.path());
  return out;
}

// A failed listing is reported here and turned into an empty one, so the error text shows up in
// the test output and the Result is not read without a value.
PhoneListing listed() {
  Result<PhoneListing> listing = list_phone_photos(kPhoneId);
  EXPECT_TRUE(listing) << listing.error();
  return listing ? *listing : PhoneListing{};
}

TEST(MediaName, ByTheLastExtensionInAnyCase) {
  // Only what follows the last dot counts. ".jpg" is media although nothing stands before the dot,
  // "jpg" has no dot and "a." has nothing after it, so both are refused.
  const struct {
    const char* name;
    bool media;
  } cases[] = {{"IMG_1.JPG", true},  {"clip.Mp4", true}, {".jpg", true}, {"jpg", false},
               {"a.jpg.txt", false}, {"scan.raw", true}, {"a.", false},  {"PHOTO.HEIC", true}};
  for (const auto& c : cases) EXPECT_EQ(is_media_name(c.name), c.media) << c.name;
}

TEST(MediaMonth, FirstRunThatReadsAsAMonth) {
  // Six digits are read as a year from 1995 to 2100 and a month from 01 to 12: 210001 gives
  // "2100-01", while 210101 is out of range. At most the last three path components are searched,
  // so a folder that is fourth from the end is not used.
  const struct {
    std::vector<std::string> parts;
    std::optional<std::string> month;
  } cases[] = {
      {{"S", "DCIM", "Camera", "IMG_20230715_101500.jpg"}, "2023-07"},
      {{"S", "DCIM", "IMG_19940101.jpg"}, std::nullopt},        // before 1995
      {{"S", "DCIM", "IMG_20231301_20220305.jpg"}, "2022-03"},  // month 13 passed over
      {{"S", "DCIM", "2023-07-15 party.jpg"}, std::nullopt},    // no run of six digits
      {{"S", "201907", "IMG.jpg"}, "2019-07"},                  // from the folder
      {{"S", "202001", "x", "IMG.jpg"}, "2020-01"},             // the folder above
      {{"202001", "x", "y", "IMG.jpg"}, std::nullopt},          // only three components
      {{"IMG_210001.jpg"}, "2100-01"},
      {{"IMG_210101.jpg"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_month(c.parts), c.month) << c.parts.back();
}

// Music is not a known folder, so its video is left out, while Download gives up even a PDF:
// inside it the name need not be a media name. At the top of the storage it must be, so top.png is
// taken and notes.txt is not. Folders starting with a dot are skipped inside known folders too.
TEST(PhoneListing, KnownFoldersAreTheOnlyOnesWalked) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/Camera/IMG_1.jpg", "12345");
  pc.put("Internal shared storage/Music/song.mp4");
  pc.put("Internal shared storage/Download/letter.pdf");
  pc.put("Internal shared storage/Download/.thumbnails/t.jpg");
  pc.put("Internal shared storage/DCIM/.hidden/x.jpg");
  pc.put("Internal shared storage/top.png");
  pc.put("Internal shared storage/notes.txt");
  pc.put("Internal shared storage/Android/media/com.whatsapp/WhatsApp/Media/Images/w.jpg");
  pc.put("Internal shared storage/Android/data/big.bin");
  PhoneListing listing = listed();
  EXPECT_EQ(paths(listing), (std::vector<std::string>{
                                "Internal shared storage\\Android\\media\\com.whatsapp\\WhatsApp\\"
                                "Media\\Images\\w.jpg",
                                "Internal shared storage\\DCIM\\Camera\\IMG_1.jpg",
                                "Internal shared storage\\Download\\letter.pdf",
                                "Internal shared storage\\top.png"}));
  // Index 1 relies on the sorted order checked above. The size is that of the text "12345", and
  // the four parts are storage, DCIM, Camera and file name.
  EXPECT_EQ(listing.files[1].size, 5u);
  EXPECT_EQ(listing.files[1].parts.size(), 4u);
  EXPECT_EQ(listing.storages, 1u);
  // The text names Music and notes.txt, from which nothing was taken, but not the listed top.png.
  EXPECT_EQ(listing.shown, "Internal shared storage: Android, DCIM, Download, Music, notes.txt");
}

// No known folder exists here, so Camera is walked. The Android folder stays closed in either
// spelling, which leaves out c.jpg and d.jpg although both have media names.
TEST(PhoneListing, WithoutKnownFoldersEveryVisibleFolderIsWalked) {
  PhonePc pc;
  pc.put("Internal shared storage/Camera/a.jpg");
  pc.put("Internal shared storage/.trash/b.jpg");
  pc.put("Internal shared storage/ANDROID/media/com.whatsapp/WhatsApp/Other/c.jpg");
  pc.put("Internal shared storage/Android/data/d.jpg");
  EXPECT_EQ(paths(listed()), std::vector<std::string>{"Internal shared storage\\Camera\\a.jpg"});
}

TEST(PhoneListing, FoldersBelowTheDeepestAreSeenButNotOpened) {
  PhonePc pc;
  std::string path = "Internal shared storage/DCIM";
  for (int depth = 1; depth <= 25; ++depth) path += "/d" + std::to_string(depth);
  pc.put(path + "/deep.jpg");  // inside the folder at depth 25: not listed
  // Cutting at the last slash removes "/d25", so this file lies in d24, the deepest folder still
  // opened. DCIM itself counts as depth 0.
  pc.put(path.substr(0, path.rfind('/')) + "/seen.jpg");  // inside depth 24: listed
  std::vector<std::string> found = paths(listed());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].ends_with("\\d24\\seen.jpg")) << found[0];
}

// The SD card's DCIM cannot be listed, yet the call succeeds with the other storage's file. Sizes
// are added over both storages, the failing one included: 1000 + 500 = 1500 in total and 400 + 100
// = 500 free.
TEST(PhoneListing, StorageSizesAndNotesAndFailures) {
  PhonePc pc(json{{"storages",
                   {{"Internal shared storage", {{"capacity", 1000}, {"free", 400}}},
                    {"SD card", {{"capacity", 500}, {"free", 100}}}}},
                  {"faults", {{{"op", "list"}, {"path", "SD card/DCIM"}, {"code", 2147500037u}}}}});
  pc.put("SD card/DCIM/a.jpg");
  pc.put("Internal shared storage/DCIM/b.jpg");
  PhoneListing listing = listed();
  EXPECT_EQ(paths(listing), std::vector<std::string>{"Internal shared storage\\DCIM\\b.jpg"});
  EXPECT_EQ(listing.storages, 2u);
  EXPECT_EQ(listing.storage_total, 1500u);
  EXPECT_EQ(listing.storage_free, 500u);
  EXPECT_TRUE(
      listing.shown.starts_with("Internal shared storage: DCIM; SD card: DCIM; "
                                "Windows said: list "))
      << listing.shown;

  // This second phone PC takes over from the first while both are alive. An open failure must come
  // back as an error, so that it cannot be mistaken for a phone without photos.
  PhonePc locked(json{{"faults", {{{"op", "open"}, {"code", 2147942405u}}}}});
  Result<PhoneListing> failed = list_phone_photos(kPhoneId);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not open the phone (")) << failed.error();
}

}  // namespace
}  // namespace hv
