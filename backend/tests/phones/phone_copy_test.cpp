#include "phones/phone_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "phones/phone_pc.h"
#include "platform/clock.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

using hv::testing::PhonePc;
using nlohmann::json;

constexpr std::string_view kFolder = "E:\\Ann's Backup\\Phones\\Pixel 8";
constexpr uint64_t kPlenty = 1'000'000'000'000;
constexpr std::string_view kAndroidHint =
    "Unlock the phone, swipe down from the top, tap the USB message and pick File transfer, then "
    "back up again.";

std::string in_backup(std::string_view rest) {
  return std::string(kFolder) + "\\" + std::string(rest);
}

// A phone copy on a clock at 10:00 in Berlin on 10 June 2026; sleeping only moves the clock.
class PhoneCopyTest : public ::testing::Test {
 protected:
  PhoneCopyTest()
      : zone_("Europe/Berlin"),
        clock_(hv::testing::utc(2026, 6, 10, 8, 0) * 1000),
        use_clock_(clock_) {}

  PhoneRun copy(uint64_t free = kPlenty, std::string kind = "android") {
    return copy_phone_photos(PhonePc::plugged(std::move(kind)), kFolder, free, progress_);
  }

  hv::testing::ZoneGuard zone_;
  platform::ManualClock clock_;
  platform::ScopedClock use_clock_;
  Locked<Progress> progress_;
};

TEST_F(PhoneCopyTest, CopiesNewFilesThenKeepsThemWithoutReadingThePhone) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/Camera/IMG_20230715_1.jpg", "first");
  pc.put("Internal shared storage/DCIM/Camera/VID_20240102_2.mp4", "second!");
  pc.put("Internal shared storage/Download/letter.pdf", "pdf");
  PhoneRun run = copy();
  EXPECT_EQ(run.problem, "");
  EXPECT_EQ(run.files, 3u);
  EXPECT_EQ(run.bytes, 15u);
  EXPECT_EQ(run.media, 2u);
  EXPECT_EQ(run.oldest, "2023-07");
  EXPECT_EQ(run.newest, "2024-01");
  EXPECT_EQ(run.on_phone_files, 3u);
  EXPECT_EQ(run.on_phone_bytes, 15u);
  EXPECT_EQ(run.folder, kFolder);
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\Camera\\IMG_20230715_1.jpg")),
            "first");
  EXPECT_FALSE(
      pc.pc().exists(in_backup("Internal shared storage\\DCIM\\Camera\\IMG_20230715_1.jpg.part")));
  Progress p = progress_.copy();
  EXPECT_EQ(p.title, "Copying photos and videos from Pixel 8");
  EXPECT_EQ(p.total, 15u);
  EXPECT_EQ(p.done, 15u);
  EXPECT_TRUE(p.bytes);

  // The same files on a phone whose streams all fail: nothing is read, so nothing fails.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"DCIM/Camera/IMG_20230715_1.jpg", "first"},
      {"DCIM/Camera/VID_20240102_2.mp4", "second!"},
      {"Download/letter.pdf", "pdf"}};
  json broken = json::array();
  for (const auto& [path, content] : files) {
    broken.push_back(
        {{"op", "stream"}, {"path", "Internal shared storage/" + path}, {"code", 2147942431u}});
  }
  PhonePc again(json{{"faults", broken}});
  for (const auto& [path, content] : files) {
    again.put("Internal shared storage/" + path, content);
    std::string win = path;
    std::replace(win.begin(), win.end(), '/', '\\');
    again.pc().write(in_backup("Internal shared storage\\" + win), content);
  }
  PhoneRun second = copy();
  EXPECT_EQ(second.problem, "");
  EXPECT_EQ(second.files, 0u);
  EXPECT_EQ(second.kept, 3u);
  EXPECT_TRUE(second.errors.empty());
}

