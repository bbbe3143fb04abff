/*
 * Runs run_restore over a temporary PC and checks what reaches the disk, the job's result or
 * error, and the notes about files that were left out. The fixture fixes the time zone and the
 * clock, so that the new folder's name can be written down in advance. A run reports through the
 * job and progress of a fresh AppState, which the helpers copy out once it returns. To change the
 * PC partway through, a test sets the progress to paused before the run; the waiting copy then
 * calls sleep_ms on the installed clock, which makes the change and lifts the pause.
 */
#include "engine/restore_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "engine/backup_folder_lock.h"
#include "jobs/job_control.h"
#include "platform/clock.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"
#include "util/win_path.h"

namespace hv {
namespace {

using nlohmann::json;

// Upper and lower case as stored; one test asks for this folder in lower case and must still reach
// it.
constexpr char kBackup[] = "E:\\Ann's Backup";
// Where the new folder goes when a restore is given no folder of its own to put it in.
constexpr char kDesktop[] = "C:\\Users\\Ann\\Desktop";
// 2024-03-05 14:07:30 in Berlin (13:07:30 UTC).
constexpr int64_t kRestoreMs = 1'709'644'050'000;
// kRestoreMs as it appears in folder names: local time to the minute, with the 30 seconds dropped
// and a dot in place of the colon, which Windows names cannot hold. It is right only while TZ is
// Berlin, so the two constants and the fixture's zone must change together.
constexpr char kTime[] = "2024-03-05 02.07 PM";

// A clock that takes the backup drive away the first time a paused copy waits.
class PullingClock : public platform::ManualClock {
 public:
  // Starts at kRestoreMs like the fixture's clock it stands in for, so names built from kTime
  // still match.
  PullingClock(testing::TempPc& pc, Locked<Progress>& progress)
      : ManualClock(kRestoreMs), pc_(pc), progress_(progress) {}
  // The drive has to go before the pause is lifted, or the copy could move on to the next file
  // while the drive is still there. Later calls repeat both steps without further effect.
  void sleep_ms(int64_t ms) override {
    pc_.machine().set_present('E', false);
    progress_.with([](Progress& p) { p.paused = false; });
    ManualClock::sleep_ms(ms);
  }

 private:
  testing::TempPc& pc_;
  Locked<Progress>& progress_;
};

// A clock that runs a step the first time a paused copy waits, then lets the copy go on: the
// moment to change the PC under a restore that is copying.
class MidCopyClock : public platform::ManualClock {
 public:
  MidCopyClock(Locked<Progress>& progress, std::function<void()> step)
      : ManualClock(kRestoreMs), progress_(progress), step_(std::move(step)) {}
  void sleep_ms(int64_t ms) override {
    // step_ is emptied before it is called, so a wait that happens during the step, or after it,
    // cannot run it again. The pause is still on while the step runs, which keeps the waiting copy
    // where it is until the PC has been changed.
    if (step_) std::exchange(step_, nullptr)();
    progress_.with([](Progress& p) { p.paused = false; });
    ManualClock::sleep_ms(ms);
  }

