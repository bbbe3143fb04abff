#include "engine/backup_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "caches/caches.h"
#include "engine/backup_folder_lock.h"
#include "engine/backup_run_fixture.h"
#include "engine/older_copies.h"
#include "engine/search_index.h"
#include "jobs/job_control.h"
#include "platform/clock.h"
#include "platform/host/host_machine.h"
#include "platform/machine.h"
#include "records/history.h"
#include "testing/drive_snapshot.h"
#include "testing/env_guard.h"
#include "testing/forwarding_machine.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::BackupRunTest;
using testing::kBackup;
using testing::kDocs;

constexpr char kLock[] = "E:\\Ann's Backup\\.holvanta-lock";

// What a lock of the older form holds: the computer's name and the process's id.
std::string lock_text(std::string_view host, uint32_t pid) {
  return json{{"host", host}, {"pid", pid}}.dump();
}

// What a run's lock holds for the process `pid` of the machine: its names, its boot and start.
std::string lock_of(uint32_t pid) {
  auto& m = platform::desktop();
  return dump_compact(to_json(LockHolder{.host = "ANN-PC",
                                         .pid = pid,
                                         .machine = m.machine_id(),
                                         .boot = m.boot_id(),
                                         .started = m.process_start(pid)}));
}

using testing::ended_process;

std::string held_text(std::string_view host) {
  return "This backup is being written by another copy of Holvanta Backup (on " +
         std::string(host) + "). Try again when it has finished.";
}

TEST_F(BackupRunTest, FirstBackupThenAChangeAndADelete) {
  save_usb();
  pc_.write(std::string(kDocs) + "\\a.txt", "alpha");
  pc_.write(std::string(kDocs) + "\\Taxes\\2023.pdf", "pdf");
  auto first = run();
  const Job job = first.job->copy();
  ASSERT_TRUE(job.result) << error_of(first);
  EXPECT_EQ((*job.result)["message"], "Finished");
  EXPECT_EQ((*job.result)["files_new"], 2);
  EXPECT_EQ(job.est_files, 2u);
  EXPECT_EQ(job.phase, "Backing up");
  Progress p = first.progress->copy();
  EXPECT_EQ(p.title, "Copying files");
  EXPECT_EQ(p.done, 8u);
  EXPECT_EQ(p.total, 8u);
  EXPECT_EQ(pc_.read(std::string(kBackup) + "\\Documents\\Taxes\\2023.pdf"), "pdf");
  EXPECT_EQ(load_recent().copied.size(), 2u);
  auto history = load_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].ok);
  EXPECT_EQ(history[0].dest, "E:\\");
  EXPECT_EQ(history[0].place, kBackup);
  // Made at once, so the folder is known for a backup by its older copies.
  EXPECT_TRUE(pc_.exists(std::string(kBackup) + "\\Older copies"));

  pc_.write(std::string(kDocs) + "\\a.txt", "alpha, longer now");
  ASSERT_TRUE(platform::machine().remove_tree(std::string(kDocs) + "\\Taxes"));
  auto second = run();
  ASSERT_TRUE(second.job->copy().result) << error_of(second);
  auto run2 = load_history()[0];
  EXPECT_EQ(run2.files_changed, 1u);
  EXPECT_EQ(run2.files_new, 0u);
  EXPECT_EQ(pc_.read(std::string(kBackup) + "\\Documents\\a.txt"), "alpha, longer now");
  auto sets = list_older_copies(kBackup);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(pc_.read(sets[0].path + "\\Documents\\a.txt"), "alpha");
  EXPECT_EQ(pc_.read(sets[0].path + "\\Documents\\Taxes\\2023.pdf"), "pdf");
  // The folder the move emptied is gone from the current copy.
  EXPECT_FALSE(pc_.exists(std::string(kBackup) + "\\Documents\\Taxes"));
}

TEST_F(BackupRunTest, StopsBeforeCopyingWithTheirTexts) {
  auto none = run();
  EXPECT_EQ(error_of(none), "Pick where to keep the backup first.");
  auto failed = load_history().at(0);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "Pick where to keep the backup first.");
  EXPECT_EQ(failed.dest, "");
  EXPECT_EQ(failed.place, "");

  pc_.machine().set_present('E', false);
  save_usb();
  EXPECT_EQ(error_of(run()), "Backup is not plugged in. Plug it in and click Back up now.");
  EXPECT_EQ(load_history().size(), 2u);
  EXPECT_EQ(load_history().at(0).place, kBackup);  // the place it was to go to
}

// Every file under a host folder, as paths relative to it.
std::set<std::string> host_files(const std::string& dir) {
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    files.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return files;
}

TEST_F(BackupRunTest, AnotherStickAtThePlacesLetterIsNotPluggedIn) {
  const std::string backup_stick = pc_.dir() + "/E", stranger = pc_.dir() + "/stranger";
  pc_.machine().replace_volume('E', backup_stick, "uuid:stick-1");
  save_place({"E:\\", PlaceKind::kRemovable, "Backup", "", "uuid:stick-1"});
  pc_.write(std::string(kDocs) + "\\a.txt", "alpha");

  // Same letter, same label, another volume.
  pc_.machine().replace_volume('E', stranger, "uuid:stick-2");
  pc_.write("E:\\Holiday.jpg", "theirs");
  EXPECT_EQ(error_of(run()),
            "Another drive named Backup is plugged in, not the one that holds the backup. Plug it "
            "in and click Back up now.");
  EXPECT_EQ(host_files(stranger), std::set<std::string>{"Holiday.jpg"});

  pc_.machine().replace_volume('E', backup_stick, "uuid:stick-1");
  auto back = run();
  ASSERT_TRUE(back.job->copy().result) << error_of(back);
  EXPECT_EQ(pc_.read(std::string(kBackup) + "\\Documents\\a.txt"), "alpha");
  EXPECT_EQ(host_files(stranger), std::set<std::string>{"Holiday.jpg"});
}

TEST_F(BackupRunTest, ARunThatStopsAfterCopyingStillDropsTheCaches) {
  testing::TempPc pc(json::parse(R"({"faults": [
      {"path": "E:\\Ann's Backup\\Documents\\Sub\\b.txt.holvanta-copy", "op": "create",
       "code": 112}]})"));
  save_usb();
  // The folder's own files are copied before its sub-folders'.
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  pc.write(std::string(kDocs) + "\\Sub\\b.txt", "b");
  const uint64_t report = report_slot().epoch(), used = used_size_slot().epoch();
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {}, BackupOptions{.copy_workers = 1});
  EXPECT_EQ(error_of(state), "The backup drive is full.");
  EXPECT_EQ(pc.read(std::string(kBackup) + "\\Documents\\a.txt"), "a");
  EXPECT_GT(report_slot().epoch(), report);
  EXPECT_GT(used_size_slot().epoch(), used);
}

TEST_F(BackupRunTest, ALockedFileBecomesOneNote) {
  testing::TempPc pc(json::parse(R"({"faults": [
      {"path": "C:\\Users\\Ann\\Documents\\locked.docx", "op": "open", "code": 32}]})"));
  save_usb();
  pc.write(std::string(kDocs) + "\\locked.docx", "1234");
  pc.write(std::string(kDocs) + "\\fine.txt", "ok");
  auto state = run();
  auto result = state.job->copy().result;
  ASSERT_TRUE(result) << error_of(state);
  EXPECT_EQ((*result)["message"], "Finished, with 1 note");
  EXPECT_EQ((*result)["problems"][0],
            "C:\\Users\\Ann\\Documents\\locked.docx: could not be read, it may be open in a "
            "program (The process cannot access the file because it is being used by another "
            "process. (os error 32)).");
  EXPECT_EQ(state.progress->copy().done, 6u);
  EXPECT_EQ(state.progress->copy().errors.size(), 1u);
  EXPECT_FALSE(pc.exists(std::string(kBackup) + "\\Documents\\locked.docx.holvanta-copy"));
}

