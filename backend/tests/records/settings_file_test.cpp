/*
 * Checks how settings.json is found, read, written and changed on a TempPc. load_settings gives
 * the defaults for a missing or damaged file and leaves the file as it is; update_settings loads,
 * applies a change and writes, first moving damaged text aside so its bytes survive. Tests that
 * look at the set-aside name fix clock and zone first. Two tests run threads against the one file,
 * to show that changes do not overwrite each other and that a reader meets complete text.
 */
#include "records/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caches/caches.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "testing/temp_pc.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

constexpr char kDataDir[] = "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup";
constexpr char kSettingsFile[] = "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\settings.json";

TEST(AppDataDir, LivesUnderRoamingAppDataAndIsCreated) {
  testing::TempPc pc;
  EXPECT_FALSE(pc.exists(kDataDir));
  // Asking for the path creates the folder; the check before shows that nothing else had.
  EXPECT_EQ(app_data_dir(), kDataDir);
  EXPECT_TRUE(pc.exists(kDataDir));
  EXPECT_EQ(settings_path(), kSettingsFile);
  EXPECT_EQ(terms_path(), std::string(kDataDir) + "\\terms.json");
}

TEST(AppDataDir, FallsBackToTheCurrentFolderWhichTheMachineRefuses) {
  testing::TempPc pc(nlohmann::json::parse(R"({"known_folders": {"RoamingAppData": null}})"));
  // A relative path is refused by the machine: nothing lands in the process's working folder.
  const std::filesystem::path previous = std::filesystem::current_path();
  // Moves into the temporary folder, so that a folder made by mistake would land there.
  std::filesystem::current_path(pc.dir());
  const std::string dir = app_data_dir();
  // Looked up while the working folder is still changed, since the path is relative.
  const bool made = std::filesystem::exists("Holvanta Backup");
  std::filesystem::current_path(previous);
  EXPECT_EQ(dir, ".\\Holvanta Backup");
  EXPECT_FALSE(made);
}

TEST(LoadSettings, MissingFileGivesDefaultsAndWritesNothing) {
  testing::TempPc pc;
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_TRUE(pc.exists(kDataDir));
  EXPECT_FALSE(pc.exists(kSettingsFile));
}

TEST(LoadSettings, DropsStoredPathsThatCouldClimbAndKeepsTheRest) {
  testing::TempPc pc;
  const std::string dotdot = ".\xEF\x80\xAE";  // ".." on the host
  // Each list loses its bad entries and keeps the good: picked keeps Documents, extra keeps
  // D:\Photos. The entry D:\a\\b goes for its empty part. A climbing folder in dest drops the
  // whole dest, while a phone stays with its folder emptied, so its name is kept.
  nlohmann::json stored = {
      {"mode", "pick"},
      {"picked", {"Documents", "..", dotdot}},
      {"extra", {"C:\\Users\\Ann\\Documents\\..", "D:\\Photos", "D:\\a\\\\b", "D:\\" + dotdot}},
      {"dest", {{"root", "E:\\"}, {"kind", "removable"}, {"label", "Backup"}, {"folder", ".."}}},
      {"phones",
       {{{"key", "p1"}, {"name", "Pixel"}, {"folder", dotdot}},
        {{"key", "p2"}, {"name", "Moto"}, {"folder", "Moto"}}}},
      {"setup_done", true}};
  pc.write(kSettingsFile, stored.dump());
  Settings s = load_settings();
  EXPECT_EQ(s.picked, std::vector<std::string>{"Documents"});
  EXPECT_EQ(s.extra, std::vector<std::string>{"D:\\Photos"});
  EXPECT_FALSE(s.dest);
  ASSERT_EQ(s.phones.size(), 2u);
  EXPECT_EQ(s.phones[0].folder, "");
  EXPECT_EQ(s.phones[0].name, "Pixel");
  EXPECT_EQ(s.phones[1].folder, "Moto");
  EXPECT_TRUE(s.setup_done);
}

size_t machine_entries(const char* dir) { return platform::machine().list_dir(dir)->size(); }

PhoneSetting phone_setting(const std::string& key, bool on = false) {
  PhoneSetting phone;
  phone.key = key;
  phone.on = on;
  return phone;
}

