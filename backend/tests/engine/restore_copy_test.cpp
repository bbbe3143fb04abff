// The restore's copying step with several files in flight: what comes out must be what
// restoring them one after another gives, and a stop must end the files after the stopping one
// while those before it finish whole.
#include "engine/restore_copy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "testing/forwarding_machine.h"
#include "testing/host_tree.h"
#include "testing/temp_pc.h"
#include "util/win_path.h"

namespace hv {
namespace {

using nlohmann::json;

constexpr char kBackup[] = "E:\\Backup";
constexpr char kDest[] = "C:\\Restored";

using testing::pattern;

std::map<std::string, std::string> tree_of(const std::string& host) {
  return testing::tree_of(host, false);
}

// The files below the backup, in the order given, to land at the same place below kDest.
std::vector<FileToRestore> listed(testing::TempPc& pc, const std::vector<std::string>& rels) {
  std::vector<FileToRestore> files;
  for (const std::string& rel : rels) {
    std::string source = std::string(kBackup) + "\\" + rel;
    files.push_back(
        {source, std::string(kDest) + "\\" + rel, std::filesystem::file_size(pc.host(source))});
  }
  return files;
}

struct Restored {
  RestoreStepResult result;
  std::map<std::string, std::string> tree;
  uint64_t done = 0;
};

// A restore with trouble of every kind a file can meet, on a PC that does not tell names apart
// by letter case while the backup drive does.
Restored restore_with_trouble(size_t workers) {
  testing::TempPc pc(json{{"faults", json::parse(R"([
      {"path": "E:\\Backup\\F1\\bad.txt", "op": "read", "code": 5},
      {"path": "E:\\Backup\\F2\\locked.txt", "op": "open", "code": 32},
      {"path": "E:\\Backup\\Twin\\STRASSE.txt", "op": "read", "code": 5}])")}});
  std::vector<std::string> rels;
  auto put = [&](const std::string& rel, const std::string& content) {
    // Written on the host, so that names differing only in case stand side by side.
    std::string source = std::string(kBackup) + "\\" + rel;
    pc.mkdir(path_parent(source));
    std::ofstream(pc.host(path_parent(source)) + "/" + path_file_name(source), std::ios::binary)
        << content;
    rels.push_back(rel);
  };
  for (int i = 0; i < 40; ++i) {
    put("F" + std::to_string(i % 6) + "\\f" + std::to_string(i) + ".txt", pattern(i * 53, i));
    if (i == 7) put("big.bin", pattern((5u << 20) / 2, 1));
    if (i == 11) put("F1\\bad.txt", "bad");
    if (i == 17) put("F2\\locked.txt", "locked");
    if (i == 23) put("F3\\taken.txt", "from the backup");
  }
  for (const char* rel :
       {"Site\\Index.html", "Site\\index.html", "Words\\STRASSE.txt", "Words\\Straße.txt",
        "Twin\\STRASSE.txt", "Twin\\Straße.txt", "Twin\\b.txt"}) {
    put(rel, rel);
  }
  pc.write(std::string(kDest) + "\\F3\\taken.txt", "the user's own");

  Locked<Progress> progress;
  Restored out;
  out.result = restore_files(listed(pc, rels), kDest, kBackup, progress, workers);
  out.tree = tree_of(pc.host(kDest));
  out.done = progress.copy().done;
  return out;
}

TEST(RestoreWorkers, SeveralWorkersGiveWhatOneGives) {
  Restored one = restore_with_trouble(1);
  Restored several = restore_with_trouble(6);
  std::string b = std::string(kBackup) + "\\";
  std::string twins =
      " is already there and this folder cannot hold two names that differ only in letter case.";
  std::vector<std::string> notes = {
      b + "F1\\bad.txt: Access is denied. (os error 5)",
      b + "F2\\locked.txt: The process cannot access the file because it is being used by "
          "another process. (os error 32)",
      b + "F3\\taken.txt: Cannot create a file when that file already exists. (os error 183)",
      b + "Site\\index.html: not restored, because Index.html" + twins,
      b + "Words\\Straße.txt: not restored, because STRASSE.txt" + twins,
      b + "Twin\\STRASSE.txt: Access is denied. (os error 5)",
  };
  EXPECT_EQ(one.result.notes, notes);
  EXPECT_EQ(several.result.notes, notes);
  EXPECT_FALSE(several.result.stop);
  EXPECT_EQ(several.result.files, 40u + 1 + 4);
  EXPECT_EQ(one.result.files, several.result.files);
  EXPECT_EQ(one.result.bytes, several.result.bytes);
  EXPECT_EQ(one.done, several.done);
  EXPECT_EQ(one.tree, several.tree);
  // A twin whose earlier spelling could not be restored takes the name.
  EXPECT_EQ(several.tree.at("Twin/Straße.txt"), "Twin\\Straße.txt");
  EXPECT_EQ(several.tree.at("F3/taken.txt"), "the user's own");
  EXPECT_EQ(several.tree.at("big.bin"), pattern((5u << 20) / 2, 1));
  EXPECT_EQ(several.tree.count("Site/index.html"), 0u);
  for (const auto& [rel, content] : several.tree) EXPECT_FALSE(rel.ends_with(".holvanta-copy"));
}

// Holds the first block of two large files until both have written one, then pauses the run so
// they stay; the folder of the file between them cannot be made, and the answer to making it
// waits until then. Sees the partial file of the cut copy go.
class StopBetweenMachine : public testing::ForwardingMachine {
 public:
  StopBetweenMachine(platform::Machine& inner, Locked<Progress>& progress)
      : ForwardingMachine(inner), progress_(progress) {}

  R<void> create_dirs(std::string_view p, const platform::FolderModes& modes) override {
    if (path_file_name(p) != "Stop") return inner_.create_dirs(p, modes);
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return firsts_ == 2; });
    return fail(OsError{win::kAccessDenied});
  }
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    auto made = inner_.create_new_file(p);
    if (!made || !path_file_name(p).starts_with("big")) return made;
    return std::unique_ptr<platform::File>(std::make_unique<HeldFile>(*this, std::move(*made)));
  }
  R<void> remove_file(std::string_view p) override {
    if (path_file_name(p) == "big2.bin.holvanta-copy") cut_seen_ = true;
    return inner_.remove_file(p);
  }
  std::atomic<bool> cut_seen_{false};

 private:
  class HeldFile final : public platform::File {
   public:
    HeldFile(StopBetweenMachine& m, std::unique_ptr<platform::File> inner)
        : m_(m), inner_(std::move(inner)) {}
    R<size_t> read(char* b, size_t n) override { return inner_->read(b, n); }
    R<void> write(const char* b, size_t n) override {
      auto put = inner_->write(b, n);
      if (std::exchange(first_, false)) m_.first_written();
      return put;
    }
    R<uint64_t> last_write() override { return inner_->last_write(); }
    R<void> set_last_write(uint64_t t) override { return inner_->set_last_write(t); }
    R<void> close() override { return inner_->close(); }

   private:
    StopBetweenMachine& m_;
    std::unique_ptr<platform::File> inner_;
    bool first_ = true;
  };

  void first_written() {
    std::unique_lock lock(mu_);
    if (++firsts_ == 2) progress_.with([](Progress& p) { p.paused = true; });
    changed_.notify_all();
    changed_.wait(lock, [&] { return firsts_ == 2; });
  }

  Locked<Progress>& progress_;
  std::mutex mu_;
  std::condition_variable changed_;
  int firsts_ = 0;
};

// Lifts the pause once the cut copy is gone.
class LiftingClock : public platform::ManualClock {
 public:
  explicit LiftingClock(std::function<void()> look) : look_(std::move(look)) {}
  void sleep_ms(int64_t ms) override {
    look_();
    ManualClock::sleep_ms(ms);
  }

 private:
  std::function<void()> look_;
};

TEST(RestoreWorkers, AStopEndsTheFilesAfterItAndHandsOutNoMore) {
  testing::TempPc pc;
  std::vector<std::string> rels = {"big0.bin", "Stop\\s.txt", "big2.bin"};
  for (const std::string& rel : rels)
    pc.write(std::string(kBackup) + "\\" + rel, pattern(3u << 20, 1));
  for (int i = 0; i < 20; ++i) {
    rels.push_back("After\\a" + std::to_string(i) + ".txt");
    pc.write(std::string(kBackup) + "\\" + rels.back(), "after");
  }
  Locked<Progress> progress;
  auto machine = std::make_unique<StopBetweenMachine>(pc.machine(), progress);
  StopBetweenMachine& watching = *machine;
  platform::ScopedMachine scoped(std::move(machine));
  LiftingClock clock([&] {
    if (watching.cut_seen_) progress.with([](Progress& p) { p.paused = false; });
  });
  platform::ScopedClock scoped_clock(clock);

  RestoreStepResult r = restore_files(listed(pc, rels), kDest, kBackup, progress, 3);
  EXPECT_EQ(r.stop, "Access is denied. (os error 5)");
  // The file before the stop ends whole; the one begun after it leaves nothing, and none after
  // that is begun.
  EXPECT_EQ(tree_of(pc.host(kDest)),
            (std::map<std::string, std::string>{{"big0.bin", pattern(3u << 20, 1)}}));
  EXPECT_TRUE(watching.cut_seen_);
}

}  // namespace
}  // namespace hv