TEST_F(PhoneCopyTest, AChangedFileIsMovedAsideUnderADatedName) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/IMG_0001.JPG", "new photo");
  pc.put("Internal shared storage/DCIM/README", "the new text");
  const std::string target = in_backup("Internal shared storage\\DCIM\\IMG_0001.JPG");
  pc.pc().write(target, "old");
  pc.pc().write(in_backup("Internal shared storage\\DCIM\\README"), "old text");
  PhoneRun run = copy();
  EXPECT_EQ(run.problem, "");
  EXPECT_EQ(run.files, 2u);
  EXPECT_EQ(pc.pc().read(target), "new photo");
  EXPECT_EQ(
      pc.pc().read(in_backup("Internal shared storage\\DCIM\\IMG_0001 (before 2026-06-10).JPG")),
      "old");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\README (before 2026-06-10)")),
            "old text");

  // Changed again the same day: the dated name is taken, so the next gets ", 2", then ", 3".
  pc.put("Internal shared storage/DCIM/IMG_0001.JPG", "newer photo");
  EXPECT_EQ(copy().files, 1u);
  pc.put("Internal shared storage/DCIM/IMG_0001.JPG", "newest photo!");
  EXPECT_EQ(copy().files, 1u);
  EXPECT_EQ(pc.pc().read(target), "newest photo!");
  EXPECT_EQ(
      pc.pc().read(in_backup("Internal shared storage\\DCIM\\IMG_0001 (before 2026-06-10, 2).JPG")),
      "new photo");
  EXPECT_EQ(
      pc.pc().read(in_backup("Internal shared storage\\DCIM\\IMG_0001 (before 2026-06-10, 3).JPG")),
      "newer photo");
}

TEST(DatedName, StemAndExtension) {
  EXPECT_EQ(dated_name("a.b.jpg", "2024-05-01", 1), "a.b (before 2024-05-01).jpg");
  EXPECT_EQ(dated_name(".profile", "2024-05-01", 3), ".profile (before 2024-05-01, 3)");
}

TEST_F(PhoneCopyTest, ClashingFilesAreNeverFoldedIntoOne) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/A.JPG", "upper");
  pc.put("Internal shared storage/DCIM/a.jpg", "lower");
  pc.put("Internal shared storage/DCIM/b?.jpg", "question");
  pc.put("Internal shared storage/DCIM/b_.jpg", "underscore");
  // A file named like another's partial file: that partial name is not used.
  pc.put("Internal shared storage/DCIM/c.jpg", "photo c");
  pc.put("Internal shared storage/DCIM/c.jpg.part", "part file");
  PhoneRun run = copy();
  EXPECT_EQ(run.files, 4u);
  EXPECT_EQ(
      run.errors,
      (std::vector<std::string>{
          "Internal shared storage\\DCIM\\a.jpg: another file on the phone has the same name",
          "Internal shared storage\\DCIM\\b_.jpg: another file on the phone has the same name"}));
  EXPECT_EQ(run.problem, "2 files could not be copied from Pixel 8. " + std::string(kAndroidHint));
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\A.JPG")), "upper");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\b_.jpg")), "question");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\c.jpg")), "photo c");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\c.jpg.part")), "part file");

  // Kept from the first run, c.jpg.part still holds its copy when c.jpg changes.
  pc.put("Internal shared storage/DCIM/c.jpg", "photo c, changed");
  EXPECT_EQ(copy().files, 1u);
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\c.jpg.part")), "part file");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\c.jpg")), "photo c, changed");
}

TEST_F(PhoneCopyTest, RoomCheckKeepsAMarginEvenWithNothingNew) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  pc.pc().write(in_backup("Internal shared storage\\DCIM\\a.jpg"), "abc");
  PhoneRun run = copy(200'000'000);
  EXPECT_EQ(run.problem,
            "The backup drive does not have room for the new photos on Pixel 8 (needs about 268 "
            "MB, has 200 MB free).");
  EXPECT_EQ(run.kept, 1u);
  EXPECT_EQ(run.on_phone_files, 1u);
  EXPECT_EQ(copy(0).files, 0u);
  EXPECT_EQ(copy(268'435'459).problem, "");
}

TEST_F(PhoneCopyTest, BrokenStreamsLeaveAtMostFiftyNotes) {
  json faults = json::array();
  for (int i = 0; i < 60; ++i) {
    faults.push_back({{"op", "stream"},
                      {"path", "Internal shared storage/DCIM/f" + std::to_string(100 + i) + ".jpg"},
                      {"code", 2147942431u}});
  }
  faults.push_back({{"op", "read"},
                    {"path", "Internal shared storage/DCIM/z.jpg"},
                    {"code", 2147942431u},
                    {"after", 70'000}});
  PhonePc pc(json{{"faults", faults}, {"buffer_size", 0}});
  for (int i = 0; i < 60; ++i)
    pc.put("Internal shared storage/DCIM/f" + std::to_string(100 + i) + ".jpg");
  pc.put("Internal shared storage/DCIM/good.jpg", "good");
  pc.put("Internal shared storage/DCIM/z.jpg", std::string(200'000, 'z'));
  PhoneRun run = copy();
  EXPECT_EQ(run.files, 1u);
  ASSERT_EQ(run.errors.size(), 50u);
  EXPECT_TRUE(run.errors[0].starts_with("Internal shared storage\\DCIM\\f100.jpg: "))
      << run.errors[0];
  EXPECT_EQ(run.problem, "50 files could not be copied from Pixel 8. " + std::string(kAndroidHint));
  EXPECT_FALSE(pc.pc().exists(in_backup("Internal shared storage\\DCIM\\z.jpg.part")));
  EXPECT_FALSE(pc.pc().exists(in_backup("Internal shared storage\\DCIM\\z.jpg")));

  PhonePc one(json{{"faults", {faults.back()}}});
  one.put("Internal shared storage/DCIM/z.jpg", std::string(200'000, 'z'));
  PhoneRun single = copy();
  ASSERT_EQ(single.errors.size(), 1u);
  EXPECT_TRUE(
      single.errors[0].starts_with("Internal shared storage\\DCIM\\z.jpg: reading stopped ("))
      << single.errors[0];
  EXPECT_EQ(single.problem,
            "1 file could not be copied from Pixel 8. " + std::string(kAndroidHint));
}

TEST_F(PhoneCopyTest, FilesThatAppearAtTheThirdListingAreCopiedAfterTenSeconds) {
  PhonePc pc(json{
      {"faults", {{{"op", "appear"}, {"path", "Internal shared storage/DCIM"}, {"from", 3}}}}});
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  int64_t start = clock_.monotonic_ms();
  PhoneRun run = copy(kPlenty, "iphone");
  EXPECT_EQ(clock_.monotonic_ms() - start, 10'000);
  EXPECT_EQ(run.problem, "");
  EXPECT_EQ(run.files, 1u);
}

TEST_F(PhoneCopyTest, APhoneThatNeverShowsItsFiles) {
  {
    PhonePc pc(json{{"sharing", false}});
    int64_t start = clock_.monotonic_ms();
    EXPECT_EQ(copy().problem, "Could not see the files on Pixel 8. " + std::string(kAndroidHint));
    EXPECT_EQ(clock_.monotonic_ms() - start, 40'000);
    EXPECT_EQ(progress_.copy().title,
              "Waiting for Pixel 8 to show its photos. Unlock it and keep it on File transfer.");
  }
  {
    PhonePc pc(json{{"faults", {{{"op", "open"}, {"code", 2147942405u}}}}});
    PhoneRun run = copy(kPlenty, "iphone");
    EXPECT_TRUE(run.problem.starts_with("Could not open the phone (")) << run.problem;
    EXPECT_TRUE(
        run.problem.ends_with("). Unlock the iPhone and tap Trust if it asks, then back up again."))
        << run.problem;
  }
  {
    PhonePc pc;
    pc.put("Internal shared storage/Music/song.mp3");
    pc.put("Internal shared storage/DCIM/.thumbs/t.jpg");
    EXPECT_EQ(copy().problem,
              "Nothing was copied: Pixel 8 did not show any photos to this PC. Unlock it, check it "
              "is set to File transfer, and click Back up this phone now again. (The phone "
              "showed: Internal shared storage: DCIM, Music.)");
  }
}

TEST_F(PhoneCopyTest, PauseHoldsTheCopyBeforeTheNextFile) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  progress_.with([](Progress& p) { p.paused = true; });
  // The wait while paused looks again on the clock, so a moving clock shows it is waiting.
  std::thread copier([&] { (void)copy(); });
  int64_t start = clock_.monotonic_ms();
  while (clock_.monotonic_ms() - start < 3'000) std::this_thread::yield();
  EXPECT_EQ(progress_.copy().current, "");
  EXPECT_FALSE(pc.pc().exists(in_backup("Internal shared storage\\DCIM\\a.jpg")));
  progress_.with([](Progress& p) { p.paused = false; });
  copier.join();
  EXPECT_EQ(progress_.copy().current, "a.jpg");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\a.jpg")), "abc");
}

}  // namespace
}  // namespace hv
