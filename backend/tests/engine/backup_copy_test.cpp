// The copying step with several files in flight: what comes out must be what copying them one
// after another gives, and a pause, a full drive or a pulled drive must hold or stop every
// worker without leaving half a file under a real name.
#include "engine/backup_copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "engine/backup_run.h"
#include "engine/batch_pace.h"
#include "engine/file_copy.h"
#include "jobs/job_control.h"
#include "platform/clock.h"
#include "records/history.h"
#include "testing/backup_runs.h"
#include "testing/forwarding_machine.h"
#include "testing/host_tree.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"
#include "util/win_path.h"

namespace hv {
namespace {

using nlohmann::json;

constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";
constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr size_t kWorkers = 6;

std::string doc(const std::string& rel) { return std::string(kDocs) + "\\" + rel; }

using testing::pattern;

std::map<std::string, std::string> tree_of(const std::string& host) {
  return testing::tree_of(host, true);
}

// What a run shows the user, without its times.
json shown(const Run& run) {
  json v = run_to_value(run);
  v.erase("when");
  v.erase("seconds");
  return v;
}

struct TwoRuns {
  json first, second;
  std::vector<std::string> recent;
  std::map<std::string, std::string> backup;
  uint64_t done = 0, total = 0;
};

// A first backup with trouble of every kind, then a second after changes and deletions.
TwoRuns back_up_twice(size_t workers) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  const std::string docs = std::string(kBackup) + "\\Documents";
  testing::TempPc pc(json{{"faults", json::parse(R"([
      {"path": "C:\\Users\\Ann\\Documents\\F1\\locked.docx", "op": "open", "code": 32},
      {"path": "E:\\Ann's Backup\\Documents\\F2\\f11.txt.holvanta-copy", "op": "create",
       "code": 5},
      {"path": "E:\\Ann's Backup\\Documents\\F4\\f20.txt.holvanta-copy", "op": "rename",
       "code": 5},
      {"path": "E:\\Ann's Backup\\Documents\\Denied", "op": "create_dir", "code": 5}])")}});
  testing::save_usb_place("pick", {"Documents"});
  for (int i = 0; i < 30; ++i) {
    pc.write(doc("F" + std::to_string(i / 5) + "\\f" + std::to_string(i) + ".txt"),
             pattern(static_cast<size_t>(i) * 37, i));
  }
  pc.write(doc("big.bin"), pattern((5u << 20) / 2, 1));
  pc.write(doc("F3\\big2.bin"), pattern((1u << 20) + 1, 2));
  pc.write(doc("F1\\locked.docx"), "locked");
  pc.write(doc("Denied\\one.txt"), "1");
  pc.write(doc("Denied\\two.txt"), "2");

  TwoRuns out;
  out.first = shown(testing::back_up(BackupOptions{workers}));
  pc.write(doc("F0\\f0.txt"), "changed");
  pc.write(doc("F1\\f7.txt"), "changed too");
  std::filesystem::remove(pc.host(doc("F2\\f12.txt")));
  std::filesystem::remove(pc.host(doc("F2\\f13.txt")));
  pc.write(doc("F6\\new.txt"), "new");
  clock.advance_ms(3'600'000);  // the second run's set of older copies gets a name of its own

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {}, BackupOptions{workers});
  EXPECT_TRUE(state.job->copy().result) << state.job->copy().error.value_or("");
  out.second = shown(load_history().at(0));
  Progress p = state.progress->copy();
  out.done = p.done;
  out.total = p.total;
  out.recent = load_recent().copied;
  out.backup = tree_of(pc.host(kBackup));
  return out;
}

TEST(ParallelCopy, SeveralWorkersGiveWhatOneGives) {
  TwoRuns one = back_up_twice(1);
  TwoRuns several = back_up_twice(kWorkers);
  EXPECT_EQ(one.first, several.first);
  EXPECT_EQ(one.second, several.second);
  EXPECT_EQ(one.recent, several.recent);
  EXPECT_EQ(one.backup, several.backup);
  // The two files whose folder could not be made never count as done.
  EXPECT_EQ(several.done, several.total - 2);
  EXPECT_EQ(one.done, several.done);
  // The trouble was met, so the comparison covers notes, not only clean copies.
  EXPECT_EQ(several.first["problems"].size(), 5u) << several.first.dump(1);
  EXPECT_EQ(several.second["files_changed"], 2);
}

// Sets the pause the first time any copy has written a block, noting how far `done` was then.
class PausingFile final : public platform::File {
 public:
  PausingFile(std::unique_ptr<platform::File> inner, std::function<void()> after_write)
      : inner_(std::move(inner)), after_write_(std::move(after_write)) {}
  platform::OsResult<size_t> read(char* b, size_t n) override { return inner_->read(b, n); }
  platform::OsResult<void> write(const char* b, size_t n) override {
    auto put = inner_->write(b, n);
    after_write_();
    return put;
  }
  platform::OsResult<uint64_t> last_write() override { return inner_->last_write(); }
  platform::OsResult<void> set_last_write(uint64_t t) override { return inner_->set_last_write(t); }
  platform::OsResult<void> close() override { return inner_->close(); }