// On a PC that shows Linux paths the note, the search's folder and its errors read as the file
// manager shows them; the paths that go back in commands stay as the back end keeps them.
TEST_F(BackupRunTest, OnALinuxPcNotesAndHitsNameItsFolders) {
  testing::TempPc pc(json::parse(R"({"system": "linux",
      "drives": [{"letter": "C", "host": "C"},
                 {"letter": "E", "host": "E", "kind": "removable", "label": "NU5_EXFAT",
                  "mount": "/media/ann/NU5_EXFAT"}],
      "faults": [{"path": "C:\\Users\\Ann\\Documents\\locked.docx", "op": "open", "code": 32}]})"));
  save_usb();
  pc.write(std::string(kDocs) + "\\locked.docx", "1234");
  pc.write(std::string(kDocs) + "\\fine.txt", "ok");
  auto before = find_files("fine");
  ASSERT_FALSE(before);
  EXPECT_EQ(
      before.error(),
      "There is no backup in /media/ann/NU5_EXFAT/Ann's Backup yet. Click Back up now to make "
      "the first one.");

  auto state = run();
  auto result = state.job->copy().result;
  ASSERT_TRUE(result) << error_of(state);
  EXPECT_EQ((*result)["problems"],
            json::array({"/Users/Ann/Documents/locked.docx: could not be read, it may be open in a "
                         "program (The process cannot access the file because it is being used "
                         "by another process. (os error 32))."}));
  EXPECT_EQ((*result)["dest"], "E:\\");

  // The index is made from the run's changes once its job has ended.
  search_index_slot().wait_while_coming();
  auto found = find_files("fine");
  ASSERT_TRUE(found) << found.error();
  const json& hit = (*found)["files"][0];
  EXPECT_EQ(hit["folder"], "/Users/Ann/Documents");
  EXPECT_EQ(hit["path"], "Documents\\fine.txt");
  EXPECT_EQ(hit["versions"][0]["path"], std::string(kBackup) + "\\Documents\\fine.txt");
  // A build the search asked for ends before the machine it walks goes.
  EXPECT_TRUE(wait_for_index_builds(std::chrono::minutes(1)));
}

TEST_F(BackupRunTest, ACloudPlaceIsUnpinnedAndPhonesAreAsked) {
  save_place({"C:\\Users\\Ann\\OneDrive", PlaceKind::kCloud, "OneDrive", "Backup"});
  pc_.mkdir("C:\\Users\\Ann\\OneDrive");
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  std::string asked;
  auto state = run([&](const std::string& folder, const AppState&) {
    asked = folder;
    PhoneRun p;
    p.name = "Ann's phone";
    return std::vector<PhoneRun>{p};
  });
  auto result = state.job->copy().result;
  ASSERT_TRUE(result) << error_of(state);
  EXPECT_EQ(asked, "C:\\Users\\Ann\\OneDrive\\Backup");
  EXPECT_EQ((*result)["phones"][0]["name"], "Ann's phone");
  auto attrs = platform::machine().get_attributes(asked + "\\Documents\\a.txt");
  EXPECT_TRUE(*attrs & 0x100000);
  EXPECT_TRUE(*platform::machine().get_attributes(asked) & 0x100000);
}

TEST_F(BackupRunTest, AUsersFolderLinkedFromElsewhereIsBackedUpAndOtherLinksAreNoted) {
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.mode = "all";
    s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    return {};
  }));
  // Music lives on another disk and is linked back into the user folder, as Linux users do.
  pc_.write("C:\\Data\\Music\\song.mp3", "la");
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  std::filesystem::remove(pc_.host("C:\\Users\\Ann\\Music"));
  std::filesystem::create_directory_symlink("../../Data/Music", pc_.host("C:\\Users\\Ann\\Music"));
  std::filesystem::create_directory_symlink(pc_.host("C:\\Data"),
                                            pc_.host(std::string(kDocs) + "\\shortcut"));
  auto state = run();
  ASSERT_TRUE(state.job->copy().result) << error_of(state);
  EXPECT_EQ(pc_.read(std::string(kBackup) + "\\Music\\song.mp3"), "la");
  hv::Run last = load_history().at(0);
  EXPECT_EQ(last.problems, std::vector<std::string>{std::string(kDocs) +
                                                    "\\shortcut: this is a link to another place, "
                                                    "so it was left out."});
  EXPECT_EQ(last.missed_files, 0u);  // left out by rule, not for trouble
}

