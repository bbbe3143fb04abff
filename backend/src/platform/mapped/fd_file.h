// Files and folders of the mapped machines as open host descriptors.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/machine.h"

namespace hv::platform {

// An open file descriptor, closed by its owner.
class HostFd {
 public:
  explicit HostFd(int fd = -1) : fd_(fd) {}
  HostFd(HostFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HostFd& operator=(HostFd&& other) noexcept;
  ~HostFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What a file system that keeps no open file description locks answers a call for one (a
// network file system without a lock service, some FUSE file systems).
bool is_lock_refused(int e);

// Both times of a file given as one Windows file time, for utimensat and futimens: some file
// systems (exfat-fuse) set the last-write time to now when the access time is left out.
void both_times(uint64_t file_time, struct timespec times[2]);

// Whether a failed change of permission bits (errno `e`) is one the system refuses to this
// caller or this file system (not the owner, no bits kept), which a copy passes over.
bool mode_change_refused(int e);

// Flushes the open file or folder `fd`, then the whole volume it is on: syncfs alone leaves
// what a FUSE driver keeps in its own memory, which it writes out when one of its files is
// flushed. 0, or the errno of the first failure.
int sync_volume_of(int fd);

// Flushes the open file `fd` alone: its bytes and what finding them needs (its size), not its
// times. 0, or the errno of the failure.
int sync_file_of(int fd);

// Writes the open file `fd`'s bytes out and blocks until the disk has taken them, possibly
// into its cache, with no flush of the file's facts nor of the disk's cache. 0, or the errno of
// the failure (a write-out that failed since the file was last flushed counts).
int await_write_out_of(int fd);

// Starts writing the open file `fd`'s bytes out without waiting for them.
void start_write_out_of(int fd);

// The size a file opened for reading may be read up to, from its handle's facts: none where
// it says 0, as some virtual and FUSE files do whatever they hold.
std::optional<uint64_t> trusted_size(const struct stat& st);

// A File over a host descriptor. Injected faults answer every read (or write) in place of
// the host. Errors are mapped as windows_code_for_errno does for the file's volume.
class FdFile final : public File {
 public:
  // `opened_write_time`: for a file opened for reading, its time when opened. `opened_size`:
  // its size then, where the volume's sizes can be trusted; reads end there.
  FdFile(int fd, bool network, std::optional<uint32_t> read_fault,
         std::optional<uint32_t> write_fault, std::optional<uint64_t> opened_write_time = {},
         std::optional<uint64_t> opened_size = {});
  // A file opened for reading, `opened` its facts (fstat) when opened: it answers with that
  // time, reads end at that size, and it tells whether it changed since.
  static std::unique_ptr<FdFile> for_reading(int fd, bool network,
                                             std::optional<uint32_t> read_fault,
                                             const struct stat& opened);
  ~FdFile() override;

  // For a file made on a volume that writes it at its close: its time is set through its name
  // `name` in the folder `dir` (utimensat with `flags`) once it is closed (or, after
  // name_follows, once it took that name), and a later call sets it there at once. A time that
  // fails then is not told; the caller reads it back.
  void set_time_by_name(HostFd dir, std::string name, int flags);
  // The name the file takes once closed, where its time is set through its name: the time is
  // then set through it by took_name(), not by close().
  void name_follows(std::string_view name) override;
  void took_name() override;
  // For a file on a volume that keeps FAT times: a time outside them is set as within_fat_times.
  void keep_fat_times() { fat_times_ = true; }
  // For a file on a volume that keeps no permission bits: it tells none and takes none.
  void keep_no_modes() { modes_ = false; }

  OsResult<size_t> read(char* buf, size_t n) override;
  OsResult<void> write(const char* buf, size_t n) override;
  OsResult<uint64_t> last_write() override;
  OsResult<void> set_last_write(uint64_t file_time) override;
  OsResult<void> close() override;
  OsResult<bool> changed_since_open() override;
  // None on a volume that keeps no permission bits (keep_no_modes).
  std::optional<uint32_t> permissions() override;
  // Nothing is changed on a volume that keeps no permission bits, nor on a file that has the
  // bits already; a volume that refuses the change all the same gives no failure.
  OsResult<bool> set_permissions(uint32_t bits) override;
  // Through copy_file_range, to another FdFile only.
  OsResult<size_t> copy_to(File& to, size_t n, bool* to_failed) override;
  void start_write_out() override;
  // An open file description's lock (F_OFD_SETLK): one per open, whatever process holds it.
  OsResult<bool> hold_lock() override;

 private:
  size_t within_size(size_t n) const;
  void count_read(size_t n);

  int fd_;
  bool network_;  // on a network volume
  std::optional<uint32_t> read_fault_, write_fault_;
  std::optional<uint64_t> opened_write_time_;
  // Size, last-write and change time when opened for reading (for_reading).
  std::optional<struct stat> opened_;
  std::optional<uint64_t> left_;  // bytes still to read, where reads end at the opened size
  bool copied_ = false;           // copy_to moved bytes
  bool copy_refused_ = false;     // the system cannot move this file's bytes to its target
  struct TimeByName {
    HostFd dir;
    std::string name;
    int flags = 0;
  };
  std::optional<TimeByName> time_by_name_;
  bool name_follows_ = false;              // time_by_name_ names the file's next name
  std::optional<uint64_t> time_at_close_;  // set_last_write's time, kept for close()
  bool fat_times_ = false;
  bool modes_ = true;  // the volume keeps permission bits
};

}  // namespace hv::platform