 private:
  Locked<Progress>& progress_;
  std::function<void()> step_;
};

// Each test gets its own PC, clock and state. The saved backup place is not part of the set-up,
// because one test needs a restore with no place picked; the others call save_place themselves.
class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() {
    // An unset TZ leaves old_tz_ without a value, which is different from a TZ set to empty text,
    // so the destructor can put back exactly what was there. The C library takes up a changed TZ
    // at tzset, hence the call after each change.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  ~RestoreTest() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Saves only the drive as the place; the backup folder on it is the one kBackup names. A test
  // that builds its own TempPc calls this after doing so, so that the settings are written with
  // that PC in force.
  void save_place() {
    ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
      s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
      return {};
    }));
  }

  // Runs one restore on this thread, as the job thread would, on a fresh job.
  void restore(std::string path, std::string name, std::optional<std::string> into = {}) {
    // A new state for each run keeps notes and byte counts of an earlier restore out of the next
    // one's checks. The job is marked as running first because the run is expected to clear that
    // mark itself, whether it succeeds or stops.
    state_ = new_app_state();
    state_.job->with([](Job& j) {
      j.running = true;
      j.kind = JobKind::kRestore;
      j.phase = "Getting files back";
    });
    run_restore(state_, std::move(path), std::move(name), std::move(into));
    job_ = state_.job->copy();
    EXPECT_FALSE(job_.running);
  }
  // Runs one restore that pauses after the first block it copies, runs `step` then, and goes on.
  void restore_changing_the_pc(std::string path, std::string name, std::function<void()> step) {
    // The state comes first because the clock keeps a reference to its progress. The pause must be
    // set before the run, since only a waiting copy calls sleep_ms and so reaches the step. On
    // return the scoped clock goes before the clock it installed, and the fixture's clock is in
    // force again.
    state_ = new_app_state();
    MidCopyClock clock(*state_.progress, std::move(step));
    platform::ScopedClock installed(clock);
    state_.job->with([](Job& j) { j.running = true; });
    state_.progress->with([](Progress& p) { p.paused = true; });
    run_restore(state_, std::move(path), std::move(name), std::nullopt);
    job_ = state_.job->copy();
  }
  // The names a folder holds on the host, as stored.
  std::vector<std::string> host_names(std::string_view folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(pc_.host(folder))) {
      names.push_back(e.path().filename().string());
    }
    // A directory is read in no fixed order, so the names are sorted by byte value: capitals come
    // before small letters, and "Index.html" before "index.html".
    std::sort(names.begin(), names.end());
    return names;
  }
  // Holds the notes of the latest run made through the helpers; a test that uses a state of its
  // own has to read that one instead.
  std::vector<std::string> notes() const { return state_.progress->copy().errors; }
  std::string dest() const { return job_.result ? (*job_.result)["dest"] : "(failed)"; }
  std::string error() const { return job_.error.value_or("(none)"); }

  // Has no value when TZ was not set before the test.
  std::optional<std::string> old_tz_;
  testing::TempPc pc_;
  // Declared before installed_, which refers to it, so that it is also destroyed after it.
  platform::ManualClock clock_{kRestoreMs};
  platform::ScopedClock installed_{clock_};
  AppState state_;
  Job job_;
};

TEST_F(RestoreTest, NamesTheNewFolderAfterTheItemAndTheMinute) {
  save_place();
  std::string file = std::string(kBackup) + "\\Documents\\report.docx";
  pc_.write(file, "report");
  std::string t = kTime;
  struct Case {
    const char* name;
    std::string folder;
  };
  // The order matters, because each folder stays and takes its name from the later cases. The
  // second "Tax: 2023?" finds its own name taken and falls back to "Restored files" with (2), and
  // the third gets (3). The empty name then still finds the plain "Restored files" free, as that
  // fallback began counting at 2. A name made only of forbidden characters has nothing left, finds
  // the plain name, (2) and (3) taken, and gets (4).
  for (const Case& c : {
           Case{"Tax: 2023?", "Restored Tax 2023 " + t},
           Case{"Tax: 2023?", "Restored files " + t + " (2)"},
           Case{"Tax: 2023?", "Restored files " + t + " (3)"},
           Case{"", "Restored files " + t},
           Case{"\\/:*?\"<>|", "Restored files " + t + " (4)"},
           // Names carried in their Windows forms read as themselves inside the longer name.
           Case{"co\xEF\x81\xAE.txt", "Restored con.txt " + t},
           Case{"dot\xEF\x80\xAE", "Restored dot. " + t},
           Case{" a ", "Restored  a  " + t},
       }) {
    restore(file, c.name);
    std::string folder = std::string(kDesktop) + "\\" + c.folder;
    EXPECT_EQ(dest(), folder) << error();
    // The file keeps its own name inside.
    EXPECT_EQ(pc_.read(folder + "\\report.docx"), "report") << c.name;
  }
  // The result of the last case, " a ": its own two spaces are kept beside the ones the folder
  // name adds, which gives the double spaces. The 6 bytes are the length of "report".
  EXPECT_EQ(job_.result->dump(),
            R"({"bytes":6,"dest":"C:\\Users\\Ann\\Desktop\\Restored  a  )" + t + R"(","files":1})");
  EXPECT_EQ(job_.phase, "Getting files back");
  Progress p = state_.progress->copy();
  EXPECT_EQ(p.title, "Getting files back");
  EXPECT_EQ(p.done, 6u);
  EXPECT_EQ(p.total, 6u);
  EXPECT_TRUE(p.bytes);
  // Restores are not entered in the history, even after eight of them.
  EXPECT_TRUE(load_history().empty());
}

