/*
 * Checks the look at a plugged-in phone, which counts its files, and the count of its folder in
 * the backup. A PhonePc describes a PC with one Android phone, phone_look reads that phone by its
 * key, and list_phones then gives the same look back. Looks outlive a single call, so the fixture
 * forgets them before and after each of its tests and installs a clock that gives fixed stamps.
 * The CountFolder tests call count_folder directly and install their own clocks, because its
 * deadline is a reading of the monotonic clock.
 */
#include "phones/phone_look.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "phone_pc.h"
#include "phones/phone_list.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "records/settings_file.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::PhonePc;

// Unix time stands still; monotonic time moves on by `step_ms` at every reading.
class SteppingClock : public platform::Clock {
 public:
  explicit SteppingClock(int64_t step_ms) : step_ms_(step_ms) {}
  int64_t unix_ms() override { return 1'700'000'000'000; }
  // Adds the step before returning, so with a step of 1000 the first reading is 1'001'000.
  int64_t monotonic_ms() override { return mono_ += step_ms_; }
  void sleep_ms(int64_t) override {}

 private:
  int64_t step_ms_;
  int64_t mono_ = 1'000'000;
};

class PhoneLookTest : public ::testing::Test {
 protected:
  PhoneLookTest() { forget_phone_looks(); }
  ~PhoneLookTest() override { forget_phone_looks(); }

  // Remembers the Pixel with a backup place on E:, so its folder in the backup is
  // E:\Family\Phones\Pixel 8.
  void remember_with_backup(PhonePc& pc) {
    // The settings must hold the key that discovery gives this phone, so the PhonePc has to exist
    // before this runs.
    std::string key = list_plugged_phones().at(0).key;
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", "Family"};
      PhoneSetting phone;
      phone.key = key;
      phone.name = "Pixel 8";
      phone.kind = PhoneKind::kAndroid;
      phone.folder = "Pixel 8";
      s.phones = {phone};
      return {};
    }));
    // These three files hold 5 + 3 + 1 = 9 bytes, the counts expected for the backup; notes.txt
    // counts although it is not media.
    pc.pc().write("E:\\Family\\Phones\\Pixel 8\\2023-01\\a.jpg", "12345");
    pc.pc().write("E:\\Family\\Phones\\Pixel 8\\2024-05\\b.jpg", "123");
    pc.pc().write("E:\\Family\\Phones\\Pixel 8\\notes.txt", "1");
  }

  platform::ManualClock clock_;
  // Declared after clock_, so it is destroyed first and never leaves a dead clock installed.
  platform::ScopedClock clock_installed_{clock_};
};

