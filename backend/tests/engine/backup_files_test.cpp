#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "engine/backup_run.h"
#include "engine/backup_run_fixture.h"
#include "engine/older_copies.h"
#include "engine/restore_run.h"
#include "jobs/job_control.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "records/history.h"
#include "testing/drive_snapshot.h"
#include "testing/forwarding_machine.h"
#include "testing/special_files.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"
#include "util/win_path.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::BackupRunTest;
using testing::kBackup;
using testing::kDocs;

// Restores the backup's Documents into C:\Restores on this thread, as the job thread would.
AppState restore_documents() {
  AppState restore = new_app_state();
  restore.job->with([](Job& j) { j.running = true; });
  run_restore(restore, std::string(kBackup) + "\\Documents", "Documents", "C:\\Restores");
  return restore;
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
  AppState restore = restore_documents();
  ::umask(mask);
  auto restored = restore.job->copy().result;
  ASSERT_TRUE(restored) << error_of(restore);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mode_of(std::string(kBackup) + "\\Documents\\" + c.name), c.kept);
    EXPECT_EQ(mode_of((*restored)["dest"].get<std::string>() + "\\" + c.name), c.kept);
  }
}

// A private folder holding a file anyone may read: its copy, and the folder of the set of older
// copies that the file's copy is moved into once the file is gone, are no more open than it, under
// a mask that would make new folders open to all. Its copy keeps its time, also when a run empties
// the copy and makes it again.
TEST_F(BackupRunTest, FolderBitsAndTimesAreKeptByTheCopiesAndTheirOlderCopies) {
  save_usb();
  const std::string folder = std::string(kDocs) + "\\private";
  const std::string copy = std::string(kBackup) + "\\Documents\\private";
  pc_.write(folder + "\\notes.txt", "notes");
  ASSERT_EQ(::chmod(pc_.host(folder + "\\notes.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(pc_.host(folder).c_str(), 0700), 0);
  auto date = [&](const std::string& win_path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pc_.host(win_path).c_str(), times, 0), 0) << win_path;
  };
  auto stat_of = [&](const std::string& win_path) {
    struct stat st {};
    EXPECT_EQ(::stat(pc_.host(win_path).c_str(), &st), 0) << win_path;
    return st;
  };
  date(folder, 1'000'000'000);
  mode_t mask = ::umask(022);
  AppState first = run();
  ASSERT_TRUE(first.job->copy().result) << error_of(first);
  EXPECT_EQ(stat_of(copy).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(copy).st_mtim.tv_sec, 1'000'000'000);

  std::filesystem::remove(pc_.host(folder + "\\notes.txt"));
  date(folder, 1'100'000'000);
  AppState second = run();
  ::umask(mask);
  ASSERT_TRUE(second.job->copy().result) << error_of(second);
  std::vector<OlderCopySet> sets = list_older_copies(kBackup);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(stat_of(sets[0].path + "\\Documents\\private").st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(sets[0].path + "\\Documents\\private\\notes.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(stat_of(copy).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(copy).st_mtim.tv_sec, 1'100'000'000);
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
  AppState restore = restore_documents();
  ::umask(mask);
  auto restored = restore.job->copy().result;
  ASSERT_TRUE(restored) << error_of(restore);
  for (const auto& [name, mode] : files) {
    EXPECT_EQ(mode_of((*restored)["dest"].get<std::string>() + "\\" + name), 0600u) << name;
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

}  // namespace
}  // namespace hv
