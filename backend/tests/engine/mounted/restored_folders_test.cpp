// Folders' permission bits and times through a backup and a restore on this Linux PC itself: a
// private folder holding a file anyone may read, and dated folders, backed up onto a stick and
// got back under two umasks. An ext4 stick keeps the bits; an exFAT one keeps none, so what is
// restored from it is made as new folders of the user's are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "engine/restore_run.h"
#include "platform/host/host_machine.h"
#include "testing/backup_runs.h"
#include "testing/env_guard.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"
#include "util/win_path.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using testing::FuseVolume;
using testing::KernelVolume;

struct Stick {
  const char* name;
  std::variant<FuseVolume::Kind, KernelVolume::Kind> kind;
  bool keeps_modes;
};

const Stick kSticks[] = {{"Exfat", FuseVolume::Kind::kExfat, false},
                         {"Ext4", KernelVolume::Kind::kExt4, true}};

// Folders of the home folder's Documents ("" for Documents itself), deepest last, each with its
// bits, its time (Unix seconds, long past) and the bits its copy takes.
struct Folder {
  const char* rel;
  mode_t mode;
  int64_t time;
  mode_t kept;
};
const Folder kFolders[] = {{"", 0750, 1'000'000'000, 0750},
                           {"private", 0700, 1'100'000'000, 0700},
                           {"private/keys", 0750, 1'200'000'000, 0750},
                           {"dated", 0755, 1'300'000'000, 0755},
                           {"dated/empty", 0500, 1'400'000'000, 0700}};
// Files anyone may read, kept from others only by their folders.
const char* const kFiles[] = {"private/notes.txt", "private/keys/id.pem", "dated/a.txt"};

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

void set_time(const fs::path& path, int64_t unix_seconds) {
  struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each folder of kFolders below `top` (Documents' copy there as `top` itself) has `bits` of it
// (nothing: not looked at) and, but for `top` when `top_time` is false, its time.
void expect_folders(const fs::path& top,
                    const std::function<std::optional<mode_t>(const Folder&)>& bits,
                    bool top_time) {
  for (const Folder& f : kFolders) {
    SCOPED_TRACE(std::string("folder \"") + f.rel + "\" in " + top.string());
    struct stat st = stat_of(top / f.rel);
    if (auto want = bits(f)) {
      EXPECT_EQ(st.st_mode & 07777, *want);
    }
    if (*f.rel || top_time) {
      // exFAT keeps times to 10 ms; each time here is a whole even second.
      EXPECT_LE(std::abs(static_cast<int64_t>(st.st_mtim.tv_sec) - f.time), 2) << st.st_mtim.tv_sec;
    }
  }
}

class RestoredFolders : public ::testing::TestWithParam<Stick> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::optional<std::string> why;
    const std::string at = dir_.path + "/media/stick";
    if (auto* kind = std::get_if<FuseVolume::Kind>(&GetParam().kind)) {
      why = testing::cannot_mount(testing::fuse_volume_tools());
      if (!why) why = fuse_.mount(*kind, at);
      stick_ = fuse_.at();
    } else {
      why = kernel_.mount(std::get<KernelVolume::Kind>(GetParam().kind), at);
      stick_ = kernel_.at();
    }
    if (why) GTEST_SKIP() << *why;
  }

  testing::TempFolder dir_{"hv-restored-folders"};
  FuseVolume fuse_;
  KernelVolume kernel_;
  std::string stick_;
};

// The copy of each folder in the backup, and each restored folder, has its bits where the stick
// keeps them (with its owner's all added) and its time; from a stick that keeps none, a
// restored folder is made as the user's new folders are, so it has no bit the umask takes away.
// The restore's own folder holds Documents' contents, so it takes Documents' bits, not its time.
// A folder made tighter on the PC has its copy tightened by the next backup.
TEST_P(RestoredFolders, FoldersKeepTheirBitsAndTimesWhereTheStickKeepsThem) {
  const Stick& stick = GetParam();
  const fs::path home = dir_.path + "/home/ann";
  const fs::path docs = home / "Documents";
  testing::EnvGuard env;
  env.set_home(home);
  for (const Folder& f : kFolders) fs::create_directories(docs / f.rel);
  for (const char* rel : kFiles) {
    std::ofstream(docs / rel) << rel;
    ASSERT_EQ(::chmod((docs / rel).c_str(), 0644), 0);
  }
  // Deepest first, so making and dating a folder does not move its parent's time.
  for (auto f = std::rbegin(kFolders); f != std::rend(kFolders); ++f) {
    ASSERT_EQ(::chmod((docs / f->rel).c_str(), f->mode), 0);
    set_time(docs / f->rel, f->time);
  }
  platform::HostOptions options = testing::own_host_options(dir_.path);
  options.table_max_age = std::chrono::milliseconds(0);
  auto host = std::make_unique<platform::HostMachine>(options);
  const std::string root = host->windows_path(stick_);
  ASSERT_EQ(root.size(), 3u) << root;
  const fs::path restores = dir_.path + "/restores";
  const std::string restores_win = host->windows_path(restores.string());
  platform::ScopedMachine installed(std::move(host));
  testing::save_usb_place("pick", {"Documents"},
                          Dest{root, PlaceKind::kRemovable, "Stick", "Backup"});

  hv::Run backup = testing::back_up();
  ASSERT_TRUE(backup.ok) << backup.message;
  EXPECT_EQ(backup.files_new, std::size(kFiles));
  EXPECT_EQ(backup.problems, std::vector<std::string>{});
  const fs::path copy = fs::path(stick_) / "Backup" / "Documents";
  expect_folders(
      copy,
      [&](const Folder& f) { return stick.keeps_modes ? std::optional(f.kept) : std::nullopt; },
      true);

  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    AppState state = new_app_state();
    state.job->with([](Job& j) { j.running = true; });
    // Nothing else runs in this process meanwhile; the restore's own threads take the mask.
    mode_t before = ::umask(mask);
    run_restore(state, join_path(root, "Backup\\Documents"), "Documents", restores_win);
    ::umask(before);
    Job job = state.job->copy();
    ASSERT_TRUE(job.result) << job.error.value_or("");
    EXPECT_EQ(state.progress->copy().errors, std::vector<std::string>{});
    const fs::path dest =
        platform::machine().host_path((*job.result)["dest"].get<std::string>()).value_or("");
    expect_folders(
        dest, [&](const Folder& f) { return stick.keeps_modes ? f.kept : 0777 & ~mask; }, false);
    for (const char* rel : kFiles) {
      EXPECT_EQ(stat_of(dest / rel).st_mode & 07777, stick.keeps_modes ? 0644 : 0666 & ~mask)
          << rel;
    }
  }

  if (!stick.keeps_modes) return;
  // Tightened on the PC (which leaves its time), with nothing in it changed.
  ASSERT_EQ(::chmod((docs / "dated").c_str(), 0700), 0);
  hv::Run again = testing::back_up();
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_EQ(again.files_new + again.files_changed, 0u);
  expect_folders(
      copy, [](const Folder& f) { return std::string(f.rel) == "dated" ? 0700 : f.kept; }, true);
}

INSTANTIATE_TEST_SUITE_P(Sticks, RestoredFolders, ::testing::ValuesIn(kSticks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv
