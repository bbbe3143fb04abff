/*
 * Carries out Windows-style file calls on Linux host folders. A typical call first asks whether a
 * fault is set for its path and operation, then has `lookup` turn the Windows path into a host
 * path, makes the Linux call and turns any errno into a Windows code. `lookup` matches names
 * without regard to case and, on contained mounts, refuses paths that lead out. Calls that add,
 * remove or rename an entry must tell the name cache afterwards, or later lookups have to read the
 * folder again. The caches of names, of folders found inside and of mount descriptors each have a
 * mutex of their own.
 */
#include "platform/mapped_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

// Attribute bits a host file system cannot hold live in this extended attribute, as decimal.
constexpr char kAttrXattr[] = "user.holvanta.attributes";
// Applied both when storing and when reading, so other bits found in the attribute are dropped.
// Read-only, directory and reparse point are left out because `describe` derives them from the
// entry itself.
constexpr uint32_t kStoredBits = attr::kHidden | attr::kSystem | attr::kArchive |
                                 attr::kTemporary | attr::kOffline | attr::kRecallOnOpen |
                                 attr::kPinned | attr::kUnpinned | attr::kRecallOnDataAccess;
// The time from 1601 to 1970 in units of 100 ns: 11644473600 seconds times 10000000.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

OsError err(uint32_t code) { return OsError{code}; }

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be opened
// as a path.
std::string host_parent(const std::string& host) {
  auto slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

std::string host_base(const std::string& host) {
  auto slash = host.find_last_of('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

// Uses lstat, so a link whose target is missing still exists. Any failure, not just a missing
// entry, counts as absent.
bool lexists(const std::string& host, struct stat* st = nullptr) {
  struct stat tmp;
  return ::lstat(host.c_str(), st ? st : &tmp) == 0;
}

// Writes a zero at `buf[n]`, so the buffer must be at least one byte larger than the size given to
// the read. A missing attribute arrives as n = -1 and gives 0.
uint32_t parse_stored_bits(char* buf, ssize_t n) {
  if (n <= 0) return 0;
  buf[n] = 0;
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) & kStoredBits;
}

uint32_t stored_bits(const std::string& host) {
  char buf[32];
  return parse_stored_bits(buf, ::lgetxattr(host.c_str(), kAttrXattr, buf, sizeof(buf) - 1));
}

// The stored bits of an entry of an open folder, looked up from the folder (getxattrat, on
// kernels that have it) rather than by walking the whole path again.
uint32_t stored_bits_at(int dir_fd, const char* name, const std::string& host) {
  // Set once the kernel has answered ENOSYS, so later calls skip the attempt. Threads may race on
  // it harmlessly: the cost is a repeated failing call.
  static std::atomic<bool> unsupported{false};
  if (!unsupported.load(std::memory_order_relaxed)) {
    struct {
      uint64_t value;
      uint32_t size;
      uint32_t flags;
    } args{};
    char buf[32];
    args.value = reinterpret_cast<uintptr_t>(buf);
    args.size = sizeof(buf) - 1;
    constexpr long kGetXattrAt = 464;
    long n = ::syscall(kGetXattrAt, dir_fd, name, AT_SYMLINK_NOFOLLOW, kAttrXattr, &args,
                       sizeof(args));
    // Only ENOSYS leads on to the path lookup; another error, such as no attribute on the entry,
    // is an answer in itself and means no bits.
    if (n >= 0 || errno != ENOSYS) return parse_stored_bits(buf, n);
    unsupported = true;
  }
  return stored_bits(host);
}

// The Windows view of a host entry. `lst` is its lstat; a link is described as a reparse
// point unless `followed` holds the stat of its target.
// `stored` holds the entry's stored attribute bits.
FileInfo describe(const std::string& host, const struct stat& lst, const struct stat* followed,
                  uint32_t stored) {
  FileInfo info;
  info.name = utf8_lossy(host_base(host));
  const struct stat& st = followed ? *followed : lst;
  uint32_t a = stored;
  if (S_ISLNK(st.st_mode)) {
    a |= attr::kReparsePoint;
    info.reparse_tag = kReparseTagSymlink;
    struct stat target;
    // `stat` follows the link, so a link to a folder carries both the reparse and directory bits,
    // while one to a file or to nothing carries the reparse bit alone.
    if (::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) a |= attr::kDirectory;
  } else if (S_ISDIR(st.st_mode)) {
    a |= attr::kDirectory;
  } else {
    info.size = static_cast<uint64_t>(st.st_size);
    // The owner's write bit alone decides read-only; `set_attributes` changes the same bit.
    // Folders never report read-only.
    if (!(st.st_mode & S_IWUSR)) a |= attr::kReadOnly;
  }
  // The normal bit stands for "no other attribute", so it is set only when nothing else is.
  if (a == 0) a = attr::kNormal;
  info.attributes = a;
  info.last_write = file_time_from_timespec(st.st_mtim);
  return info;
}

bool is_read_only_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}

// Owns the descriptor from construction until `close` or the destructor. Faults for reading or
// writing are fixed when the file is opened and make each such call fail without touching the
// descriptor.
class FdFile final : public File {
 public:
  FdFile(int fd, std::string host, std::optional<uint32_t> read_fault,
         std::optional<uint32_t> write_fault, std::optional<uint64_t> opened_write_time = {})
      : fd_(fd),
        host_(std::move(host)),
        read_fault_(read_fault),
        write_fault_(write_fault),
        opened_write_time_(opened_write_time) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Gives 0 at the end of the file and may give fewer bytes than asked for. A signal before any
  // data arrived restarts the read.
  OsResult<size_t> read(char* buf, size_t n) override {
    if (read_fault_) return fail(err(*read_fault_));
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(err(windows_code_for_errno(errno)));
    }
  }

  // The kernel may take only part of the buffer, so this goes on from where it stopped until all
  // is written. On failure an earlier part may already be in the file.
  OsResult<void> write(const char* buf, size_t n) override {
    if (write_fault_) return fail(err(*write_fault_));
    while (n > 0) {
      ssize_t put = ::write(fd_, buf, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(err(windows_code_for_errno(errno)));
      }
      buf += put;
      n -= static_cast<size_t>(put);
    }
    return {};
  }

  OsResult<uint64_t> last_write() override {
    // A file opened for reading answers with its time when opened: a copy then carries the
    // time of the content it started from.
    if (opened_write_time_) return *opened_write_time_;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(err(windows_code_for_errno(errno)));
    return file_time_from_timespec(st.st_mtim);
  }

  OsResult<void> set_last_write(uint64_t file_time) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time alone; only the second entry, the write time, is changed.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = timespec_from_file_time(file_time);
    if (::futimens(fd_, times) != 0) return fail(err(windows_code_for_errno(errno)));
    return {};
  }

  OsResult<void> close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared before the result is looked at: Linux gives up the descriptor even when close
    // reports an error, and closing the number again could hit a file opened since by another
    // thread. For the same reason EINTR counts as closed.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return fail(err(windows_code_for_errno(errno)));
    return {};
  }

 private:
  int fd_;
  std::string host_;
  std::optional<uint32_t> read_fault_, write_fault_;
  // Set only for files opened for reading; without it `last_write` asks the open file.
  std::optional<uint64_t> opened_write_time_;
};

// Removes a folder's contents through file descriptors, so no link is ever followed.
int remove_tree_at(int parent_fd, const char* name) {
  // The folder itself goes too, once empty. O_NOFOLLOW makes the open fail if a link has taken the
  // folder's place since it was looked at. Each level of depth holds one descriptor open during
  // the recursion.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // From here `dir` owns `fd`, and closedir closes both; only when fdopendir fails must `fd` be
  // closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return e;
  }
  int first_error = 0;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // An entry that cannot be looked at is skipped. If it is in fact still there, the final
    // removal of the folder reports it as not empty.
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int e = 0;
    if (S_ISDIR(st.st_mode)) {
      e = remove_tree_at(fd, ent->d_name);
    } else if (::unlinkat(fd, ent->d_name, 0) != 0) {
      e = errno;
    }
    // A failure does not stop the loop: everything else that can be removed is, and the first
    // error is the one returned.
    if (e && !first_error) first_error = e;
  }
  ::closedir(dir);
  if (first_error) return first_error;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

// Looks at the errno alone, so a missing entry is always "file not found"; `os_error_at` tells a
// missing folder apart. Callers handle codes whose meaning depends on the call, such as EEXIST
// from rmdir, before coming here.
uint32_t windows_code_for_errno(int e) {
  switch (e) {
    case ENOENT: return win::kFileNotFound;
    case ENOTDIR: return win::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return win::kAccessDenied;
    case ENOMEM: return win::kNotEnoughMemory;
    case EXDEV: return win::kNotSameDevice;
    case EROFS: return win::kWriteProtect;
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM: return win::kNotReady;
    case EBUSY:
    case ETXTBSY: return win::kSharingViolation;
    case ENOTSUP: return win::kNotSupported;
    case ENOTCONN:
    case ESTALE:
    case EHOSTDOWN: return win::kNetNameDeleted;
    case EINVAL: return win::kInvalidParameter;
    case ENOSPC:
    case EDQUOT: return win::kDiskFull;
    case EEXIST: return win::kAlreadyExists;
    case ENOTEMPTY: return win::kDirNotEmpty;
    case ENAMETOOLONG: return win::kFilenameTooLong;
    case EIO: return win::kIoDevice;
    default: return win::kInvalidFunction;
  }
}

