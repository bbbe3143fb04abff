// The host machine's drives on real volumes: loop-device images and tmpfs mounted under a
// temporary folder that stands for /media. Skips, saying why, where the machine cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/host/host_eject.h"
#include "platform/host/host_machine.h"
#include "platform/spawn.h"
#include "testing/env_guard.h"
#include "testing/fuse_driver.h"
#include "testing/hung_fuse.h"
#include "testing/own_host.h"
#include "testing/temp_pc.h"
#include "util/shown_paths.h"

namespace hv::platform {
namespace {

// Lets the test see what the file operations are handed for each root.
class TestHost : public HostMachine {
 public:
  using HostMachine::HostMachine;
  using HostMachine::is_other_volume;
  using HostMachine::mount_for;
};

std::string make_temp_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "hv-drives-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return {};
  return dir;
}

bool run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  auto r = run_program(argv, output != nullptr, 60'000);
  if (!r || r->exit_code != 0) return false;
  if (output) {
    *output = r->output;
    while (!output->empty() && output->back() == '\n') output->pop_back();
  }
  return true;
}

// A file-system image on a loop device, as a USB stick would be; detached at the end.
class Stick {
 public:
  // `mkfs` gets the image path appended.
  Stick(const std::string& image, std::vector<std::string> mkfs) {
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 16u << 20);
    mkfs.push_back(image);
    if (!run(mkfs)) {
      why_ = "cannot make the file system (" + mkfs[0] + ")";
    } else if (!run({"losetup", "--find", "--show", image}, &device_)) {
      why_ = "cannot attach a loop device";
    }
  }
  ~Stick() {
    unmount();
    if (!device_.empty()) run({"losetup", "-d", device_});
  }
  const std::string& why_not() const { return why_; }
  const std::string& device() const { return device_; }

  // Mounts with the kernel's `fs_type`, or with a FUSE mount program.
  bool mount(const std::string& dir, const std::string& fs_type,
             const std::string& fuse_program = "") {
    std::filesystem::create_directories(dir);
    bool ok = fuse_program.empty()
                  ? ::mount(device_.c_str(), dir.c_str(), fs_type.c_str(), 0, nullptr) == 0
                  : run({fuse_program, device_, dir});
    if (ok) mounted_ = dir;
    return ok;
  }
  void unmount() {
    if (!mounted_.empty() && ::umount2(mounted_.c_str(), 0) != 0) {
      ::umount2(mounted_.c_str(), MNT_DETACH);
    }
    mounted_.clear();
  }

 private:
  std::string device_;
  std::string mounted_;
  std::string why_;
};

class HostDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    media_ = dir_ + "/media";
    std::filesystem::create_directories(media_);
  }
  void TearDown() override {
    sticks_.clear();  // unmounted and detached before their folders go
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  HostOptions options() const {
    HostOptions o = testing::own_host_options(dir_);
    o.letters_file = dir_ + "/config/drive-letters.json";
    o.table_max_age = std::chrono::milliseconds(0);
    return o;
  }

  // A stick with an ext4 file system labelled `label`, in the image `image` (the label when
  // empty); nothing (and the reason in `why_`) when the machine cannot make one.
  Stick* ext4_stick(const std::string& label, const std::string& image = "") {
    auto s =
        std::make_unique<Stick>(dir_ + "/" + (image.empty() ? label : image) + ".img",
                                std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-L", label});
    if (!s->why_not().empty()) {
      why_ = s->why_not();
      return nullptr;
    }
    sticks_.push_back(std::move(s));
    return sticks_.back().get();
  }

  static char letter_of(HostMachine& host, const std::string& label) {
    for (char l = 'D'; l <= 'Z'; ++l) {
      if ((host.logical_drives() & (1u << (l - 'A'))) &&
          host.volume_label(std::string(1, l) + ":\\").value_or("") == label) {
        return l;
      }
    }
    return 0;
  }

  std::string dir_, media_, why_;
  std::vector<std::unique_ptr<Stick>> sticks_;
};

// Each call may read the mount table afresh and drop the one another thread still loops over;
// under the address sanitizer a loop that does not hold its table reads freed memory here.
TEST_F(HostDrives, CallsOnSeveralThreadsEachKeepTheTableTheyLoopOver) {
  // A drive in the table, so the loops have entries to read.
  Stick* a = ext4_stick("LOOPED");
  if (!a) GTEST_SKIP() << why_;
  if (!a->mount(media_ + "/looped", "ext4")) GTEST_SKIP() << "cannot mount an ext4 image here";
  HostMachine host(options());
  auto calls = [&] {
    for (int i = 0; i < 1000; ++i) {
      EXPECT_TRUE(host.logical_drives() & (1u << ('D' - 'A')));
      EXPECT_EQ(host.windows_path(media_ + "/looped/x"), "D:\\x");
    }
  };
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) others.emplace_back(calls);
  calls();
  for (std::thread& t : others) t.join();
}

TEST_F(HostDrives, TwoSticksKeepTheirLettersInEitherOrder) {
  Stick* a = ext4_stick("STICKA");
  Stick* b = a ? ext4_stick("STICKB") : nullptr;
  if (!b) GTEST_SKIP() << why_;
  if (!a->mount(media_ + "/one", "ext4")) GTEST_SKIP() << "cannot mount an ext4 image here";
  {
    TestHost host(options());
    // The label is read from the file system itself: this machine keeps no udev links.
    ASSERT_EQ(letter_of(host, "STICKA"), 'D');
    ASSERT_TRUE(b->mount(media_ + "/two", "ext4"));
    ASSERT_EQ(letter_of(host, "STICKB"), 'E');
    ASSERT_TRUE(host.create_dirs("D:\\Backup A"));
    ASSERT_TRUE(host.create_dirs("E:\\Backup B"));

    // The volume behind a letter is checked by its device, and ext4 keeps letter case apart.
    auto mount = host.mount_for("E:\\");
    ASSERT_TRUE(mount);
    struct stat st;
    ASSERT_EQ(::stat((media_ + "/two").c_str(), &st), 0);
    EXPECT_EQ(mount->device, st.st_dev);
    EXPECT_TRUE(mount->case_sensitive);

    // A saved place on the unplugged stick is not present, never the other stick.
    a->unmount();
    EXPECT_EQ(host.drive_type("D:\\"), DriveType::kNoRootDir);
    EXPECT_FALSE(host.logical_drives() & (1u << 3));
    EXPECT_EQ(host.metadata("D:\\Backup A", false).error().code, win::kPathNotFound);
    EXPECT_EQ(host.metadata("D:\\Backup B", false).error().code, win::kPathNotFound);
    EXPECT_FALSE(host.disk_space("D:\\"));
    EXPECT_TRUE(host.metadata("E:\\Backup B", false));
    // Its paths still show where the user last saw it.
    EXPECT_EQ(hv::path_as_shown("D:\\Backup A", host.shown_roots()), media_ + "/one/Backup A");

    // Plugged in again the other way round, each stick is where it was.
    b->unmount();
    ASSERT_TRUE(b->mount(media_ + "/one", "ext4"));
    ASSERT_TRUE(a->mount(media_ + "/two", "ext4"));
    EXPECT_EQ(letter_of(host, "STICKA"), 'D');
    EXPECT_EQ(letter_of(host, "STICKB"), 'E');
    EXPECT_TRUE(host.metadata("D:\\Backup A", false));
    EXPECT_TRUE(host.metadata("E:\\Backup B", false));
    EXPECT_EQ(hv::path_as_shown("D:\\Backup A", host.shown_roots()), media_ + "/two/Backup A");
  }
  // The next run of the program remembers them too, with the first stick unplugged.
  a->unmount();
  TestHost next(options());
  EXPECT_EQ(letter_of(next, "STICKB"), 'E');
  EXPECT_EQ(next.drive_type("D:\\"), DriveType::kNoRootDir);
  // Never seen by this run, the stick is shown where the desktop mounts sticks.
  EXPECT_EQ(hv::path_as_shown("D:\\Backup A", next.shown_roots()),
            "/media/" + next.env("USERNAME").value_or("") + "/Backup A");
}

