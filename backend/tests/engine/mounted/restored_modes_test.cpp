// Permission bits through a backup and a restore on this Linux PC itself: private, shared and
// runnable files of an ext4 home folder backed up onto sticks and got back onto ext4 under two
// umasks. A stick made for Windows (exFAT and NTFS through FUSE, FAT32 by the kernel) keeps no
// permissions, only the bits its driver makes up; an ext4 stick keeps them, also when a file's
// bits alone change after it was backed up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "engine/older_copies.h"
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
                         {"Ntfs", FuseVolume::Kind::kNtfs, false},
                         {"Fat32", KernelVolume::Kind::kFat32, false},
                         {"Ext4", KernelVolume::Kind::kExt4, true}};

// Files of the home folder's Documents with their modes; one in a folder below.
struct Source {
  const char* rel;
  mode_t mode;
};
const Source kSources[] = {{"private.txt", 0600},
                           {"shared.txt", 0640},
                           {"tool.sh", 0755},
                           {"sub/key.pem", 0600},
                           {"sub/script.sh", 0755}};

mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class RestoredModes : public ::testing::TestWithParam<Stick> {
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

  testing::TempFolder dir_{"hv-restored-modes"};
  FuseVolume fuse_;
  KernelVolume kernel_;
  std::string stick_;
};

// Restored under umask 022 and 077: from a stick that keeps no permissions every file comes back
// as a new file of the user's does and every folder as a new folder does, so no restored entry
// has a bit the umask takes away; from ext4 each file and folder keeps its own bits. Backing up
// onto a stick that refuses or ignores permission changes copies every file all the same.
TEST_P(RestoredModes, NoRestoredEntryHasABitTheUmaskTakesAwayUnlessTheStickKeptIt) {
  const Stick& stick = GetParam();
  const fs::path home = dir_.path + "/home/ann";
  testing::EnvGuard env;
  env.set_home(home);
  for (const Source& s : kSources) {
    fs::create_directories((home / "Documents" / s.rel).parent_path());
    std::ofstream(home / "Documents" / s.rel) << s.rel;
    ASSERT_EQ(::chmod((home / "Documents" / s.rel).c_str(), s.mode), 0);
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
  EXPECT_EQ(backup.files_new, std::size(kSources));
  EXPECT_EQ(backup.problems, std::vector<std::string>{});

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
    ASSERT_TRUE(fs::is_directory(dest)) << dest;
    for (const Source& s : kSources) {
      SCOPED_TRACE(s.rel);
      mode_t got = mode_of(dest / s.rel);
      EXPECT_EQ(got, stick.keeps_modes ? s.mode : 0666 & ~mask);
      if (!stick.keeps_modes) {
        EXPECT_EQ(got & mask, 0u);
      }
    }
    for (const char* rel : {"", "sub"}) {
      mode_t kept = mode_of(home / "Documents" / rel) | 0700;
      EXPECT_EQ(mode_of(dest / rel), stick.keeps_modes ? kept : 0777 & ~mask) << rel;
    }
  }
}

// Files whose bits alone changed after their first backup.
struct BitsChange {
  const char* name;
  mode_t backed_up;
  mode_t now;
};
const BitsChange kBitsChanges[] = {{"made_private.txt", 0644, 0600},
                                   {"made_shared.txt", 0600, 0644}};

// The next backup gives a stick that keeps permissions each copy's new bits where it stands: no
// file is copied again and no older copy is made, on any stick; a restore gives the new bits.
TEST_P(RestoredModes, BitsChangedAfterABackupFollowTheFileIntoItsCopyAndBack) {
  const Stick& stick = GetParam();
  const fs::path docs = dir_.path + "/home/ann/Documents";
  testing::EnvGuard env;
  env.set_home(dir_.path + "/home/ann");
  fs::create_directories(docs);
  for (const BitsChange& c : kBitsChanges) {
    std::ofstream(docs / c.name) << c.name;
    ASSERT_EQ(::chmod((docs / c.name).c_str(), c.backed_up), 0);
  }
  platform::HostOptions options = testing::own_host_options(dir_.path);
  options.table_max_age = std::chrono::milliseconds(0);
  auto host = std::make_unique<platform::HostMachine>(options);
  const std::string root = host->windows_path(stick_);
  const std::string restores = host->windows_path(dir_.path + "/restores");
  platform::ScopedMachine installed(std::move(host));
  testing::save_usb_place("pick", {"Documents"},
                          Dest{root, PlaceKind::kRemovable, "Stick", "Backup"});
  hv::Run first = testing::back_up();
  ASSERT_TRUE(first.ok) << first.message;
  ASSERT_EQ(first.files_new, std::size(kBitsChanges));

  for (const BitsChange& c : kBitsChanges) ASSERT_EQ(::chmod((docs / c.name).c_str(), c.now), 0);
  hv::Run second = testing::back_up();
  EXPECT_EQ(second.message, "Finished");
  EXPECT_EQ(second.files_new + second.files_changed, 0u);
  EXPECT_EQ(list_older_copies(join_path(root, "Backup")).size(), 0u);
  const fs::path copies = stick_ + "/Backup/Documents";
  if (stick.keeps_modes) {
    for (const BitsChange& c : kBitsChanges) EXPECT_EQ(mode_of(copies / c.name), c.now) << c.name;
  }

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  mode_t before = ::umask(022);
  run_restore(state, join_path(root, "Backup\\Documents"), "Documents", restores);
  ::umask(before);
  Job job = state.job->copy();
  ASSERT_TRUE(job.result) << job.error.value_or("");
  const fs::path dest =
      platform::machine().host_path((*job.result)["dest"].get<std::string>()).value_or("");
  for (const BitsChange& c : kBitsChanges) {
    EXPECT_EQ(mode_of(dest / c.name), stick.keeps_modes ? c.now : 0644) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sticks, RestoredModes, ::testing::ValuesIn(kSticks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv
