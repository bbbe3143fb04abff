// The backup folder's lock on sticks as a Linux PC mounts them through FUSE: on NTFS it is
// written under a name of its own and linked to the lock's name; on exFAT, which links no
// names, it is made in place. Each test says why it skips when this machine cannot mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/backup_folder_lock.h"
#include "jobs/job_control.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "testing/forwarding_machine.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FuseVolume;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kLock[] = "E:\\Ann's Backup\\.holvanta-lock";

std::vector<std::string> names_in(const std::string& host) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(host)) names.push_back(e.path().filename().string());
  return names;
}

// On both kinds the kernel's lock on the file is kept for every other program of this PC to
// see, and a lock that no program holds any more is taken over at once, whatever process its
// id now names.
TEST(BackupLockOnSticks, TheLockIsWholeHeldAndLetGoOnNtfsAndExfat) {
  if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
  for (FuseVolume::Kind kind : {FuseVolume::Kind::kNtfs, FuseVolume::Kind::kExfat}) {
    SCOPED_TRACE(kind == FuseVolume::Kind::kNtfs ? "NTFS" : "exFAT");
    FuseVolume stick;
    if (auto why = stick.mount(kind, testing::temp_folder("hv-lock-stick"))) GTEST_SKIP() << *why;
    std::optional<testing::TempPc> pc;  // goes before the stick is unmounted
    pc.emplace(json{{"drives", json::array({{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}},
                                            {{"letter", "E"},
                                             {"host", stick.at()},
                                             {"kind", "removable"},
                                             {"windows_names", true},
                                             {"fat_times", kind == FuseVolume::Kind::kExfat}}})}});
    pc->mkdir(kBackup);
    const std::string folder = stick.at() + "/Ann's Backup";
    std::string taken;
    {
      auto locked = lock_backup_folder(kBackup, new_progress());
      ASSERT_TRUE(locked) << locked.error().error.message();
      taken = *platform::read_whole_file(kLock);
      auto holder = from_json_text<LockHolder>(taken);
      ASSERT_TRUE(holder) << taken;
      EXPECT_EQ(holder->pid, static_cast<uint32_t>(::getpid()));
      EXPECT_TRUE(holder->token);
      EXPECT_EQ(*platform::files().lock_held(kLock), platform::Files::HeldLock::kHeld);
      EXPECT_EQ(names_in(folder), std::vector<std::string>{".holvanta-lock"});
    }
    EXPECT_TRUE(fs::is_empty(folder));

    // Left by a take whose program ended: its process id names a live process now.
    auto left = from_json_text<LockHolder>(taken);
    left->pid = static_cast<uint32_t>(::getppid());
    left->started = platform::desktop().process_start(left->pid);
    left->token = "a take whose program ended";
    ASSERT_TRUE(platform::replace_file(kLock, dump_compact(to_json(*left))));
    {
      auto locked = lock_backup_folder(kBackup, new_progress());
      ASSERT_TRUE(locked) << locked.error().error.message();
    }
    EXPECT_TRUE(fs::is_empty(folder));

    // Made in place and never written (a crash between the two): no program here holds it, and
    // no other PC writes to this stick.
    ASSERT_TRUE(platform::replace_file(kLock, ""));
    {
      auto locked = lock_backup_folder(kBackup, new_progress());
      ASSERT_TRUE(locked) << held_text(locked.error()).value_or(locked.error().error.message());
    }
    EXPECT_TRUE(fs::is_empty(folder));
    pc.reset();
  }
}

// Notes the permission bits each file has on the disk as it is made.
class ModeWatch : public testing::ForwardingMachine {
 public:
  ModeWatch(platform::Machine& inner, testing::TempPc& pc) : ForwardingMachine(inner), pc_(pc) {}
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    return watched(p, inner_.create_new_file(p));
  }
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p, uint32_t bits) override {
    return watched(p, inner_.create_new_file(p, bits));
  }
  std::map<std::string, fs::perms> made;

 private:
  R<std::unique_ptr<platform::File>> watched(std::string_view p,
                                             R<std::unique_ptr<platform::File>> file) {
    if (file) made[std::string(p)] = fs::status(pc_.host(p)).permissions() & fs::perms::all;
    return file;
  }
  testing::TempPc& pc_;
};

// Where the stick keeps permission bits, the lock and the files of its work tell nothing to
// the other users of this PC.
TEST(BackupLockOnSticks, TheLocksFilesAreTheUsersAloneOnExt4) {
  if (auto why = testing::cannot_mount({"losetup", "mkfs.ext4"})) GTEST_SKIP() << *why;
  testing::KernelVolume stick;
  if (auto why =
          stick.mount(testing::KernelVolume::Kind::kExt4, testing::temp_folder("hv-lock-ext4")))
    GTEST_SKIP() << *why;
  std::optional<testing::TempPc> pc;  // goes before the stick is unmounted
  pc.emplace(json{
      {"drives", json::array({{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}},
                              {{"letter", "E"}, {"host", stick.at()}, {"kind", "removable"}}})}});
  pc->mkdir(kBackup);
  const std::string host = stick.at() + "/Ann's Backup/.holvanta-lock";
  // A lock of another PC, judged by its time: the drive's clock is read from a file of the
  // lock's own made beside it.
  ASSERT_TRUE(platform::replace_file(kLock, R"({"host":"BOB-PC","pid":1})"));
  fs::last_write_time(host, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  {
    platform::ScopedMachine watching(std::make_unique<ModeWatch>(pc->machine(), *pc));
    auto& watch = static_cast<ModeWatch&>(platform::machine());
    {
      auto locked = lock_backup_folder(kBackup, new_progress());
      ASSERT_TRUE(locked) << held_text(locked.error()).value_or(locked.error().error.message());
      EXPECT_EQ(fs::status(host).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(watch.made.size(), 2u);  // the lock under its take's name, the clock's file
    for (const auto& [path, mode] : watch.made) {
      EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << path;
    }
  }
  pc.reset();
}

}  // namespace
}  // namespace hv