// The tester's case: every letter but the backup stick's is held by a volume not plugged in, and
// another stick with the same label is plugged in where the backup stick was.
TEST_F(HostDrives, AnotherStickWithTheSameLabelNeverTakesTheKeptLetter) {
  Stick* backup = ext4_stick("BACKUP");
  Stick* stranger = backup ? ext4_stick("BACKUP", "stranger") : nullptr;
  if (!stranger) GTEST_SKIP() << why_;
  if (!backup->mount(media_ + "/stick", "ext4")) GTEST_SKIP() << "cannot mount an ext4 image here";
  nlohmann::json held = nlohmann::json::array();
  for (char l = 'E'; l <= 'Z'; ++l) {
    held.push_back({{"volume", "old-" + std::string(1, l)}, {"letter", std::string(1, l)}});
  }
  std::filesystem::create_directories(dir_ + "/config");
  std::ofstream(options().letters_file) << nlohmann::json{{"volumes", held}}.dump();

  TestHost host(options());
  ASSERT_EQ(letter_of(host, "BACKUP"), 'D');
  std::optional<std::string> backup_id = host.volume_identity("D:\\");
  ASSERT_TRUE(backup_id);
  host.keep_letter(backup_id);

  backup->unmount();
  ASSERT_TRUE(stranger->mount(media_ + "/stick", "ext4"));
  char taken = letter_of(host, "BACKUP");
  ASSERT_NE(taken, 0);
  EXPECT_NE(taken, 'D');
  EXPECT_EQ(host.volume_identity("D:\\"), std::nullopt);
  std::optional<std::string> stranger_id = host.volume_identity(std::string(1, taken) + ":\\");
  ASSERT_TRUE(stranger_id);
  EXPECT_NE(stranger_id, backup_id);

  stranger->unmount();
  ASSERT_TRUE(backup->mount(media_ + "/stick", "ext4"));
  EXPECT_EQ(host.volume_identity("D:\\"), backup_id);
}

TEST_F(HostDrives, AStickIsNotEjectedWithoutUdisksAndSaysSo) {
  Stick* stick = ext4_stick("KEPT");
  if (!stick) GTEST_SKIP() << why_;
  if (!stick->mount(media_ + "/kept", "ext4")) GTEST_SKIP() << "cannot mount an ext4 image here";
  HostMachine host(options());
  ASSERT_EQ(letter_of(host, "KEPT"), 'D');
  testing::EnvGuard env;
  env.set("PATH", dir_);  // no udisksctl there
  Result<void> ejected = host.eject('D');
  ASSERT_FALSE(ejected);
  EXPECT_EQ(ejected.error(), kNoUdisksText);
  EXPECT_TRUE(host.disk_space("D:\\"));
}

TEST_F(HostDrives, AFuseStickKeepsItsLabelDeviceAndLetterCaseRule) {
  if (!program_installed("mkfs.exfat") || !program_installed("mount.exfat-fuse")) {
    GTEST_SKIP() << "no exFAT tools on this machine";
  }
  auto stick = std::make_unique<Stick>(dir_ + "/exfat.img",
                                       std::vector<std::string>{"mkfs.exfat", "-L", "Holiday"});
  if (!stick->why_not().empty()) GTEST_SKIP() << stick->why_not();
  Stick* s = sticks_.emplace_back(std::move(stick)).get();
  if (!s->mount(media_ + "/holiday", "", "mount.exfat-fuse")) {
    GTEST_SKIP() << "cannot mount through FUSE here";
  }
  TestHost host(options());
  ASSERT_EQ(letter_of(host, "Holiday"), 'D');
  auto mount = host.mount_for("D:\\");
  ASSERT_TRUE(mount);
  struct stat st;
  ASSERT_EQ(::stat((media_ + "/holiday").c_str(), &st), 0);
  EXPECT_EQ(mount->device, st.st_dev);
  EXPECT_FALSE(mount->case_sensitive);
}

// A mounted exFAT stick labelled Holiday at media/holiday, as the desktop mounts one; nothing
// (and why in `why_`) where this machine cannot.
Stick* fuse_stick(const std::string& dir, const std::string& media, std::string& why,
                  std::vector<std::unique_ptr<Stick>>& sticks) {
  if (!program_installed("mkfs.exfat") || !program_installed("mount.exfat-fuse")) {
    why = "no exFAT tools on this machine";
    return nullptr;
  }
  auto stick = std::make_unique<Stick>(dir + "/exfat.img",
                                       std::vector<std::string>{"mkfs.exfat", "-L", "Holiday"});
  if (!stick->why_not().empty()) {
    why = stick->why_not();
    return nullptr;
  }
  Stick* s = sticks.emplace_back(std::move(stick)).get();
  if (!s->mount(media + "/holiday", "", "mount.exfat-fuse")) {
    why = "cannot mount through FUSE here";
    return nullptr;
  }
  return s;
}

TEST_F(HostDrives, ASticksRootIsHeldOnlyWhileWorkOnItRuns) {
  Stick* s = fuse_stick(dir_, media_, why_, sticks_);
  if (!s) GTEST_SKIP() << why_;
  const std::string at = media_ + "/holiday";
  TestHost host(options());
  // Listed and used as the page lists and uses a drive: nothing is left holding it.
  ASSERT_EQ(letter_of(host, "Holiday"), 'D');
  ASSERT_TRUE(host.disk_space("D:\\"));
  ASSERT_TRUE(host.create_dirs("D:\\Backup"));
  ASSERT_TRUE(host.list_dir("D:\\"));
  {
    auto fence = host.fence("D:\\Backup");
    ASSERT_TRUE(fence);
    auto file = host.create_file("D:\\Backup\\a.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->close());
    EXPECT_NE(::umount2(at.c_str(), 0), 0) << "a run's handle keeps the drive busy";
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_EQ(::umount2(at.c_str(), 0), 0) << strerror(errno);
}

TEST_F(HostDrives, AStickWhoseDriverEndedIsNotReachableAndNotANetworkName) {
  Stick* s = fuse_stick(dir_, media_, why_, sticks_);
  if (!s) GTEST_SKIP() << why_;
  TestHost host(options());
  ASSERT_EQ(letter_of(host, "Holiday"), 'D');
  ASSERT_TRUE(host.create_dirs("D:\\Backup"));
  auto fence = host.fence("D:\\Backup");
  ASSERT_TRUE(fence);
  ASSERT_TRUE(host.volume_reachable("D:\\Backup"));
  testing::FuseDriver driver = testing::FuseDriver::serving(s->device(), media_ + "/holiday");
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver.end());
  // Still in the table of mounts, and not answering.
  EXPECT_FALSE(host.volume_reachable("D:\\Backup"));
  auto wrote = host.create_file("D:\\Backup\\b.txt");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, win::kNotReady);
  // Then let go lazily, as the desktop does.
  ::umount2((media_ + "/holiday").c_str(), MNT_DETACH);
  EXPECT_FALSE(host.volume_reachable("D:\\Backup"));
  wrote = host.create_file("D:\\Backup\\b.txt");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, win::kNotReady);
  EXPECT_FALSE(std::filesystem::exists(media_ + "/holiday/Backup/b.txt"));
}

TEST_F(HostDrives, AStickCountsWhatItsDeviceTakesWhetherServedByFuseOrTheKernel) {
  Stick* fuse = fuse_stick(dir_, media_, why_, sticks_);
  if (!fuse) GTEST_SKIP() << why_;
  Stick* kernel = ext4_stick("Work");
  if (!kernel) GTEST_SKIP() << why_;
  if (!kernel->mount(media_ + "/work", "ext4")) GTEST_SKIP() << "cannot mount ext4 here";
  TestHost host(options());
  for (const char* label : {"Holiday", "Work"}) {
    SCOPED_TRACE(label);
    std::string root = std::string(1, letter_of(host, label)) + ":\\";
    ASSERT_EQ(root.size(), 3u);
    auto before = host.volume_activity(root + "Backup");
    ASSERT_TRUE(before);
    auto file = host.create_file(root + "a.bin");
    ASSERT_TRUE(file);
    std::string bytes(1 << 20, 'x');
    ASSERT_TRUE((*file)->write(bytes.data(), bytes.size()));
    ASSERT_TRUE((*file)->close());
    ASSERT_TRUE(host.flush(root + "a.bin"));
    EXPECT_GT(host.volume_activity(root + "Backup").value_or(0), *before);
  }
  // A share has no device of this PC's to count.
  EXPECT_FALSE(host.volume_activity("\\\\nas\\photos"));
}

TEST_F(HostDrives, OnlyDisksAndNetworkMountsAreDrivesButEveryMountIsAnotherVolume) {
  if (auto why = testing::mount_tmpfs(media_ + "/ram", 1 << 20)) GTEST_SKIP() << *why;
  std::string inside = dir_ + "/profile/mounted";
  if (auto why = testing::mount_tmpfs(inside, 1 << 20)) {
    testing::unmount(media_ + "/ram");
    GTEST_SKIP() << *why;
  }
  TestHost host(options());
  EXPECT_EQ(host.logical_drives(), 1u << 2);  // a tmpfs under /media is no drive
  EXPECT_TRUE(host.is_other_volume(media_ + "/ram"));
  EXPECT_TRUE(host.is_other_volume(inside));
  EXPECT_TRUE(host.is_other_volume("/proc"));
  EXPECT_FALSE(host.is_other_volume(dir_ + "/profile"));
  testing::unmount(inside);
  testing::unmount(media_ + "/ram");
}