TEST_F(PhoneLookTest, LooksAtThePhoneAndCountsItsFolderInTheBackup) {
  PhonePc pc(
      json{{"storages", {{"Internal shared storage", {{"capacity", 1000}, {"free", 400}}}}}});
  // Four files of 4 + 6 + 2 + 1 = 13 bytes, three of them media. The text file must not push the
  // newest month to 2099-12.
  pc.put("Internal shared storage/DCIM/Camera/IMG_20230105_1.jpg", "aaaa");
  pc.put("Internal shared storage/DCIM/Camera/IMG_20240312_2.mp4", "bbbbbb");
  pc.put("Internal shared storage/DCIM/Camera/cover.jpg", "cc");        // media without a month
  pc.put("Internal shared storage/DCIM/Camera/IMG_20991231.txt", "d");  // not media
  remember_with_backup(pc);
  const std::string key = list_plugged_phones().at(0).key;

  auto info = phone_look(key);
  ASSERT_TRUE(info) << info.error();
  const PhoneLook expected{4, 13, 3, "2023-01", "2024-03", 1000, 400, "", 1'700'000'000};
  EXPECT_EQ(info->look, expected);
  EXPECT_EQ(info->on_drive_files, 3u);
  EXPECT_EQ(info->on_drive_bytes, 9u);
  EXPECT_EQ(info->model, "Pixel 8");

  // Kept for every later list; a new look replaces it.
  EXPECT_EQ(list_phones().at(0).info.look, expected);
  pc.put("Internal shared storage/DCIM/Camera/IMG_20250101.jpg", "e");
  // The stamp is Unix time in whole seconds, so 60'000 ms later it must read 60 more.
  clock_.advance_ms(60'000);
  ASSERT_TRUE(phone_look(key));
  EXPECT_EQ(list_phones().at(0).info.look->files, 5u);
  EXPECT_EQ(list_phones().at(0).info.look->newest, "2025-01");
  EXPECT_EQ(list_phones().at(0).info.look->at, 1'700'000'060);
}

TEST_F(PhoneLookTest, WhatStandsInTheWayBecomesTheProblem) {
  {
    PhonePc pc(json{{"sharing", false}});
    auto info = phone_look(list_plugged_phones().at(0).key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->look, (PhoneLook{0, 0, 0, "", "", 0, 0,
                                     "The phone is not sharing its files yet.", 1'700'000'000}));
    EXPECT_EQ(info->on_drive_files, 0u);  // no backup place: no walk
  }
  {
    // A fault in opening the phone still gives a successful result: the counts stay zero, the
    // stamp is set and the reason goes into the problem text.
    PhonePc pc(json{{"faults", {{{"op", "open"}, {"code", 2147942405}}}}});
    pc.put("Internal shared storage/DCIM/a.jpg");
    auto phones = list_plugged_phones();
    ASSERT_EQ(phones.size(), 1u);
    auto info = phone_look(phones[0].key);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->look);
    EXPECT_EQ(info->look->files, 0u);
    EXPECT_EQ(info->look->at, 1'700'000'000);
    EXPECT_TRUE(info->look->problem.starts_with("Could not open the phone")) << info->look->problem;
  }
}

TEST_F(PhoneLookTest, AKeyNotPluggedInChangesNothing) {
  PhonePc pc;
  auto info = phone_look("0123456789abcdef");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "That phone is not plugged in now.");
  // The failed look must leave nothing behind, neither under the unknown key nor on the phone that
  // is plugged in.
  EXPECT_FALSE(stored_phone_look("0123456789abcdef"));
  EXPECT_FALSE(list_phones().at(0).info.look);
}

TEST(CountFolder, LinksCountAsFilesAndAreNeverEntered) {
  PhonePc pc;
  pc.pc().write("E:\\Family\\Phones\\P\\a.jpg", "1234");
  pc.pc().write("E:\\Big\\x.bin", "0123456789");
  pc.pc().write("E:\\Big\\y.bin", "0123456789");
  // The link leads to a folder with 20 bytes in two files, which would show in the counts if the
  // walk went through it.
  std::filesystem::create_directory_symlink(pc.pc().host("E:\\Big"),
                                            pc.pc().host("E:\\Family\\Phones\\P\\big"));
  auto link = platform::machine().metadata("E:\\Family\\Phones\\P\\big", false);
  ASSERT_TRUE(link && link->is_link());
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  // Two entries: a.jpg with 4 bytes and the link with its own size. A missing folder, below, gives
  // zero counts and no error.
  EXPECT_EQ(count_folder("E:\\Family\\Phones\\P", clock.monotonic_ms() + kLookWalkMs),
            (FolderCount{2, 4 + link->size}));
  EXPECT_EQ(count_folder("E:\\Family\\Phones\\Missing", clock.monotonic_ms() + kLookWalkMs),
            FolderCount{});
}

TEST(CountFolder, StopsAtTheDeadlineWithTheCountsSoFar) {
  PhonePc pc;
  std::string folder = "E:\\Deep";
  for (int level = 0; level < 6; ++level) {
    pc.pc().write(folder + "\\f.txt", "ab");
    folder += "\\d";
  }
  // Every reading of the clock is a second later: the folders read at +1 s, +2 s and +3 s
  // are counted, the look at +4 s stops the walk.
  SteppingClock clock(1000);
  platform::ScopedClock installed(clock);
  // This takes the first reading, 1'001'000, so the walk's own readings begin one second after the
  // start.
  const int64_t start = clock.monotonic_ms();
  EXPECT_EQ(count_folder("E:\\Deep", start + kLookWalkMs), (FolderCount{3, 6}));
}

}  // namespace
}  // namespace hv