// For "/srv/c/x/new.txt" ENOENT becomes "path not found" when "/srv/c/x" is missing or no folder,
// and "file not found" when it is there. A parent that is a link to a folder counts as a folder.
OsError os_error_at(const std::string& host, int e) {
  if (e == ENOENT) {
    struct stat st;
    if (::stat(host_parent(host).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return err(win::kPathNotFound);
    }
  }
  return err(windows_code_for_errno(e));
}

// Half a second after the Unix epoch is 5000000 ticks, giving 116444736005000000. Anything below
// 100 ns is cut off, and times before 1601 become 0.
uint64_t file_time_from_timespec(const struct timespec& ts) {
  int64_t ticks = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  int64_t ft = ticks + static_cast<int64_t>(kUnixEpochAsFileTime);
  return ft < 0 ? 0 : static_cast<uint64_t>(ft);
}

struct timespec timespec_from_file_time(uint64_t file_time) {
  int64_t ticks = static_cast<int64_t>(file_time) - static_cast<int64_t>(kUnixEpochAsFileTime);
  int64_t secs = ticks / 10000000, rem = ticks % 10000000;
  // Division rounds toward zero, but tv_nsec may not be negative. One tick before the Unix epoch
  // gives secs 0 and rem -1, which becomes secs -1 and rem 9999999, or 999999900 ns.
  if (rem < 0) {
    rem += 10000000;
    --secs;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

OsResult<void> MappedMachine::check_fault(std::string_view path, std::string_view op) {
  if (auto code = fault(path, op)) return fail(err(*code));
  return {};
}

// Tries the path as spelled, then a match without case for the last name only, then a walk name by
// name. A missing entry is no error: `exists` is false and `host` is where it would be made.
// `follow_final` affects only the containment check, and `for_change` refuses read-only mounts.
OsResult<MappedMachine::Resolved> MappedMachine::lookup(std::string_view path, bool follow_final,
                                                        bool for_change) {
  // Host calls take C strings and would stop at the zero byte, acting on a shorter path than the
  // one given.
  if (path.find('\0') != std::string_view::npos) return fail(err(win::kInvalidName));
  std::string root = path_root(path);
  // Components after the root, with "." dropped and ".." taken back no further than the root.
  std::vector<std::string_view> comps;
  for (auto c : path_components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      // "C:\a\..\..\b" leaves just "b": the first ".." takes back "a" and the second finds nothing
      // to take.
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.push_back(c);
  }
  Resolved out;
  if (root.empty()) {
    // A relative path is relative to the process's current folder, as on Windows.
    out.host = ".";
    for (auto c : comps) out.host += "/" + std::string(c);
    out.exists = ::lstat(out.host.c_str(), &out.st) == 0;
    return out;
  }
  auto mount = mount_for(root);
  if (!mount) return fail(mount.error());
  if (!mount->present) return fail(err(win::kNotReady));
  if (for_change && mount->read_only) return fail(err(win::kAccessDenied));
  const std::string& base = mount->host;

  // An empty base stands for the host's root: component "a" gives "/a", and no components give "",
  // which is made "/" below.
  std::string exact = base;
  for (auto c : comps) (exact += '/') += c;
  if (exact.empty()) exact = "/";
  std::string& found = out.host;
  std::optional<std::string> match;
  // With no components the path is the mount's own folder, taken as present without a look.
  if (comps.empty() || ::lstat(exact.c_str(), &out.st) == 0) {
    found = exact;
    out.exists = true;
  } else if (comps.size() > 1 &&
             (match = name_in(host_parent(exact), comps.back(), &out.parent_st)).has_value()) {
    // A value in `match` means the parent was read and `parent_st` filled, which spares
    // `stays_inside` a second look. An empty string means no spelling of the name is there; no
    // value at all sends the lookup to the walk below.
    out.parent_known = true;
    // The usual miss: a new name in a folder that exists as spelled.
    found = match->empty() ? exact : host_parent(exact) + "/" + *match;
    out.exists = !match->empty() && ::lstat(found.c_str(), &out.st) == 0;
  } else {
    // Walk the components, taking a name that differs only in case where the exact one is
    // missing; the first missing component and the rest are kept as given.
    found = base;
    // With base "/srv/c", "DATA\Sub\x.txt" and only "data" on disk, the first step finds
    // "/srv/c/data", the second stops with i = 1, and "/Sub/x.txt" is added as given, with
    // `exists` false.
    size_t i = 0;
    for (; i < comps.size(); ++i) {
      std::string cand = found + "/" + std::string(comps[i]);
      if (lexists(cand)) {
        found = std::move(cand);
        continue;
      }
      // Directly below a linked folder `name_in` gives nothing, so there only the exact spelling,
      // tried just above, is found.
      auto name = name_in(found.empty() ? "/" : found, comps[i]);
      if (!name || name->empty()) break;
      found += "/" + *name;
    }
    bool all = i == comps.size();
    for (; i < comps.size(); ++i) (found += '/') += comps[i];
    out.exists = all && ::lstat(found.c_str(), &out.st) == 0;
  }
  if (found.empty()) found = "/";
  // Done last, on the spelling found on disk, since that is the path the caller will use.
  if (mount->contained && found != base && !stays_inside(base, out, follow_final)) {
    return fail(err(win::kAccessDenied));
  }
  return out;
}

// Succeeds for entries that do not exist as well; callers learn that from their own host call.
OsResult<std::string> MappedMachine::resolve(std::string_view path, bool follow_final) {
  auto r = lookup(path, follow_final, false);
  if (!r) return fail(r.error());
  return std::move(r->host);
}

OsResult<std::string> MappedMachine::resolve_for_change(std::string_view path,
                                                        bool follow_final) {
  auto r = lookup(path, follow_final, true);
  if (!r) return fail(r.error());
  return std::move(r->host);
}

namespace {

// When a cache reaches its limit it is emptied whole, which costs only fresh reads.
constexpr size_t kNameCacheFolders = 256;
constexpr size_t kInsideCacheFolders = 4096;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// No value means the folder could not be read this way, an empty string that it holds no such
// name, and otherwise the name as spelled on disk. A folder's names are kept by their lower-case
// form and reused while its modification time is unchanged.
std::optional<std::string> MappedMachine::name_in(const std::string& dir, std::string_view name,
                                                  struct stat* dir_st) {
  // A folder reached through a link is left to the slow walk, which looks at each step.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (dir_st) *dir_st = st;
  std::string want = to_lower(name);
  std::lock_guard lock(names_mu_);
  auto it = names_.find(dir);
  if (it == names_.end() || !same_time(it->second.changed, st.st_mtim)) {
    if (names_.size() >= kNameCacheFolders) names_.clear();
    FolderNames fresh;
    // This time was taken before the names are read. A change made during the reading then gives
    // the folder a newer time, and the next lookup reads it again.
    fresh.changed = st.st_mtim;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    while (dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      // The key is repaired and lower-cased for comparing; the value keeps the raw bytes, which
      // host calls need.
      fresh.by_lower.emplace(to_lower(utf8_lossy(n)), std::string(n));
    }
    ::closedir(d);
    it = names_.insert_or_assign(dir, std::move(fresh)).first;
  }
  std::string match;
  auto [first, last] = it->second.by_lower.equal_range(want);
  for (auto m = first; m != last; ++m) {
    // Several spellings can share one key on a host that tells case apart. The smallest by bytes
    // wins whatever order readdir gave: of "Readme" and "README" it is "README".
    if (match.empty() || m->second < match) match = m->second;
  }
  return match;
}

// Updates the cached names after a change made here, so that the folder need not be read again.
// Either name may be empty for none. A folder that is not cached is left so.
void MappedMachine::note_names(const std::string& dir, const std::string& gone,
                               const std::string& added) {
  std::lock_guard lock(names_mu_);
  if (!gone.empty()) names_.erase(dir + "/" + gone);  // a removed folder's own names
  auto it = names_.find(dir);
  if (it == names_.end()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    names_.erase(it);
    return;
  }
  auto& names = it->second.by_lower;
  if (!gone.empty()) {
    auto [first, last] = names.equal_range(to_lower(utf8_lossy(gone)));
    for (auto m = first; m != last; ++m) {
      // Only the exact spelling goes; others under the same lower-case key are still on disk.
      if (m->second == gone) {
        names.erase(m);
        break;
      }
    }
  }
  if (!added.empty()) names.emplace(to_lower(utf8_lossy(added)), added);
  // The change moved the folder's modification time. Without taking the new one, the next
  // `name_in` would discard the list just corrected.
  it->second.changed = st.st_mtim;
}

void MappedMachine::note_added(const std::string& host) {
  note_names(host_parent(host), {}, host_base(host));
}

void MappedMachine::note_removed(const std::string& host) {
  note_names(host_parent(host), host_base(host), {});
}

// Within one folder both names are handled under one lock and one stat; across folders each parent
// is updated on its own.
void MappedMachine::note_renamed(const std::string& from, const std::string& to) {
  std::string dir = host_parent(from);
  if (dir == host_parent(to)) {
    note_names(dir, host_base(from), host_base(to));  // one look at the folder
    return;
  }
  note_removed(from);
  note_added(to);
}

MappedMachine::~MappedMachine() {
  // These were opened by `stays_inside` and are kept open for the machine's whole life.
  for (auto& [base, fd] : root_fds_) ::close(fd);
}

// True when the kernel can get from `base` to the folder concerned without leaving it. Folders
// that passed are remembered, so repeated calls below the same folder need no further walk.
bool MappedMachine::stays_inside(const std::string& base, const Resolved& r, bool follow_final) {
  const std::string& host = r.host;
  // Only a followed link needs the whole path walked; otherwise the folder that holds the
  // entry (or the folder itself) is what must lie inside.
  bool whole = follow_final && r.exists && S_ISLNK(r.st.st_mode);
  // For base "/srv/c" and file "/srv/c/a/f.txt" the folder is "/srv/c/a", checked as "a" from the
  // base. An existing folder that is followed is checked itself, as is a link about to be
  // followed.
  std::string dir = whole || (follow_final && r.exists && S_ISDIR(r.st.st_mode))
                        ? host
                        : host_parent(host);
  if (dir.size() <= base.size()) return true;  // the mount's folder itself
  // A folder found inside before is recognised by its identity: a directory has one place,
  // so the same device and inode under the same path is still inside.
  struct stat st;
  bool is_dir;
  // The size test makes sure `dir` is the parent, which `parent_st` describes, and not the entry
  // itself.
  if (!whole && r.parent_known && dir.size() < host.size()) {
    st = r.parent_st;  // looked at by this same lookup a moment ago
    is_dir = true;
  } else {
    is_dir = !whole && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (is_dir) {
    std::lock_guard lock(inside_mu_);
    auto it = inside_.find(dir);
    if (it != inside_.end() && it->second.first == st.st_dev && it->second.second == st.st_ino) {
      return true;
    }
  }
  int root_fd;
  {
    // The lock covers finding or opening the descriptor only; it can be used after the lock is
    // gone because entries are not removed before the destructor.
    std::lock_guard lock(root_fds_mu_);
    auto it = root_fds_.find(base);
    if (it == root_fds_.end()) {
      int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return false;
      it = root_fds_.emplace(base, fd).first;
    }
    root_fd = it->second;
  }
  // The kernel walks the path from the mount's folder and refuses any step out of it, by
  // ".." or by a link, in one call.
  std::string rel = dir.substr(base.size() + 1);
  // Must start zeroed: openat2 refuses values it does not expect in the fields.
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof(how)));
  if (fd >= 0) {
    struct stat opened;
    // Remembered only when the folder the kernel reached is the one looked at above. If it was
    // swapped in between, the identity on hand belongs to another folder.
    if (is_dir && ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
        opened.st_ino == st.st_ino) {
      std::lock_guard lock(inside_mu_);
      if (inside_.size() >= kInsideCacheFolders) inside_.clear();
      inside_[dir] = {st.st_dev, st.st_ino};
    }
    ::close(fd);
    return true;
  }
  // A missing part is no way out; anything the kernel refused as leaving is.
  return errno != EXDEV && errno != ELOOP;
}


// Follows a link at the end of the path, but describes links among the entries as links. Names are
// sorted by bytes. Without `stored_attributes` the extended attribute is not read, which saves a
// call for each entry.
OsResult<std::vector<FileInfo>> MappedMachine::list_dir(std::string_view path,
                                                       bool stored_attributes) {
  if (auto f = check_fault(path, "list"); !f) return fail(f.error());
  auto host = resolve(path, true);
  if (!host) return fail(host.error());
  DIR* dir = ::opendir(host->c_str());
  if (!dir) {
    // The path names something other than a folder; the general table would report this as "path
    // not found".
    if (errno == ENOTDIR) return fail(err(win::kDirectory));
    return fail(os_error_at(*host, errno));
  }
  std::vector<FileInfo> out;
  int dir_fd = ::dirfd(dir);
  while (dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Looked up from the open folder: no walk of the whole path per entry.
    if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    std::string child = *host + "/" + std::string(n);
    uint32_t stored = stored_attributes ? stored_bits_at(dir_fd, ent->d_name, child) : 0;
    out.push_back(describe(child, st, nullptr, stored));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

// A followed link keeps its own name but takes size, time and type from its target, and fails if
// the target is missing. Without following, such a link is still described.
OsResult<FileInfo> MappedMachine::metadata(std::string_view path, bool follow_links) {
  if (auto f = check_fault(path, "metadata"); !f) return fail(f.error());
  auto host = resolve(path, follow_links);
  if (!host) return fail(host.error());
  struct stat lst;
  if (::lstat(host->c_str(), &lst) != 0) return fail(os_error_at(*host, errno));
  if (follow_links && S_ISLNK(lst.st_mode)) {
    struct stat st;
    if (::stat(host->c_str(), &st) != 0) return fail(os_error_at(*host, errno));
    return describe(*host, lst, &st, stored_bits(*host));
  }
  return describe(*host, lst, nullptr, stored_bits(*host));
}

OsResult<std::unique_ptr<File>> MappedMachine::open_read(std::string_view path) {
  if (auto f = check_fault(path, "open"); !f) return fail(f.error());
  auto found = lookup(path, true, false);
  if (!found) return fail(found.error());
  const std::string* host = &found->host;
  int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_at(*host, errno));
  // The lookup's look at a plain file serves; a link is looked at through the open file.
  struct stat st = found->st;
  // If even fstat fails, the mode is set to a folder's so that the open is refused below.
  if ((!found->exists || !S_ISREG(st.st_mode)) && ::fstat(fd, &st) != 0) st.st_mode = S_IFDIR;
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    // Linux lets a folder be opened for reading; a Windows caller expects access denied.
    return fail(err(win::kAccessDenied));
  }
  return std::unique_ptr<File>(std::make_unique<FdFile>(
      fd, *host, fault(path, "read"), std::nullopt, file_time_from_timespec(st.st_mtim)));
}

OsResult<std::unique_ptr<File>> MappedMachine::create_file(std::string_view path) {
  if (auto f = check_fault(path, "create"); !f) return fail(f.error());
  auto found = lookup(path, true, true);
  if (!found) return fail(found.error());
  const std::string* host = &found->host;
  struct stat st = found->st;
  bool existed = found->exists;
  // A link to nothing counts as a new file: open with O_CREAT makes the target.
  if (existed && S_ISLNK(st.st_mode) && ::stat(host->c_str(), &st) != 0) existed = false;
  // Has to come before the open, whose O_TRUNC would already have emptied the file.
  if (existed && (S_ISDIR(st.st_mode) || is_read_only_file(st))) {
    return fail(err(win::kAccessDenied));
  }
  int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_at(*host, errno));
  if (!existed) note_added(*host);
  return std::unique_ptr<File>(
      std::make_unique<FdFile>(fd, *host, std::nullopt, fault(path, "write")));
}

// Both ends are looked up without following a final link, so a link is renamed itself. An existing
// destination file gives way only with `replace` and when it is not read-only; a different
// existing folder never does.
OsResult<void> MappedMachine::rename(std::string_view from, std::string_view to, bool replace) {
  if (auto f = check_fault(from, "rename"); !f) return f;
  // Different roots are different volumes to the caller, even where both lie on one host file
  // system.
  if (!same_path(path_root(from), path_root(to))) return fail(err(win::kNotSameDevice));
  auto src_found = lookup(from, false, true);
  if (!src_found) return fail(src_found.error());
  auto dst_found = lookup(to, false, true);
  if (!dst_found) return fail(dst_found.error());
  const std::string* src = &src_found->host;
  const std::string* dst = &dst_found->host;
  if (!src_found->exists) return fail(os_error_at(*src, ENOENT));
  const struct stat& sst = src_found->st;
  const struct stat& dst_st = dst_found->st;
  std::string target = *dst;
  if (dst_found->exists) {
    if (dst_st.st_ino == sst.st_ino && dst_st.st_dev == sst.st_dev) {
      // The same entry under another case: take the new spelling.
      target = host_parent(*dst) + "/" + path_file_name(to);
      if (target == *src) return {};
      if (::rename(src->c_str(), target.c_str()) != 0) return fail(os_error_at(target, errno));
      note_renamed(*src, target);
      return {};
    }
    if (S_ISDIR(dst_st.st_mode) || S_ISDIR(sst.st_mode)) return fail(err(win::kAccessDenied));
    if (!replace) return fail(err(win::kAlreadyExists));
    if (is_read_only_file(dst_st)) return fail(err(win::kAccessDenied));
  }
  // Without `replace` the kernel itself refuses an existing target, so one that appeared after the
  // lookup is not overwritten.
  int rc = replace ? ::rename(src->c_str(), target.c_str())
                   : ::renameat2(AT_FDCWD, src->c_str(), AT_FDCWD, target.c_str(),
                                 RENAME_NOREPLACE);
  if (rc != 0) return fail(os_error_at(target, errno));
  note_renamed(*src, target);
  return {};
}

OsResult<void> MappedMachine::remove_file(std::string_view path) {
  if (auto f = check_fault(path, "remove"); !f) return f;
  auto host = resolve_for_change(path, false);
  if (!host) return fail(host.error());
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0) return fail(os_error_at(*host, errno));
  // On Linux unlink depends on the folder's permissions, not the file's, so a read-only file has
  // to be refused here.
  if (S_ISDIR(st.st_mode) || is_read_only_file(st)) return fail(err(win::kAccessDenied));
  if (::unlink(host->c_str()) != 0) return fail(os_error_at(*host, errno));
  note_removed(*host);
  return {};
}

OsResult<void> MappedMachine::remove_dir(std::string_view path) {
  if (auto f = check_fault(path, "remove"); !f) return f;
  auto host = resolve_for_change(path, false);
  if (!host) return fail(host.error());
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0) return fail(os_error_at(*host, errno));
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // A link to a folder is removed like a folder, and its target stays untouched. A link to a
    // file or to nothing is refused as no folder.
    if (::stat(host->c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return fail(err(win::kDirectory));
    }
    if (::unlink(host->c_str()) != 0) return fail(os_error_at(*host, errno));
    note_removed(*host);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return fail(err(win::kDirectory));
  if (::rmdir(host->c_str()) != 0) {
    // POSIX lets rmdir report a folder that is not empty as EEXIST, which the general table would
    // turn into "already exists".
    if (errno == EEXIST) return fail(err(win::kDirNotEmpty));
    return fail(os_error_at(*host, errno));
  }
  note_removed(*host);
  return {};
}

OsResult<void> MappedMachine::remove_tree(std::string_view path) {
  if (auto f = check_fault(path, "remove"); !f) return f;
  auto host = resolve_for_change(path, false);
  if (!host) return fail(host.error());
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0) return fail(os_error_at(*host, errno));
  // A file or a link is simply unlinked; what a link leads to is left alone.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(host->c_str()) != 0) return fail(os_error_at(*host, errno));
    note_removed(*host);
    return {};
  }
  {
    // Names cached for folders inside the tree go with it.
    std::lock_guard lock(names_mu_);
    // The test for "/" after the prefix keeps "/srv/c/ab" when "/srv/c/a" is removed. The list of
    // the top folder itself goes with `note_removed`.
    std::erase_if(names_, [&](const auto& entry) {
      return entry.first.size() > host->size() && entry.first.compare(0, host->size(), *host) == 0 &&
             entry.first[host->size()] == '/';
    });
  }
  int parent = ::open(host_parent(*host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return fail(os_error_at(*host, errno));
  int e = remove_tree_at(parent, host_base(*host).c_str());
  ::close(parent);
  // Part of the tree may be gone by now; what was removed before the error is not restored.
  if (e) return fail(err(e == EEXIST ? win::kDirNotEmpty : windows_code_for_errno(e)));
  note_removed(*host);
  return {};
}

OsResult<void> MappedMachine::create_dir(std::string_view path) {
  if (auto f = check_fault(path, "create_dir"); !f) return f;
  auto host = resolve_for_change(path, false);
  if (!host) return fail(host.error());
  if (::mkdir(host->c_str(), 0777) != 0) return fail(os_error_at(*host, errno));
  note_added(*host);
  return {};
}

// Makes each missing folder from the root down. On failure, folders made so far remain.
OsResult<void> MappedMachine::create_dirs(std::string_view path) {
  // Most calls find the folder already there.
  if (auto host = resolve(path, true); host) {
    struct stat st;
    if (::stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  std::string root = path_root(path);
  std::string cur = root;
  for (auto c : path_components(path)) {
    cur = join_path(cur, c);
    // These stay in `cur` without being made: for "C:\a\..\b" it makes "C:\a" and then
    // "C:\a\..\b", which `lookup` reduces to "C:\b".
    if (c == "." || c == "..") continue;
    auto made = create_dir(cur);
    if (made) continue;
    if (made.error().code != win::kAlreadyExists) return made;
    // A folder that is already there, perhaps just made by another thread, or a link to one, will
    // do; a file of that name makes the call fail.
    auto info = metadata(cur, true);
    if (!info || !info->is_dir()) return made;
  }
  return {};
}

OsResult<void> MappedMachine::flush(std::string_view path) {
  auto host = resolve(path, true);
  if (!host) return fail(host.error());
  // Linux writes out a file's or folder's data through any descriptor open on it.
  int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_at(*host, errno));
  int rc = ::fsync(fd);
  // Saved at once, since close may change errno.
  int error = errno;
  ::close(fd);
  if (rc != 0) return fail(err(windows_code_for_errno(error)));
  return {};
}

// Follows a link to its target, and like an open file's `set_last_write` leaves the access time as
// it is.
OsResult<void> MappedMachine::set_last_write(std::string_view path, uint64_t file_time) {
  if (auto f = check_fault(path, "set_time"); !f) return f;
  auto host = resolve_for_change(path, true);
  if (!host) return fail(host.error());
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = timespec_from_file_time(file_time);
  if (::utimensat(AT_FDCWD, host->c_str(), times, 0) != 0) {
    return fail(os_error_at(*host, errno));
  }
  return {};
}

// Goes through `metadata`, so a fault set for that operation applies here as well, and a link
// answers for itself.
OsResult<uint32_t> MappedMachine::get_attributes(std::string_view path) {
  auto info = metadata(path, false);
  if (!info) return fail(info.error());
  return info->attributes;
}

OsResult<void> MappedMachine::set_attributes(std::string_view path, uint32_t attributes) {
  if (auto f = check_fault(path, "attributes"); !f) return f;
  auto host = resolve_for_change(path, false);
  if (!host) return fail(host.error());
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0) return fail(os_error_at(*host, errno));
  if (S_ISLNK(st.st_mode)) return {};  // a link's own attributes are not kept on the host
  if (S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    // Setting read-only clears all three write bits, while clearing it gives back the owner's
    // alone: 0664 becomes 0444 and then 0644.
    mode = (attributes & attr::kReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    if (::chmod(host->c_str(), mode) != 0) return fail(os_error_at(*host, errno));
  }
  uint32_t stored = attributes & kStoredBits;
  // With nothing to keep, the attribute is removed rather than stored as 0. Having none, or a file
  // system that supports none, counts as done; storing bits there does fail.
  if (stored == 0) {
    if (::lremovexattr(host->c_str(), kAttrXattr) != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
      return fail(os_error_at(*host, errno));
    }
    return {};
  }
  std::string text = std::to_string(stored);
  // Stored without a terminating zero; the reader adds its own.
  if (::lsetxattr(host->c_str(), kAttrXattr, text.data(), text.size(), 0) != 0) {
    return fail(os_error_at(*host, errno));
  }
  return {};
}

OsResult<DiskSpace> MappedMachine::disk_space(std::string_view path) {
  if (auto f = check_fault(path, "space"); !f) return fail(f.error());
  auto root = path_root(path);
  if (root.empty()) return fail(err(win::kInvalidName));
  auto mount = mount_for(root);
  if (!mount) return fail(mount.error());
  if (!mount->present) return fail(err(win::kNotReady));
  auto host = resolve(path, true);
  if (!host) return fail(host.error());
  struct statvfs vfs;
  if (::statvfs(host->c_str(), &vfs) != 0) return fail(os_error_at(*host, errno));
  DiskSpace space;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // f_bavail leaves out blocks reserved for privileged users, which f_bfree includes, so this can
  // be less than `total_free`.
  space.free_to_caller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  space.total_free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  // A size set on the mount replaces the real one, and free space is cut to fit: with 200 GB free
  // and a total of 100 GB, both free figures become 100 GB. A set free amount is applied last and
  // replaces both.
  if (mount->total) {
    space.total = *mount->total;
    space.free_to_caller = std::min(space.free_to_caller, space.total);
    space.total_free = std::min(space.total_free, space.total);
  }
  if (mount->free) space.free_to_caller = space.total_free = *mount->free;
  return space;
}

// Gives a path even when nothing exists there yet, with a link at the end left unresolved in the
// text.
OsResult<std::string> MappedMachine::host_path(std::string_view path) {
  return resolve(path, true);
}

}  // namespace hv::platform