TEST_F(BackupRunTest, EmptyFoldersAreKeptWhileThePcHasThem) {
  save_usb();
  const std::string copies = std::string(kBackup) + "\\Documents";
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  pc_.write(std::string(kDocs) + "\\Emptied\\gone.txt", "g");
  pc_.mkdir(std::string(kDocs) + "\\Empty\\Inner");
  auto is_folder = [](const std::string& path) {
    auto info = platform::machine().metadata(path, false);
    return info && info->is_dir();
  };
  for (int round = 0; round < 2; ++round) {
    auto state = run();
    ASSERT_TRUE(state.job->copy().result) << error_of(state);
    EXPECT_TRUE(is_folder(copies + "\\Empty\\Inner")) << round;
    EXPECT_TRUE(list_older_copies(kBackup).empty());
  }
  // A folder whose files are gone keeps its copy folder, while their copies move out of it.
  std::filesystem::remove(pc_.host(std::string(kDocs) + "\\Emptied\\gone.txt"));
  ASSERT_TRUE(run().job->copy().result);
  EXPECT_TRUE(is_folder(copies + "\\Emptied"));
  EXPECT_FALSE(pc_.exists(copies + "\\Emptied\\gone.txt"));
  std::filesystem::remove_all(pc_.host(std::string(kDocs) + "\\Empty"));
  auto state = run();
  ASSERT_TRUE(state.job->copy().result) << error_of(state);
  EXPECT_FALSE(pc_.exists(copies + "\\Empty"));
  // The two runs' sets: one each, or one for both when they began in the same minute.
  auto sets = list_older_copies(kBackup);
  ASSERT_FALSE(sets.empty());
  EXPECT_TRUE(is_folder(sets.back().path + "\\Documents\\Empty\\Inner"));
  EXPECT_TRUE(pc_.exists(sets.front().path + "\\Documents\\Emptied\\gone.txt"));
}

TEST_F(BackupRunTest, FilesThePlaceRefusesAreNotesRunAfterRun) {
  const std::string docs = std::string(kBackup) + "\\Documents";
  const json faults = json::parse(R"([
      {"path": "E:\\Ann's Backup\\Documents\\a.txt.holvanta-copy", "op": "create", "code": 5},
      {"path": "E:\\Ann's Backup\\Documents\\b.txt.holvanta-copy", "op": "rename", "code": 5},
      {"path": "E:\\Ann's Backup\\Documents\\Sub", "op": "create_dir", "code": 5},
      {"path": "E:\\Ann's Backup\\Documents\\film.mkv.holvanta-copy", "op": "write",
       "code": 223}])");
  const std::string denied = " (Access is denied. (os error 5)).";
  const std::vector<std::string> notes = {
      docs + "\\a.txt: could not be written" + denied,
      docs + "\\b.txt: could not finish the copy" + denied,
      std::string(kDocs) +
          "\\film.mkv: this file is larger than 4 GB, which this drive's file system cannot hold.",
      docs + "\\Sub: could not make the folder" + denied};
  testing::TempPc pc(json{{"faults", faults}});
  save_usb();
  for (const char* f : {"a.txt", "b.txt", "film.mkv", "Sub\\c.txt"}) {
    pc.write(std::string(kDocs) + "\\" + f, "x");
  }
  // Nothing else changes between the runs, as on most days: each still finishes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto state = run();
    auto history = load_history();
    ASSERT_FALSE(history.empty());
    EXPECT_TRUE(history[0].ok) << history[0].message;
    EXPECT_EQ(history[0].message, "Finished, with 4 notes");
    EXPECT_EQ(history[0].problems, notes);
    EXPECT_EQ(history[0].files_new, 0u);
    // Not one of them is in the backup, and the record says so.
    EXPECT_EQ(history[0].missed_files, 4u);
    EXPECT_EQ(history[0].total_files, 0u);
    for (const char* partial : {"a.txt.holvanta-copy", "b.txt.holvanta-copy"}) {
      EXPECT_FALSE(pc.exists(docs + "\\" + partial)) << partial;
    }
  }
}