// Turned on once listings ask is_other_volume where the device changes.
TEST_F(HostDrives, AVolumeMountedInsideAFolderIsListedAsAMountPoint) {
  std::string inside = dir_ + "/profile/mounted";
  if (auto why = testing::mount_tmpfs(inside, 1 << 20)) GTEST_SKIP() << *why;
  std::filesystem::create_directories(dir_ + "/profile/plain");
  TestHost host(options());
  std::string profile = host.windows_path(dir_ + "/profile");
  auto listing = host.list_dir(profile);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0].name, "mounted");
  EXPECT_TRUE((*listing)[0].is_reparse());
  EXPECT_EQ((*listing)[0].reparse_tag, kReparseTagMountPoint);
  EXPECT_FALSE((*listing)[1].is_reparse());
  auto info = host.metadata(profile + "\\mounted", false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->reparse_tag, kReparseTagMountPoint);
  testing::unmount(inside);
}

// A FUSE mount of type "fuse.<subtype>" at `dir` whose driver is gone before it ever answered:
// in the table of mounts, listing nothing. Nothing when mounted; else why not.
std::optional<std::string> mount_unserved_fuse(const std::string& dir, const std::string& subtype) {
  std::filesystem::create_directories(dir);
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("no /dev/fuse: ") + strerror(errno);
  std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
  int mounted = ::mount("hv-test", dir.c_str(), ("fuse." + subtype).c_str(), MS_NOSUID | MS_NODEV,
                        options.c_str());
  int error = errno;
  ::close(fd);  // no driver: every request on the mount fails at once
  if (mounted != 0) return std::string("cannot mount FUSE here: ") + strerror(error);
  return std::nullopt;
}

// GVfs lists a share it has just mounted in its folder a moment after the share's folder can be
// used: a path there is the share's path all the same, never one on C:.
TEST_F(HostDrives, APathInAShareFolderGvfsDoesNotListYetIsTheSharesPath) {
  const std::string gvfs = dir_ + "/gvfs";
  if (auto why = mount_unserved_fuse(gvfs, "gvfsd-fuse")) GTEST_SKIP() << *why;
  HostOptions o = options();
  o.gvfs_folder = gvfs;
  TestHost host(o);
  EXPECT_EQ(host.windows_path(gvfs + "/smb-share:port=4450,server=127.0.0.1,share=open/Family"),
            "\\\\127.0.0.1\\open\\Family");
  EXPECT_EQ(host.windows_path(gvfs + "/smb-share:server=nas,share=caf%C3%A9"),
            "\\\\nas\\caf\xC3\xA9");
  // Any other folder there is only a folder on C:.
  EXPECT_TRUE(host.windows_path(gvfs + "/ftp:host=nas/x")
                  .starts_with(host.windows_path(dir_) + "\\gvfs\\ftp"));
  testing::unmount(gvfs);
}

// GVfs's folder waits while a share it serves hangs. A look at the drives that reads GVfs's
// folder anew holds no lock while it waits: every other look at the drives, and the calls that
// find the volume of a path on C: (the history's, the settings'), go on at once with the table
// at hand.
TEST_F(HostDrives, AGvfsFolderThatHangsHoldsUpNoOtherLookAtTheDrives) {
  const std::string gvfs = dir_ + "/gvfs";
  HostOptions o = options();
  o.gvfs_folder = gvfs;
  // Longer than the test waits, so the look below is still waiting on GVfs when the others come.
  o.volume_limit = std::chrono::seconds(60);
  TestHost host(o);
  const uint32_t drives = host.logical_drives();  // read before GVfs hangs
  testing::HungFuse hung;
  if (auto why = hung.mount(gvfs, "gvfsd-fuse")) GTEST_SKIP() << *why;

  auto waiting = std::async(std::launch::async, [&] { return host.logical_drives(); });
  ASSERT_TRUE(hung.wait_for_call()) << "the drives were read without a look at GVfs's folder";
  // Generous: with the lock held across GVfs's listing, these wait as long as it hangs.
  auto others = std::async(std::launch::async, [&] {
    host.keep_letter(std::nullopt);
    std::optional<uint32_t> seen = host.logical_drives();
    auto c = host.mount_for("C:\\");
    EXPECT_TRUE(c) << c.error().message();
    return seen;
  });
  bool answered = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  hung.release();
  ASSERT_TRUE(answered) << "a look at the drives waited on GVfs";
  EXPECT_EQ(others.get(), drives);
  EXPECT_EQ(waiting.get(), drives);
}

}  // namespace
}  // namespace hv::platform
