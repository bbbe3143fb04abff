#include "platform/mapped/fd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/host_errors.h"
#include "platform/mapped/file_times.h"
#include "platform/mapped/mapped_machine.h"

namespace hv::platform {
namespace {

OsError errno_error(int e, bool network) { return OsError{windows_code_for_errno(e, network)}; }

// What copy_file_range answers where it cannot move bytes between two files (another file
// system, a file system without it, a FUSE file system that refuses it).
bool is_copy_refused(int e) {
  return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP || e == EBADF;
}

// Failures that belong to the file written to.
bool is_write_side(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG || e == EROFS; }

}  // namespace

bool is_lock_refused(int e) {
  return e == ENOLCK || e == EINVAL || e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS;
}

void both_times(uint64_t file_time, struct timespec times[2]) {
  times[0] = times[1] = timespec_from_file_time(file_time);
}

bool mode_change_refused(int e) {
  return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS;
}

int sync_volume_of(int fd) {
  // EINVAL: a folder the file system cannot flush alone; syncfs still writes it out.
  if (::fsync(fd) != 0 && errno != EINVAL) return errno;
  if (::syncfs(fd) != 0) return errno;
  return 0;
}

int sync_file_of(int fd) {
  if (::fdatasync(fd) != 0) return errno;
  return 0;
}

int await_write_out_of(int fd) {
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd, 0, 0, kWriteAndWait) == 0) return 0;
  // A file system that cannot write out a range still can flush the file.
  if (errno == EINVAL || errno == ENOSYS) return sync_file_of(fd);
  return errno;
}