// One text for the file and what it should change in the default settings; a text that is refused
// changes nothing.
struct TextCase {
  const char* name;
  std::string text;
  std::function<void(Settings&)> expect;  // applied to the defaults
};

TEST(LoadSettings, ReadsTextsStrictly) {
  auto defaults = [](Settings&) {};
  // A fault anywhere refuses the whole text, and no field is saved from it. Faults include a
  // repeated known key, a number outside its type (256 for month_day, 4294967296 for every_hours),
  // 1.0 for an integer and null for a list. Unknown keys are skipped, even repeated or nested
  // 100,000 deep. null is taken for dest, but not for a phone's last.
  const std::vector<TextCase> cases = {
      {"empty", "", defaults},
      {"white space", " \t\r\n ", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"mode\":\"pick\"}", defaults},
      {"empty object", "{}", defaults},
      {"two fields", R"({"freq":"weekly","days":[0,6]})",
       [](Settings& s) {
         s.freq = "weekly";
         s.days = {0, 6};
       }},
      {"unknown keys", R"({"Mode":"pick","other":{"a":[1,{"b":null}]},"mode":"pick"})",
       [](Settings& s) { s.mode = "pick"; }},
      {"repeated unknown key", R"({"mode":"pick","x":1,"x":2})",
       [](Settings& s) { s.mode = "pick"; }},
      {"deep unknown value",
       R"({"other":)" + std::string(100'000, '[') + std::string(100'000, ']') +
           R"(,"phones":[{"key":"k","last":{"x":[[[[{"y":1,"y":2}]]]]}}]})",
       [](Settings& s) { s.phones = {phone_setting("k")}; }},
      {"repeated field", R"({"mode":"pick","mode":"all"})", defaults},
      {"u8 too big", R"({"month_day":256})", defaults},
      {"u8 negative", R"({"month_day":-1})", defaults},
      {"u8 with fraction", R"({"month_day":1.0})", defaults},
      {"u32 too big", R"({"every_hours":4294967296})", defaults},
      {"u32 largest", R"({"every_hours":4294967295})",
       [](Settings& s) { s.every_hours = 4294967295u; }},
      {"days read as written", R"({"days":[9,200]})",
       [](Settings& s) {
         // No narrower range is applied on reading: 9 and 200 come through unchanged, unlike
         // month_day 256, which does not fit its type.
         s.days = {9, 200};
       }},
      {"null list", R"({"picked":null})", defaults},
      {"null last", R"({"phones":[{"key":"k","last":null}]})", defaults},
      {"phone with two keys", R"({"phones":[{"key":"k","on":true}]})",
       [](Settings& s) { s.phones = {phone_setting("k", true)}; }},
      {"null dest", R"({"dest":null,"setup_done":true})", [](Settings& s) { s.setup_done = true; }},
      {"dest without folder", R"({"dest":{"root":"E:\\","kind":"removable"}})",
       [](Settings& s) {
         s.dest = Dest{"E:\\", PlaceKind::kRemovable, "", ""};
       }},
      {"trailing text", R"({"mode":"pick"} x)", defaults},
      {"trailing comma", R"({"mode":"pick",})", defaults},
      {"not UTF-8", "{\"mode\":\"\xFF\"}", defaults},
      {"not an object", "\"all\"", defaults},
      {"array of 19",
       R"(["pick",["Documents"],["D:\\Data"],{"root":"E:\\","kind":"removable","label":"USB",
          "folder":""},true,false,"weekly",6,[2],"nth",3,2,0,["2025-03-07"],480,true,2,[],false])",
       [](Settings& s) {
         // An array gives the fields by position, in the order they are named here, which is also
         // their order in Settings. Moving a field there could change what such an array means.
         s = Settings{.mode = "pick",
                      .picked = {"Documents"},
                      .extra = {"D:\\Data"},
                      .dest = Dest{"E:\\", PlaceKind::kRemovable, "USB", ""},
                      .eject_after = true,
                      .watch_drive = false,
                      .freq = "weekly",
                      .every_hours = 6,
                      .days = {2},
                      .month_mode = "nth",
                      .month_day = 3,
                      .month_nth = 2,
                      .month_wday = 0,
                      .dates = {"2025-03-07"},
                      .at_min = 480,
                      .setup_done = true,
                      .terms_accepted = 2,
                      .phones = {},
                      .cloud_fetch = false};
       }},
      {"array of 3", R"(["pick",["Music"],[]])",
       [](Settings& s) {
         // A short array sets the leading fields and leaves the rest at their defaults; the one
         // with 21 elements is refused.
         s.mode = "pick";
         s.picked = {"Music"};
       }},
      {"array of 21", R"(["pick",[],[],null,true,false,"weekly",6,[2],"nth",3,2,0,[],480,true,2,
          [],false,1,1])",
       defaults},
  };
  testing::TempPc pc;
  for (const TextCase& c : cases) {
    pc.write(kSettingsFile, c.text);
    Settings expected = default_settings();
    c.expect(expected);
    EXPECT_EQ(load_settings(), expected) << c.name;
    // Damaged text stays where it is after a load; it is the update that moves it aside.
    EXPECT_EQ(pc.read(kSettingsFile), c.text) << c.name << ": reading changed the file";
  }
}

