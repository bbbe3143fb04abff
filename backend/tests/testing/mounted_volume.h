// Real volumes for tests: small NTFS and exFAT images mounted through FUSE (as a Linux PC mounts
// USB drives), ext4 and FAT32 images mounted by the kernel, and small tmpfs volumes. Each is
// unmounted when its object goes, whatever the test did before; mounting gives the reason it
// cannot, so a test can skip saying why.
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/fuse_driver.h"

namespace hv::testing {

// A fresh temporary host folder named after `name`.
std::string temp_folder(const char* name);

// A fresh temporary host folder, removed with all it holds when the object goes.
struct TempFolder {
  explicit TempFolder(const char* name) : path(temp_folder(name)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::string path;
};

// Why this machine cannot mount FUSE volumes with these tools; nothing when it can.
std::optional<std::string> cannot_mount(const std::vector<std::string>& tools);

// The tools FuseVolume needs for both kinds.
const std::vector<std::string>& fuse_volume_tools();

// A file-system image (16 MiB unless told; sparse) on a loop device, mounted through FUSE on
// <dir>/at. Unmounted, its loop device let go and <dir> removed when the object goes.
class FuseVolume {
 public:
  enum class Kind { kNtfs, kExfat };

  FuseVolume() = default;
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;
  ~FuseVolume();

  // Nothing when mounted; else why not.
  std::optional<std::string> mount(Kind kind, const std::string& dir, uint64_t bytes = 16 << 20);
  std::string at() const { return dir_ + "/at"; }
  // Ends the FUSE process serving the volume and waits until it has gone, then lets the mount
  // point go lazily, as when a stick is pulled from a desktop; the image keeps what had reached
  // it.
  void end_driver();
  // Stops the FUSE process serving the volume (SIGSTOP): every call on the volume then waits,
  // as on a stick whose driver hangs, until continue_driver. False when it cannot be stopped.
  bool stop_driver() { return driver_.signal(SIGSTOP); }
  bool continue_driver() { return driver_.signal(SIGCONT); }
  // Unmounted as a desktop ejects a stick: returns once the driver has written out what it kept
  // and ended.
  void unmount();
  // Mounts the image again at at(), to read what reached it; nothing when mounted, else why not.
  std::optional<std::string> mount_again();

 private:
  std::optional<std::string> mount_loop();

  Kind kind_ = Kind::kNtfs;
  // Found once mounted: the process started with the image (or its loop device) and at().
  std::optional<std::string> find_driver();

  std::string dir_, loop_;
  FuseDriver driver_;
  bool mounted_ = false;
};

// A file-system image (16 MiB unless told; sparse) on a loop device, mounted by the kernel on
// <dir>/at: FAT32 with every permission bit set, as FAT has none to keep, or ext4. Unmounted,
// its loop device let go and <dir> removed when the object goes.
class KernelVolume {
 public:
  enum class Kind { kExt4, kFat32 };

  KernelVolume() = default;
  KernelVolume(const KernelVolume&) = delete;
  KernelVolume& operator=(const KernelVolume&) = delete;
  ~KernelVolume();

  // Nothing when mounted; else why not.
  std::optional<std::string> mount(Kind kind, const std::string& dir, uint64_t bytes = 16 << 20);
  std::string at() const { return dir_ + "/at"; }

 private:
  std::string dir_, loop_;
  bool mounted_ = false;
};

// The test program fault_fs serving a host folder at another, read-only but for its disk
// image, with a folder named "unreadable" that fails to list (see fault_fs.cpp). It ends when
// the object goes.
class FaultFs {
 public:
  FaultFs() = default;
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;
  ~FaultFs() { stop(); }

  // Nothing once it serves; else why not. `program` is fault_fs's path.
  std::optional<std::string> serve(const std::string& folder, const std::string& at,
                                   const std::string& program);
  // Writes a word to its control file ("cut", "eio", "hang", "slow N").
  void control(const char* word);
  // Ends a "hang": the requests waiting are answered.
  void answer_again();
  void stop();

 private:
  std::string at_;
  int pid_ = -1;
};

// A stick whose disk can lose its power or fail: a file-system image served by the test
// program fault_fs (which keeps writes in a cache until they are flushed), under a loop
// device, mounted at at(): ext4 by the kernel, exFAT through FUSE. Everything goes when the
// object goes.
class FaultyStick {
 public:
  enum class Kind { kExt4, kExfat };

  FaultyStick() = default;
  FaultyStick(const FaultyStick&) = delete;
  FaultyStick& operator=(const FaultyStick&) = delete;
  ~FaultyStick();

  // Nothing when mounted; else why not. `fault_fs` is the test program's path.
  std::optional<std::string> mount(Kind kind, const std::string& dir, const std::string& fault_fs,
                                   uint64_t bytes = 64 << 20);
  std::string at() const { return dir_ + "/at"; }
  // The power goes: what was written since the last flush is lost, and every later request
  // fails.
  void cut_power();
  // Every later request to the disk fails, as on a device that broke.
  void fail_every_request();
  // The disk takes what is written to it at `bytes_per_second` from now on, as a slow stick.
  void slow_down(uint64_t bytes_per_second);
  // Every later request to the disk waits, as on a device whose driver stopped, until
  // answer_again (called, too, before the stick goes).
  void hang();
  void answer_again();
  // Pulled out and plugged in again once its power is back: the image as the disk kept it,
  // mounted straight from a loop device at at(). Nothing when mounted; else why not.
  std::optional<std::string> replug();

 private:
  // Puts `image` on a loop device and mounts it at at().
  std::optional<std::string> attach(const std::string& image);
  void let_go();

  Kind kind_ = Kind::kExt4;
  std::string dir_, loop_;
  FaultFs disk_;
  bool mounted_ = false;
};

// A tmpfs mounted on a host folder for the life of the object (lazily unmounted at the end).
struct Tmpfs {
  explicit Tmpfs(std::string dir) : dir(std::move(dir)) {}
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs();
  std::optional<std::string> mount(uint64_t bytes = 1 << 20);
  // Mounted again read-only, as a write-protected volume; nothing when done, else why not.
  std::optional<std::string> make_read_only();
  std::string dir;
  bool mounted = false;
};

}  // namespace hv::testing
