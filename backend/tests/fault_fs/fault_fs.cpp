// A FUSE file system for tests that shows a folder of this machine as it is, read-only, but
// with faults a real disk can have:
// - a folder named "unreadable" opens, but reading its entries fails with EIO, as a bad
//   directory block or a dropped share does;
// - a file named "disk.img" is a disk: what is written to it reaches the folder's file only
//   when it is flushed (fsync), as a drive's write cache does. A loop device over it makes a
//   stick whose power can be cut.
// Writing a word to "/.control" changes the disk: "cut" drops every write since the last
// flush and fails every later request with EIO (the power went); "eio" fails every later
// request with EIO and keeps what it holds (a failing device); "hang" makes every later
// request wait, as a driver that stopped does, until the program gets SIGUSR1 (the control file
// cannot be reached then: its requests wait in line behind the one that hangs); "slow N" takes
// writes to the disk at N bytes a second from then on, as a slow stick does ("slow 0": at once).
//
//   fault_fs MOUNT_POINT FOLDER     (stays in the foreground; unmount to end it)
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 4096;
constexpr const char* kControl = "/.control";

std::string g_folder;
std::mutex g_mu;  // guards what follows
// Blocks of disk.img written since the last flush, by block number.
std::map<uint64_t, std::vector<char>> g_unflushed;
bool g_failing = false;
int g_disk = -1;  // disk.img in the folder, open for reading and writing
// Set by "hang", cleared by SIGUSR1; read outside g_mu, so a hung request holds no lock.
std::atomic<bool> g_hanging{false};
uint64_t g_bytes_per_second = 0;  // set by "slow"; 0 for no limit
// When the disk has taken the writes so far at that pace, in ns of the monotonic clock.
uint64_t g_busy_until_ns = 0;

void answer_again(int) { g_hanging = false; }

// Every request but one to the control file waits here while the disk hangs.
void wait_while_hanging() {
  const timespec step{0, 1'000'000};
  while (g_hanging) ::nanosleep(&step, nullptr);
}

std::string host(const char* path) { return g_folder + path; }

uint64_t now_ns() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec);
}

// Returns once a slow disk has had the time to take `size` more bytes. Under g_mu: requests are
// answered one at a time anyway (-s).
void take_slowly(size_t size) {
  if (g_bytes_per_second == 0) return;
  uint64_t now = now_ns();
  g_busy_until_ns = std::max(g_busy_until_ns, now) + size * 1'000'000'000 / g_bytes_per_second;
  if (g_busy_until_ns <= now) return;
  uint64_t wait = g_busy_until_ns - now;
  const timespec step{static_cast<time_t>(wait / 1'000'000'000),
                      static_cast<long>(wait % 1'000'000'000)};
  ::nanosleep(&step, nullptr);
}

bool is_disk(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash ? slash + 1 : path, "disk.img") == 0;
}

bool is_unreadable(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash ? slash + 1 : path, "unreadable") == 0;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
  wait_while_hanging();
  if (std::strcmp(path, kControl) == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
  }
  return ::lstat(host(path).c_str(), st) == 0 ? 0 : -errno;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  wait_while_hanging();
  if (is_unreadable(path)) return -EIO;
  DIR* dir = ::opendir(host(path).c_str());
  if (!dir) return -errno;
  while (dirent* e = ::readdir(dir)) fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags{});
  ::closedir(dir);
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kControl) == 0) return 0;
  if (is_disk(path)) {
    // Every request reaches this program, never the kernel's cache of the file.
    fi->direct_io = 1;
    return 0;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  int fd = ::open(host(path).c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_release(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kControl) != 0 && !is_disk(path)) ::close(static_cast<int>(fi->fh));
  return 0;
}

// One block of the disk as written so far: unflushed bytes over the folder's file.
std::vector<char> disk_block(uint64_t block) {
  auto it = g_unflushed.find(block);
  if (it != g_unflushed.end()) return it->second;
  std::vector<char> data(kBlock, 0);
  (void)::pread(g_disk, data.data(), kBlock, static_cast<off_t>(block * kBlock));
  return data;
}

int fs_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  wait_while_hanging();
  if (std::strcmp(path, kControl) == 0) return 0;
  if (!is_disk(path)) {
    ssize_t got = ::pread(static_cast<int>(fi->fh), buf, size, off);
    return got < 0 ? -errno : static_cast<int>(got);
  }
  std::lock_guard lock(g_mu);
  if (g_failing) return -EIO;
  struct stat st;
  if (::fstat(g_disk, &st) != 0) return -errno;
  if (off >= st.st_size) return 0;
  size = std::min<size_t>(size, static_cast<size_t>(st.st_size - off));
  for (size_t done = 0; done < size;) {
    uint64_t at = static_cast<uint64_t>(off) + done;
    std::vector<char> block = disk_block(at / kBlock);
    size_t in = at % kBlock, n = std::min(size - done, kBlock - in);
    std::memcpy(buf + done, block.data() + in, n);
    done += n;
  }
  return static_cast<int>(size);
}

int fs_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info*) {
  if (std::strcmp(path, kControl) != 0) wait_while_hanging();
  std::lock_guard lock(g_mu);
  if (std::strcmp(path, kControl) == 0) {
    std::string word(buf, size);
    if (word.rfind("cut", 0) == 0) {
      g_unflushed.clear();
      g_failing = true;
    } else if (word.rfind("eio", 0) == 0) {
      g_failing = true;
    } else if (word.rfind("hang", 0) == 0) {
      g_hanging = true;
    } else if (word.rfind("slow ", 0) == 0) {
      g_bytes_per_second = std::strtoull(word.c_str() + 5, nullptr, 10);
    } else {
      return -EINVAL;
    }
    return static_cast<int>(size);
  }
  if (!is_disk(path)) return -EROFS;
  if (g_failing) return -EIO;
  take_slowly(size);
  for (size_t done = 0; done < size;) {
    uint64_t at = static_cast<uint64_t>(off) + done;
    std::vector<char> block = disk_block(at / kBlock);
    size_t in = at % kBlock, n = std::min(size - done, kBlock - in);
    std::memcpy(block.data() + in, buf + done, n);
    g_unflushed[at / kBlock] = std::move(block);
    done += n;
  }
  return static_cast<int>(size);
}

int fs_fsync(const char* path, int, fuse_file_info*) {
  wait_while_hanging();
  if (!is_disk(path)) return 0;
  std::lock_guard lock(g_mu);
  if (g_failing) return -EIO;
  for (const auto& [block, data] : g_unflushed) {
    if (::pwrite(g_disk, data.data(), kBlock, static_cast<off_t>(block * kBlock)) < 0)
      return -errno;
  }
  g_unflushed.clear();
  // Held once in the folder's file: only "cut" loses writes, and this machine's own disk keeps
  // the file. Not flushed through to that disk, whose flushes take seconds while other programs
  // write to it, which a stick does not.
  return 0;
}

int fs_truncate(const char* path, off_t, fuse_file_info*) {
  return std::strcmp(path, kControl) == 0 ? 0 : -EROFS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  g_folder = argv[2];
  g_disk = ::open((g_folder + "/disk.img").c_str(), O_RDWR);  // may not be there
  struct sigaction answer {};
  answer.sa_handler = answer_again;
  ::sigaction(SIGUSR1, &answer, nullptr);
  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.release = fs_release;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.fsync = fs_fsync;
  ops.truncate = fs_truncate;
  char name[] = "fault_fs", fg[] = "-f", single[] = "-s";
  char* args[] = {name, fg, single, argv[1], nullptr};
  return fuse_main(4, args, &ops, nullptr);
}