 private:
  std::unique_ptr<platform::File> inner_;
  std::function<void()> after_write_;
};

class PausingMachine : public testing::ForwardingMachine {
 public:
  PausingMachine(platform::Machine& inner, std::function<void()> after_write)
      : ForwardingMachine(inner), after_write_(std::move(after_write)) {}
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    auto made = inner_.create_new_file(p);
    if (!made) return made;
    return std::unique_ptr<platform::File>(
        std::make_unique<PausingFile>(std::move(*made), after_write_));
  }

 private:
  std::function<void()> after_write_;
};

// Counts the looks at the pause and lifts it after enough of them, checking at each look that
// no worker went on copying past the block it was writing when the pause came.
class PauseWatchClock : public platform::ManualClock {
 public:
  std::function<void()> on_sleep;
  void sleep_ms(int64_t ms) override {
    if (on_sleep) on_sleep();
    ManualClock::sleep_ms(ms);
  }
};

TEST(ParallelCopy, CopiesWaitingForTheirNamesOutliveTheFoldersKeptOpen) {
  // One file in each of more folders than are held open at once: the copies of a batch wait
  // for their names after the folders they were made in have been let go.
  testing::TempPc pc;
  testing::save_usb_place("pick", {"Documents"});
  for (int i = 0; i < 200; ++i) {
    pc.write(doc("d" + std::to_string(i) + "\\f.txt"), pattern(100, i));
  }
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {}, BackupOptions{kWorkers});
  ASSERT_TRUE(state.job->copy().result) << state.job->copy().error.value_or("");
  for (int i = 0; i < 200; ++i) {
    std::string rel = "d" + std::to_string(i) + "\\f.txt";
    EXPECT_EQ(pc.read(std::string(kBackup) + "\\Documents\\" + rel), pattern(100, i)) << rel;
  }
}

TEST(ParallelCopy, APauseHoldsEveryWorkerWithinOneBlock) {
  testing::TempPc pc;
  testing::save_usb_place("pick", {"Documents"});
  const size_t kFiles = 8;
  const uint64_t kSize = 3u << 20;
  for (size_t i = 0; i < kFiles; ++i)
    pc.write(doc("f" + std::to_string(i) + ".bin"), pattern(kSize, 3));

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  std::atomic<bool> paused_once{false};
  std::atomic<uint64_t> done_at_pause{0};
  std::atomic<uint64_t> most_done_while_paused{0};
  std::atomic<int> looks{0};
  PauseWatchClock clock;
  clock.on_sleep = [&] {
    // Only what was seen while the pause was still on: another worker may lift it meanwhile.
    Progress now = state.progress->copy();
    if (!now.paused) return;
    uint64_t done = now.done;
    uint64_t seen = most_done_while_paused.load();
    while (done > seen && !most_done_while_paused.compare_exchange_weak(seen, done)) {
    }
    if (++looks == 500) state.progress->with([](Progress& p) { p.paused = false; });
  };
  platform::ScopedClock scoped_clock(clock);
  platform::ScopedMachine pausing(std::make_unique<PausingMachine>(pc.machine(), [&] {
    if (paused_once.exchange(true)) return;
    state.progress->with([&](Progress& p) {
      p.paused = true;
      done_at_pause = p.done;
    });
  }));
  run_backup(state, {}, BackupOptions{4});

  ASSERT_TRUE(state.job->copy().result) << state.job->copy().error.value_or("");
  EXPECT_GE(looks.load(), 500);
  // Each of the four workers may finish the block it was writing, and no more.
  EXPECT_LE(most_done_while_paused.load(), done_at_pause.load() + 4 * kCopyBlock);
  EXPECT_LT(done_at_pause.load(), kFiles * kSize);
  EXPECT_EQ(state.progress->copy().done, kFiles * kSize);
  for (size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(pc.read(std::string(kBackup) + "\\Documents\\f" + std::to_string(i) + ".bin"),
              pattern(kSize, 3));
  }
}

