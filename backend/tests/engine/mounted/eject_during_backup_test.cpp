// Ejecting the backup drive while a backup writes to it, on this Linux PC with an exFAT stick
// mounted through FUSE, when udisks cannot eject it: the stick stays, and so does the run.
// udisksctl is a stand-in on PATH. Each test says why it skips where this machine cannot mount.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "engine/backup_run.h"
#include "places/eject.h"
#include "platform/host/host_machine.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/env_guard.h"
#include "testing/forwarding_machine.h"
#include "testing/host_tree.h"
#include "testing/mounted_volume.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// A third of these, 40, is where the eject comes, so 80 copies are still to be made when it is
// refused.
constexpr int kFiles = 120;

// Calls eject_now as the backup makes its n-th copy under `root`.
class EjectingMachine : public testing::ForwardingMachine {
 public:
  EjectingMachine(platform::Machine& inner, std::string root, int eject_at)
      : ForwardingMachine(inner), root_(std::move(root)), left_(eject_at) {}
  // The eject runs on the thread that asked for the copy, before the file exists, so the backup is
  // in the middle of its work when the answer comes. Refused or not, the call then goes on to the
  // real machine.
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    // fetch_sub gives the count before it is lowered: starting from 40, the 40th matching copy
    // sees 1 and ejects, and later ones see 0 or less. The path tests come first so that other
    // files do not use up the count.
    if (p.starts_with(root_) && p.ends_with(".holvanta-copy") && left_.fetch_sub(1) == 1) {
      ejected = eject_now();
    }
    return inner_.create_new_file(p);
  }
  // Empty until the eject has been tried, which tells a run that never reached it from one whose
  // eject failed.
  std::optional<Result<bool>> ejected;

 private:
  std::string root_;
  std::atomic<int> left_;
};

struct Refusal {
  const char* name;
  const char* udisksctl;  // the stand-in's shell script
  const char* error;      // what eject_now fails with
};

// The two errors are made differently: a missing daemon gets advice in place of udisksctl's own
// words, while a busy drive keeps just the reason at the end of them.
const Refusal kRefusals[] = {
    {"UdisksMissing",
     "echo 'Error connecting to the udisks daemon: Could not connect: No such file or "
     "directory' >&2; exit 1",
     "The drive could not be ejected: udisks is not available on this PC. Use the file "
     "manager's eject button."},
    {"Busy",
     "echo \"Error unmounting $4: GDBus.Error:org.freedesktop.UDisks2.Error.DeviceBusy: Error "
     "unmounting $4: target is busy\" >&2; exit 1",
     "The drive could not be ejected: target is busy."},
};

// GoogleTest finds this by argument-dependent lookup and shows the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class EjectDuringBackup : public ::testing::TestWithParam<Refusal> {};

TEST_P(EjectDuringBackup, ARefusedEjectLeavesTheRunItsDrive) {
  if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
  // Declared before the stick, so it is destroyed after it.
  testing::TempFolder folder("eject-during-backup");
  const std::string& dir = folder.path;
  testing::FuseVolume stick;
  if (auto why = stick.mount(testing::FuseVolume::Kind::kExfat, dir + "/media/stick", 1ull << 30)) {
    GTEST_SKIP() << *why;
  }
  const fs::path home = dir + "/home/ann";
  testing::EnvGuard env;
  env.set_home(home);
  const fs::path bin = dir + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin / "udisksctl") << "#!/bin/sh\n" << GetParam().udisksctl << "\n";
  fs::permissions(bin / "udisksctl", fs::perms::owner_all);
  env.set("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories(home / "Documents");
    std::ofstream(home / "Documents" / ("f" + std::to_string(i) + ".txt")) << "file " << i;
  }

  platform::HostOptions options;
  options.drive_folders = {dir + "/media"};
  options.letters_file = dir + "/drive-letters.json";
  options.table_max_age = std::chrono::milliseconds(0);
  platform::HostMachine host(options);
  const std::string root = host.windows_path(stick.at());
  // A drive root such as "E:\" is three characters; the copies are recognised by this prefix.
  ASSERT_EQ(root.size(), 3u) << root;
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.mode = "pick";
    s.picked = {"Documents"};
    s.dest = Dest{root, PlaceKind::kRemovable, "Stick", "Backup"};
    return {};
  }));

  auto ejecting = std::make_unique<EjectingMachine>(host, root, kFiles / 3);
  // Taken before the pointer is moved away; it stays valid while `installed` owns the machine.
  EjectingMachine& machine = *ejecting;
  platform::ScopedMachine installed(std::move(ejecting));
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  // With one worker the copies are made one after another, and the history is read only once the
  // run has returned.
  run_backup(state, {}, {.copy_workers = 1});

  ASSERT_TRUE(machine.ejected);
  ASSERT_FALSE(*machine.ejected);
  EXPECT_EQ(machine.ejected->error(), GetParam().error);
  hv::Run run = load_history().at(0);
  ASSERT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.message, "Finished");
  EXPECT_EQ(run.files_new, static_cast<uint64_t>(kFiles));
  EXPECT_EQ(run.total_files, static_cast<uint64_t>(kFiles));
  EXPECT_EQ(testing::tree_of(stick.at() + "/Backup/Documents", false),
            testing::tree_of((home / "Documents").string(), false));
}

// The names end up in the test's own name, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Refused, EjectDuringBackup, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv
