// Backups onto a stick whose disk keeps writes in a cache until they are flushed, and whose
// power is cut, or whose every request starts failing, at moments before and after the run
// says "Finished". Each test says why it skips where this machine cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "engine/backup_run.h"
#include "engine/file_outcome.h"
#include "jobs/job_control.h"
#include "platform/machine.h"
#include "records/history.h"
#include "testing/backup_runs.h"
#include "testing/forwarding_machine.h"
#include "testing/host_tree.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";
constexpr int kFiles = 300;  // more than two batches of copies named at once

// Calls `strike` as the backup makes its n-th file on drive E.
class StrikingMachine : public testing::ForwardingMachine {
 public:
  StrikingMachine(platform::Machine& inner, int strike_at, std::function<void()> strike)
      : ForwardingMachine(inner), left_(strike_at), strike_(std::move(strike)) {}
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    if (testing::copy_on_e(p) && left_.fetch_sub(1) == 1) strike_();
    return inner_.create_new_file(p);
  }

 private:
  std::atomic<int> left_;
  std::function<void()> strike_;
};

struct StickKind {
  const char* name;
  testing::FaultyStick::Kind kind;
};

class PowerCut : public ::testing::TestWithParam<StickKind> {
 protected:
  // A fresh stick as drive E and a PC whose Documents hold kFiles files. With `system_drive`, the
  // stick is drive C instead, the system's own drive journaling in order, holding the PC's files
  // and the backup folder; the program's own files are on drive D.
  void plug_in(bool system_drive = false) {
    if (auto why = testing::cannot_mount(
            {"losetup", "mkfs.ext4", "mkfs.exfat", "mount.exfat-fuse", "fusermount"})) {
      GTEST_SKIP() << *why;
    }
    pc_.reset();
    stick_.reset();
    stick_ = std::make_unique<testing::FaultyStick>();
    if (auto why =
            stick_->mount(GetParam().kind, testing::temp_folder("hv-power-cut"), HV_FAULT_FS)) {
      GTEST_SKIP() << *why;
    }
    const json sizes = {{"total", 64'000'000'000ULL}, {"free", 60'000'000'000ULL}};
    json stick = {{"host", stick_->at()}, {"label", "Backup"}};
    stick.update(sizes);
    letter_ = system_drive ? 'C' : 'E';
    if (system_drive) {
      stick.update({{"letter", "C"}, {"kind", "fixed"}, {"journals_in_order", true}});
      json own = {{"letter", "D"}, {"host", "D"}, {"kind", "fixed"}};
      own.update(sizes);
      pc_.emplace(json{
          {"drives", {stick, own}},
          {"known_folders", {{"RoamingAppData", "D:\\Roaming"}, {"LocalAppData", "D:\\Local"}}}});
      copies_ = stick_->at() + "/Backups/Backup/Documents";
      pc_->mkdir("C:\\Backups");
      ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
        s.mode = "pick";
        s.picked = {"Documents"};
        s.dest = Dest{"C:\\Backups", PlaceKind::kFolder, "Backups", "Backup"};
        return {};
      }));
    } else {
      stick.update({{"letter", "E"}, {"kind", "removable"}});
      pc_.emplace(json{{"drives", {{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}}, stick}},
                       {"known_folders", {{"RoamingAppData", "C:\\Roaming"}}}});
      copies_ = stick_->at() + "/Ann's Backup/Documents";
      testing::save_usb_place("pick", {"Documents"});
    }
    for (int i = 0; i < kFiles; ++i) {
      // A few files span several blocks of the disk's cache.
      size_t size = i % 50 == 0 ? 300'000 : 1'000 + i;
      pc_->write(std::string(kDocs) + "\\f" + std::to_string(i) + ".bin",
                 testing::pattern(size, i));
    }
    // The PC's own files are on the disk before the backup starts.
    if (system_drive) flush_whole_stick();
  }

  void flush_whole_stick() {
    int fd = ::open(stick_->at().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::syncfs(fd), 0);
    ::close(fd);
  }

  void replug() {
    pc_->machine().set_present(letter_, false);
    ASSERT_EQ(stick_->replug(), std::nullopt);
    pc_->machine().set_present(letter_, true);
  }

  hv::Run back_up() {
    AppState state = new_app_state();
    state.job->with([](Job& j) { j.running = true; });
    run_backup(state, {});
    return load_history().at(0);
  }

  // Every file of the PC's Documents, and nothing else, is in the backup with its bytes.
  void expect_backup_whole() {
    auto backup = testing::tree_of(copies_, false);
    auto docs = testing::tree_of(pc_->host(kDocs), false);
    EXPECT_EQ(backup.size(), docs.size());
    for (const auto& [rel, content] : docs) {
      auto copy = backup.find(rel);
      ASSERT_NE(copy, backup.end()) << rel;
      EXPECT_TRUE(copy->second == content) << rel << " differs from its source";
    }
  }

  std::unique_ptr<testing::FaultyStick> stick_;
  std::optional<testing::TempPc> pc_;
  char letter_ = 'E';   // the stick's drive
  std::string copies_;  // the host folder of the backup's copies of Documents
};