TEST_F(BackupRunTest, APlaceThatTakesNoFileFailsBeforeTheScan) {
  struct Case {
    const char* what;
    uint32_t code;
    std::string text;
  } cases[] = {
      {"refused", 5, "Can't save files in E:\\Ann's Backup: Access is denied. (os error 5)"},
      {"write-protected", 19,
       "The backup drive stopped taking changes (it may be failing). Check it or use another "
       "drive."},
      {"full", 112, "The backup drive is full."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempPc pc(
        json{{"faults", json::array({{{"path", std::string(kBackup) + "\\.holvanta-write-test"},
                                      {"op", "create"},
                                      {"code", c.code}}})}});
    save_usb();
    pc.write(std::string(kDocs) + "\\a.txt", "a");
    auto state = run();
    EXPECT_EQ(error_of(state), c.text);
    EXPECT_EQ(state.progress->copy().title, "");
    EXPECT_FALSE(load_history().at(0).ok);
    EXPECT_FALSE(pc.exists(kLock));
  }
}

// Another program's run holds the backup folder: this one stops before it looks at anything
// there, and leaves the folder as it was.
TEST_F(BackupRunTest, AFolderAnotherProgramHoldsIsLeftAsItWas) {
  struct Case {
    const char* what;
    std::string lock, host;
  } cases[] = {
      {"a program running on this PC", lock_text("ANN-PC", ::getppid()), "ANN-PC"},
      {"this PC named in other letter case", lock_text("Ann-PC", 1), "Ann-PC"},
      {"another PC, whatever runs here", lock_text("BOB-PC", ended_process()), "BOB-PC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempPc pc;
    save_usb();
    pc.write(std::string(kDocs) + "\\new.txt", "new");
    pc.write(std::string(kDocs) + "\\changed.txt", "changed");
    pc.write(std::string(kBackup) + "\\Documents\\changed.txt", "old");
    pc.write(std::string(kBackup) + "\\Documents\\gone.txt", "gone");
    pc.write(kLock, c.lock);
    const testing::DriveSnapshot before = testing::snapshot_of(pc.host("E:\\"));
    auto state = run();
    EXPECT_EQ(error_of(state), held_text(c.host));
    EXPECT_EQ(testing::snapshot_of(pc.host("E:\\")), before);
    EXPECT_EQ(state.job->copy().est_files, 0u);
    EXPECT_FALSE(load_history().at(0).ok);
  }
}

// A lock whose program is gone from this PC, or that names no program and has not moved for
// 10 minutes, is taken over; the run holds it with its own name while it works, and removes it
// when it ends.
TEST_F(BackupRunTest, ALockLeftByAProgramThatEndedIsTakenOver) {
  struct Case {
    const char* what;
    std::string lock;
  } cases[] = {
      {"a program that ended", lock_of(ended_process())},
      {"this program, by a run it could not clean up after", lock_of(::getpid())},
      {"a lock cut short as it was made, 11 minutes ago", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempPc pc;
    save_usb();
    pc.write(std::string(kDocs) + "\\a.txt", "a");
    pc.write(kLock, c.lock);
    std::filesystem::last_write_time(
        pc.host(kLock), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(11));
    std::string held;
    auto state = run([&](const std::string&, const AppState&) {
      held = pc.read(kLock);
      return std::vector<PhoneRun>{};
    });
    ASSERT_TRUE(state.job->copy().result) << error_of(state);
    // Its take's own token besides.
    LockHolder holder = from_json_text<LockHolder>(held).value_or(LockHolder{});
    EXPECT_TRUE(holder.token);
    holder.token.reset();
    EXPECT_EQ(dump_compact(to_json(holder)), lock_of(::getpid()));
    EXPECT_EQ(pc.read(std::string(kBackup) + "\\Documents\\a.txt"), "a");
    EXPECT_FALSE(pc.exists(kLock));
    EXPECT_TRUE(list_older_copies(kBackup).empty());
  }
}

// Another program that took the lock over while the run worked (its holder's time stood still
// too long) stops the run: the backup is that program's now, and its lock stays.
TEST_F(BackupRunTest, ARunWhoseLockIsTakenOverStops) {
  save_usb();
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  const std::string bob = lock_text("BOB-PC", 1);
  auto state = run([&](const std::string&, const AppState& s) {
    pc_.write(kLock, bob);
    clock.advance_ms(RefreshTimes{}.every_ms);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_asked(*s.progress) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return std::vector<PhoneRun>{};
  });
  EXPECT_EQ(error_of(state), held_text("BOB-PC"));
  EXPECT_FALSE(load_history().at(0).ok);
  EXPECT_EQ(pc_.read(kLock), bob);
}

// A run's time is what its user waited: from its copying to its job's end, whatever came after
// the copies (here the phones' copies).
TEST_F(BackupRunTest, ARunsSecondsLastUntilItsJobEnds) {
  save_usb();
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  auto state = run([&](const std::string&, const AppState&) {
    clock.advance_ms(20'000);
    return std::vector<PhoneRun>{};
  });
  ASSERT_TRUE(state.job->copy().result) << error_of(state);
  EXPECT_GE(load_history().at(0).seconds, 20.0);
}

// The program's own records kept outside the user folder, so that a backup of the whole user
// folder holds only the test's files.
class WholeProfileTest : public BackupRunTest {
 protected:
  WholeProfileTest()
      : BackupRunTest(json{{"known_folders", {{"RoamingAppData", "C:\\Roaming"}}}}) {}
};

// Backing up the whole profile, whose copy is the top of the backup folder where the lock
// stands: the lock is never taken for a copy of a file gone from the PC, and a file of the
// user's with its name is neither backed up over it nor counted.
TEST_F(WholeProfileTest, TheLockIsNoFileOfTheUsers) {
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.mode = "all";
    s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    return {};
  }));
  pc_.write("C:\\Users\\Ann\\a.txt", "a");
  auto first = run();
  ASSERT_TRUE(first.job->copy().result) << error_of(first);
  pc_.write("C:\\Users\\Ann\\.holvanta-lock", "the user's");
  auto second = run();
  ASSERT_TRUE(second.job->copy().result) << error_of(second);
  for (const hv::Run& run : load_history()) {
    EXPECT_EQ(run.total_files, 1u);
    EXPECT_TRUE(run.problems.empty()) << run.problems.front();
  }
  EXPECT_EQ(load_history().at(1).files_new, 1u);
  EXPECT_EQ(load_history().at(0).files_new, 0u);
  EXPECT_TRUE(list_older_copies(kBackup).empty());
  EXPECT_FALSE(pc_.exists(kLock));
}

TEST_F(BackupRunTest, AHundredThousandNotesKeepTheHistoryAndEveryPollSmall) {
  save_usb();
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  const std::string docs = pc_.host(kDocs);
  constexpr int kPipes = 100'000;
  for (int i = 0; i < kPipes; ++i) {
    ASSERT_EQ(::mkfifo((docs + "/pipe " + std::to_string(i)).c_str(), 0600), 0);
  }
  for (int round = 0; round < 2; ++round) {
    AppState state = run();
    ASSERT_TRUE(state.job->copy().result) << error_of(state);
    hv::Run last = load_history().at(0);
    EXPECT_EQ(last.message, "Finished, with 100000 notes");
    EXPECT_EQ(last.problems.size(), 1000u);
    EXPECT_EQ(last.more_problems, 99'000u);
    constexpr size_t kMiB = 1 << 20;
    EXPECT_LT(std::filesystem::file_size(pc_.host(history_path())), kMiB) << round;
    EXPECT_LT(job_status(state).dump().size(), kMiB);
  }
}

// A backup of the whole user folder on a Windows PC takes the program's settings and history
// from the roaming application data with it; the local application data stays out.
TEST_F(BackupRunTest, TheProgramsRoamingFolderIsBackedUpWithTheUserFolder) {
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.mode = "all";
    s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    return {};
  }));
  hv::Run earlier;
  earlier.when = 1'700'000'000;
  earlier.ok = true;
  append_history(earlier);
  const std::string roaming = "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\";
  pc_.write(roaming + "vault\\key.bin", "kept out");
  pc_.write("C:\\Users\\Ann\\AppData\\Local\\cache.bin", "kept out");
  auto state = run();
  ASSERT_TRUE(state.job->copy().result) << error_of(state);

  const std::string copies = std::string(kBackup) + "\\AppData\\Roaming\\Holvanta Backup\\";
  ASSERT_TRUE(pc_.exists(copies + "settings.json"));
  EXPECT_EQ(pc_.read(copies + "settings.json"), pc_.read(roaming + "settings.json"));
  EXPECT_TRUE(pc_.exists(copies + "history.json"));
  EXPECT_FALSE(pc_.exists(copies + "vault"));
  EXPECT_FALSE(pc_.exists(std::string(kBackup) + "\\AppData\\Local"));
}