TEST(WriteSettings, DefaultsHaveTheirExactText) {
  testing::TempPc pc;
  ASSERT_TRUE(write_settings(default_settings()));
  const std::string text = pc.read(kSettingsFile);
  EXPECT_EQ(text, R"({
  "mode": "all",
  "picked": [],
  "extra": [],
  "dest": null,
  "eject_after": false,
  "watch_drive": true,
  "freq": "daily",
  "every_hours": 4,
  "days": [
    1,
    3,
    5
  ],
  "month_mode": "day",
  "month_day": 1,
  "month_nth": 1,
  "month_wday": 6,
  "dates": [],
  "at_min": 1200,
  "setup_done": false,
  "terms_accepted": 0,
  "phones": [],
  "cloud_fetch": true
})");
  EXPECT_EQ(text.size(), 385u);
  // 24 line breaks make 25 lines, as the text does not end in one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 25);
}

// Holds quotes, a tab, a line break, a control character, non-ASCII text, the largest 32-bit and
// 64-bit counts and a negative time. days and dates are out of order and must come back that way,
// unsorted.
Settings full_settings() {
  Settings s;
  s.mode = "pick";
  s.picked = {"Documents", "Fotos \"2024\"", "Été\tnotes\n"};
  s.extra = {"D:\\Data\\Ünïcødé 日本", std::string("bell\x01") + "/slash"};
  s.dest = Dest{
      .root = "E:\\", .kind = PlaceKind::kRemovable, .label = "Backup", .folder = "Ann's Backup"};
  s.days = {6, 0, 3};
  s.dates = {"2025-03-07", "2024-12-31"};
  s.terms_accepted = 4294967295u;
  PhoneRun last{.name = "Ann's iPhone",
                .files = 18446744073709551615ull,
                .bytes = 42,
                .oldest = "2019-04",
                .newest = "2025-02",
                .folder = "E:\\Ann's Backup\\Phones\\iPhone",
                .problem = "",
                .errors = {"IMG_0001.HEIC: could not be read", "b\\c"}};
  s.phones = {PhoneSetting{.key = "apple:1",
                           .name = "iPhone",
                           .kind = PhoneKind::kIphone,
                           .folder = "iPhone",
                           .on = true,
                           .last_ok = -5,
                           .last_try = 1700000000,
                           .last = last},
              phone_setting("android:2")};
  return s;
}

