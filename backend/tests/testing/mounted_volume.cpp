/*
 * Builds real file systems in image files and mounts them for tests, mostly through loop devices.
 * The volume types go the same way: make the folder and a sized image, format it, attach a loop
 * device, mount it, and take this down in reverse when destroyed. A step that fails returns its
 * reason as text, and the members set so far (dir_, loop_, mounted_) tell the destructor what
 * there is to undo. FaultyStick puts one more layer in between: its image is served by a FaultFs
 * process, which is told through a control file how to misbehave.
 */
#include "testing/mounted_volume.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/spawn.h"
#include "testing/temp_pc.h"

namespace hv::testing {

namespace fs = std::filesystem;

namespace {

bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto r = platform::run_program(argv, true, 60'000);
  // Filled even when the program exits with an error, so callers must look at the returned bool
  // before using it.
  if (out && r) *out = r->output;
  return r && r->exit_code == 0;
}

}  // namespace

std::string temp_folder(const char* name) {
  // mkdtemp replaces the six X in place and creates the folder, so "hv" may become /tmp/hv-a1B2c3.
  std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TempFolder::~TempFolder() {
  // With an error_code, remove_all reports failure instead of throwing, which would end the
  // program from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Gives the first obstacle found, or nothing when mounting can be tried.
std::optional<std::string> cannot_mount(const std::vector<std::string>& tools) {
  if (::geteuid() != 0) return "mounting needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  for (const auto& t : tools) {
    if (!platform::program_installed(t)) return t + " is not installed";
  }
  return std::nullopt;
}

const std::vector<std::string>& fuse_volume_tools() {
  static const std::vector<std::string> tools = {"mkfs.ntfs",        "ntfs-3g", "mkfs.exfat",
                                                 "mount.exfat-fuse", "losetup", "fusermount"};
  return tools;
}

std::optional<std::string> FuseVolume::mount(Kind kind, const std::string& dir, uint64_t bytes) {
  kind_ = kind;
  dir_ = dir;
  fs::create_directories(dir_ + "/at");
  std::string image = dir_ + "/image";
  // resize_file needs an existing file. Growing the empty one leaves a hole, so a large volume
  // takes little real disk space.
  std::ofstream(image).close();
  fs::resize_file(image, bytes);
  // -F makes mkfs.ntfs accept a plain file in place of a block device, and -Q skips writing the
  // whole volume.
  bool made = kind == Kind::kNtfs ? run({"mkfs.ntfs", "-F", "-Q", "-q", image})
                                  : run({"mkfs.exfat", image});
  if (!made) return "cannot make the file system";
  // A block device, as a stick is: exfat-fuse run by root wants one, and the host machine
  // takes only a block device's volume for a drive.
  std::string loop;
  if (!run({"losetup", "-f", "--show", image}, &loop)) return "no loop device to use";
  // losetup prints a line such as "/dev/loop0\n"; the newline must not become part of the path.
  // Stored before mounting, so the destructor detaches the device even when the mount fails.
  loop_ = loop.substr(0, loop.find('\n'));
  if (auto why = mount_loop()) return why;
  // Set before the driver is looked for, so a failed search still leads to an unmount.
  mounted_ = true;
  return find_driver();
}

std::optional<std::string> FuseVolume::mount_loop() {
  // As desktops mount NTFS drives: names Windows cannot hold are refused.
  if (kind_ == Kind::kNtfs) {
    if (!run({"ntfs-3g", "-o", "windows_names", loop_, at()})) return "ntfs-3g cannot mount";
  } else if (!run({"mount.exfat-fuse", loop_, at()})) {
    return "mount.exfat-fuse cannot mount";
  }
  return std::nullopt;
}

std::optional<std::string> FuseVolume::find_driver() {
  driver_ = FuseDriver::serving(loop_, at());
  if (driver_) return std::nullopt;
  // Mounted, yet no process serves it as the tests expect: no reason to skip.
  ADD_FAILURE() << "the FUSE driver of " << at() << " cannot be found";
  return "the FUSE driver of " + at() + " cannot be found";
}

void FuseVolume::end_driver() {
  // Waited for, so the next call on the volume meets it gone.
  if (!driver_.end()) ADD_FAILURE() << "the FUSE driver of " << at() << " did not end";
  ::umount2(at().c_str(), MNT_DETACH);
  // The loop device stays attached, which is what lets mount_again() bring the same volume back.
  mounted_ = false;
}

void FuseVolume::unmount() {
  if (!mounted_) return;
  // A plain unmount fails while something still uses the volume; the lazy one then takes it out of
  // the tree at once.
  if (!run({"fusermount", "-u", at()})) run({"umount", "-l", at()});
  mounted_ = false;
  // The driver writes out what it keeps after the unmount has returned, and holds its image
  // (or loop device) until it ends.
  if (!driver_.wait_ended()) ADD_FAILURE() << "the FUSE driver of " << at() << " did not end";
}

// Call it only after end_driver() or unmount(). It mounts the same loop device, so the files
// written earlier are still there, and driver_ is replaced by the new process.
std::optional<std::string> FuseVolume::mount_again() {
  if (mount_loop()) return "cannot mount the image again";
  mounted_ = true;
  return find_driver();
}

FuseVolume::~FuseVolume() {
  continue_driver();  // a stopped driver would hold the unmount for ever
  unmount();
  if (!loop_.empty()) run({"losetup", "-d", loop_});
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::optional<std::string> KernelVolume::mount(Kind kind, const std::string& dir, uint64_t bytes) {
  if (::geteuid() != 0) return "mounting needs root";
  const char* mkfs = kind == Kind::kExt4 ? "mkfs.ext4" : "mkfs.vfat";
  for (const char* tool : {mkfs, "losetup"}) {
    if (!platform::program_installed(tool)) return std::string(tool) + " is not installed";
  }
  dir_ = dir;
  fs::create_directories(dir_ + "/at");
  std::string image = dir_ + "/image";
  std::ofstream(image).close();
  fs::resize_file(image, bytes);
  // The two -F differ: for mkfs.ext4 it forces work on a plain file, for mkfs.vfat it picks the
  // FAT size, here 32.
  bool made = kind == Kind::kExt4 ? run({mkfs, "-q", "-F", image}) : run({mkfs, "-F", "32", image});
  if (!made) return std::string(mkfs) + " failed";
  std::string loop;
  if (!run({"losetup", "-f", "--show", image}, &loop)) return "no loop device to use";
  loop_ = loop.substr(0, loop.find('\n'));
  const char* type = kind == Kind::kExt4 ? "ext4" : "vfat";
  // FAT stores no Unix permissions; umask=0 shows its files as open to all users.
  if (::mount(loop_.c_str(), at().c_str(), type, 0, kind == Kind::kExt4 ? nullptr : "umask=0")) {
    if (errno == ENODEV) return std::string("this kernel has no ") + type + " driver";
    return std::string("cannot mount the image: ") + std::strerror(errno);
  }
  mounted_ = true;
  return std::nullopt;
}

KernelVolume::~KernelVolume() {
  // The plain unmount comes first, as it fails when the volume is busy; only then is it detached
  // lazily.
  if (mounted_ && ::umount2(at().c_str(), 0) != 0) ::umount2(at().c_str(), MNT_DETACH);
  if (!loop_.empty()) run({"losetup", "-d", loop_});
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::optional<std::string> FaultyStick::mount(Kind kind, const std::string& dir,
                                              const std::string& fault_fs, uint64_t bytes) {
  kind_ = kind;
  dir_ = dir;
  for (const char* sub : {"/at", "/disk", "/served"}) fs::create_directories(dir_ + sub);
  std::string image = dir_ + "/disk/disk.img";
  std::ofstream(image).close();
  fs::resize_file(image, bytes);
  // Formatted in the real folder, before fault_fs serves it, so no fault can touch this step.
  bool made =
      kind == Kind::kExt4 ? run({"mkfs.ext4", "-q", "-F", image}) : run({"mkfs.exfat", image});
  if (!made) return "cannot make the file system";
  if (auto why = disk_.serve(dir_ + "/disk", dir_ + "/served", fault_fs)) return why;
  // Attached through the served path: what the file system asks of its disk passes through
  // fault_fs.
  return attach(dir_ + "/served/disk.img");
}

std::optional<std::string> FaultyStick::attach(const std::string& image) {
  std::string loop;
  if (!run({"losetup", "-f", "--show", image}, &loop)) return "no loop device to use";
  loop_ = loop.substr(0, loop.find('\n'));
  bool ok = kind_ == Kind::kExt4 ? ::mount(loop_.c_str(), at().c_str(), "ext4", 0, nullptr) == 0
                                 : run({"mount.exfat-fuse", loop_, at()});
  if (!ok) return "cannot mount the stick";
  mounted_ = true;
  return std::nullopt;
}

std::optional<std::string> FaultFs::serve(const std::string& folder, const std::string& at,
                                          const std::string& program) {
  at_ = at;
  pid_t pid = ::fork();
  // The child must not return into the test program. If exec fails it leaves by _exit, which skips
  // the parent's exit handlers, and the loop below sees it end.
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), at.c_str(), folder.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return "cannot start fault_fs";
  pid_ = pid;
  // Served once its control file shows; polled, for as long as the busiest machine needs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(at + "/.control")) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // waitpid has reaped the process, so its id may be reused; stop() must not signal it.
      pid_ = -1;
      return "fault_fs cannot mount";
    }
    // pid_ stays set here, so stop() can still end the slow process.
    if (std::chrono::steady_clock::now() > deadline) return "fault_fs did not mount in time";
    std::this_thread::yield();
  }
  return std::nullopt;
}

// The temporary stream closes at the end of the statement, which writes the word out before
// control() returns.
void FaultFs::control(const char* word) { std::ofstream(at_ + "/.control") << word; }

void FaultFs::answer_again() {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

void FaultFs::stop() {
  // The guard matters: kill() with -1 would signal every process the test may reach.
  if (pid_ <= 0) return;
  ::umount2(at_.c_str(), MNT_DETACH);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void FaultyStick::cut_power() { disk_.control("cut"); }

void FaultyStick::fail_every_request() { disk_.control("eio"); }

void FaultyStick::slow_down(uint64_t bytes_per_second) {
  disk_.control(("slow " + std::to_string(bytes_per_second)).c_str());
}

void FaultyStick::hang() { disk_.control("hang"); }

void FaultyStick::answer_again() { disk_.answer_again(); }

// Unmounts the stick and ends its disk's server.
void FaultyStick::let_go() {
  if (mounted_) {
    if (kind_ == Kind::kExfat) run({"fusermount", "-u", "-z", at()});
    ::umount2(at().c_str(), MNT_DETACH);
    mounted_ = false;
  }
  if (!loop_.empty()) run({"losetup", "-d", loop_});
  // Cleared because let_go() runs again after replug() and in the destructor, when the old device
  // name could already belong to someone else.
  loop_.clear();
  disk_.stop();
}

std::optional<std::string> FaultyStick::replug() {
  let_go();
  // Takes the image from the real folder, past the ended fault_fs, so the stick comes back without
  // faults and with what had reached the disk.
  return attach(dir_ + "/disk/disk.img");
}

FaultyStick::~FaultyStick() {
  disk_.answer_again();  // nothing waits on a disk that hangs while the stick goes
  let_go();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Tmpfs::~Tmpfs() {
  if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
}

std::optional<std::string> Tmpfs::mount(uint64_t bytes) {
  auto why = mount_tmpfs(dir, bytes);
  mounted = !why;
  return why;
}

std::optional<std::string> Tmpfs::make_read_only() {
  // A remount changes flags only, so source and type may be null. It fails while a file there is
  // open for writing.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return std::string("cannot mount the tmpfs read-only: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace hv::testing
