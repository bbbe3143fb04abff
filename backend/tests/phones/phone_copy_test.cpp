/*
 * Copies photos from a fake phone to a fake backup drive and checks the returned run, the files on
 * the drive and the progress shown. It covers what decides whether a file is copied, kept or moved
 * aside, how names are made to fit and not clash, how failures are noted or end the copy, the room
 * check, the waits for a slow phone, and pausing. A test builds a PhonePc first, fills the phone
 * and sometimes the backup, and then calls copy(), which works on whichever PhonePc is installed
 * at that moment. The fixture holds the time zone, a manual clock and the progress that the copy
 * and the test share. The pause tests run the copy on a second thread and watch it through that
 * progress.
 */
#include "phones/phone_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/file_outcome.h"
#include "phone_test_support.h"
#include "phones/phone_pc.h"
#include "phones/phone_settings.h"
#include "platform/clock.h"
#include "testing/forwarding_machine.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

using hv::testing::HostTree;
using hv::testing::PhonePc;
using nlohmann::json;

constexpr std::string_view kFolder = "E:\\Ann's Backup\\Phones\\Pixel 8";
constexpr uint64_t kPlenty = 1'000'000'000'000;
constexpr std::string_view kAndroidHint =
    "Unlock the phone, swipe down from the top, tap the USB message and pick File transfer, then "
    "back up again.";

// The phone's folder as a path on the backup drive's host folder.
const std::string kInside = "Ann's Backup/Phones/Pixel 8";

// Gives the path as the described PC writes it, with backslashes. host() or read() on the PC turns
// it into a real one.
std::string in_backup(std::string_view rest) {
  return std::string(kFolder) + "\\" + std::string(rest);
}

// Every file and folder of the backup drive.
HostTree drive(PhonePc& pc) { return hv::testing::read_tree(pc.pc().dir() + "/E"); }

// The names in a folder of the phone's folder in the backup.
std::set<std::string> names_in(PhonePc& pc, std::string_view rest) {
  std::set<std::string> names;
  // Looks at one level only and lists folders as well as files. A folder that does not exist makes
  // the iterator throw, which fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(pc.pc().host(in_backup(rest)))) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::set<std::string> dcim_names(PhonePc& pc) {
  return names_in(pc, "Internal shared storage\\DCIM");
}

// A phone copy on a clock at 10:00 in Berlin on 10 June 2026; sleeping only moves the clock.
class PhoneCopyTest : public ::testing::Test {
 protected:
  // Berlin is two hours ahead of UTC in June, so 8:00 UTC is 10:00 there. The factor of 1000 turns
  // seconds into the milliseconds the clock takes. use_clock_ refers to clock_ and so is declared
  // after it.
  PhoneCopyTest()
      : zone_("Europe/Berlin"),
        clock_(hv::testing::utc(2026, 6, 10, 8, 0) * 1000),
        use_clock_(clock_) {}

  // The defaults give an Android phone and far more room than any test needs. A total of 0 leaves
  // the full safety margin in force, while a real size can lower it, as the room test shows.
  // Copies in one test share progress_.
  PhoneRun copy(uint64_t free = kPlenty, std::string kind = "android", uint64_t total = 0) {
    return copy_phone_photos(PhonePc::plugged(std::move(kind)), kFolder, VolumeRoom{total, free},
                             progress_);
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
  // 5 bytes for "first", 7 for "second!" and 3 for "pdf".
  EXPECT_EQ(run.bytes, 15u);
  // The PDF is copied but is neither a photo nor a video, so it is left out of this count.
  EXPECT_EQ(run.media, 2u);
  // Agrees with the dates in the file names: 20230715 gives 2023-07 and 20240102 gives 2024-01.
  EXPECT_EQ(run.oldest, "2023-07");
  EXPECT_EQ(run.newest, "2024-01");
  EXPECT_EQ(run.on_phone_files, 3u);
  EXPECT_EQ(run.on_phone_bytes, 15u);
  EXPECT_EQ(run.folder, kFolder);
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\Camera\\IMG_20230715_1.jpg")),
            "first");
  EXPECT_EQ(names_in(pc, "Internal shared storage\\DCIM\\Camera"),
            (std::set<std::string>{"IMG_20230715_1.jpg", "VID_20240102_2.mp4"}));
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
  // Takes over as the installed machine while pc still exists. Its backup drive starts empty, so
  // the loop below writes each file both to the phone and to the backup.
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
  // Every stream would fail here, so a kept file must have been judged by its listing alone. That
  // is what makes a repeated backup quick.
  EXPECT_EQ(second.kept, 3u);
  EXPECT_TRUE(second.errors.empty());
}

TEST_F(PhoneCopyTest, AChangedFileIsMovedAsideUnderADatedName) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/IMG_0001.JPG", "new photo");
  pc.put("Internal shared storage/DCIM/README", "the new text");
  // The versions in this test differ in length ("old" has 3 bytes, then 9, 11 and 13), so a copy
  // that compares sizes without reading the phone notices each change.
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
  // Just one file is copied, since README has not changed since the first run. This copy moves
  // "new photo" to the name ending in ", 2", and the next one moves "newer photo" to ", 3".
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

// The split is at the last dot, so "a.b" stays whole, and a leading dot does not start an
// extension. The number is the attempt: 1 is left unwritten, and later ones follow the date.
TEST(DatedName, StemAndExtension) {
  EXPECT_EQ(dated_name("a.b.jpg", "2024-05-01", 1), "a.b (before 2024-05-01).jpg");
  EXPECT_EQ(dated_name(".profile", "2024-05-01", 3), ".profile (before 2024-05-01, 3)");
}

TEST_F(PhoneCopyTest, ClashingNamesAllReachTheBackupUnderNamesOfTheirOwn) {
  PhonePc pc;
  // Names a phone can hold side by side but the backup cannot: some differ only in case, and two
  // hold characters that both become an underscore.
  const std::vector<std::pair<std::string, std::string>> phone = {
      {"IMG.jpg", "upper"},          {"img.JPG", "lower"},      {"IMG (2).jpg", "its own (2)"},
      {"a:b.jpg", "colon"},          {"a*b.jpg", "star"},       {"Ärger.jpg", "upper umlaut"},
      {"ärger.jpg", "lower umlaut"}, {"Straße.jpg", "sharp s"},  // ß folds to ss
      {"STRASSE.jpg", "double s"},
  };
  for (const auto& [name, bytes] : phone) pc.put("Internal shared storage/DCIM/" + name, bytes);
  HostTree before = drive(pc);
  PhoneRun run = copy();
  EXPECT_EQ(run.problem, "");
  EXPECT_TRUE(run.errors.empty());
  // No file may be lost to a clash, so the count must match the phone's exactly.
  EXPECT_EQ(run.files, phone.size());
  // In name order the first keeps its name; the others take the first free " (n)".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"IMG.jpg", "upper"},
      {"img (3).JPG", "lower"},
      {"IMG (2).jpg", "its own (2)"},
      {"a_b (2).jpg", "colon"},
      {"a_b.jpg", "star"},
      {"Ärger.jpg", "upper umlaut"},
      {"ärger (2).jpg", "lower umlaut"},
      {"STRASSE.jpg", "double s"},
      {"Straße (2).jpg", "sharp s"},
  };
  // For example, img.JPG clashes with IMG.jpg and would become "img (2).JPG", but the phone has an
  // "IMG (2).jpg" of its own, so it moves on to 3. The star sorts before the colon, which is why
  // a*b.jpg gets the plain a_b.jpg.
  for (const auto& [name, bytes] : want) {
    EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\" + name)), bytes) << name;
  }
  // The contents were checked by name above; the size shows that nothing else was left in the
  // folder.
  EXPECT_EQ(dcim_names(pc).size(), want.size());

  // The same listing gives the same names: nothing is copied again.
  PhoneRun second = copy();
  EXPECT_EQ(second.files, 0u);
  EXPECT_EQ(second.kept, phone.size());
  EXPECT_EQ(dcim_names(pc).size(), want.size());
  hv::testing::expect_changes_only_inside(before, drive(pc), kInside);
}

TEST_F(PhoneCopyTest, PartialFilesOfAStoppedCopyAreRemovedByTheNext) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/X", "new X");
  pc.put("Internal shared storage/DCIM/Y.jpg", "new Y");
  // An unfinished download copied from the phone is the user's and stays; the partial files of
  // a copy stopped mid-file, in any folder of the phone's, are the program's own.
  pc.pc().write(in_backup("Internal shared storage\\DCIM\\X.part"), "half a download");
  HostTree before = drive(pc);
  pc.pc().write(in_backup("Internal shared storage\\DCIM\\Y.jpg.holvanta-copy"), "stopped");
  // The phone has no folder called Old, so the clean-up has to search the backup's folders and not
  // just those it copies into. The "~2" shows that a partial name may carry a number too.
  pc.pc().write(in_backup("Internal shared storage\\DCIM\\Old\\Z.jpg~2.holvanta-copy"), "stopped");
  PhoneRun run = copy();
  EXPECT_EQ(run.problem, "");
  EXPECT_EQ(run.files, 2u);
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\X")), "new X");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\Y.jpg")), "new Y");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\X.part")), "half a download");
  EXPECT_EQ(dcim_names(pc), (std::set<std::string>{"Old", "X", "X.part", "Y.jpg"}));
  // Only the partial file goes. The emptied folder stays.
  EXPECT_EQ(names_in(pc, "Internal shared storage\\DCIM\\Old"), std::set<std::string>{});
  hv::testing::expect_changes_only_inside(before, drive(pc), kInside);
}

TEST_F(PhoneCopyTest, AFailedWriteLeavesNoPartialFile) {
  // The first argument describes the phone and the second the PC, so this fault hits the write to
  // the drive. It is set on the partial name because the bytes go there before the file gets its
  // own name.
  PhonePc pc(json::object(),
             json{{"faults",
                   {{{"path", in_backup("Internal shared storage\\DCIM\\a.jpg.holvanta-copy")},
                     {"op", "write"},
                     {"code", 112}}}}});
  pc.put("Internal shared storage/DCIM/a.jpg", "photo");
  pc.put("Internal shared storage/DCIM/b.jpg", "other");
  PhoneRun run = copy();
  // A single failed write costs that file alone, and b.jpg is still copied.
  EXPECT_EQ(run.files, 1u);
  EXPECT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(dcim_names(pc), std::set<std::string>{"b.jpg"});
}

// A backup drive that refuses every photo ends the copy with its text, not a note per photo.
TEST_F(PhoneCopyTest, ADriveThatRefusesEveryPhotoEndsTheCopy) {
  json faults = json::array();
  // There must be at least PlaceRefusals::kInARow photos here, or the row of refusals would end
  // before it stops the copy.
  for (int i = 0; i < 12; ++i) {
    std::string name = "p" + std::to_string(i) + ".jpg";
    faults.push_back(
        {{"path", in_backup("Internal shared storage\\DCIM\\" + name + ".holvanta-copy")},
         {"op", "write"},
         {"code", 21}});
  }
  PhonePc pc(json::object(), json{{"faults", faults}});
  for (int i = 0; i < 12; ++i) {
    pc.put("Internal shared storage/DCIM/p" + std::to_string(i) + ".jpg", "photo");
  }
  PhoneRun run = copy();
  EXPECT_EQ(run.problem, "The backup drive was unplugged or can't be reached.");
  EXPECT_EQ(run.files, 0u);
  // Each refusal before the deciding one leaves a note. The one that completes the row becomes the
  // problem text instead.
  EXPECT_EQ(run.errors.size(), static_cast<size_t>(PlaceRefusals::kInARow - 1));
}

TEST_F(PhoneCopyTest, AFileWhereTheBackupHoldsAFolderIsCopiedBesideIt) {
  PhonePc pc;
  // On the phone Burst is a file, while the backup already has a folder of that name from earlier.
  pc.put("Internal shared storage/DCIM/Burst", "burst file");
  pc.pc().write(in_backup("Internal shared storage\\DCIM\\Burst\\a.jpg"), "earlier burst");
  // A folder this run makes, and a file of the same name in other letters.
  pc.put("Internal shared storage/DCIM/Shots/s.jpg", "shot");
  // The backup takes names that differ only in case as the same, so this file clashes with the
  // Shots folder made in the same run.
  pc.put("Internal shared storage/DCIM/shots", "shots file");
  HostTree before = drive(pc);
  PhoneRun run = copy();
  EXPECT_EQ(run.problem, "");
  EXPECT_EQ(run.files, 3u);
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\Burst\\a.jpg")),
            "earlier burst");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\Burst (2)")), "burst file");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\Shots\\s.jpg")), "shot");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\shots (2)")), "shots file");

  PhoneRun second = copy();
  EXPECT_EQ(second.files, 0u);
  // The numbered names are found again as the places of these files. If a clash were settled
  // afresh, a third name such as "Burst (3)" would appear.
  EXPECT_EQ(second.kept, 3u);
  EXPECT_EQ(dcim_names(pc), (std::set<std::string>{"Burst", "Burst (2)", "Shots", "shots (2)"}));
  hv::testing::expect_changes_only_inside(before, drive(pc), kInside);
}

TEST_F(PhoneCopyTest, LongNamesFitTheBackup) {
  // 255 bytes, the longest name the host takes: its partial file and the names it gets when
  // it clashes or is moved aside must fit too.
  const std::string lower = std::string(251, 'l') + ".jpg";
  // 251 letters and the 4 of ".jpg" make 255 bytes. Capitals sort first, so this file keeps its
  // full name and the lower-case one has to take a shortened, numbered name.
  const std::string upper = std::string(251, 'L') + ".jpg";
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/" + lower, "lower");
  pc.put("Internal shared storage/DCIM/" + upper, "upper");
  pc.pc().write(in_backup("Internal shared storage\\DCIM\\" + upper), "old upper");
  HostTree before = drive(pc);
  PhoneRun run = copy();
  EXPECT_EQ(run.problem, "");
  // The streamed text is evaluated only when the check fails, so errors[0] is not read from an
  // empty vector.
  EXPECT_TRUE(run.errors.empty()) << run.errors[0];
  EXPECT_EQ(run.files, 2u);
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\" + upper)), "upper");
  std::set<std::string> names = dcim_names(pc);
  // The capital name, its older version moved aside under a date, and the lower-case file under
  // its number.
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(name.ends_with(".jpg")) << name;
  }
  // Shortening has to give the same names each time, or the second run would take the files for
  // new ones.
  EXPECT_EQ(copy().files, 0u);
  hv::testing::expect_changes_only_inside(before, drive(pc), kInside);

  // A phone whose name is 300 bytes gets a folder that can be made.
  const std::string folder = "E:\\Ann's Backup\\Phones\\" +
                             phone_folder(std::string(150, 'P') + std::string(150, 'p'), "");
  // This folder is new and empty, so both files are copied again and not kept.
  PhoneRun named = copy_phone_photos(PhonePc::plugged(), folder, VolumeRoom{0, kPlenty}, progress_);
  EXPECT_EQ(named.problem, "");
  EXPECT_EQ(named.files, 2u);
}

TEST_F(PhoneCopyTest, RoomCheckKeepsAMarginEvenWithNothingNew) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  pc.pc().write(in_backup("Internal shared storage\\DCIM\\a.jpg"), "abc");
  // The one photo is already in the backup, so nothing would be written, and still 200 MB is
  // refused because the margin alone asks for about 268 MB.
  PhoneRun run = copy(200'000'000);
  EXPECT_EQ(run.problem,
            "The backup drive does not have room for the new photos on Pixel 8 (needs about 268 "
            "MB, has 200 MB free).");
  // The counts are filled in even when the copy is refused for lack of room.
  EXPECT_EQ(run.kept, 1u);
  EXPECT_EQ(run.on_phone_files, 1u);
  EXPECT_EQ(copy(0).files, 0u);
  // This is three bytes more than 256 times 1'048'576, and it passes.
  EXPECT_EQ(copy(268'435'459).problem, "");
  // A 256 MB stick keeps a tenth of its size free, not the whole margin.
  EXPECT_EQ(copy(155'000'000, "android", 256'000'000).problem, "");
  // A tenth of 256'000'000 is 25'600'000, shown as 25 MB. The 155 MB above is more than that and
  // passes; 20 MB is less and is refused.
  EXPECT_EQ(copy(20'000'000, "android", 256'000'000).problem,
            "The backup drive does not have room for the new photos on Pixel 8 (needs about 25 "
            "MB, has 20 MB free).");
}

TEST_F(PhoneCopyTest, BrokenStreamsLeaveAtMostFiftyNotes) {
  json faults = json::array();
  // Starting at 100 gives each name three digits, so name order is number order and the first note
  // is about f100.jpg.
  for (int i = 0; i < 60; ++i) {
    faults.push_back({{"op", "stream"},
                      {"path", "Internal shared storage/DCIM/f" + std::to_string(100 + i) + ".jpg"},
                      {"code", 2147942431u}});
  }
  // This file opens and then fails after 70'000 of its 200'000 bytes, so unlike the others it has
  // data in a partial file by the time it stops.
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
  // good.jpg sorts after the sixty broken files. Failures on the phone's side therefore do not end
  // the copy, however many come in a row, unlike refusals by the drive.
  EXPECT_EQ(run.files, 1u);
  ASSERT_EQ(run.errors.size(), 50u);
  EXPECT_TRUE(run.errors[0].starts_with("Internal shared storage\\DCIM\\f100.jpg: "))
      << run.errors[0];
  // 61 files failed, but the number in the text is that of the notes, which stop at 50.
  EXPECT_EQ(run.problem, "50 files could not be copied from Pixel 8. " + std::string(kAndroidHint));
  EXPECT_EQ(dcim_names(pc), std::set<std::string>{"good.jpg"});  // no partial file left

  // The last fault is the one for z.jpg, tried alone here to see its own note and the wording for
  // a single file.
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
  // The photo shows at the third listing, so the ten seconds are the waits before it. The manual
  // clock makes them exact and costs no real time.
  EXPECT_EQ(clock_.monotonic_ms() - start, 10'000);
  EXPECT_EQ(run.problem, "");
  EXPECT_EQ(run.files, 1u);
}

TEST_F(PhoneCopyTest, APhoneThatNeverShowsItsFiles) {
  {
    PhonePc pc(json{{"sharing", false}});
    int64_t start = clock_.monotonic_ms();
    EXPECT_EQ(copy().problem, "Could not see the files on Pixel 8. " + std::string(kAndroidHint));
    // The copy gives up after 40 seconds of a phone that shows nothing.
    EXPECT_EQ(clock_.monotonic_ms() - start, 40'000);
    EXPECT_EQ(progress_.copy().title,
              "Waiting for Pixel 8 to show its photos. Unlock it and keep it on File transfer.");
  }
  {
    // The phone cannot be opened at all. The kind passed to copy() picks the advice, so the text
    // ends with the iPhone's steps and not the Android ones.
    PhonePc pc(json{{"faults", {{{"op", "open"}, {"code", 2147942405u}}}}});
    PhoneRun run = copy(kPlenty, "iphone");
    // Every listing failed: the words that bring the page's steps, then the system's reason.
    EXPECT_TRUE(
        run.problem.starts_with("Could not see the files on Pixel 8. Could not open the "
                                "phone ("))
        << run.problem;
    EXPECT_TRUE(
        run.problem.ends_with("). Unlock the iPhone and tap Trust if it asks, then back up again."))
        << run.problem;
  }
  {
    PhonePc pc;
    pc.put("Internal shared storage/Music/song.mp3");
    // Neither file counts as a photo to copy: one is music, and the other sits in a folder whose
    // name starts with a dot. The phone did show folders, though, so the text names them instead
    // of saying that nothing could be seen.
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
  // Set before the thread starts, so the copy meets the pause ahead of its first file.
  progress_.with([](Progress& p) { p.paused = true; });
  // The wait while paused looks again on the clock, so a moving clock shows it is waiting.
  std::thread copier([&] { (void)copy(); });
  int64_t start = clock_.monotonic_ms();
  while (clock_.monotonic_ms() - start < 3'000) std::this_thread::yield();
  // No file has been named yet, which shows that the pause is checked before a file is taken up
  // and not after.
  EXPECT_EQ(progress_.copy().current, "");
  EXPECT_FALSE(pc.pc().exists(in_backup("Internal shared storage\\DCIM\\a.jpg")));
  progress_.with([](Progress& p) { p.paused = false; });
  // The copy uses the fixture's progress and the machine, so it has to end before the results are
  // read and before pc goes away.
  copier.join();
  EXPECT_EQ(progress_.copy().current, "a.jpg");
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\a.jpg")), "abc");
}

// Pauses the job as the first block of a file comes off the phone.
class PausingMachine : public hv::testing::ForwardingMachine {
 public:
  PausingMachine(platform::Machine& inner, Locked<Progress>& progress)
      : ForwardingMachine(inner), progress_(progress) {}
  // The one call that is changed: the device is wrapped so that its streams can be wrapped in
  // turn. A failure to open is passed on as it came.
  platform::DeviceResult<std::unique_ptr<platform::PortableDevice>> open_portable_device(
      std::string_view id) override {
    auto device = ForwardingMachine::open_portable_device(id);
    if (!device) return device;
    return std::unique_ptr<platform::PortableDevice>(
        std::make_unique<Device>(std::move(*device), progress_));
  }

 private:
  class Stream : public platform::DeviceStream {
   public:
    Stream(std::unique_ptr<platform::DeviceStream> inner, Locked<Progress>& progress)
        : inner_(std::move(inner)), progress_(progress) {}
    uint32_t optimal_buffer_size() const override { return inner_->optimal_buffer_size(); }
    platform::DeviceResult<size_t> read(char* buf, size_t n) override {
      // The block is read before the pause is set, so the copy already holds these bytes and has
      // to stop at its next check.
      auto got = inner_->read(buf, n);
      // Pauses on the first read of a stream only. Without the flag the next block would pause the
      // job again after the test had let it go on.
      if (!paused_once_) progress_.with([](Progress& p) { p.paused = true; });
      paused_once_ = true;
      return got;
    }

   private:
    std::unique_ptr<platform::DeviceStream> inner_;
    Locked<Progress>& progress_;
    bool paused_once_ = false;
  };
  class Device : public platform::PortableDevice {
   public:
    Device(std::unique_ptr<platform::PortableDevice> inner, Locked<Progress>& progress)
        : inner_(std::move(inner)), progress_(progress) {}
    platform::DeviceResult<std::unique_ptr<platform::DeviceObjectList>> enum_objects(
        std::string_view parent) override {
      return inner_->enum_objects(parent);
    }
    platform::DeviceResult<platform::DeviceValues> get_values(
        std::string_view id, const std::vector<platform::DeviceKey>& keys) override {
      return inner_->get_values(id, keys);
    }
    platform::DeviceResult<std::unique_ptr<platform::DeviceStream>> open_stream(
        std::string_view id) override {
      auto stream = inner_->open_stream(id);
      // Both a failed open and an empty pointer go back unwrapped, since Stream calls its inner
      // stream without checking it.
      if (!stream || !*stream) return stream;
      return std::unique_ptr<platform::DeviceStream>(
          std::make_unique<Stream>(std::move(*stream), progress_));
    }
    void close() override { inner_->close(); }

   private:
    std::unique_ptr<platform::PortableDevice> inner_;
    Locked<Progress>& progress_;
  };

  // Held by reference, as in the device and stream it is handed to, so the progress must outlive
  // this machine. The fixture's member does.
  Locked<Progress>& progress_;
};

TEST_F(PhoneCopyTest, PauseHoldsTheCopyBetweenBlocksOfALargeFile) {
  PhonePc pc;
  // Three blocks of 262'144 bytes, 786'432 in all, so there is still something to copy after the
  // pause that follows the first block.
  const std::string video(3 * 262'144, 'v');
  pc.put("Internal shared storage/DCIM/big.mp4", video);
  // Declared after pc, whose machine it wraps, so it is removed first when the test ends.
  platform::ScopedMachine pausing(std::make_unique<PausingMachine>(pc.pc().machine(), progress_));
  // Lets the waiting loop end if the copy finishes without pausing. The clock would then stand
  // still and the loop would spin for ever. It is atomic because two threads use it.
  std::atomic<bool> ended = false;
  std::thread copier([&] {
    (void)copy();
    ended = true;
  });
  // Waiting while paused moves the clock, so a clock 3 s on shows the copy holding mid-file.
  int64_t start = clock_.monotonic_ms();
  while (!ended && clock_.monotonic_ms() - start < 3'000) std::this_thread::yield();
  EXPECT_FALSE(ended);
  EXPECT_EQ(progress_.copy().current, "big.mp4");
  // Exactly one block counted: the one already read when the pause was set.
  EXPECT_EQ(progress_.copy().done, 262'144u);
  progress_.with([](Progress& p) { p.paused = false; });
  copier.join();
  EXPECT_EQ(progress_.copy().done, video.size());
  // The content is compared as well, so a block lost or written twice around the pause would show.
  EXPECT_EQ(pc.pc().read(in_backup("Internal shared storage\\DCIM\\big.mp4")), video);
}

}  // namespace
}  // namespace hv
