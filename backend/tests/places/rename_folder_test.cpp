/*
 * Runs rename_backup_folder against a temporary PC and checks its reply, the names left on the
 * drive, the saved settings, the caches and the job state. The fixture gives every test a fixed
 * clock and a fresh AppState, and save_dest writes the destination a test starts from. Two tests
 * need something to happen halfway through a rename: they run it on a second thread, hold it
 * inside a free-space reading with Gate, act on the main thread, then open the gate and join
 * before looking at the reply.
 */
#include "places/rename_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "caches/caches.h"
#include "jobs/job_control.h"
#include "places/place_checks.h"
#include "platform/clock.h"
#include "records/settings_file.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;

// Milliseconds since 1970, noon UTC. The name suggested in the text RefusedNames expects carries
// this same day, so the two have to change together; noon keeps the date the same in time zones
// less than twelve hours from UTC.
constexpr int64_t kMarch7th2026Noon = 1'772'884'800'000;

using platform::OsResult;

// Another machine in every answer, except that the first free-space reading of `root` waits
// until the test opens the gate, as a slow share would; the test acts while a command stands
// there.
class GatedMachine : public testing::ForwardingMachine {
 public:
  GatedMachine(platform::Machine& inner, std::string root)
      : ForwardingMachine(inner), root_(std::move(root)) {}

  // Polls until a call stands at the gate.
  void wait_until_reached() {
    // The limit turns a rename that never asks for the free space into a failure instead of a
    // hang. A failed ASSERT leaves only this function, so the caller still goes on to open the
    // gate and join its thread.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reached_) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "nothing reached the gate";
      std::this_thread::yield();
    }
  }
  void open() { gate_.count_down(); }

  OsResult<platform::DiskSpace> disk_space(std::string_view path) override {
    // The exchange sets the flag and hands back its old value, so exactly one call waits and later
    // readings of the same root pass straight through. The path is compared first and letter for
    // letter, so readings of other paths do not use up the gate.
    if (path == root_ && !reached_.exchange(true)) gate_.wait();
    return inner_.disk_space(path);
  }

 private:
  std::string root_;
  // Set on the thread that renames and polled on the test's thread, hence atomic.
  std::atomic<bool> reached_{false};
  // Counts down once only: a latch must not be counted below zero, which is why Gate remembers
  // whether it has opened it.
  std::latch gate_{1};
};

// Installs a GatedMachine over the test's PC for one scope; the gate is opened on the way out
// so no call is left waiting.
class Gate {
 public:
  Gate(TempPc& pc, std::string root) {
    auto gated = std::make_unique<GatedMachine>(pc.machine(), std::move(root));
    // Taken before the move, because the installed ScopedMachine owns the machine from then on and
    // Gate still has to reach it.
    machine_ = gated.get();
    installed_.emplace(std::move(gated));
  }
  ~Gate() {
    // A destructor's body runs before the members go, so the machine is still installed and alive
    // when the waiting call is let through.
    if (!opened_) machine_->open();
  }
  void wait_until_reached() { machine_->wait_until_reached(); }
  void open() {
    opened_ = true;
    machine_->open();
  }

 private:
  GatedMachine* machine_ = nullptr;
  bool opened_ = false;
  // Optional because it can be filled only in the constructor's body, once the raw pointer has
  // been taken.
  std::optional<platform::ScopedMachine> installed_;
};

// Each test gets its own state and clock; a test makes its own TempPc, since the drives and faults
// differ from one to the next.
class RenameBackupFolder : public ::testing::Test {
 protected:
  RenameBackupFolder() : installed_(clock_) {}

