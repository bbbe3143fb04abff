/*
 * Runs backups onto drives that are short of room, fill up, vanish or refuse to flush, and checks
 * what the run reports and what it leaves behind. A test describes a PC and its drives, saves the
 * backup place, writes files on both sides, runs a backup, then reads the job's error or result,
 * the history and the files. Tests that need particular drives or faults build their own TempPc
 * before anything is saved or written; the others use the fixture's pc_. Mounted volumes give real
 * limits on room, and PullingMachine stands between the run and the described machine.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/backup_run.h"
#include "engine/backup_run_fixture.h"
#include "engine/older_copies.h"
#include "jobs/job_control.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "records/history.h"
#include "testing/drive_snapshot.h"
#include "testing/forwarding_machine.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"
#include "util/win_path.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::BackupRunTest;
using testing::kBackup;
using testing::kDocs;

TEST_F(BackupRunTest, NoRoomThatRemovingSetsCouldMakeKeepsEverySet) {
  // 420 MB free and 512 MiB needed: the sets' few bytes could never make up the difference.
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "total": 64000000000,
       "free": 420000000}]})"));
  save_usb();
  pc.write(std::string(kDocs) + "\\a.txt", "eighteen bytes....");
  const char* sets[] = {"2024-01-01 09.00 AM", "2024-01-02 09.00 AM", "2024-01-03 09.00 AM"};
  // Each set holds 3 bytes, 9 in all, against a gap of about 117 MB (536,870,912 + 18 bytes
  // needed, 420,000,000 free). Removing them would lose old copies and still not let the backup
  // fit.
  for (const char* set : sets) {
    pc.write(std::string(kBackup) + "\\Older copies\\" + set + "\\Documents\\old.txt", "old");
  }
  auto state = run();
  // The first figure is the whole need, 536,870,930 bytes shown as 537 MB in decimal megabytes,
  // not the difference from what is free.
  EXPECT_EQ(
      error_of(state),
      "Backup does not have room for this backup. It needs about 537 MB more and the drive has "
      "420 MB free. Use a bigger drive, or email Holvanta at support@holvanta.com for "
      "help.");
  EXPECT_EQ(state.job->copy().phase, "Making room");
  EXPECT_EQ(list_older_copies(kBackup).size(), 3u);
  // A run refused before it copies anything still leaves a history entry, marked as not ok.
  EXPECT_FALSE(load_history().at(0).ok);
}

// The room kept free is 512 MiB, or a tenth of a drive too small to spare that; a drive that
// tells no size keeps 512 MiB.
TEST_F(BackupRunTest, TheRoomKeptFreeIsATenthOfASmallStick) {
  // A tenth of 256,000,000 is 25.6 MB; with the 3.7 MB of photos.zip the need is 29.3 MB, so 155
  // MB is enough and 20 MB is not. A tenth of 64 GB would be 6.4 GB, so the fixed 536.9 MB applies
  // there and the need is 540.6 MB, shown as 541.
  const struct {
    const char* what;
    uint64_t total, free;
    // No value means the run must succeed and the copy must exist.
    std::optional<std::string> error;
  } cases[] = {
      {"256 MB stick, 155 MB free", 256'000'000, 155'000'000, std::nullopt},
      {"256 MB stick, 20 MB free", 256'000'000, 20'000'000,
       "Backup does not have room for this backup. It needs about 29 MB more and the drive has 20 "
       "MB "
       "free. Use a bigger drive, or email Holvanta at support@holvanta.com for help."},
      {"64 GB drive, 530 MB free", 64'000'000'000, 530'000'000,
       "Backup does not have room for this backup. It needs about 541 MB more and the drive has "
       "530 "
       "MB free. Use a bigger drive, or email Holvanta at support@holvanta.com for help."},
      // No size to take a tenth of: the 3.7 MB the backup copies and the fixed 512 MiB.
      {"stick of unknown size, 200 MB free", 0, 200'000'000,
       "Backup does not have room for this backup. It needs about 541 MB more and the drive has "
       "200 "
       "MB free. Use a bigger drive, or email Holvanta at support@holvanta.com for help."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because the drive's total and free figures are part of the
    // description.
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
  // Room that can't be read counts as no room, so the run stops. Without a reading it could not
  // tell when enough had been removed, so the old set has to stay.
  EXPECT_NE(error_of(state).find("does not have room"), std::string::npos) << error_of(state);
  EXPECT_TRUE(pc.exists(old));
}

TEST_F(BackupRunTest, MakingRoomRemovesTheOldestSetsFirst) {
  // The room is the small volume's own.
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "total": null}]})"));
  // Mounted before the place is saved and the files are written: whatever was put in the folder
  // earlier would be hidden under the mount.
  testing::Tmpfs drive(pc.host("E:\\"));
  // mount gives a reason when it can't mount, and the test is then skipped, not failed.
  if (auto why = drive.mount(300ull << 20)) GTEST_SKIP() << *why;
  save_usb();
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  // The newest set is by far the largest, so a run that chose by size and not by age would remove
  // the wrong one and fail the checks below.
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
  // With the second set gone 40 MiB is free, above the 30 MiB to keep, so removal stops here and
  // the newest set stays.
  EXPECT_TRUE(pc.exists(std::string(kBackup) + "\\Older copies\\2024-01-03 09.00 AM"));
  auto problems = (*result)["problems"];
  // Removing sets is told as a note on a run that succeeded: it is the one entry in the result's
  // problems, and the progress errors stay empty.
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
  // The 3 MiB of zbig.bin can't fit in 1 MiB, while the 60 GB described lets the run past its
  // check for room. The failure therefore comes from writing the file, not from that check.
  if (auto why = drive.mount(1 << 20)) GTEST_SKIP() << *why;
  save_usb();
  pc.write(std::string(kDocs) + "\\small.txt", "s");
  pc.write(std::string(kDocs) + "\\zbig.bin", std::string(3 << 20, 'z'));
  auto state = run();
  EXPECT_EQ(error_of(state), "The backup drive is full.");
  // The part already written under the temporary name must be removed, or it would go on taking up
  // room on a full drive.
  EXPECT_FALSE(pc.exists(std::string(kBackup) + "\\Documents\\zbig.bin.holvanta-copy"));
  EXPECT_FALSE(load_history().at(0).ok);
}

TEST_F(BackupRunTest, ADrivePulledOutMidRun) {
  save_usb();
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  AppState state = new_app_state();
  // Set before the thread starts, because the wait loop below ends as soon as it reads running as
  // false.
  state.job->with([](Job& j) { j.running = true; });
  // Paused before the run begins, so it can't copy anything before the drive is taken out.
  state.progress->with([](Progress& p) { p.paused = true; });
  std::thread backup([&] { run_backup(state, {}); });
  // The run waits on the pause once it has counted what to copy; pull the drive out there. A
  // run that ends before it fails the test, never leaves it waiting.
  while (state.job->copy().est_files == 0 && state.job->copy().running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool reached_a_file = state.job->copy().est_files > 0;
  // The drive goes while the run is still held; only then is the pause lifted, so the run's next
  // use of the drive finds it missing.
  pc_.machine().set_present('E', false);
  state.progress->with([](Progress& p) { p.paused = false; });
  // Joined ahead of the ASSERT, which leaves the test when it fails: destroying a thread that is
  // still joinable ends the whole program, and this one uses state by reference.
  backup.join();
  ASSERT_TRUE(reached_a_file) << error_of(state);
  EXPECT_EQ(error_of(state), "The backup drive was unplugged or can't be reached.");
}

// Forwards to the test's machine and pulls drive E out at the moment one chosen operation on
// one path is called, so that call fails as it does when a real drive is pulled.
class PullingMachine : public testing::ForwardingMachine {
 public:
  PullingMachine(platform::DescribedMachine& inner, std::string op, std::string path)
      : ForwardingMachine(inner), described_(inner), op_(std::move(op)), path_(std::move(path)) {}

  // Both names are compared, so a case can give the name a copy is about to take or the name a
  // file is moved away from.
  R<void> rename(std::string_view from, std::string_view to, bool replace) override {
    pull_at("rename", from);
    pull_at("rename", to);
    return inner_.rename(from, to, replace);
  }
  R<void> remove_tree(std::string_view p) override {
    pull_at("remove", p);
    return inner_.remove_tree(p);
  }
  R<void> create_dir(std::string_view p, std::optional<uint32_t> bits) override {
    pull_at("create_dir", p);
    return inner_.create_dir(p, bits);
  }
  // Shares the name "create_dir" with the call above, so a case matches whichever of the two the
  // run uses to make the folder.
  R<void> create_dirs(std::string_view p, const platform::FolderModes& modes) override {
    pull_at("create_dir", p);
    return inner_.create_dirs(p, modes);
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
  // Called ahead of the forwarded operation, so that operation already meets the missing drive.
  // Nothing here puts the drive back, so later calls in the same run find it gone too.
  void pull_at(std::string_view op, std::string_view p) {
    if (op == op_ && same_path(p, path_)) described_.set_present('E', false);
  }

  // The same machine as inner_, kept under its own type so that set_present can be called on it.
  platform::DescribedMachine& described_;
  std::string op_, path_;
};

TEST_F(BackupRunTest, ADrivePulledDuringAnyStepOnThePlaceStopsTheRun) {
  const std::string docs = std::string(kBackup) + "\\Documents";
  const std::string set = std::string(kBackup) + "\\Older copies\\2024-01-01 09.00 AM";
  struct Case {
    const char* what;
    std::string op, path;
    // The description given to TempPc; only the case that needs an almost full drive sets one.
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
    // The same files lead the run to each step: Sub\b.txt is only on the PC, so its folder and
    // copy must be made; gone.txt is only in the backup, so it must be moved away; old.txt gives
    // the set something to remove.
    pc.write(std::string(kDocs) + "\\a.txt", "a");
    pc.write(std::string(kDocs) + "\\Sub\\b.txt", "b");
    pc.write(docs + "\\gone.txt", "g");
    pc.write(set + "\\Documents\\old.txt", std::string(2000, 'o'));
    // Declared after pc and so destroyed first, while the machine it refers to still exists.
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
  // The copies are flushed before they are given their names, so a failed flush ends the run with
  // no finished copy.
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
  // The step expected to be counted once for each copy. kNothing also serves the case whose
  // write-outs fail, since none of those is expected to count.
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
    // Set on the first drive even when the backup goes to the stick, which shows that a stick is
    // flushed whole whatever the system's drive does.
    drives[0]["journals_in_order"] = c.in_order;
    testing::TempPc pc(json{{"faults", c.faults}, {"drives", drives}});
    save_place(c.dest);
    pc.write("C:\\Backups\\readme.txt", "r");
    // More copies than a run keeps on their way to the disk at once.
    for (unsigned i = 0; i < kFiles; ++i) {
      // Spreads the files over four folders of 75, each file holding its own number: i = 5 gives
      // d1\f5 with the content "5".
      pc.write(std::string(kDocs) + "\\d" + std::to_string(i % 4) + "\\f" + std::to_string(i),
               std::to_string(i));
    }
    auto state = run();
    // The file for i = 0, whose content is "0".
    const std::string first = c.copies + "\\Documents\\d0\\f0";
    if (c.faults.empty()) {
      EXPECT_EQ(error_of(state), "(none)");
      EXPECT_EQ(pc.read(first), "0");
    } else {
      EXPECT_EQ(error_of(state),
                "The backup drive stopped taking changes (it may be failing). Check it or use "
                "another drive.");
      // A copy whose flush or write-out failed must not get its name, so even the first file is
      // missing.
      EXPECT_FALSE(pc.exists(first));
    }
    EXPECT_EQ(pc.machine().volume_flushes() > 0, c.volume_flushed);
    // One flush for each of the 300 copies, and none where a flush is set to fail: a failed flush
    // is not expected to count.
    EXPECT_EQ(pc.machine().file_flushes(),
              c.each == Each::kFlushed && c.faults.empty() ? kFiles : 0u);
    EXPECT_EQ(pc.machine().write_out_waits(), c.each == Each::kWrittenOut ? kFiles : 0u);
  }
}

TEST_F(BackupRunTest, OutOfOpenFilesIsNeverTakenForTheDrive) {
  save_usb();
  // Ten files in each of 90 folders, written before the limit is lowered so that the setup itself
  // can't run out of open files.
  for (int i = 0; i < 900; ++i) {
    pc_.write(std::string(kDocs) + "\\d" + std::to_string(i % 90) + "\\f" + std::to_string(i), "x");
  }
  // Lowers the limit on open files for the whole process while it lives. Only the soft limit
  // changes, so the destructor can raise it again without special rights.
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
    // The inner block restores the limit before the checks, which open files themselves when they
    // load the history.
    Limit limit;
    state = run();
  }
  const std::string drive_texts[] = {
      "The backup drive stopped taking changes (it may be failing). Check it or use another "
      "drive.",
      "The backup drive was unplugged or can't be reached."};
  // Whether the run succeeds under the limit is left open. What matters is that neither the job's
  // error nor the history blames the drive for a shortage on the PC.
  for (const std::string& text : drive_texts) {
    EXPECT_NE(error_of(state), text);
    EXPECT_NE(load_history().at(0).message, text);
  }
}

}  // namespace
}  // namespace hv