void start_write_out_of(int fd) {
  // Only a head start: a file system that refuses leaves it all to the flush.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::optional<uint64_t> trusted_size(const struct stat& st) {
  if (st.st_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

HostFd& HostFd::operator=(HostFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HostFd::~HostFd() {
  if (fd_ >= 0) ::close(fd_);
}

FdFile::FdFile(int fd, bool network, std::optional<uint32_t> read_fault,
               std::optional<uint32_t> write_fault, std::optional<uint64_t> opened_write_time,
               std::optional<uint64_t> opened_size)
    : fd_(fd),
      network_(network),
      read_fault_(read_fault),
      write_fault_(write_fault),
      opened_write_time_(opened_write_time),
      left_(opened_size) {}

std::unique_ptr<FdFile> FdFile::for_reading(int fd, bool network,
                                            std::optional<uint32_t> read_fault,
                                            const struct stat& opened) {
  auto file =
      std::make_unique<FdFile>(fd, network, read_fault, std::nullopt,
                               file_time_from_timespec(opened.st_mtim), trusted_size(opened));
  file->opened_ = opened;
  return file;
}

FdFile::~FdFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A file opened for reading with its size ends there, with no call to find its end: the copy
// is then the content its time belongs to. A file that grew since has a later time, so the
// next run copies it again.
size_t FdFile::within_size(size_t n) const {
  return left_ ? static_cast<size_t>(std::min<uint64_t>(n, *left_)) : n;
}

void FdFile::count_read(size_t n) {
  if (left_) *left_ -= std::min<uint64_t>(n, *left_);
}

OsResult<size_t> FdFile::read(char* buf, size_t n) {
  if (read_fault_) return fail(OsError{*read_fault_});
  n = within_size(n);
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) {
      count_read(static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) return fail(errno_error(errno, network_));
  }
}

OsResult<void> FdFile::write(const char* buf, size_t n) {
  if (write_fault_) return fail(OsError{*write_fault_});
  while (n > 0) {
    ssize_t put = ::write(fd_, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, network_));
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

OsResult<uint64_t> FdFile::last_write() {
  // A file opened for reading answers with its time when opened: a copy then carries the
  // time of the content it started from.
  if (opened_write_time_) return *opened_write_time_;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno, network_));
  return file_time_from_timespec(st.st_mtim);
}

void FdFile::set_time_by_name(HostFd dir, std::string name, int flags) {
  time_by_name_ = TimeByName{std::move(dir), std::move(name), flags};
}

void FdFile::name_follows(std::string_view name) {
  if (!time_by_name_) return;
  time_by_name_->name = std::string(name);
  name_follows_ = true;
}

void FdFile::took_name() {
  name_follows_ = false;
  if (time_at_close_ && fd_ < 0) (void)set_last_write(*std::exchange(time_at_close_, std::nullopt));
}

OsResult<void> FdFile::set_last_write(uint64_t file_time) {
  if (fat_times_) file_time = within_fat_times(file_time);
  // Until the file has the name its time goes through, another file may stand there.
  if (time_by_name_ && (fd_ >= 0 || name_follows_)) {
    time_at_close_ = file_time;
    return {};
  }
  struct timespec times[2];
  both_times(file_time, times);
  int rc = time_by_name_ ? ::utimensat(time_by_name_->dir.get(), time_by_name_->name.c_str(), times,
                                       time_by_name_->flags)
                         : ::futimens(fd_, times);
  if (rc != 0) return fail(errno_error(errno, network_));
  return {};
}

OsResult<bool> FdFile::changed_since_open() {
  if (!opened_) return false;
  struct stat now;
  if (::fstat(fd_, &now) != 0) return fail(errno_error(errno, network_));
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return now.st_size != opened_->st_size || !same(now.st_mtim, opened_->st_mtim) ||
         !same(now.st_ctim, opened_->st_ctim);
}

std::optional<uint32_t> FdFile::permissions() {
  if (!opened_ || !modes_) return std::nullopt;
  return opened_->st_mode & kPermissionBits;
}

OsResult<bool> FdFile::set_permissions(uint32_t bits) {
  if (!modes_) return false;
  // A file made with the bits the process's mask left alone has them already, and a change of
  // them costs the file system a journaled write; a look costs it nothing.
  if (struct stat st;
      ::fstat(fd_, &st) == 0 && (st.st_mode & kPermissionBits) == (bits & kPermissionBits)) {
    return false;
  }
  if (::fchmod(fd_, bits & kPermissionBits) != 0 && !mode_change_refused(errno)) {
    return fail(errno_error(errno, network_));
  }
  return true;
}

OsResult<void> FdFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return fail(errno_error(errno, network_));
  if (time_at_close_ && !name_follows_) {
    (void)set_last_write(*std::exchange(time_at_close_, std::nullopt));
  }
  return {};
}

void FdFile::start_write_out() {
  if (fd_ >= 0) start_write_out_of(fd_);
}

OsResult<bool> FdFile::hold_lock() {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd_, F_OFD_SETLK, &whole) == 0) return true;
  if (is_lock_refused(errno)) return false;
  if (errno == EAGAIN || errno == EACCES) return fail(OsError{win::kLockViolation});
  return fail(errno_error(errno, network_));
}

OsResult<size_t> FdFile::copy_to(File& to, size_t n, bool* to_failed) {
  *to_failed = false;
  auto* target = dynamic_cast<FdFile*>(&to.copy_target());
  if (!target || copy_refused_) return fail(OsError{win::kNotSupported});
  if (read_fault_) return fail(OsError{*read_fault_});
  if (target->write_fault_) {
    *to_failed = true;
    return fail(OsError{*target->write_fault_});
  }
  n = within_size(n);
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t moved = ::copy_file_range(fd_, nullptr, target->fd_, nullptr, n, 0);
    if (moved >= 0) {
      copied_ = copied_ || moved > 0;
      count_read(static_cast<size_t>(moved));
      return static_cast<size_t>(moved);
    }
    int e = errno;
    if (e == EINTR) continue;
    if (!copied_ && is_copy_refused(e)) {
      copy_refused_ = true;
      return fail(OsError{win::kNotSupported});
    }
    *to_failed = is_write_side(e);
    return fail(errno_error(e, *to_failed ? target->network_ : network_));
  }
}

}  // namespace hv::platform