  void save_dest(const Dest& dest) {
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = dest;
      // Has nothing to do with renaming: tests read it back to see that saving the new folder name
      // leaves the other settings alone.
      s.eject_after = true;
      return {};
    }));
  }

  // The names in a folder, sorted so that expectations do not hang on the listing's order, and in
  // the case the drive holds. A listing that fails is reported here and gives an empty list, so a
  // test expecting an empty folder cannot pass by that route.
  std::vector<std::string> names_on(std::string_view folder) {
    std::vector<std::string> names;
    auto listing = platform::machine().list_dir(folder);
    EXPECT_TRUE(listing);
    for (const auto& e : listing.value_or(std::vector<platform::FileInfo>{})) {
      names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before installed_, which is built from it; members go in reverse order, so the clock
  // also outlives its installation.
  platform::ManualClock clock_{kMarch7th2026Noon};
  platform::ScopedClock installed_;
  AppState state_ = new_app_state();
};

// A refusal carries no path, so the last field is empty.
FolderReply error_reply(std::string message) { return {false, "error", std::move(message), ""}; }

TEST_F(RenameBackupFolder, NeedsAPlaceFirst) {
  TempPc pc;
  // One usable name and one that Windows reserves get the same answer: the lack of a place is
  // reported before the name is judged.
  for (const char* name : {"Family", "con"}) {
    EXPECT_EQ(rename_backup_folder(state_, name),
              error_reply("Pick where to keep the backup first."));
  }
}

TEST_F(RenameBackupFolder, SameNameIsFoundEvenWithThePlaceAway) {
  TempPc pc(json::parse(R"({"drives": [{"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable", "present": false}]})"));
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
  // Names are tidied before they are compared: outer spaces go, and so does a dot at the end, so
  // "Family. " is still "Family". The answer comes from the settings, as the drive is not there to
  // ask.
  for (const char* name : {"Family", "  Family  ", "Family. "}) {
    EXPECT_EQ(rename_backup_folder(state_, name), (FolderReply{true, "found", "", "E:\\Family"}));
  }
  EXPECT_EQ(rename_backup_folder(state_, "Other"),
            error_reply("Backup is not plugged in. To rename the backup folder, the drive has to "
                        "be plugged in."));
  // This name holds forbidden characters, yet the reply is about the drive: the place's absence is
  // reported ahead of a bad name.
  EXPECT_EQ(rename_backup_folder(state_, "Other?*"),
            error_reply("Backup is not plugged in. To rename the backup folder, the drive has to "
                        "be plugged in."));
  EXPECT_EQ(load_settings().dest->folder, "Family");
}

TEST_F(RenameBackupFolder, RefusedNames) {
  TempPc pc;
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
  pc.mkdir("E:\\Family");
  pc.write("E:\\taken");
  EXPECT_EQ(rename_backup_folder(state_, "lpt1"),
            error_reply("Type a name for the backup folder, like \"Holvanta Backup 03-07-2026\". "
                        "These can't be used: \\ / : * ? \" < > |"));
  // What stands in the way is a file, and in another case, "taken"; both still count as the name
  // being in use. The reply shows the name as it was typed.
  EXPECT_EQ(rename_backup_folder(state_, "Taken"),
            error_reply("There is already a folder called E:\\Taken there. Pick another name."));
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Family", "taken"}));
}

TEST_F(RenameBackupFolder, RenamesTheFolderAndSavesTheName) {
  TempPc pc;
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
  pc.write("E:\\Family\\photo.jpg", "x");
  // Puts a marker in each cache under that cache's current epoch, so that the checks at the end
  // can see the rename empty all three.
  search_index_slot().put(std::make_shared<const int>(1), 0, search_index_slot().epoch());
  used_size_slot().put(std::make_shared<const int>(2), 0, used_size_slot().epoch());
  report_slot().put(std::make_shared<const int>(3), 0, report_slot().epoch());

  EXPECT_EQ(
      rename_backup_folder(state_, " Our Family "),
      (FolderReply{true, "renamed", "The backup folder is now E:\\Our Family.", "E:\\Our Family"}));
  EXPECT_EQ(pc.read("E:\\Our Family\\photo.jpg"), "x");
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Our Family"}));
  Settings s = load_settings();
  EXPECT_EQ(s.dest, (Dest{"E:\\", PlaceKind::kRemovable, "Backup", "Our Family"}));
  EXPECT_TRUE(s.eject_after);
  EXPECT_FALSE(search_index_slot().get<int>());
  EXPECT_FALSE(used_size_slot().get<int>());
  EXPECT_FALSE(report_slot().get<int>());
}

// On a drive that ignores case the new name already exists, as the folder itself, so this must not
// be refused as taken. Nor is it "found": the saved name is compared with its case.
TEST_F(RenameBackupFolder, CaseOnlyRenameChangesTheCase) {
  TempPc pc;
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "family"});
  pc.mkdir("E:\\family");
  EXPECT_EQ(rename_backup_folder(state_, "Family").status, "renamed");
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Family"}));
  EXPECT_EQ(load_settings().dest->folder, "Family");
}

TEST_F(RenameBackupFolder, DefaultFolderGetsTheNewName) {
  TempPc pc;
  // An empty folder name in the settings stands for the default, here "Ann's Backup". Asking for
  // that very name is "found", so the default is worked out before the comparison.
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", ""});
  pc.mkdir("E:\\Ann's Backup");
  EXPECT_EQ(rename_backup_folder(state_, "Ann's Backup").status, "found");
  EXPECT_EQ(rename_backup_folder(state_, "Backups").status, "renamed");
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Backups"}));
}

// With no folder made yet there is nothing to move: the reply is still "renamed", the drive stays
// empty, and only the settings change.
TEST_F(RenameBackupFolder, MissingFolderOnAPresentPlaceOnlySavesTheName) {
  TempPc pc;
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
  EXPECT_EQ(rename_backup_folder(state_, "Later").status, "renamed");
  EXPECT_TRUE(names_on("E:\\").empty());
  EXPECT_EQ(load_settings().dest->folder, "Later");
}