// Holds the first write of one file's copy until every other file has its name, and counts
// those names given.
class HoldingMachine : public testing::ForwardingMachine {
 public:
  HoldingMachine(platform::Machine& inner, std::string held, std::function<void()> on_hold)
      : ForwardingMachine(inner), held_(std::move(held)), on_hold_(std::move(on_hold)) {}
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    auto made = inner_.create_new_file(p);
    if (made && !same_path(p, held_)) ++made_;
    if (!made || !same_path(p, held_)) return made;
    return std::unique_ptr<platform::File>(
        std::make_unique<PausingFile>(std::move(*made), [this, first = true]() mutable {
          if (std::exchange(first, false)) on_hold_();
        }));
  }
  std::atomic<int> made_{0};

 private:
  std::string held_;
  std::function<void()> on_hold_;
};

TEST(ParallelCopy, TheFileShownIsOneStillBeingCopied) {
  testing::TempPc pc;
  testing::save_usb_place("pick", {"Documents"});
  pc.write(doc("0big.bin"), pattern(3u << 20, 1));
  const int kSmall = 10;
  for (int i = 0; i < kSmall; ++i) pc.write(doc("s" + std::to_string(i) + ".txt"), "small");

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  std::string shown_while_held;
  HoldingMachine* holding = nullptr;
  auto machine = std::make_unique<HoldingMachine>(
      pc.machine(), std::string(kBackup) + "\\Documents\\0big.bin.holvanta-copy", [&] {
        while (holding->made_.load() < kSmall) std::this_thread::yield();
        // The last small file's worker still has to finish it once made; what it shows then is
        // polled for, long enough for the busiest machine.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
          shown_while_held = state.progress->copy().current;
          if (shown_while_held == "0big.bin" || std::chrono::steady_clock::now() > deadline) break;
          std::this_thread::yield();
        }
      });
  holding = machine.get();
  platform::ScopedMachine scoped(std::move(machine));
  run_backup(state, {}, BackupOptions{2});
  ASSERT_TRUE(state.job->copy().result) << state.job->copy().error.value_or("");
  EXPECT_EQ(shown_while_held, "0big.bin");
}

// After a run that stopped: no file under a real name holds less than its source, and a file
// of the PC is either wholly in the backup or not at all.
void expect_no_half_copies(testing::TempPc& pc) {
  for (const auto& [rel, content] : tree_of(pc.host(kBackup))) {
    if (rel.ends_with("/") || rel.ends_with(".holvanta-copy")) continue;
    if (!rel.starts_with("Documents/")) continue;
    std::string source = doc(rel.substr(std::string("Documents/").size()));
    EXPECT_EQ(content, pc.read(source)) << rel;
  }
}

TEST(ParallelCopy, AFullDriveStopsEveryWorkerAndLeavesNoHalfCopy) {
  // The description claims room the small volume behind it does not have.
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup",
       "total": 64000000000, "free": 60000000000}]})"));
  testing::Tmpfs drive(pc.host("E:\\"));
  if (auto why = drive.mount(4 << 20)) GTEST_SKIP() << *why;
  testing::save_usb_place("pick", {"Documents"});
  for (int i = 0; i < 8; ++i) pc.write(doc("f" + std::to_string(i) + ".bin"), pattern(3u << 19, i));
  for (int i = 0; i < 20; ++i) pc.write(doc("s" + std::to_string(i) + ".txt"), pattern(100, i));

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {}, BackupOptions{kWorkers});
  EXPECT_EQ(state.job->copy().error.value_or(""), "The backup drive is full.");
  EXPECT_FALSE(load_history().at(0).ok);
  expect_no_half_copies(pc);
  for (const auto& [rel, content] : tree_of(pc.host(kBackup))) {
    EXPECT_FALSE(rel.ends_with(".holvanta-copy")) << rel;
  }
}