TEST_F(RestoreTest, AFolderItsContentsGoStraightIntoTheNewFolder) {
  save_place();
  std::string docs = std::string(kBackup) + "\\Documents";
  pc_.write(docs + "\\a.txt", "alpha");
  pc_.write(docs + "\\Taxes\\2023\\return.pdf", "pdf");
  pc_.write(docs + "\\Taxes\\empty.txt");
  // A partial copy left by a run that was cut off. It is neither restored nor counted: the 8 bytes
  // below are "alpha" and "pdf" alone, and the three files include the empty one.
  pc_.write(docs + "\\half.txt.holvanta-copy", "partial");
  pc_.mkdir(docs + "\\Nothing here");
  // The folder to restore into is not made here beforehand, so the run has to create it along with
  // the new folder inside it.
  restore(docs, "Documents", "C:\\Restores\\New");
  std::string to = "C:\\Restores\\New\\Restored Documents " + std::string(kTime);
  ASSERT_EQ(dest(), to) << error();
  EXPECT_EQ((*job_.result)["files"], 3);
  EXPECT_EQ((*job_.result)["bytes"], 8);
  EXPECT_EQ(pc_.read(to + "\\a.txt"), "alpha");
  EXPECT_EQ(pc_.read(to + "\\Taxes\\2023\\return.pdf"), "pdf");
  EXPECT_TRUE(pc_.exists(to + "\\Taxes\\empty.txt"));
  // The item's name is already in the new folder's name, so it is not repeated as a level inside.
  EXPECT_FALSE(pc_.exists(to + "\\Documents"));
  EXPECT_FALSE(pc_.exists(to + "\\half.txt.holvanta-copy"));
  // An empty folder comes back empty.
  EXPECT_TRUE(platform::machine().metadata(to + "\\Nothing here", false)->is_dir());
  EXPECT_EQ(state_.progress->copy().total, 8u);

  // An empty folder item still gets its new, empty folder.
  restore(docs + "\\Nothing here", "Nothing here");
  EXPECT_EQ(job_.result->dump(), R"({"bytes":0,"dest":"C:\\Users\\Ann\\Desktop\\Restored )"
                                 R"(Nothing here )" +
                                     std::string(kTime) + R"(","files":0})");
  // A partial copy named as the item itself is copied.
  restore(docs + "\\half.txt.holvanta-copy", "half");
  // Partial copies are passed over only when found while walking a folder; one asked for by name
  // is restored like any other file.
  EXPECT_EQ((*job_.result)["files"], 1) << error();
}

TEST_F(RestoreTest, TheWholeBackupFolderInAnyCaseWithATrailingBackslash) {
  save_place();
  std::string b = kBackup;
  pc_.write(b + "\\Documents\\a.txt", "a");
  pc_.write(b + "\\Older copies\\2024-01-10 09.00 AM\\Documents\\a.txt", "old");
  pc_.write(b + "\\Phones\\Ann's phone\\IMG_1.jpg", "jpg");
  // The path differs from the stored one in letter case and ends in a backslash, and must still
  // count as the backup folder itself. Older copies and phone files then come along as ordinary
  // folders.
  restore("e:\\ann's backup\\", "Ann's Backup");
  std::string to = std::string(kDesktop) + "\\Restored Ann's Backup " + kTime;
  ASSERT_EQ(dest(), to) << error();
  EXPECT_EQ((*job_.result)["files"], 3);
  EXPECT_EQ(pc_.read(to + "\\Older copies\\2024-01-10 09.00 AM\\Documents\\a.txt"), "old");
  EXPECT_EQ(pc_.read(to + "\\Phones\\Ann's phone\\IMG_1.jpg"), "jpg");
}

TEST_F(RestoreTest, StopsWithTheirTexts) {
  // No place has been saved yet, so this must be the first restore of the test.
  restore(std::string(kBackup) + "\\a.txt", "a");
  EXPECT_EQ(error(), "Pick where the backup is kept first.");
  save_place();
  pc_.write(std::string(kBackup) + "\\Documents\\a.txt", "a");
  // A ".." is refused even after a path that starts in the backup folder, and so is a forward
  // slash, although the second path would name a real folder if the slash were taken as a
  // separator. The last one is on the right drive but in another folder.
  for (const char* outside : {"E:\\Ann's Backup\\..\\Windows", "E:\\Ann's Backup/Documents",
                              "E:\\Ann's Backup\\Documents/../../Windows", "E:\\Other\\a.txt"}) {
    restore(outside, "x");
    EXPECT_EQ(error(), "That is not in the backup.") << outside;
  }
  // The path is checked before anything is made, so none of the refused restores leaves a folder
  // on the desktop.
  EXPECT_FALSE(pc_.exists(std::string(kDesktop) + "\\Restored x " + kTime));

  restore(std::string(kBackup) + "\\Documents\\gone.txt", "gone");
  EXPECT_EQ(error(), "E:\\Ann's Backup\\Documents\\gone.txt is not in the backup any more.");
  // The new folder was made before the item was looked at, and stays.
  EXPECT_TRUE(pc_.exists(std::string(kDesktop) + "\\Restored gone " + kTime));
}

// A backup of another program under way holds the backup folder: the restore stops before it
// makes anything. A folder that takes no lock file at all (a read-only drive) is still read.
TEST_F(RestoreTest, ABackupUnderWayStopsItButAReadOnlyDriveDoesNot) {
  save_place();
  const std::string file = std::string(kBackup) + "\\Documents\\a.txt";
  const std::string lock = std::string(kBackup) + "\\.holvanta-lock";
  const std::string folder = std::string(kDesktop) + "\\Restored a " + kTime;
  pc_.write(file, "a");
  // The lock names the parent process, which is running and is not this one, so the restore cannot
  // take the lock for its own or for one left behind by a program that has ended.
  pc_.write(lock, json{{"host", "ANN-PC"}, {"pid", ::getppid()}}.dump());
  restore(file, "a");
  EXPECT_EQ(error(),
            "This backup is being written by another copy of Holvanta Backup (on ANN-PC). Try "
            "again when it has finished.");
  EXPECT_FALSE(pc_.exists(folder));
  // The lock belongs to the other program, so a restore that gives up must leave it in place.
  EXPECT_TRUE(pc_.exists(lock));

  // With the lock gone, the read-only drive is the only thing left that could hold the restore
  // back.
  ASSERT_TRUE(platform::machine().remove_file(lock));
  // A second PC over the same host folders, with E: now refusing writes. The file written through
  // pc_ is there without being written again, and what the restore makes on C: can be read through
  // pc_ below.
  testing::TempPc read_only(
      json{{"drives", json::array({{{"letter", "C"}, {"host", pc_.host("C:\\")}, {"kind", "fixed"}},
                                   {{"letter", "E"},
                                    {"host", pc_.host("E:\\")},
                                    {"kind", "removable"},
                                    {"read_only", true}}})}});
  restore(file, "a");
  EXPECT_EQ(dest(), folder) << error();
  EXPECT_EQ(pc_.read(folder + "\\a.txt"), "a");
}

TEST_F(RestoreTest, UnreadableFilesLeaveNothingAndAtMost200Notes) {
  json faults = json::array();
  // Numbers from 1000 keep every name the same length, so name order is number order and
  // bad1000.txt is the first note. With 201 failures, one more than the limit of 200 notes, the
  // last goes without a note.
  for (int i = 0; i < 201; ++i) {
    faults.push_back({{"path", "E:\\Ann's Backup\\Docs\\bad" + std::to_string(1000 + i) + ".txt"},
                      {"op", "read"},
                      {"code", 5}});
  }
  testing::TempPc pc(json{{"faults", faults}});
  save_place();
  pc.write(std::string(kBackup) + "\\Docs\\good.txt", "good");
  for (int i = 0; i < 201; ++i) {
    pc.write(std::string(kBackup) + "\\Docs\\bad" + std::to_string(1000 + i) + ".txt", "bad");
  }
  restore(std::string(kBackup) + "\\Docs", "Docs");
  std::string to = std::string(kDesktop) + "\\Restored Docs " + kTime;
  ASSERT_EQ(dest(), to) << error();
  EXPECT_EQ((*job_.result)["files"], 1);
  EXPECT_EQ(pc.read(to + "\\good.txt"), "good");
  EXPECT_FALSE(pc.exists(to + "\\bad1000.txt"));
  Progress p = state_.progress->copy();
  ASSERT_EQ(p.errors.size(), 200u);
  EXPECT_EQ(p.errors[0], "E:\\Ann's Backup\\Docs\\bad1000.txt: Access is denied. (os error 5)");
  EXPECT_EQ(p.done, 4u);
  // The total is set from every file listed, 4 bytes of "good" and 201 times 3 of "bad", which
  // makes 607. Only the 4 bytes that arrived count as done, so a restore with unreadable files
  // ends below its total and still finishes with a result.
  EXPECT_EQ(p.total, 4u + 201 * 3);
}

TEST_F(RestoreTest, AFileCutOffByAFullDiskIsRemoved) {
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "D", "host": "D", "kind": "fixed", "label": "Data"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup"}]})"));
  // Declared after pc, so it is destroyed before the PC whose D: folder it is mounted on.
  testing::Tmpfs drive(pc.host("D:\\"));
  // The drive holds 1 MiB and big.bin is 3 MiB, so that copy must run out of space partway. Where
  // a mount is not possible the test is skipped, not failed.
  if (auto why = drive.mount(1 << 20)) GTEST_SKIP() << *why;
  save_place();
  pc.write(std::string(kBackup) + "\\big.bin", std::string(3 << 20, 'b'));
  pc.write(std::string(kBackup) + "\\small.txt", "s");
  restore(kBackup, "Backup", "D:\\");
  std::string to = std::string("D:\\Restored Backup ") + kTime;
  ASSERT_EQ(dest(), to) << error();
  EXPECT_FALSE(pc.exists(to + "\\big.bin"));
  // The small file may be copied while the big one fills the disk, and then fail as well.
  const std::string full = ": There is not enough space on the disk. (os error 112)";
  std::vector<std::string> errors = state_.progress->copy().errors;
  ASSERT_FALSE(errors.empty());
  // Notes follow the order of the files, not the order in which their copies failed, so big.bin
  // comes first in either outcome.
  EXPECT_EQ(errors[0], "E:\\Ann's Backup\\big.bin" + full);
  if (errors.size() > 1) {
    EXPECT_EQ(errors, (std::vector<std::string>{"E:\\Ann's Backup\\big.bin" + full,
                                                "E:\\Ann's Backup\\small.txt" + full}));
    EXPECT_FALSE(pc.exists(to + "\\small.txt"));
  } else {
    EXPECT_EQ(pc.read(to + "\\small.txt"), "s");
  }
  // One file restored if only big.bin failed, none if both did. A full disk is noted against each
  // file and does not stop the run.
  EXPECT_EQ((*job_.result)["files"], 2 - static_cast<int>(errors.size()));
}

TEST_F(RestoreTest, ABackupDrivePulledOutStopsTheRun) {
  save_place();
  pc_.write(std::string(kBackup) + "\\Docs\\a.txt", "a");
  pc_.write(std::string(kBackup) + "\\Docs\\b.txt", "b");
  // A state of its own, since the restore helper would replace state_ and the clock needs this
  // run's progress before the run starts.
  AppState state = new_app_state();
  PullingClock clock(pc_, *state.progress);
  platform::ScopedClock installed(clock);
  state.job->with([](Job& j) { j.running = true; });
  // The first copy waits after its block; meanwhile the drive goes.
  state.progress->with([](Progress& p) { p.paused = true; });
  run_restore(state, std::string(kBackup) + "\\Docs", "Docs", std::nullopt);
  Job job = state.job->copy();
  EXPECT_FALSE(job.running);
  // A missing drive ends the whole run with an error and no result, unlike a single unreadable
  // file, which only adds a note. The file whose block had already been read is still finished and
  // kept.
  EXPECT_EQ(job.error, "The backup drive was unplugged or can't be reached.");
  EXPECT_FALSE(job.result);
  EXPECT_EQ(pc_.read(std::string(kDesktop) + "\\Restored Docs " + kTime + "\\a.txt"), "a");
}

TEST_F(RestoreTest, NeverEmptiesReplacesOrRemovesAFileStandingOnThePc) {
  std::string docs = std::string(kBackup) + "\\Docs";
  std::string to = std::string(kDesktop) + "\\Restored Docs " + kTime;
  struct Case {
    const char* op;
    std::string fault_path;
  };
  // b.txt's copy fails before it creates anything, while a file of the user's (put into the new
  // folder while a.bin was copying) stands at b.txt's place.
  for (const Case& c : {Case{"open", docs + "\\b.txt"}, Case{"create", to + "\\b.txt"},
                        Case{"create", to + "\\b.txt.holvanta-copy"}}) {
    SCOPED_TRACE(c.fault_path);
    // A new PC for each case, so the folder from the case before does not stand in the way and the
    // same name is free again.
    testing::TempPc pc(json{{"faults", {{{"path", c.fault_path}, {"op", c.op}, {"code", 32}}}}});
    save_place();
    pc.write(docs + "\\a.bin", std::string(2 << 20, 'a'));
    pc.write(docs + "\\b.txt", "from the backup");
    restore_changing_the_pc(docs, "Docs", [&] { pc.write(to + "\\b.txt", "the user's own"); });
    ASSERT_EQ(dest(), to) << error();
    EXPECT_EQ(pc.read(to + "\\b.txt"), "the user's own");
    EXPECT_EQ(pc.read(to + "\\a.bin"), std::string(2 << 20, 'a'));
    EXPECT_EQ(notes(), std::vector<std::string>{docs + "\\b.txt: Cannot create a file when that "
                                                       "file already exists. (os error 183)"});
    EXPECT_EQ((*job_.result)["files"], 1);
  }
}

TEST_F(RestoreTest, AFilePutAtTheNameDuringItsCopyIsKept) {
  save_place();
  std::string file = std::string(kBackup) + "\\big.bin";
  std::string to = std::string(kDesktop) + "\\Restored big " + kTime;
  pc_.write(file, std::string(2 << 20, 'b'));
  // The name is free when the copy starts and taken before it ends. A check made only at the start
  // would miss this, so putting the finished copy in place must itself refuse to replace a file.
  restore_changing_the_pc(file, "big", [&] { pc_.write(to + "\\big.bin", "the user's own"); });
  ASSERT_EQ(dest(), to) << error();
  EXPECT_EQ(pc_.read(to + "\\big.bin"), "the user's own");
  EXPECT_EQ(host_names(to), std::vector<std::string>{"big.bin"});  // no partial file left
  EXPECT_EQ(notes(), std::vector<std::string>{file + ": Cannot create a file when that file "
                                                     "already exists. (os error 183)"});
  // The only file was not restored, but the run still counts as finished, with a result and a new
  // folder.
  EXPECT_EQ((*job_.result)["files"], 0);
}