TEST_F(RenameBackupFolder, SystemRefusalKeepsTheOldName) {
  // The fault makes the system refuse to rename E:\Family with code 32. The reply ends with the
  // system's own text for that code, and the saved name has to go on matching the folder that is
  // still on the drive.
  TempPc pc(json::parse(R"({"faults": [{"path": "E:\\Family", "op": "rename", "code": 32}]})"));
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
  pc.mkdir("E:\\Family");
  EXPECT_EQ(rename_backup_folder(state_, "Other"),
            error_reply("Could not rename the folder (close any window showing it and try "
                        "again): " +
                        OsError{32}.message()));
  EXPECT_EQ(load_settings().dest->folder, "Family");
}

TEST_F(RenameBackupFolder, RefusedWhileAJobRuns) {
  TempPc pc;
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
  pc.mkdir("E:\\Family");
  state_.job->with([](Job& job) { job.running = true; });
  // Asking for the name it already has moves nothing, so it is answered even during a job; only a
  // real change is refused.
  EXPECT_EQ(rename_backup_folder(state_, "Family").status, "found");
  EXPECT_EQ(rename_backup_folder(state_, "Other"),
            error_reply("A backup or restore is running. Rename the folder when it is done."));
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Family"}));
  EXPECT_EQ(load_settings().dest->folder, "Family");
}

TEST_F(RenameBackupFolder, NoJobStartsWhileTheRenameWorks) {
  TempPc pc;
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
  pc.write("E:\\Family\\photo.jpg", "x");
  Gate gate(pc, "E:\\");

  FolderReply reply;
  std::thread rename([&] { reply = rename_backup_folder(state_, "Other"); });
  gate.wait_until_reached();
  // The rename stands at the gate here, so it must already be holding off jobs by the time it
  // reads the free space.
  auto refused = start_backup_job(
      state_, [](const AppState& s) { end_job_failed(*s.job, "ran", nullptr); }, nullptr);
  gate.open();
  rename.join();

  // Checked only after the join: an ASSERT that returned earlier would destroy a thread still
  // joinable, which ends the whole program.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kJobBusyText);
  EXPECT_EQ(reply,
            (FolderReply{true, "renamed", "The backup folder is now E:\\Other.", "E:\\Other"}));
  // Holding off jobs leaves no trace: the job is equal to a fresh one, and the refused backup has
  // not touched it.
  EXPECT_EQ(state_.job->copy(), Job{});
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Other"}));

  // Once it has answered, a backup starts and finds the folder by its new name.
  std::latch ended{1};
  // Starts as a failure, so a job body that never ran cannot pass for one that found the folder.
  Result<std::string> seen = fail("not run");
  ASSERT_TRUE(start_backup_job(
      state_,
      [&](const AppState& s) {
        seen = backup_folder();
        end_job_ok(*s.job, nullptr);
        ended.count_down();
      },
      nullptr));
  // The job's body writes to this test's local variables, so the test has to wait for it before
  // reading them or returning.
  ended.wait();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, "E:\\Other");
}

TEST_F(RenameBackupFolder, PlaceChosenDuringTheRenameIsKept) {
  struct Case {
    Dest chosen;
    Dest kept;
  };
  const Case cases[] = {
      {{"F:\\", PlaceKind::kRemovable, "Stick", "Mine"},
       {"F:\\", PlaceKind::kRemovable, "Stick", "Mine"}},
      {{"E:\\", PlaceKind::kRemovable, "Backup", "Second"},
       {"E:\\", PlaceKind::kRemovable, "Backup", "Second"}},
      // The same place under a new label: only the folder's new name is added.
      {{"E:\\", PlaceKind::kRemovable, "Our stick", "Family"},
       {"E:\\", PlaceKind::kRemovable, "Our stick", "Other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.root + c.chosen.folder + c.chosen.label);
    TempPc pc(json::parse(
        R"({"drives": [{"letter": "C", "host": "C", "kind": "fixed"},
        {"letter": "E", "host": "E", "kind": "removable"},
        {"letter": "F", "host": "F", "kind": "removable"}]})"));
    save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
    pc.mkdir("E:\\Family");
    Gate gate(pc, "E:\\");

    FolderReply reply;
    std::thread rename([&] { reply = rename_backup_folder(state_, "Other"); });
    gate.wait_until_reached();
    FolderReply chosen =
        set_destination(c.chosen.root, c.chosen.kind.text(), c.chosen.label, c.chosen.folder);
    gate.open();
    rename.join();

    EXPECT_TRUE(chosen.ok) << chosen.message;
    EXPECT_EQ(reply.status, "renamed");
    // The folder on the drive is renamed in each case, even when the settings now point somewhere
    // else.
    EXPECT_TRUE(pc.exists("E:\\Other"));
    Settings s = load_settings();
    EXPECT_EQ(s.dest, c.kept);
    EXPECT_TRUE(s.eject_after);
  }
}

}  // namespace
}  // namespace hv