// Pulls drive E out when the copy of one chosen file is about to be made.
class PullingMachine : public testing::ForwardingMachine {
 public:
  PullingMachine(platform::DescribedMachine& inner, std::string at)
      : ForwardingMachine(inner), described_(inner), at_(std::move(at)) {}
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    if (same_path(p, at_)) described_.set_present('E', false);
    return inner_.create_new_file(p);
  }

 private:
  platform::DescribedMachine& described_;
  std::string at_;
};

TEST(ParallelCopy, APulledDriveStopsEveryWorkerAndLeavesNoHalfCopy) {
  testing::TempPc pc;
  testing::save_usb_place("pick", {"Documents"});
  for (int i = 0; i < 12; ++i)
    pc.write(doc("f" + std::to_string(i) + ".bin"), pattern(3u << 19, i));
  platform::ScopedMachine pulling(std::make_unique<PullingMachine>(
      pc.machine(), std::string(kBackup) + "\\Documents\\f6.bin.holvanta-copy"));

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {}, BackupOptions{kWorkers});
  EXPECT_EQ(state.job->copy().error.value_or(""),
            "The backup drive was unplugged or can't be reached.");
  pc.machine().set_present('E', true);
  expect_no_half_copies(pc);
}

// Asks the job to stop as the copy of one chosen file is made, as a lost lock does.
class StoppingMachine : public testing::ForwardingMachine {
 public:
  StoppingMachine(platform::Machine& inner, std::string at, Locked<Progress>& progress)
      : ForwardingMachine(inner), at_(std::move(at)), progress_(progress) {}
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    if (same_path(p, at_)) ask_job_to_stop(progress_, "Asked to stop.");
    return inner_.create_new_file(p);
  }

 private:
  std::string at_;
  Locked<Progress>& progress_;
};

// A stop asked of the job begins no other file: the run ends with its text.
TEST(ParallelCopy, AStopAskedOfTheJobBeginsNoOtherFile) {
  testing::TempPc pc;
  testing::save_usb_place("pick", {"Documents"});
  for (int i = 0; i < 4; ++i) pc.write(doc("f" + std::to_string(i) + ".txt"), "f");
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  platform::ScopedMachine stopping(std::make_unique<StoppingMachine>(
      pc.machine(), std::string(kBackup) + "\\Documents\\f0.txt.holvanta-copy", *state.progress));
  run_backup(state, {}, BackupOptions{1});
  EXPECT_EQ(state.job->copy().error.value_or(""), "Asked to stop.");
  for (int i = 1; i < 4; ++i) {
    EXPECT_FALSE(pc.exists(std::string(kBackup) + "\\Documents\\f" + std::to_string(i) + ".txt"));
  }
}

// Every call on drive E still works, but once the copy of one chosen file is made the drive
// answers as one no longer there: as a stick pulled while the held folders write on.
class FadingMachine : public testing::ForwardingMachine {
 public:
  FadingMachine(platform::Machine& inner, std::string at)
      : ForwardingMachine(inner), at_(std::move(at)) {}
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    if (same_path(p, at_)) gone_ = true;
    return inner_.create_new_file(p);
  }
  bool volume_reachable(std::string_view p) override {
    return !(gone_ && p.starts_with("E:")) && inner_.volume_reachable(p);
  }

 private:
  std::string at_;
  std::atomic<bool> gone_{false};
};

TEST(ParallelCopy, ADriveGoneWithNoFailedCallNeverEndsFinished) {
  testing::TempPc pc;
  testing::save_usb_place("pick", {"Documents"});
  for (int i = 0; i < 12; ++i) pc.write(doc("s" + std::to_string(i) + ".txt"), pattern(100, i));
  platform::ScopedMachine fading(std::make_unique<FadingMachine>(
      pc.machine(), std::string(kBackup) + "\\Documents\\s11.txt.holvanta-copy"));

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {}, BackupOptions{kWorkers});
  EXPECT_EQ(state.job->copy().error.value_or(""),
            "The backup drive was unplugged or can't be reached.");
  EXPECT_FALSE(load_history().at(0).ok);
}

