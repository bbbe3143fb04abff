#include "engine/backup_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "caches/caches.h"
#include "engine/backup_folder_lock.h"
#include "engine/older_copies.h"
#include "engine/restore_run.h"
#include "engine/search_index.h"
#include "jobs/job_control.h"
#include "platform/clock.h"
#include "platform/host/host_machine.h"
#include "platform/machine.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/drive_snapshot.h"
#include "testing/env_guard.h"
#include "testing/forwarding_machine.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"
#include "testing/special_files.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"
#include "util/win_path.h"

namespace hv {
namespace {

using nlohmann::json;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";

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

class BackupRunTest : public ::testing::Test {
 protected:
  explicit BackupRunTest(const json& patch = json::object()) : pc_(patch) {}

  void save_place(Dest dest, bool eject_after = false) {
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.mode = "pick";
      s.picked = {"Documents"};
      s.dest = dest;
      s.eject_after = eject_after;
      return {};
    }));
  }
  void save_usb() { save_place({"E:\\", PlaceKind::kRemovable, "Backup", ""}); }

  // Runs one backup on this thread, as the job thread would.
  AppState run(const PhoneStep& phones = {}) {
    AppState state = new_app_state();
    state.job->with([](Job& j) {
      j.running = true;
      j.kind = JobKind::kBackup;
      j.phase = "Checking space";
    });
    run_backup(state, phones);
    EXPECT_FALSE(state.job->copy().running);
    return state;
  }
  std::string error_of(const AppState& s) { return s.job->copy().error.value_or("(none)"); }

  testing::TempPc pc_;
};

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
  EXPECT_EQ(error_of(run()), "Backup is not plugged in. Plug it in and click Back up now.");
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

  auto found = find_files("fine");
  ASSERT_TRUE(found) << found.error();
  const json& hit = (*found)["files"][0];
  EXPECT_EQ(hit["folder"], "/Users/Ann/Documents");
  EXPECT_EQ(hit["path"], "Documents\\fine.txt");
  EXPECT_EQ(hit["versions"][0]["path"], std::string(kBackup) + "\\Documents\\fine.txt");
}

TEST_F(BackupRunTest, NoRoomThatRemovingSetsCouldMakeKeepsEverySet) {
  // 420 MB free and 512 MiB needed: the sets' few bytes could never make up the difference.
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "total": 64000000000,
       "free": 420000000}]})"));
  save_usb();
  pc.write(std::string(kDocs) + "\\a.txt", "eighteen bytes....");
  const char* sets[] = {"2024-01-01 09.00 AM", "2024-01-02 09.00 AM", "2024-01-03 09.00 AM"};
  for (const char* set : sets) {
    pc.write(std::string(kBackup) + "\\Older copies\\" + set + "\\Documents\\old.txt", "old");
  }
  auto state = run();
  EXPECT_EQ(error_of(state),
            "Backup does not have room for this backup. It needs about 537 MB and the drive has "
            "420 MB free. Use a bigger drive, or email Holvanta at support@holvanta.com for "
            "help.");
  EXPECT_EQ(state.job->copy().phase, "Making room");
  EXPECT_EQ(list_older_copies(kBackup).size(), 3u);
  EXPECT_FALSE(load_history().at(0).ok);
}

// The room kept free is 512 MiB, or a tenth of a drive too small to spare that; a drive that
// tells no size keeps 512 MiB.
TEST_F(BackupRunTest, TheRoomKeptFreeIsATenthOfASmallStick) {
  const struct {
    const char* what;
    uint64_t total, free;
    std::optional<std::string> error;
  } cases[] = {
      {"256 MB stick, 155 MB free", 256'000'000, 155'000'000, std::nullopt},
      {"256 MB stick, 20 MB free", 256'000'000, 20'000'000,
       "Backup does not have room for this backup. It needs about 29 MB and the drive has 20 MB "
       "free. Use a bigger drive, or email Holvanta at support@holvanta.com for help."},
      {"64 GB drive, 530 MB free", 64'000'000'000, 530'000'000,
       "Backup does not have room for this backup. It needs about 541 MB and the drive has 530 "
       "MB free. Use a bigger drive, or email Holvanta at support@holvanta.com for help."},
      // No size to take a tenth of: the 3.7 MB the backup copies and the fixed 512 MiB.
      {"stick of unknown size, 200 MB free", 0, 200'000'000,
       "Backup does not have room for this backup. It needs about 541 MB and the drive has 200 "
       "MB free. Use a bigger drive, or email Holvanta at support@holvanta.com for help."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempPc pc(json{{"drives",
                             {{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}},
                              {{"letter", "E"},
                               {"host", "E"},
                               {"kind", "removable"},
                               {"label", "Backup"},
                               {"total", c.total},
                               {"free", c.free}}}}});
    save_usb();
    pc.write(std::string(kDocs) + "\\photos.zip", std::string(3'700'000, 'p'));
    auto state = run();
    if (c.error) {
      EXPECT_EQ(error_of(state), *c.error);
    } else {
      EXPECT_TRUE(state.job->copy().result) << error_of(state);
      EXPECT_TRUE(pc.exists(std::string(kBackup) + "\\Documents\\photos.zip"));
    }
  }
}

TEST_F(BackupRunTest, AnUnreadableFreeSpaceNeverRemovesSets) {
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "free": 1000}],
      "faults": [{"path": "E:\\Backups", "op": "space", "code": 21, "after": 1}]})"));
  // The place's check reads the room once; every later reading fails.
  save_place({"E:\\Backups", PlaceKind::kFolder, "Backups", ""});
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  const std::string old = "E:\\Backups\\Ann's Backup\\Older copies\\2024-01-01 09.00 AM\\old.txt";
  pc.write(old, "o");
  auto state = run();
  EXPECT_NE(error_of(state).find("does not have room"), std::string::npos) << error_of(state);
  EXPECT_TRUE(pc.exists(old));
}

TEST_F(BackupRunTest, MakingRoomRemovesTheOldestSetsFirst) {
  // The room is the small volume's own.
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "total": null}]})"));
  testing::Tmpfs drive(pc.host("E:\\"));
  if (auto why = drive.mount(300ull << 20)) GTEST_SKIP() << *why;
  save_usb();
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  const std::pair<const char*, size_t> sets[] = {
      {"2024-01-01 09.00 AM", 12u << 20},
      {"2024-01-02 09.00 AM", 12u << 20},
      {"2024-01-03 09.00 AM", 260u << 20},
  };
  for (const auto& [set, bytes] : sets) {
    pc.write(std::string(kBackup) + "\\Older copies\\" + set + "\\big.bin",
             std::string(bytes, 'x'));
  }
  auto state = run();
  auto result = state.job->copy().result;
  ASSERT_TRUE(result) << error_of(state);
  // 300 MiB keeps 30 MiB free; 284 MiB of sets leave 16 MiB, and 28 MiB with the oldest gone:
  // two sets go.
  EXPECT_EQ(list_older_copies(kBackup).size(), 1u);
  EXPECT_TRUE(pc.exists(std::string(kBackup) + "\\Older copies\\2024-01-03 09.00 AM"));
  auto problems = (*result)["problems"];
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "Backup was getting full, so the oldest 2 sets of older copies in \"Older copies\" "
            "were removed to make room. Your current files are all there.");
  EXPECT_TRUE(state.progress->copy().errors.empty());
}

TEST_F(BackupRunTest, ADriveThatFillsUpMidFile) {
  // The description claims room the small volume behind it does not have.
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup",
       "total": 64000000000, "free": 60000000000}]})"));
  testing::Tmpfs drive(pc.host("E:\\"));
  if (auto why = drive.mount(1 << 20)) GTEST_SKIP() << *why;
  save_usb();
  pc.write(std::string(kDocs) + "\\small.txt", "s");
  pc.write(std::string(kDocs) + "\\zbig.bin", std::string(3 << 20, 'z'));
  auto state = run();
  EXPECT_EQ(error_of(state), "The backup drive is full.");
  EXPECT_FALSE(pc.exists(std::string(kBackup) + "\\Documents\\zbig.bin.holvanta-copy"));
  EXPECT_FALSE(load_history().at(0).ok);
}