TEST_P(PowerCut, AFinishedBackupHoldsEveryFile) {
  plug_in();
  hv::Run run = back_up();
  ASSERT_TRUE(run.ok) << run.message;
  stick_->cut_power();
  replug();
  expect_backup_whole();
}

// There the copies are never flushed with the whole drive, which other programs write to too,
// yet "Finished" still means the drive holds each copy under its name.
TEST_P(PowerCut, AFinishedBackupIntoAFolderOnTheSystemDriveHoldsEveryFile) {
  if (GetParam().kind != testing::FaultyStick::Kind::kExt4)
    GTEST_SKIP() << "ext4 journals in order";
  plug_in(true);
  ASSERT_TRUE(back_up().ok);
  // A second run, whose new copies are all it changes in the backup.
  for (int i = 0; i < kFiles; ++i) {
    pc_->write(std::string(kDocs) + "\\later\\f" + std::to_string(i) + ".bin",
               testing::pattern(2'000 + i, i));
  }
  flush_whole_stick();
  hv::Run run = back_up();
  ASSERT_TRUE(run.ok) << run.message;
  // Each copy was written out before its name, and the drive was never flushed whole.
  EXPECT_EQ(pc_->machine().write_out_waits(), 2u * kFiles);
  EXPECT_EQ(pc_->machine().volume_flushes(), 0u);
  stick_->cut_power();
  replug();
  expect_backup_whole();
}

TEST_P(PowerCut, AfterACutMidRunTheNextFinishedBackupHoldsEveryFile) {
  for (int strike_at : {1, kFiles * 2 / 3, kFiles - 1}) {
    SCOPED_TRACE(strike_at);
    plug_in();
    {
      platform::ScopedMachine striking(std::make_unique<StrikingMachine>(
          pc_->machine(), strike_at, [this] { stick_->cut_power(); }));
      hv::Run cut = back_up();
      EXPECT_FALSE(cut.ok) << cut.message;
    }
    replug();
    hv::Run next = back_up();
    ASSERT_TRUE(next.ok) << next.message;
    expect_backup_whole();
  }
}

// Cuts the power once the lock has its name, before anything flushes that name to the disk.
class CutAsTheLockIsNamed : public testing::ForwardingMachine {
 public:
  CutAsTheLockIsNamed(platform::Machine& inner, std::function<void()> cut)
      : ForwardingMachine(inner), cut_(std::move(cut)) {}
  R<void> rename_new(std::string_view from, std::string_view to) override {
    return struck(to, inner_.rename_new(from, to));
  }
  R<void> link_new(std::string_view from, std::string_view to) override {
    return struck(to, inner_.link_new(from, to));
  }
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p, uint32_t bits) override {
    return struck(p, inner_.create_new_file(p, bits));
  }

 private:
  template <class T>
  T struck(std::string_view name, T result) {
    if (result && name.ends_with("\\.holvanta-lock") && !cut_done_.exchange(true)) cut_();
    return result;
  }
  std::function<void()> cut_;
  std::atomic<bool> cut_done_ = false;
};

// A cut while the lock is taken leaves what its take made beside it: the next run that takes
// the lock removes it, so nothing of the lock's is left once that run has finished.
TEST_P(PowerCut, ACutAsTheLockIsTakenLeavesNothingOfTheLocksAfterTheNextRun) {
  plug_in();
  {
    platform::ScopedMachine cutting(
        std::make_unique<CutAsTheLockIsNamed>(pc_->machine(), [this] { stick_->cut_power(); }));
    EXPECT_FALSE(back_up().ok);
  }
  replug();
  hv::Run next = back_up();
  ASSERT_TRUE(next.ok) << next.message;
  for (const auto& e : fs::directory_iterator(stick_->at() + "/Ann's Backup")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".holvanta-lock")) << e.path();
  }
}

