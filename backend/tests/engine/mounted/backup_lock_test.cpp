// The backup folder's lock on sticks as a Linux PC mounts them through FUSE: on NTFS it is
// written under a name of its own and linked to the lock's name; on exFAT, which links no
// names, it is made in place. Each test says why it skips when this machine cannot mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/backup_folder_lock.h"
#include "jobs/job_control.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/machine.h"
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
    pc.reset();
  }
}

}  // namespace
}  // namespace hv