TEST_F(BackupRunTest, ADrivePulledOutMidRun) {
  save_usb();
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  state.progress->with([](Progress& p) { p.paused = true; });
  std::thread backup([&] { run_backup(state, {}); });
  // The run waits on the pause once it has counted what to copy; pull the drive out there. A
  // run that ends before it fails the test, never leaves it waiting.
  while (state.job->copy().est_files == 0 && state.job->copy().running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool reached_a_file = state.job->copy().est_files > 0;
  pc_.machine().set_present('E', false);
  state.progress->with([](Progress& p) { p.paused = false; });
  backup.join();
  ASSERT_TRUE(reached_a_file) << error_of(state);
  EXPECT_EQ(error_of(state), "The backup drive was unplugged or can't be reached.");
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

// Forwards to the test's machine and pulls drive E out at the moment one chosen operation on
// one path is called, so that call fails as it does when a real drive is pulled.
class PullingMachine : public testing::ForwardingMachine {
 public:
  PullingMachine(platform::DescribedMachine& inner, std::string op, std::string path)
      : ForwardingMachine(inner), described_(inner), op_(std::move(op)), path_(std::move(path)) {}

  R<void> rename(std::string_view from, std::string_view to, bool replace) override {
    pull_at("rename", from);
    pull_at("rename", to);
    return inner_.rename(from, to, replace);
  }
  R<void> remove_tree(std::string_view p) override {
    pull_at("remove", p);
    return inner_.remove_tree(p);
  }
  R<void> create_dir(std::string_view p) override {
    pull_at("create_dir", p);
    return inner_.create_dir(p);
  }
  R<void> create_dirs(std::string_view p) override {
    pull_at("create_dir", p);
    return inner_.create_dirs(p);
  }
  R<std::vector<platform::FileInfo>> list_dir(std::string_view p, bool stored) override {
    pull_at("list", p);
    return inner_.list_dir(p, stored);
  }
  R<void> flush_volume(std::string_view p) override {
    pull_at("flush", p);
    return inner_.flush_volume(p);
  }

 private:
  void pull_at(std::string_view op, std::string_view p) {
    if (op == op_ && same_path(p, path_)) described_.set_present('E', false);
  }

  platform::DescribedMachine& described_;
  std::string op_, path_;
};

TEST_F(BackupRunTest, ADrivePulledDuringAnyStepOnThePlaceStopsTheRun) {
  const std::string docs = std::string(kBackup) + "\\Documents";
  const std::string set = std::string(kBackup) + "\\Older copies\\2024-01-01 09.00 AM";
  struct Case {
    const char* what;
    std::string op, path;
    json patch = json::object();
  } cases[] = {
      {"looking for changes", "list", docs},
      {"making a file's folder", "create_dir", docs + "\\Sub"},
      {"giving a copy its name", "rename", docs + "\\Sub\\b.txt"},
      {"moving a gone file's copy", "rename", docs + "\\gone.txt"},
      {"writing the copies out", "flush", kBackup},
      // 900 bytes short of the room needed, with a set of 2,000 bytes to remove.
      {"making room", "remove", set, json::parse(R"({"drives": [
           {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
           {"letter": "E", "host": "E", "kind": "removable", "label": "Backup",
            "total": 1000000000000, "free": 536870000}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempPc pc(c.patch);
    save_usb();
    pc.write(std::string(kDocs) + "\\a.txt", "a");
    pc.write(std::string(kDocs) + "\\Sub\\b.txt", "b");
    pc.write(docs + "\\gone.txt", "g");
    pc.write(set + "\\Documents\\old.txt", std::string(2000, 'o'));
    platform::ScopedMachine pulling(std::make_unique<PullingMachine>(pc.machine(), c.op, c.path));
    auto state = run();
    EXPECT_EQ(error_of(state), "The backup drive was unplugged or can't be reached.");
    EXPECT_FALSE(load_history().at(0).ok);
  }
}

TEST_F(BackupRunTest, ADriveThatCannotWriteItsCopiesOutNeverFinishes) {
  testing::TempPc pc(json::parse(R"({"faults": [{"path": "E:\\", "op": "flush", "code": 1117}]})"));
  save_usb();
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  auto state = run();
  EXPECT_EQ(error_of(state),
            "The backup drive stopped taking changes (it may be failing). Check it or use another "
            "drive.");
  EXPECT_FALSE(load_history().at(0).ok);
  // No copy took its name over bytes the drive may not hold.
  EXPECT_FALSE(pc.exists(std::string(kBackup) + "\\Documents\\a.txt"));
  EXPECT_FALSE(pc.exists(std::string(kBackup) + "\\Documents\\a.txt.holvanta-copy"));
}

// On the system's drive other programs write too: the run flushes its own copies there, each
// before its name, and never the whole volume; where the drive's journal commits in order it
// awaits each copy's write-out in place of a flush. A stick is the backup's alone, flushed whole.
TEST_F(BackupRunTest, OnTheSystemDriveOnlyTheCopiesAreFlushedEachBeforeItsName) {
  constexpr unsigned kFiles = 300;
  enum class Each { kNothing, kFlushed, kWrittenOut };
  struct Case {
    const char* what;
    Dest dest;
    std::string copies;
    bool volume_flushed;
    json faults = json::array();
    bool in_order = false;
    Each each = Each::kFlushed;
  } cases[] = {
      {"a stick",
       {"E:\\", PlaceKind::kRemovable, "Backup", ""},
       kBackup,
       true,
       {},
       false,
       Each::kNothing},
      {"a stick, the system's drive journaling in order",
       {"E:\\", PlaceKind::kRemovable, "Backup", ""},
       kBackup,
       true,
       {},
       true,
       Each::kNothing},
      {"a folder on C:",
       {"C:\\Backups", PlaceKind::kFolder, "Backups", "Backup"},
       "C:\\Backups\\Backup",
       false},
      {"a folder on C: whose flushes fail",
       {"C:\\Backups", PlaceKind::kFolder, "Backups", "Backup"},
       "C:\\Backups\\Backup",
       false,
       json::parse(R"([{"path": "C:\\", "op": "flush", "code": 1117}])")},
      {"a folder on C: journaling in order",
       {"C:\\Backups", PlaceKind::kFolder, "Backups", "Backup"},
       "C:\\Backups\\Backup",
       false,
       json::array(),
       true,
       Each::kWrittenOut},
      {"a folder on C: journaling in order whose write-outs fail",
       {"C:\\Backups", PlaceKind::kFolder, "Backups", "Backup"},
       "C:\\Backups\\Backup",
       false,
       json::parse(R"([{"path": "C:\\", "op": "flush", "code": 1117}])"),
       true,
       Each::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json drives = testing::TempPc::default_description()["drives"];
    drives[0]["journals_in_order"] = c.in_order;
    testing::TempPc pc(json{{"faults", c.faults}, {"drives", drives}});
    save_place(c.dest);
    pc.write("C:\\Backups\\readme.txt", "r");
    // More copies than a run keeps on their way to the disk at once.
    for (unsigned i = 0; i < kFiles; ++i) {
      pc.write(std::string(kDocs) + "\\d" + std::to_string(i % 4) + "\\f" + std::to_string(i),
               std::to_string(i));
    }
    auto state = run();
    const std::string first = c.copies + "\\Documents\\d0\\f0";
    if (c.faults.empty()) {
      EXPECT_EQ(error_of(state), "(none)");
      EXPECT_EQ(pc.read(first), "0");
    } else {
      EXPECT_EQ(error_of(state),
                "The backup drive stopped taking changes (it may be failing). Check it or use "
                "another drive.");
      EXPECT_FALSE(pc.exists(first));
    }
    EXPECT_EQ(pc.machine().volume_flushes() > 0, c.volume_flushed);
    EXPECT_EQ(pc.machine().file_flushes(),
              c.each == Each::kFlushed && c.faults.empty() ? kFiles : 0u);
    EXPECT_EQ(pc.machine().write_out_waits(), c.each == Each::kWrittenOut ? kFiles : 0u);
  }
}

TEST_F(BackupRunTest, OutOfOpenFilesIsNeverTakenForTheDrive) {
  save_usb();
  for (int i = 0; i < 900; ++i) {
    pc_.write(std::string(kDocs) + "\\d" + std::to_string(i % 90) + "\\f" + std::to_string(i), "x");
  }
  struct Limit {
    rlimit before{};
    Limit() {
      ::getrlimit(RLIMIT_NOFILE, &before);
      rlimit low = before;
      low.rlim_cur = 64;
      ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~Limit() { ::setrlimit(RLIMIT_NOFILE, &before); }
  };
  AppState state;
  {
    Limit limit;
    state = run();
  }
  const std::string drive_texts[] = {
      "The backup drive stopped taking changes (it may be failing). Check it or use another "
      "drive.",
      "The backup drive was unplugged or can't be reached."};
  for (const std::string& text : drive_texts) {
    EXPECT_NE(error_of(state), text);
    EXPECT_NE(load_history().at(0).message, text);
  }
}

// Rewrites one PC file in place right after its copy first reads it, keeping its size and its
// last-write time, as a program saving over a file can.
class RewritingMachine : public testing::ForwardingMachine {
 public:
  RewritingMachine(testing::TempPc& pc, std::string path, std::string content)
      : ForwardingMachine(pc.machine()),
        host_(pc.host(path)),
        path_(std::move(path)),
        content_(std::move(content)) {}
  R<std::unique_ptr<platform::File>> open_read(std::string_view p) override {
    auto opened = inner_.open_read(p);
    if (!opened || !same_path(p, path_) || std::exchange(done_, true)) return opened;
    return std::unique_ptr<platform::File>(std::make_unique<Rewritten>(std::move(*opened), *this));
  }

 private:
  class Rewritten : public platform::File {
   public:
    Rewritten(std::unique_ptr<platform::File> file, RewritingMachine& m)
        : file_(std::move(file)), m_(m) {}
    R<size_t> read(char* buf, size_t n) override {
      auto got = file_->read(buf, n);
      if (got && *got > 0 && !std::exchange(rewritten_, true)) m_.rewrite();
      return got;
    }
    R<void> write(const char*, size_t) override { return fail(OsError{win::kAccessDenied}); }
    R<uint64_t> last_write() override { return file_->last_write(); }
    R<void> set_last_write(uint64_t t) override { return file_->set_last_write(t); }
    R<void> close() override { return file_->close(); }
    R<bool> changed_since_open() override { return file_->changed_since_open(); }

   private:
    std::unique_ptr<platform::File> file_;
    RewritingMachine& m_;
    bool rewritten_ = false;
  };

  void rewrite() {
    struct stat before;
    ASSERT_EQ(::stat(host_.c_str(), &before), 0);
    std::FILE* f = std::fopen(host_.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(content_.data(), 1, content_.size(), f);
    std::fclose(f);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, host_.c_str(), times, 0), 0);
  }

  std::string host_, path_, content_;
  bool done_ = false;
};

TEST_F(BackupRunTest, AFileRewrittenWhileCopiedIsNotedAndCopiedAgain) {
  save_usb();
  const std::string doc = std::string(kDocs) + "\\report.txt";
  const std::string copy = std::string(kBackup) + "\\Documents\\report.txt";
  pc_.write(doc, "version one");
  // The rewrite must fall on a later tick of the file-system clock than the first write.
  const std::string tick = pc_.host(std::string(kDocs) + "\\tick");
  struct stat written, now;
  ASSERT_EQ(::stat(pc_.host(doc).c_str(), &written), 0);
  do {
    std::ofstream(tick) << "t";
    ASSERT_EQ(::stat(tick.c_str(), &now), 0);
  } while (now.st_ctim.tv_sec == written.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == written.st_ctim.tv_nsec);
  std::filesystem::remove(tick);
  {
    platform::ScopedMachine rewriting(std::make_unique<RewritingMachine>(pc_, doc, "version two"));
    auto state = run();
    ASSERT_TRUE(state.job->copy().result) << error_of(state);
    hv::Run torn = load_history().at(0);
    EXPECT_EQ(torn.problems,
              std::vector<std::string>{
                  doc + ": it changed while it was copied; the next backup copies it again."});
    EXPECT_EQ(torn.missed_files, 1u);
  }
  auto next = run();
  ASSERT_TRUE(next.job->copy().result) << error_of(next);
  EXPECT_EQ((*next.job->copy().result)["files_changed"], 1);
  EXPECT_EQ(pc_.read(copy), "version two");
  EXPECT_EQ(platform::machine().metadata(copy, false)->last_write,
            platform::machine().metadata(doc, false)->last_write);
}

// A backup drive that gives each copy the time it was closed, whatever time it was given, as a
// network folder can.
class TimelessDrive : public testing::ForwardingMachine {
 public:
  explicit TimelessDrive(platform::Machine& inner) : ForwardingMachine(inner) {}
  R<std::unique_ptr<platform::File>> create_file(std::string_view p) override {
    return timeless(p, inner_.create_file(p));
  }
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    return timeless(p, inner_.create_new_file(p));
  }

 private:
  class Timeless : public platform::File {
   public:
    explicit Timeless(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}
    R<size_t> read(char* buf, size_t n) override { return file_->read(buf, n); }
    R<void> write(const char* buf, size_t n) override { return file_->write(buf, n); }
    R<uint64_t> last_write() override { return file_->last_write(); }
    R<void> set_last_write(uint64_t) override { return {}; }
    R<void> close() override { return file_->close(); }

   private:
    std::unique_ptr<platform::File> file_;
  };
  static R<std::unique_ptr<platform::File>> timeless(std::string_view p,
                                                     R<std::unique_ptr<platform::File>> made) {
    if (!made || !testing::copy_on_e(p)) return made;
    return std::unique_ptr<platform::File>(std::make_unique<Timeless>(std::move(*made)));
  }
};

TEST_F(BackupRunTest, ADriveThatKeepsNoTimesIsToldOnceEachRunAndNothingChangedIsSkipped) {
  save_usb();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const std::string path = std::string(kDocs) + "\\" + name;
    pc_.write(path, name);
    // Long before the copies are made: a copy given the time it is made differs from it.
    ASSERT_TRUE(platform::machine().set_last_write(path, 133'500'000'000'000'000ULL));
  }
  const std::string told = std::string(kBackup) +
                           ": this drive did not keep the times of the files copied to it, so "
                           "each backup copies them again.";
  {
    platform::ScopedMachine timeless(std::make_unique<TimelessDrive>(pc_.machine()));
    for (uint64_t copied : {3, 3}) {
      auto state = run();
      ASSERT_TRUE(state.job->copy().result) << error_of(state);
      const json result = *state.job->copy().result;
      EXPECT_EQ(result["files_new"].get<uint64_t>() + result["files_changed"].get<uint64_t>(),
                copied);
      EXPECT_EQ(load_history().at(0).problems, std::vector<std::string>{told});
    }
  }
  // Once the drive keeps them, the copies made then carry the PC's times.
  for (uint64_t copied : {3, 0}) {
    auto state = run();
    ASSERT_TRUE(state.job->copy().result) << error_of(state);
    EXPECT_EQ((*state.job->copy().result)["files_changed"], copied);
    EXPECT_TRUE(load_history().at(0).problems.empty());
  }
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

// A lock whose program is gone from this PC, or that names no program, is taken over; the run
// holds it with its own name while it works, and removes it when it ends.
TEST_F(BackupRunTest, ALockLeftByAProgramThatEndedIsTakenOver) {
  struct Case {
    const char* what;
    std::string lock;
  } cases[] = {
      {"a program that ended", lock_of(ended_process())},
      {"this program, by a run it could not clean up after", lock_of(::getpid())},
      {"a lock cut short as it was made", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempPc pc;
    save_usb();
    pc.write(std::string(kDocs) + "\\a.txt", "a");
    pc.write(kLock, c.lock);
    std::string held;
    auto state = run([&](const std::string&, const AppState&) {
      held = pc.read(kLock);
      return std::vector<PhoneRun>{};
    });
    ASSERT_TRUE(state.job->copy().result) << error_of(state);
    EXPECT_EQ(held, lock_of(::getpid()));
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

// Deletes PC files just as their copy opens them: gone when the copy starts.
class DeletingMachine : public testing::ForwardingMachine {
 public:
  DeletingMachine(testing::TempPc& pc, std::set<std::string> doomed)
      : ForwardingMachine(pc.machine()), pc_(pc), doomed_(std::move(doomed)) {}
  R<std::unique_ptr<platform::File>> open_read(std::string_view p) override {
    {
      std::lock_guard lock(mu_);
      if (doomed_.erase(std::string(p))) std::filesystem::remove(pc_.host(p));
    }
    return inner_.open_read(p);
  }

 private:
  testing::TempPc& pc_;
  std::mutex mu_;  // copy workers open files at once
  std::set<std::string> doomed_;
};

using testing::make_socket;

TEST_F(BackupRunTest, PermissionBitsAreKeptByTheCopiesAndGivenBackByARestore) {
  save_usb();
  struct Case {
    const char* name;
    mode_t on_pc;
    mode_t kept;  // the owner may always read and write; set-id and sticky bits never go along
  };
  const Case cases[] = {{"key", 0600, 0600},     {"tool", 0755, 0755},     {"shared", 0664, 0664},
                        {"private", 0640, 0640}, {"readonly", 0444, 0644}, {"setid", 06755, 0755}};
  auto mode_of = [&](const std::string& win_path) {
    struct stat st;
    EXPECT_EQ(::stat(pc_.host(win_path).c_str(), &st), 0) << win_path;
    return st.st_mode & 07777;
  };
  for (const Case& c : cases) {
    std::string file = std::string(kDocs) + "\\" + c.name;
    pc_.write(file, c.name);
    ASSERT_EQ(::chmod(pc_.host(file).c_str(), c.on_pc), 0);
  }
  // A mask that takes group writing away, as many desktops set: the copies keep it all the same.
  mode_t mask = ::umask(022);
  AppState backup = run();
  ASSERT_TRUE(backup.job->copy().result) << error_of(backup);
  AppState restore = new_app_state();
  restore.job->with([](Job& j) { j.running = true; });
  run_restore(restore, std::string(kBackup) + "\\Documents", "Documents", "C:\\Restores");
  ::umask(mask);
  auto restored = restore.job->copy().result;
  ASSERT_TRUE(restored) << error_of(restore);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mode_of(std::string(kBackup) + "\\Documents\\" + c.name), c.kept);
    EXPECT_EQ(mode_of((*restored)["dest"].get<std::string>() + "\\" + c.name), c.kept);
  }
}

// E: as a drive made for Windows: the permission bits its folder shows are made up.
class ModelessDriveTest : public BackupRunTest {
 protected:
  ModelessDriveTest()
      : BackupRunTest(json{
            {"drives",
             {{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}},
              {{"letter", "E"}, {"host", "E"}, {"kind", "removable"}, {"keeps_modes", false}}}}}) {}
};

TEST_F(ModelessDriveTest, CopiesThereTakeNoBitsAndComeBackAsNewFilesUnderTheUmask) {
  save_usb();
  const std::pair<const char*, mode_t> files[] = {{"key", 0600}, {"tool", 0755}};
  for (const auto& [name, mode] : files) {
    pc_.write(std::string(kDocs) + "\\" + name, name);
    ASSERT_EQ(::chmod(pc_.host(std::string(kDocs) + "\\" + name).c_str(), mode), 0);
  }
  auto mode_of = [&](const std::string& win_path) {
    struct stat st;
    EXPECT_EQ(::stat(pc_.host(win_path).c_str(), &st), 0) << win_path;
    return st.st_mode & 07777;
  };
  mode_t mask = ::umask(077);
  AppState backup = run();
  ASSERT_TRUE(backup.job->copy().result) << error_of(backup);
  for (const auto& [name, mode] : files) {
    const std::string copy = std::string(kBackup) + "\\Documents\\" + name;
    // No change of bits is asked of the drive: the mask's bits stay off.
    EXPECT_EQ(mode_of(copy) & 077, 0u) << name;
    // What exfat-fuse shows for every file.
    ASSERT_EQ(::chmod(pc_.host(copy).c_str(), 0777), 0);
  }
  AppState restore = new_app_state();
  restore.job->with([](Job& j) { j.running = true; });
  run_restore(restore, std::string(kBackup) + "\\Documents", "Documents", "C:\\Restores");
  ::umask(mask);
  auto restored = restore.job->copy().result;
  ASSERT_TRUE(restored) << error_of(restore);
  for (const auto& [name, mode] : files) {
    EXPECT_EQ(mode_of((*restored)["dest"].get<std::string>() + "\\" + name), 0600u) << name;
  }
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

TEST_F(BackupRunTest, PipesSocketsAndFilesGoneMidRunAreNoFailures) {
  save_usb();
  const std::string docs = kDocs, copies = std::string(kBackup) + "\\Documents";
  pc_.write(docs + "\\keep.txt", "keep");
  pc_.write(docs + "\\old.txt", "old");
  ASSERT_TRUE(run().job->copy().result);

  pc_.write(docs + "\\old.txt", "old, changed");
  pc_.write(docs + "\\new.txt", "new");
  pc_.write(docs + "\\fresh.txt", "fresh");
  ASSERT_EQ(::mkfifo(pc_.host(docs + "\\a-fifo").c_str(), 0600), 0);
  make_socket(pc_.host(docs + "\\a-socket"));
  const std::vector<std::string> notes = {
      docs + "\\a-fifo: this is a named pipe, socket or device, not a file, so it was left out.",
      docs + "\\a-socket: this is a named pipe, socket or device, not a file, so it was left out."};
  // Opening the pipe would wait for a writer for good: a hang fails here.
  auto run_within_limit = [&] {
    AppState state = new_app_state();
    state.job->with([](Job& j) { j.running = true; });
    EXPECT_TRUE(testing::ends_within([state] { run_backup(state, {}); }))
        << "the backup has not ended";
    return state;
  };

  AppState second;
  {
    platform::ScopedMachine deleting(
        std::make_unique<DeletingMachine>(pc_, std::set{docs + "\\old.txt", docs + "\\new.txt"}));
    second = run_within_limit();
  }
  auto result = second.job->copy().result;
  ASSERT_TRUE(result) << error_of(second);
  EXPECT_EQ((*result)["message"], "Finished, with 2 notes");
  EXPECT_EQ((*result)["problems"], json(notes));
  EXPECT_EQ((*result)["files_new"], 1);
  EXPECT_EQ((*result)["files_changed"], 0);
  EXPECT_EQ((*result)["total_files"], 2);  // keep.txt and fresh.txt
  EXPECT_EQ((*result)["total_bytes"], 9);
  Progress p = second.progress->copy();
  EXPECT_EQ(p.total, 5u);
  EXPECT_EQ(p.done, 5u);
  // The changed file's old copy stays, and nothing else is left behind.
  EXPECT_EQ(pc_.read(copies + "\\old.txt"), "old");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pc_.host(copies))) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"fresh.txt", "keep.txt", "old.txt"}));

  // The next run finds old.txt gone like any deleted file.
  AppState third = run_within_limit();
  ASSERT_TRUE(third.job->copy().result) << error_of(third);
  EXPECT_EQ((*third.job->copy().result)["problems"], json(notes));
  EXPECT_FALSE(pc_.exists(copies + "\\old.txt"));
  auto sets = list_older_copies(kBackup);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(pc_.read(sets[0].path + "\\Documents\\old.txt"), "old");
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