TEST_P(PowerCut, ADiskThatFailsEveryRequestNeverFinishes) {
  for (int strike_at : {kFiles / 20, kFiles / 2, kFiles * 9 / 10}) {
    SCOPED_TRACE(strike_at);
    plug_in();
    platform::ScopedMachine striking(std::make_unique<StrikingMachine>(
        pc_->machine(), strike_at, [this] { stick_->fail_every_request(); }));
    hv::Run run = back_up();
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.message == kDriveFailingText || run.message == kDriveGoneText) << run.message;
  }
}

size_t threads_of_this_process() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A child forked beside another thread gets only the forking one: a lock that thread held at
// that moment (a volume call's, the allocator's) stays held for good in the child. Earlier tests
// leave detached threads that end once their drives answer; they are waited for.
bool until_single_threaded() {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (threads_of_this_process() > 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threads_of_this_process() == 1;
}

// The run ends failed with the text, the job ends and its history is written while the copying
// threads are still stuck on the disk. It runs in a child process: the threads left behind go
// with it, never outliving the machine they work on.
TEST_P(PowerCut, ADiskThatHangsEndsTheRunWhileItsThreadsAreStuck) {
  // The kernel's ext4 answers looks from memory while its disk hangs; a FUSE driver waiting on
  // its disk answers nothing, as a stopped driver or a hard network mount does.
  if (GetParam().kind != testing::FaultyStick::Kind::kExfat) GTEST_SKIP() << "only FUSE hangs";
  plug_in();
  ASSERT_TRUE(until_single_threaded()) << threads_of_this_process() << " threads to fork beside";
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(told[0]);
    platform::ScopedMachine striking(
        std::make_unique<StrikingMachine>(pc_->machine(), kFiles / 2, [this] { stick_->hang(); }));
    AppState state = new_app_state();
    state.job->with([](Job& j) { j.running = true; });
    run_backup(state, {}, {.no_answer_ms = 1000});
    Job job = state.job->copy();
    hv::Run run = load_history().at(0);
    std::string text = (job.running ? "running" : "ended") + std::string("|") +
                       job.error.value_or("") + "|" + (run.ok ? "ok" : "failed") + "|" +
                       run.message + "|" + job_status(state).dump();
    (void)!::write(told[1], text.c_str(), text.size() + 1);  // its end is the '\0'

    ::_exit(0);  // the stuck threads are not waited for
  }
  ::close(told[1]);
  std::string text;
  char buf[4096];
  // Generous: only a run that never ends comes near it.
  pollfd wait{told[0], POLLIN, 0};
  // Read up to the '\0': the child's end may wait for its stuck threads.
  while ((text.empty() || text.back() != '\0') && ::poll(&wait, 1, 120'000) > 0) {
    ssize_t n = ::read(told[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(told[0]);
  stick_->answer_again();
  if (text.empty()) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string no_answer(kDriveNoAnswerText);
  EXPECT_TRUE(text.starts_with("ended|" + no_answer + "|failed|" + no_answer + "|{")) << text;
}

const StickKind kSticks[] = {{"Ext4", testing::FaultyStick::Kind::kExt4},
                             {"Exfat", testing::FaultyStick::Kind::kExfat}};
INSTANTIATE_TEST_SUITE_P(Sticks, PowerCut, ::testing::ValuesIn(kSticks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv
