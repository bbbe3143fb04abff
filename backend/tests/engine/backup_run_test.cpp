#include "engine/backup_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/older_copies.h"
#include "platform/machine.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";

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
  void save_usb() { save_place({"E:\\", "removable", "Backup", ""}); }

  // Runs one backup on this thread, as the job thread would.
  AppState run(const PhoneStep& phones = {}) {
    AppState state = new_app_state();
    state.job->with([](Job& j) {
      j.running = true;
      j.kind = "backup";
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

  pc_.machine().set_present('E', false);
  save_usb();
  EXPECT_EQ(error_of(run()), "Backup is not plugged in. Plug it in and click Back up now.");
  EXPECT_EQ(load_history().size(), 2u);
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

TEST_F(BackupRunTest, NoRoomAtAll) {
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "total": 1000000000,
       "free": 419430400}]})"));
  save_usb();
  pc.write(std::string(kDocs) + "\\a.txt", "");
  auto state = run();
  EXPECT_EQ(error_of(state),
            "Backup does not have room for this backup. It needs about 537 MB more and the drive "
            "has 419 MB free. Use a bigger drive, or email Holvanta at support@holvanta.com for "
            "help.");
  EXPECT_EQ(state.job->copy().phase, "Making room");
}

TEST_F(BackupRunTest, AnUnreadableFreeSpaceNeverRemovesSets) {
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "free": 1000}],
      "faults": [{"path": "E:\\Backups", "op": "space", "code": 21, "after": 1}]})"));
  // The place's check reads the room once; every later reading fails.
  save_place({"E:\\Backups", "folder", "Backups", ""});
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  const std::string old = "E:\\Backups\\Ann's Backup\\Older copies\\2024-01-01 09.00 AM\\old.txt";
  pc.write(old, "o");
  auto state = run();
  EXPECT_NE(error_of(state).find("does not have room"), std::string::npos) << error_of(state);
  EXPECT_TRUE(pc.exists(old));
}

TEST_F(BackupRunTest, MakingRoomRemovesTheOldestSetsFirst) {
  std::string e = pc_.host("E:\\");
  if (auto why = testing::mount_tmpfs(e, 700ull << 20)) GTEST_SKIP() << *why;
  struct Unmount {
    std::string dir;
    ~Unmount() { testing::unmount(dir); }
  } unmount{e};
  save_usb();
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  std::string big(100 << 20, 'x');
  for (const char* set : {"2024-01-01 09.00 AM", "2024-01-02 09.00 AM", "2024-01-03 09.00 AM"}) {
    pc_.write(std::string(kBackup) + "\\Older copies\\" + set + "\\big.bin", big);
  }
  auto state = run();
  auto result = state.job->copy().result;
  ASSERT_TRUE(result) << error_of(state);
  // 700 MiB with 300 MiB of sets leaves 400 MiB; 512 MiB are needed: two sets go.
  EXPECT_EQ(list_older_copies(kBackup).size(), 1u);
  EXPECT_TRUE(pc_.exists(std::string(kBackup) + "\\Older copies\\2024-01-03 09.00 AM"));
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
  std::string e = pc.host("E:\\");
  if (auto why = testing::mount_tmpfs(e, 1 << 20)) GTEST_SKIP() << *why;
  struct Unmount {
    std::string dir;
    ~Unmount() { testing::unmount(dir); }
  } unmount{e};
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
  // The run waits on the pause before its first file; pull the drive out there.
  while (state.progress->copy().current.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pc_.machine().set_present('E', false);
  state.progress->with([](Progress& p) { p.paused = false; });
  backup.join();
  EXPECT_EQ(error_of(state), "The backup drive was unplugged or can't be reached.");
}

TEST_F(BackupRunTest, ACloudPlaceIsUnpinnedAndPhonesAreAsked) {
  save_place({"C:\\Users\\Ann\\OneDrive", "cloud", "OneDrive", "Backup"});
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

}  // namespace
}  // namespace hv