// The host machine, but with room of its own: the disk the test runs on may be nearly full.
class HostWithRoom : public testing::ForwardingMachine {
 public:
  explicit HostWithRoom(std::unique_ptr<platform::HostMachine> host)
      : ForwardingMachine(*host), host_(std::move(host)) {}
  R<platform::DiskSpace> disk_space(std::string_view) override {
    return platform::DiskSpace{.total = testing::TempPc::kFixedTotal,
                               .free_to_caller = testing::TempPc::kFixedFree,
                               .total_free = testing::TempPc::kFixedFree};
  }

 private:
  std::unique_ptr<platform::HostMachine> host_;
};

// The program's own state folder (its log) changes at every run: a backup of the home on this
// Linux PC leaves it out, wherever XDG_STATE_HOME puts it, and keeps other programs' state and
// the program's settings.
TEST(HostBackup, TheProgramsStateFolderIsLeftOut) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    std::optional<std::string> state_home;  // below the home folder
    std::string state_rel;
  } cases[] = {
      {"XDG_STATE_HOME unset", std::nullopt, ".local/state"},
      {"XDG_STATE_HOME set", "my state", "my state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Folder {
      std::string path = testing::temp_folder("host-state");
      ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } dir;
    const fs::path home = dir.path + "/home/ann";
    testing::EnvGuard env;
    env.set("HOME", home.string());
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      env.set(xdg, std::nullopt);
    }
    env.set("XDG_STATE_HOME", c.state_home
                                  ? std::optional<std::string>((home / *c.state_home).string())
                                  : std::nullopt);
    const fs::path state = home / c.state_rel;
    for (const fs::path& file :
         {home / "Documents/a.txt", state / "holvanta-backup/holvanta-backup.log",
          state / "other-app/kept.txt"}) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "x";
    }
    fs::create_directories(dir.path + "/backups");

    auto host = std::make_unique<platform::HostMachine>(testing::own_host_options(dir.path));
    const std::string root = host->windows_path(dir.path + "/backups");
    platform::ScopedMachine installed(std::make_unique<HostWithRoom>(std::move(host)));
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = Dest{root, PlaceKind::kFolder, "Backups", "Backup"};
      return {};
    }));
    AppState run = new_app_state();
    run.job->with([](Job& j) { j.running = true; });
    run_backup(run, {});
    ASSERT_TRUE(run.job->copy().result) << run.job->copy().error.value_or("");

    const fs::path copies = dir.path + "/backups/Backup";
    const fs::path state_copy = copies / c.state_rel;
    EXPECT_TRUE(fs::exists(copies / "Documents/a.txt"));
    EXPECT_TRUE(fs::exists(state_copy / "other-app/kept.txt"));
    EXPECT_FALSE(fs::exists(state_copy / "holvanta-backup"));
    EXPECT_TRUE(fs::exists(copies / ".config/Holvanta Backup/settings.json"));
  }
}

}  // namespace
}  // namespace hv