// Asked to stop in the middle of a copy (its lock taken over), the run writes no more of it and
// names nothing after: the copies waiting for their names and the one cut short stay as a power
// cut leaves them, and the next run clears them away.
TEST(ParallelCopy, AStopAskedMidFileEndsItsBlockAndNamesNothingAfter) {
  testing::TempPc pc;
  testing::save_usb_place("pick", {"Documents"});
  pc.write(doc("a.txt"), "a");
  pc.write(doc("b.txt"), "b");
  pc.write(doc("c.bin"), pattern(8u << 20, 3));
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  const std::string copies = std::string(kBackup) + "\\Documents\\";
  platform::ScopedMachine stopping(std::make_unique<HoldingMachine>(
      pc.machine(), copies + "c.bin.holvanta-copy",
      [&] { ask_job_to_stop(*state.progress, "Asked to stop."); }));
  run_backup(state, {}, BackupOptions{1});

  EXPECT_EQ(state.job->copy().error.value_or(""), "Asked to stop.");
  for (const char* name : {"a.txt", "b.txt", "c.bin"}) {
    EXPECT_FALSE(pc.exists(copies + name)) << name << " was named after the stop";
  }
  EXPECT_EQ(pc.read(copies + "a.txt.holvanta-copy"), "a");
  EXPECT_EQ(pc.read(copies + "c.bin.holvanta-copy").size(), kCopyBlock);

  testing::back_up(BackupOptions{1});
  for (const auto& [rel, content] : tree_of(pc.host(kBackup))) {
    EXPECT_FALSE(rel.ends_with(".holvanta-copy")) << rel;
  }
  EXPECT_EQ(pc.read(copies + "c.bin"), pattern(8u << 20, 3));
}

// When the drive is flushed so that the copies waiting take their names, by the pace its
// flushes showed (bytes plus kCopyCost per copy, a second): after what it writes in a few
// seconds, and on a fast drive at today's most files or bytes in a batch.
TEST(NameBatches, AFlushComesAfterWhatTheDriveWritesInAFewSeconds) {
  constexpr double kMB = 1'000'000;
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    double pace;
    size_t files;      // copies waiting
    uint64_t bytes;    // their bytes
    uint64_t written;  // given to the drive since the last flush
    bool due;
  };
  // In the 2 s a flush aims to take, a stick at 1.5 MB/s writes 3 MB, a fast disk 1 GB.
  const Case cases[] = {
      {"a USB 2 stick at 1.5 MB/s", 1.5 * kMB, 2, 2'000'000, 2'000'000, false},
      {"a USB 2 stick at 1.5 MB/s", 1.5 * kMB, 3, 3'000'000, 3'000'000, true},
      {"a USB 2 stick at 1.5 MB/s, small files", 1.5 * kMB, 45, 450, 450, false},
      {"a USB 2 stick at 1.5 MB/s, small files", 1.5 * kMB, 46, 460, 460, true},
      {"a USB 2 stick at 1.5 MB/s, amid a large file", 1.5 * kMB, 0, 0, 3'000'000, true},
      {"a share at 100 kB/s: one copy still goes", 0.1 * kMB, 1, 20'000'000, 20'000'000, true},
      {"a drive slower than one copy's cost", 1'000, 1, 0, 0, true},
      {"a fast disk: today's most files", 500 * kMB, 4095, 4095, 4095, false},
      {"a fast disk: today's most files", 500 * kMB, 4096, 4096, 4096, true},
      {"a fast disk: today's most bytes", 500 * kMB, 100, 256 * kMiB - 1, 256 * kMiB, false},
      {"a fast disk: today's most bytes", 500 * kMB, 100, 256 * kMiB, 256 * kMiB, true},
      {"a fast disk, amid a large file", 500 * kMB, 0, 0, 900'000'000, false},
      {"a fast disk, amid a large file", 500 * kMB, 0, 0, 1'000'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(batch_limit(c.pace).reached(c.files, c.bytes, c.written), c.due)
        << c.files << " " << c.bytes << " " << c.written;
  }
}

TEST(NameBatches, ThePaceFollowsWhatTheDrivesFlushesTook) {
  FlushPace pace;
  // Before any flush: taken for a slow stick, flushed after its first few MB.
  EXPECT_EQ(pace.limit().cost, kFirstFlushCost);
  auto limit = [&] { return double(pace.limit().cost); };
  // At 1 MB/s: 2 MB in the 2 s a flush aims to take.
  for (int i = 0; i < 10; ++i) pace.flushed(0, 2'000'000, 2'000);
  EXPECT_NEAR(limit(), 2e6, 2e4);
  // A flush that found its bytes written out already, taking no time: at most twice as much.
  pace.flushed(0, 2'000'000, 0);
  EXPECT_GT(limit(), 2e6);
  EXPECT_LE(limit(), 4e6);
  // The drive slows down to 0.5 MB/s.
  for (int i = 0; i < 10; ++i) pace.flushed(0, 1'000'000, 2'000);
  EXPECT_NEAR(limit(), 1e6, 1e4);

  // A fast drive reaches today's batches within a few flushes: 4,096 small files a second.
  FlushPace fast;
  int flushes = 0;
  const size_t most = kMostBatchFiles - 1;
  for (; fast.limit().reached(most, most * 1'000, most * 1'000); ++flushes) {
    size_t files = fast.limit().cost / kCopyCost + 1;
    fast.flushed(files, files * 1'000, int64_t(files * 1'000 / kMostBatchFiles));
  }
  EXPECT_LE(flushes, 4);
}

// A share through GVfs: its flushes take no time and its writes keep eight workers busy, but
// each name costs its server several calls, queued behind the other workers' copies, and the
// worker that flushed a batch names all of it while its own file waits. Paced by the writes
// alone, a batch held what eight workers wrote in 2 s, and its naming stood that worker still
// for 25 s, or for minutes on a slower share at the end of a run.
TEST(NameBatches, ABatchHoldsWhatIsNamedInAFewSeconds) {
  struct Case {
    const char* what;
    int64_t naming_ms;  // what each copy's name took
    size_t files;       // the batch then holds at most this many copies: named in about 2 s
  };
  const Case cases[] = {
      {"a share whose names take 120 ms", 120, 17},
      {"a share whose names take 3 s: one copy still goes", 3'000, 1},
      {"a stick through FUSE whose names take 1 ms", 1, 2'000},
      {"a fast disk: today's most files", 0, kMostBatchFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t now = 0;
    FlushPace pace(now);
    for (int i = 0; i < 20; ++i) {
      // Eight workers give the drive 16 MB of small copies a second between flushes, each of
      // which takes a millisecond; then the batch is named.
      now += 2'000;
      pace.drive_flushed(0, 32'000'000, now, now + 1);
      size_t batch = std::min<size_t>(pace.limit().files, 400);
      pace.named(batch, int64_t(batch) * c.naming_ms);
    }
    BatchLimit limit = pace.limit();
    EXPECT_EQ(limit.files, c.files);
    EXPECT_TRUE(limit.reached(c.files, 0, 0));
    // The bytes still bound a batch of large files as before.
    EXPECT_NEAR(double(limit.cost), 32e6, 0.01 * 32e6);
  }
}

// Flushes of a whole stick at 1.5 MB/s, one after another. Where the system's own write-back
// wrote out what the stick was given before its flush came, that flush takes no time: taken
// alone, a few of those in a row made the stick seem to take tens of MB at once, and the flush
// after them left the page still for half a minute.
TEST(NameBatches, AStickIsPacedByWhatItWroteWhateverWroteItOut) {
  constexpr double kPace = 1.5e6;  // bytes a second
  struct Case {
    const char* what;
    bool written_out_before;  // by the system's write-back, while the workers gave it
    double least_s, most_s;   // of the stick's writing in a flush, once paced
  };
  const Case cases[] = {
      {"the flushes write it out", false, 0.9, 2.05},
      {"the system's write-back wrote it out already", true, 0.9, 2.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t now = 0;
    FlushPace pace(now);
    for (int i = 0; i < 20; ++i) {
      auto given = double(pace.limit().cost);
      auto writing_ms = int64_t(given / kPace * 1000);
      // The workers give the stick its bytes in 10 ms; its write-back, if any, takes them
      // meanwhile, at its pace.
      now += c.written_out_before ? writing_ms : 10;
      int64_t started = now;
      if (!c.written_out_before) now += writing_ms;
      pace.drive_flushed(0, uint64_t(given), started, now);
    }
    EXPECT_GE(double(pace.limit().cost), c.least_s * kPace);
    EXPECT_LE(double(pace.limit().cost), c.most_s * kPace);
  }
}

}  // namespace
}  // namespace hv