TEST(WriteSettings, RoundTripsEveryFieldAndEscapes) {
  testing::TempPc pc;
  const Settings s = full_settings();
  ASSERT_TRUE(write_settings(s));
  // Compares whole structures; the text checks after it pin the form, which matching mistakes in
  // writer and reader would hide.
  EXPECT_EQ(load_settings(), s);
  const std::string text = pc.read(kSettingsFile);
  EXPECT_NE(text.find(R"("root": "E:\\",)"), std::string::npos);
  EXPECT_NE(text.find(R"("Fotos \"2024\"")"), std::string::npos);
  EXPECT_NE(text.find(R"("Été\tnotes\n")"), std::string::npos);
  EXPECT_NE(text.find(R"("bell\u0001/slash")"), std::string::npos);
  EXPECT_NE(text.find("\"last_ok\": -5,"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(WriteSettings, PlaceVolumeIsWrittenOnlyWhenKnown) {
  testing::TempPc pc;
  Settings s;
  s.dest = Dest{.root = "E:\\", .kind = PlaceKind::kRemovable, .label = "Backup", .folder = ""};
  ASSERT_TRUE(write_settings(s));
  // Searches the whole file: an unset volume gives no key at all, not a null or empty one.
  EXPECT_EQ(pc.read(kSettingsFile).find("volume"), std::string::npos);
  EXPECT_EQ(load_settings(), s);

  s.dest->volume = "uuid:0b7e-51c2";
  ASSERT_TRUE(write_settings(s));
  // The expected text spans lines and includes the indentation, so it also fixes volume as the
  // last key of dest.
  EXPECT_NE(pc.read(kSettingsFile).find(R"("folder": "",
    "volume": "uuid:0b7e-51c2"
  })"),
            std::string::npos);
  EXPECT_EQ(load_settings(), s);
}

TEST(WriteSettings, FailureGivesTheSystemTextAndStillDropsTheReport) {
  testing::TempPc pc;
  pc.mkdir(kSettingsFile);  // a folder where the file belongs: it cannot be replaced
  // Stored under the current epoch, so a miss afterwards means that the write dropped it, even
  // though it failed.
  report_slot().put(std::make_shared<const int>(1), 0, report_slot().epoch());
  Result<void> wrote = write_settings(default_settings());
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "Access is denied. (os error 5)");
  EXPECT_FALSE(report_slot().get<int>());
}

TEST(UpdateSettings, DamagedFileGivesDefaultsPlusTheChange) {
  testing::TempPc pc;
  // mode appears twice with the same value, and that is still damage. setup_done could be read by
  // itself but is not saved: the result starts from the defaults.
  pc.write(kSettingsFile, R"({"mode":"pick","mode":"pick","setup_done":true})");
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.freq = "manual";
    return {};
  }));
  Settings expected = default_settings();
  expected.freq = "manual";
  EXPECT_EQ(load_settings(), expected);
}

TEST(UpdateSettings, DamagedFileIsKeptAsideWithItsBytes) {
  testing::ZoneGuard zone("America/New_York");
  // 01:02:03 UTC on 7 March is 20:02:03 on 6 March in New York, five hours behind in winter, so
  // the stamp is local time.
  platform::ManualClock clock(testing::utc(2025, 3, 7, 1, 2, 3) * 1000);
  platform::ScopedClock installed(clock);
  const std::string aside = std::string(kSettingsFile) + ".damaged-20250306-200203";
  auto change = [](Settings& s) -> Result<void> {
    s.freq = "manual";
    return {};
  };
  Settings changed = default_settings();
  changed.freq = "manual";
  const std::string damaged[] = {
      "\xEF\xBB\xBF{\"mode\":\"pick\",\"setup_done\":true}",
      R"({"mode":"pick","mode":"pick","setup_done":true})",
      "{\"mode\":\"\xFF\"}",
  };
  for (const std::string& text : damaged) {
    testing::TempPc pc;
    pc.write(kSettingsFile, text);
    ASSERT_TRUE(update_settings(change));
    EXPECT_EQ(pc.read(aside), text);
    EXPECT_EQ(load_settings(), changed);
    // A good file is replaced as before, and a second damaged one in the same second keeps
    // the first.
    ASSERT_TRUE(update_settings(change));
    // The added space keeps the text damaged but makes its bytes differ, so the two asides can be
    // told apart. The second finds the name taken and gets -2.
    pc.write(kSettingsFile, text + " ");
    ASSERT_TRUE(update_settings(change));
    EXPECT_EQ(pc.read(aside), text);
    EXPECT_EQ(pc.read(aside + "-2"), text + " ");
    // settings.json and the two asides: updating the good file added none, and no temporary file
    // remains.
    EXPECT_EQ(machine_entries(kDataDir), 3u);
  }
}

TEST(UpdateSettings, NothingIsWrittenOverAFileThatCannotBeSetAside) {
  // Makes a rename of settings.json fail with code 32, so the damaged file cannot be moved.
  testing::TempPc pc(nlohmann::json::parse(
      R"({"faults": [{"path": "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\)"
      R"(settings.json", "op": "rename", "code": 32}]})"));
  pc.write(kSettingsFile, "{\"mode\":\"pick\",}");
  Result<void> updated = update_settings([](Settings& s) -> Result<void> {
    s.freq = "manual";
    return {};
  });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(),
            "The process cannot access the file because it is being used by another process. "
            "(os error 32)");
  // The update gives up before writing, since the damaged text would otherwise be lost; the caller
  // gets the rename's error.
  EXPECT_EQ(pc.read(kSettingsFile), "{\"mode\":\"pick\",}");
}

TEST(UpdateSettings, AnEmptyFileHoldsNothingToKeep) {
  testing::TempPc pc;
  // Empty text also reads as the defaults, but there are no bytes to keep, so the folder ends up
  // with settings.json and no aside.
  pc.write(kSettingsFile, "");
  ASSERT_TRUE(update_settings([](Settings&) -> Result<void> { return {}; }));
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(machine_entries(kDataDir), 1u);
}

TEST(UpdateSettings, RefusedChangeWritesNothing) {
  testing::TempPc pc;
  Result<void> updated = update_settings([](Settings& s) -> Result<void> {
    // The change is made before the refusal and must not reach the file.
    s.mode = "pick";
    return fail("That phone is not plugged in any more.");
  });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "That phone is not plugged in any more.");
  EXPECT_FALSE(pc.exists(kSettingsFile));
}

TEST(UpdateSettings, ConcurrentChangesToDifferentFieldsAreAllKept) {
  testing::TempPc pc;
  constexpr int kRounds = 30;
  // Each change builds on the value it finds, so one that starts from an outdated load would wipe
  // out another thread's. update_settings has to keep others out from its load to its write.
  const std::vector<std::function<void(Settings&, int)>> changes = {
      [](Settings& s, int) { ++s.every_hours; },
      [](Settings& s, int) { ++s.at_min; },
      [](Settings& s, int) { ++s.terms_accepted; },
      [](Settings& s, int i) { s.extra.push_back("D:\\" + std::to_string(i)); },
      [](Settings& s, int i) { s.phones.push_back(phone_setting(std::to_string(i))); },
  };
  std::vector<std::thread> threads;
  for (const auto& change : changes) {
    // Captures change by reference: it names an element of changes, which outlives the threads
    // because they are joined below.
    threads.emplace_back([&change] {
      for (int i = 0; i < kRounds; ++i) {
        Result<void> updated = update_settings([&](Settings& s) -> Result<void> {
          change(s, i);
          return {};
        });
        EXPECT_TRUE(updated);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const Settings s = load_settings();
  // The defaults are 4, 1200 and 0, so 30 rounds give 34, 1230 and 30; a lost update would leave a
  // number short.
  EXPECT_EQ(s.every_hours, 4u + kRounds);
  EXPECT_EQ(s.at_min, 1200u + kRounds);
  EXPECT_EQ(s.terms_accepted, static_cast<uint32_t>(kRounds));
  ASSERT_EQ(s.extra.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(s.extra.back(), "D:\\" + std::to_string(kRounds - 1));
  EXPECT_EQ(s.phones.size(), static_cast<size_t>(kRounds));
}

TEST(WriteSettings, ReaderNeverSeesAHalfWrittenFile) {
  testing::TempPc pc;
  const Settings s = full_settings();
  ASSERT_TRUE(write_settings(s));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The same settings are written again and again, so a load that differs means the reader met a
    // file that was incomplete, missing or unreadable.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(write_settings(s));
    done = true;
  });
  int damaged_reads = 0;
  while (!done) {
    if (load_settings() != s) ++damaged_reads;
  }
  // Joined before the count is checked; a std::thread destroyed while still joinable would end the
  // program.
  writer.join();
  EXPECT_EQ(damaged_reads, 0);
}

}  // namespace
}  // namespace hv
