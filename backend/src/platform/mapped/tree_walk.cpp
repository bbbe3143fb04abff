// Walking a tree of folders in three steps that overlap, each on a thread of its own: reading
// each folder's names and opening the folders below it; looking at each file and sorting the
// listing; handing the listings over, in the order the folders were read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/mapped/entry_info.h"
#include "platform/mapped/folder_names.h"
#include "platform/mapped/host_names.h"
#include "platform/mapped/host_paths.h"
#include "platform/mapped/path_resolution.h"
#include "util/hand_off.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

// An entry as its folder gave it. Where it is a folder, or the file system gives no type, the
// reading thread looked at it already; anything else is looked at when handed over.
struct ReadEntry {
  std::string host;
  std::optional<FileInfo> info;
};

// The FileInfo of entry `host` of open folder `dir` on a volume that keeps Linux names or,
// with `windows_names`, Windows forms, and permission bits where it `keeps_modes`; nothing
// where it is gone.
std::optional<FileInfo> look_at(int dir, const std::string& host, bool windows_names,
                                bool keeps_modes) {
  struct stat st;
  if (::fstatat(dir, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  FileInfo info = describe(st, 0, S_ISLNK(st.st_mode) && leads_to_folder(dir, host), keeps_modes);
  info.name = listed_name(host, windows_names);
  return info;
}

// A folder read and not handed over yet, held open for a look at its entries.
struct ReadFolder {
  std::shared_ptr<HostFd> dir;
  std::string path;
  std::vector<ReadEntry> entries;
  std::vector<FileInfo> listing;  // once looked at: the entries, sorted as list_dir sorts them
  // Set where the folder could not be opened or read to its end; it is then handed over with
  // no entries and no handle.
  std::optional<OsError> trouble;
  bool windows_names = false;  // its volume keeps Windows forms (listed_name)
  bool keeps_modes = false;    // its volume keeps permission bits
};

// Folders pass from step to step in batches of about kBatchEntries entries or kBatchFolders
// folders, at most kMostBatches waiting, so the steps wake each other seldom. A read folder
// stays open until it is looked at: counting folders too bounds the handles held, however
// few entries the folders have.
constexpr size_t kBatchEntries = 1024;
constexpr size_t kBatchFolders = 16;
constexpr size_t kMostBatches = 4;
using Batch = std::vector<ReadFolder>;
using Batches = HandOff<Batch>;

// Looks at each entry the reading did not, and sorts the listing.
void look(ReadFolder& folder) {
  if (folder.trouble) return;
  folder.listing.reserve(folder.entries.size());
  for (ReadEntry& e : folder.entries) {
    if (!e.info)
      e.info = look_at(folder.dir->get(), e.host, folder.windows_names, folder.keeps_modes);
    if (e.info) folder.listing.push_back(std::move(*e.info));
  }
  folder.entries.clear();
  folder.dir.reset();
  std::sort(folder.listing.begin(), folder.listing.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
}

}  // namespace

// Reads the tree depth first, a folder at a time: its names, a look at its folders, and the
// folders `enter` takes put on the stack, the last in the listing's order read first.
class MappedMachine::TreeReader {
 public:
  TreeReader(MappedMachine& machine, const WalkEnter& enter, const Mount& mount)
      : machine_(machine),
        enter_(enter),
        network_(mount.network),
        windows_names_(mount.windows_names_only),
        keeps_modes_(mount.keeps_modes) {}

  // Reads the top folder, open as `dir`.
  ReadFolder read_top(std::shared_ptr<HostFd> dir, dev_t dev, std::string path) {
    return read(std::move(dir), dev, std::move(path));
  }

  // The next folder; nothing once the tree is read.
  std::optional<ReadFolder> next() {
    while (!stack_.empty()) {
      Pending p = std::move(stack_.back());
      stack_.pop_back();
      if (auto f = machine_.check_fault(p.path, "list"); !f) return troubled(p.path, f.error());
      auto dir = std::make_shared<HostFd>(::openat(
          p.parent->get(), p.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      p.parent.reset();
      struct stat st;
      if (dir->get() < 0 || ::fstat(dir->get(), &st) != 0) {
        // Gone since its parent was read, or no folder any more (a link or a file put in its
        // place): no longer part of the tree.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        return troubled(p.path, error(errno));
      }
      // Another volume mounted there, or another folder put in its place, since it was read.
      if (FolderId{st.st_dev, st.st_ino} != p.listed) continue;
      return read(std::move(dir), st.st_dev, std::move(p.path));
    }
    return std::nullopt;
  }

 private:
  // A folder to read: its parent stays open until the last of its folders is read.
  struct Pending {
    std::shared_ptr<HostFd> parent;
    std::string host, path;
    FolderId listed;  // as its parent's reading saw it
  };

  OsError error(int e) const { return OsError{windows_code_for_errno(e, network_)}; }

  static ReadFolder troubled(std::string path, OsError error) {
    return ReadFolder{nullptr, std::move(path), {}, {}, error, false, false};
  }

  ReadFolder read(std::shared_ptr<HostFd> dir, dev_t dev, std::string path) {
    ReadFolder out{dir, std::move(path), {}, {}, std::nullopt, windows_names_, keeps_modes_};
    std::vector<size_t> folders;
    std::vector<FolderId> ids;
    std::string dir_host;  // read only where another volume may start
    int read_error = for_each_name(dir->get(), [&](const char* name, unsigned char type) {
      ReadEntry e{name, std::nullopt};
      if (type == DT_DIR || type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone
        FileInfo info = describe(st, 0, S_ISLNK(st.st_mode) && leads_to_folder(dir->get(), e.host),
                                 keeps_modes_);
        if (S_ISDIR(st.st_mode) && st.st_dev != dev) {
          if (dir_host.empty()) dir_host = real_path(dir->get());
          if (machine_.is_other_volume(child_host(dir_host, e.host))) mark_mount_point(info);
        }
        info.name = listed_name(e.host, windows_names_);
        if (info.is_dir() && !info.is_link()) {
          folders.push_back(out.entries.size());
          ids.push_back({st.st_dev, st.st_ino});
        }
        e.info = std::move(info);
      }
      out.entries.push_back(std::move(e));
    });
    if (read_error != 0) return troubled(std::move(out.path), error(read_error));
    std::vector<size_t> order(folders.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return out.entries[folders[a]].info->name < out.entries[folders[b]].info->name;
    });
    for (size_t i : order) {
      const ReadEntry& e = out.entries[folders[i]];
      std::string sub = join_path(out.path, e.info->name);
      if (enter_(sub, *e.info)) stack_.push_back({dir, e.host, std::move(sub), ids[i]});
    }
    return out;
  }

  MappedMachine& machine_;
  const WalkEnter& enter_;
  const bool network_;
  const bool windows_names_;
  const bool keeps_modes_;
  std::vector<Pending> stack_;
};

OsResult<void> MappedMachine::walk(std::string_view path, const WalkEnter& enter,
                                   const WalkVisit& visit, const WalkTrouble& trouble) {
  struct stat st;
  Mount mount;
  auto opened = open_to_list(path, st, mount);
  if (!opened) return fail(opened.error());
  auto top = std::make_shared<HostFd>(*opened);

  TreeReader reader(*this, enter, mount);
  ReadFolder first = reader.read_top(std::move(top), st.st_dev, std::string(path));
  if (first.trouble) return fail(*first.trouble);
  auto hand_over = [&](ReadFolder& folder) {
    if (folder.trouble) return trouble(folder.path, *folder.trouble);
    visit(folder.path, folder.listing);
  };
  Batches read(kMostBatches), looked(kMostBatches);
  auto read_all = [&] {
    try {
      Batch batch;
      size_t entries = 0;
      while (auto folder = reader.next()) {
        entries += folder->entries.size();
        batch.push_back(std::move(*folder));
        if (entries < kBatchEntries && batch.size() < kBatchFolders) continue;
        if (!read.put(std::move(batch))) return;
        batch.clear();
        entries = 0;
      }
      if (!batch.empty() && !read.put(std::move(batch))) return;
      read.end();
    } catch (...) {
      read.end(std::current_exception());
    }
  };
  auto look_all = [&] {
    try {
      std::deque<Batch> batches;
      while (read.take(batches)) {
        for (Batch& batch : batches) {
          for (ReadFolder& folder : batch) look(folder);
          if (!looked.put(std::move(batch))) return read.stop();
        }
        batches.clear();
      }
      looked.end();
    } catch (...) {
      read.stop();
      looked.end(std::current_exception());
    }
  };
  std::thread reading, looking;
  // Both steps end before the walk does, however it ends.
  struct Joined {
    Batches &read, &looked;
    std::thread &reading, &looking;
    ~Joined() {
      looked.stop();
      read.stop();
      if (looking.joinable()) looking.join();
      if (reading.joinable()) reading.join();
    }
  } joined{read, looked, reading, looking};
  bool reads_apart = false, looks_apart = false;
  try {
    reading = std::thread(read_all);
    reads_apart = true;
    looking = std::thread(look_all);
    looks_apart = true;
  } catch (const std::system_error&) {
    // No thread to spare: the steps without one run on this one.
  }
  look(first);
  hand_over(first);
  if (!reads_apart) {
    while (auto folder = reader.next()) {
      look(*folder);
      hand_over(*folder);
    }
    return {};
  }
  Batches& from = looks_apart ? looked : read;
  std::deque<Batch> batches;
  while (from.take(batches)) {
    for (Batch& batch : batches) {
      for (ReadFolder& folder : batch) {
        if (!looks_apart) look(folder);
        hand_over(folder);
      }
    }
    batches.clear();
  }
  return {};
}

}  // namespace hv::platform