// Another program that took the backup folder's lock over while the restore copied stops it
// before its next file.
TEST_F(RestoreTest, ARestoreWhoseLockIsTakenOverStops) {
  save_place();
  const std::string docs = std::string(kBackup) + "\\Documents";
  const std::string to = std::string(kDesktop) + "\\Restored Docs " + kTime;
  pc_.write(docs + "\\a.bin", std::string(2 << 20, 'a'));
  pc_.write(docs + "\\b.txt", "b");
  restore_changing_the_pc(docs, "Docs", [&] {
    pc_.write(std::string(kBackup) + "\\.holvanta-lock", R"({"host":"BOB-PC","pid":1})");
    // Moves the clock on by one refresh interval, so that the check of the lock file falls due and
    // finds BOB-PC in it. The cast holds because the clock installed during the step is a
    // MidCopyClock, which is a ManualClock.
    static_cast<platform::ManualClock&>(platform::clock()).advance_ms(RefreshTimes{}.every_ms);
    // Waits in real time, because the installed clock moves only when told to. The copy stays
    // paused until the stop has been asked for; if that never happens, the wait ends after 30
    // seconds and the checks below fail instead of the test hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_asked(*state_.progress) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(error(), folder_held_text("BOB-PC"));
  EXPECT_FALSE(pc_.exists(to + "\\b.txt"));
}

TEST_F(RestoreTest, NamesDifferingOnlyInCaseNeverShareBytes) {
  save_place();
  struct Case {
    const char *folder, *first, *second;
  } cases[] = {{"Site", "Index.html", "index.html"},
               // The same name by full case folding, not by lower-casing.
               {"Words", "STRASSE.txt", "Straße.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string from = std::string(kBackup) + "\\" + c.folder;
    // The backup drive holds both names; the PC's drive folds case, as Windows does.
    pc_.write(from + "\\" + c.first, "first");
    // Written straight to the host under its exact name, so that it stands beside the first file.
    // The check that follows makes sure both are really there, which a host that folds case would
    // not allow.
    std::ofstream(pc_.host(from) + "/" + c.second) << "second";
    ASSERT_EQ(host_names(from), (std::vector<std::string>{c.first, c.second}));

    restore(from, c.folder);
    std::string to = std::string(kDesktop) + "\\Restored " + c.folder + " " + kTime;
    ASSERT_EQ(dest(), to) << error();
    // The name that sorts first is kept with its own bytes, and the second is left out with a
    // note, neither written over the first nor given another name.
    EXPECT_EQ(host_names(to), std::vector<std::string>{c.first});
    EXPECT_EQ(pc_.read(to + "\\" + c.first), "first");
    EXPECT_EQ(notes(), std::vector<std::string>{from + "\\" + c.second +
                                                ": not restored, because " + c.first +
                                                " is already there and this folder cannot hold "
                                                "two names that differ only in letter case."});
    EXPECT_EQ((*job_.result)["files"], 1);
  }
}

TEST_F(RestoreTest, PassesOverLinksAndPipesPlantedInTheBackup) {
  save_place();
  std::string b = kBackup;
  pc_.write(b + "\\Docs\\a.txt", "a");
  // Opening a pipe that nobody writes to would block, so the restore has to pass it over by its
  // kind without trying to read it.
  ASSERT_EQ(::mkfifo(pc_.host(b + "\\Docs\\pipe").c_str(), 0600), 0);
  pc_.write("E:\\Private\\secret.txt", "secret");
  // The links lead out of the backup folder to a private file on the same drive. Following one
  // would copy that file to the desktop as if it had been backed up.
  std::filesystem::create_directory_symlink(pc_.host("E:\\Private"), pc_.host(b + "\\Docs\\Dir"));
  std::filesystem::create_symlink(pc_.host("E:\\Private\\secret.txt"),
                                  pc_.host(b + "\\Docs\\secret.txt"));
  std::filesystem::create_directory_symlink(pc_.host("E:\\Private"), pc_.host(b + "\\Linked"));

  restore(b + "\\Docs", "Docs");
  std::string to = std::string(kDesktop) + "\\Restored Docs " + kTime;
  ASSERT_EQ(dest(), to) << error();
  EXPECT_EQ(host_names(to), std::vector<std::string>{"a.txt"});
  // Links and pipes met while walking a folder are left out silently; they do not count as files
  // that failed.
  EXPECT_TRUE(notes().empty());

  // Asked for directly, a link is refused wherever it stands in the path: as the item itself, as a
  // folder on the way to it, or spelled in another letter case.
  for (std::string through : {b + "\\Linked", b + "\\linked\\secret.txt", b + "\\Docs\\secret.txt",
                              b + "\\Docs\\Dir\\secret.txt"}) {
    restore(through, "x");
    EXPECT_EQ(error(), "That is not in the backup.") << through;
  }
  EXPECT_FALSE(pc_.exists(std::string(kDesktop) + "\\Restored x " + kTime));
}

TEST_F(RestoreTest, LongNamesRestore) {
  save_place();
  // 250 characters fit the usual limit of 255, but with the 14 of ".holvanta-copy" added they
  // would make 264, so the partial file cannot simply be the full name with that ending.
  std::string name = std::string(246, 'n') + ".txt";
  std::string docs = std::string(kBackup) + "\\Docs";
  pc_.write(docs + "\\" + name, "long");

  restore(docs, "Docs");
  std::string to = std::string(kDesktop) + "\\Restored Docs " + kTime;
  ASSERT_EQ(dest(), to) << error();
  EXPECT_EQ(pc_.read(to + "\\" + name), "long");
  EXPECT_EQ(host_names(to), std::vector<std::string>{name});
  EXPECT_EQ(notes(), std::vector<std::string>{});

  // The item's name, too long for the new folder's name, is cut to fit it.
  restore(docs + "\\" + name, name);
  ASSERT_TRUE(job_.result) << error();
  std::string folder = path_file_name(dest());
  // "Restored " takes 9 characters, the space 1 and the time 19, which leaves 226 of the 255 for
  // the item's name. The cut falls on the folder's name alone; the file inside keeps all 250.
  EXPECT_EQ(folder, "Restored " + name.substr(0, 226) + " " + kTime);
  EXPECT_EQ(folder.size(), 255u);
  EXPECT_EQ(pc_.read(dest() + "\\" + name), "long");
}

}  // namespace
}  // namespace hv
