// Folders of a mapped machine held open for calls by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "platform/host_errors.h"
#include "platform/mapped/file_times.h"
#include "platform/mapped/host_names.h"
#include "platform/mapped/path_resolution.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

// A name a Folder looks up in itself; anything else ("", ".", "..", "a\b") is left to the
// path calls, which take the joined path apart (and refuse what would climb).
bool is_one_name(std::string_view name) {
  return !is_dot_name(name) && name.find_first_of("\\/") == std::string_view::npos;
}

// What openat answers where the file system makes no unnamed files.
bool is_unnamed_refused(int e) {
  return e == EOPNOTSUPP || e == ENOTSUP || e == EISDIR || e == EINVAL || e == ENOSYS;
}

}  // namespace

// Each call looks its name up in the open folder and then takes the path call's own steps.
class MappedMachine::HeldFolder final : public Folder {
 public:
  HeldFolder(MappedMachine& machine, std::string path, const Place& folder, HostFd fd, FolderId id,
             std::shared_ptr<FreshNames> fresh)
      : machine_(machine),
        path_(std::move(path)),
        root_(path_root(path_)),
        root_handle_(folder.root),
        mount_(folder.mount),
        dir_(std::move(fd)),
        fence_(folder.fence),
        rel_(folder.rel),
        exact_(folder.exact),
        id_(id),
        fresh_(std::move(fresh)) {}
  ~HeldFolder() override {
    if (fresh_) machine_.names_.end_fresh(id_);
  }

  const std::string& path() const override { return path_; }

  OsResult<std::unique_ptr<File>> open_read(std::string_view name) override {
    std::string path = join_path(path_, name);
    if (!is_one_name(name)) return machine_.open_read(path);
    if (auto f = machine_.check_fault(path, "open"); !f) return fail(f.error());
    if (auto file = open_plain_file(name, path)) return file;
    auto p = place(name, path, Intent::kRead);
    if (!p) return fail(p.error());
    return machine_.open_read_at(*p, path);
  }

  OsResult<std::unique_ptr<File>> create_file(std::string_view name) override {
    return create(name, false);
  }

  OsResult<std::unique_ptr<File>> create_new_file(std::string_view name) override {
    return create(name, true);
  }

  OsResult<std::unique_ptr<File>> create_new_file(std::string_view name,
                                                  uint32_t permissions) override {
    return create(name, true, permissions);
  }

  OsResult<void> rename(std::string_view from, std::string_view to, bool replace) override {
    std::string from_path = join_path(path_, from);
    std::string to_path = join_path(path_, to);
    if (!is_one_name(from) || !is_one_name(to)) {
      return machine_.rename(from_path, to_path, replace);
    }
    if (auto f = machine_.check_fault(from_path, "rename"); !f) return f;
    std::lock_guard lock(making_lock(to));
    auto src = place(from, from_path, Intent::kChange);
    if (!src) return fail(src.error());
    // Where a rename that must not replace looks at the name first, that look is the one made
    // here, under the folder's rename lock.
    std::unique_lock<std::mutex> looking;
    if (!replace && renames_by_look(*src)) looking = std::unique_lock(machine_.rename_lock(id_));
    auto dst = place(to, to_path, Intent::kCreate, /*onto=*/true);
    if (!dst) return fail(dst.error());
    return machine_.rename_at(*src, *dst, replace, looking.owns_lock() && dst->dir == dir_.get());
  }

  OsResult<void> remove_file(std::string_view name) override {
    std::string path = join_path(path_, name);
    if (!is_one_name(name)) return machine_.remove_file(path);
    if (auto f = machine_.check_fault(path, "remove"); !f) return f;
    auto p = place(name, path, Intent::kChange);
    if (!p) return fail(p.error());
    return machine_.remove_file_at(*p);
  }

  OsResult<void> flush_volume(std::string_view name) override {
    return machine_.flush_volume(join_path(path_, name));
  }

  OsResult<void> flush(std::string_view name) override {
    std::string path = join_path(path_, name);
    if (!is_one_name(name)) return machine_.flush(path);
    if (auto f = machine_.check_fault(root_, "flush"); !f) return f;
    auto p = place(name, path, Intent::kRead);
    if (!p) return fail(p.error());
    if (!p->exists) return fail(OsError{win::kFileNotFound});
    HostFd fd(p->open(O_RDONLY | O_NOFOLLOW));
    if (fd.get() < 0) return fail(p->open_error(errno));
    if (int e = machine_.flush_copy_through(fd.get(), mount_); e != 0) return fail(error(e));
    return {};
  }

  // Only a fresh folder's renames go without a look, so only its names are read.
  void read_names() override {
    if (fresh_) NameCache::list_fresh(dir_.get(), mount_.windows_names_only, *fresh_);
  }

  using Folder::create_unnamed;
  OsResult<std::unique_ptr<NewFile>> create_unnamed(std::string_view name, std::string_view partial,
                                                    PartialThere there,
                                                    uint32_t permissions) override {
    if (!is_one_name(name) || !is_one_name(partial) || !takes_unnamed(name)) {
      return Folder::create_unnamed(name, partial, there, permissions);
    }
    std::string partial_path = join_path(path_, partial);
    if (auto f = machine_.check_fault(partial_path, "create"); !f) return fail(f.error());
    int fd =
        ::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions & kPermissionBits);
    if (fd < 0) {
      if (!is_unnamed_refused(errno)) return fail(error(errno));
      root_handle_->unnamed_refused = true;
      return Folder::create_unnamed(name, partial, there, permissions);
    }
    auto made = std::make_unique<FdFile>(fd, mount_.network, std::nullopt,
                                         machine_.fault(partial_path, "write"));
    if (mount_.fat_times) made->keep_fat_times();
    if (!mount_.keeps_modes) made->keep_no_modes();
    auto file = machine_.wrap_created(std::move(made));
    return std::unique_ptr<NewFile>(std::make_unique<UnnamedFile>(
        *this, std::move(file), fd, std::string(name), std::move(partial_path)));
  }

 private:
  // A file made without a name in this folder, linked in under its name once written. Its
  // descriptor stays open until then, since an unnamed file cannot be opened again.
  class UnnamedFile final : public NewFile {
   public:
    UnnamedFile(HeldFolder& folder, std::unique_ptr<File> file, int fd, std::string name,
                std::string partial_path)
        : folder_(folder),
          file_(std::move(file)),
          fd_(fd),
          name_(std::move(name)),
          partial_path_(std::move(partial_path)) {}
    ~UnnamedFile() override {
      if (named_) return;
      (void)file_->close();  // unnamed, it goes with its descriptor
      if (aside_ && !let_go_) (void)folder_.remove_file(path_file_name(partial_path_));
    }
    void let_go() override { let_go_ = true; }
    OsResult<size_t> read(char* buf, size_t n) override { return file_->read(buf, n); }
    OsResult<void> write(const char* buf, size_t n) override { return file_->write(buf, n); }
    OsResult<uint64_t> last_write() override { return file_->last_write(); }
    OsResult<void> set_last_write(uint64_t file_time) override {
      return file_->set_last_write(file_time);
    }
    // The descriptor is closed once the file has its name; a late failure shows then.
    OsResult<void> close() override { return {}; }
    OsResult<size_t> copy_to(File& to, size_t n, bool* to_failed) override {
      return file_->copy_to(to, n, to_failed);
    }
    File& copy_target() override { return file_->copy_target(); }
    OsResult<bool> set_permissions(uint32_t bits) override { return file_->set_permissions(bits); }

    OsResult<void> give_name(bool replace) override {
      if (named_) return {};
      if (auto f = folder_.machine_.check_fault(partial_path_, "rename"); !f) return f;
      if (aside_) {
        auto renamed = folder_.rename(path_file_name(partial_path_), name_, replace);
        named_ = bool(renamed);
        return renamed;
      }
      if (replace) return replace_by_rename();
      auto linked = folder_.link_new(fd_, name_);
      if (!linked) return linked;
      named_ = true;
      return closed_or_unlinked(name_);
    }

    // Through the file's own descriptor while it is open, else through its partial name.
    OsResult<void> flush_volume() override {
      if (aside_) return folder_.flush_volume(path_file_name(partial_path_));
      if (auto f = folder_.machine_.check_fault(path_root(partial_path_), "flush"); !f) return f;
      if (int e = folder_.machine_.flush_through(fd_, folder_.mount_); e != 0) {
        return fail(folder_.error(e));
      }
      return {};
    }

    OsResult<void> flush_file() override {
      if (aside_) return folder_.flush(path_file_name(partial_path_));
      if (auto f = folder_.machine_.check_fault(path_root(partial_path_), "flush"); !f) return f;
      if (int e = folder_.machine_.flush_copy_through(fd_, folder_.mount_); e != 0) {
        return fail(folder_.error(e));
      }
      return {};
    }

    void start_write_out() override { start_write_out_of(fd_); }

    OsResult<void> set_aside() override {
      if (aside_ || named_) return {};
      if (auto linked = link_partial(); !linked) return linked;
      aside_ = true;
      auto closed = file_->close();
      if (!closed) {
        // A late failure (a full disk): the partial file goes, as the unnamed one would.
        (void)folder_.remove_file(path_file_name(partial_path_));
        aside_ = false;
      }
      return closed;
    }

   private:
    // Links the file in under its partial name; a partial file left over there goes first, as
    // create_file empties one.
    OsResult<void> link_partial() {
      std::string partial = path_file_name(partial_path_);
      int dir = folder_.dir_.get();
      if (link_at(dir, partial) != 0) {
        if (errno != EEXIST) return fail(folder_.error(errno));
        ::unlinkat(dir, partial.c_str(), 0);
        if (link_at(dir, partial) != 0) return fail(folder_.error(errno));
      }
      return {};
    }

    // Named as a partial file first, which then replaces what has the name as rename does.
    OsResult<void> replace_by_rename() {
      std::string partial = path_file_name(partial_path_);
      if (auto linked = link_partial(); !linked) return linked;
      named_ = true;
      if (auto closed = closed_or_unlinked(partial); !closed) return closed;
      auto renamed = folder_.rename(partial, name_, true);
      if (!renamed) (void)folder_.remove_file(partial);
      return renamed;
    }

    int link_at(int dir, const std::string& name) {
      std::string from = "/proc/self/fd/" + std::to_string(fd_);
      return ::linkat(AT_FDCWD, from.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
    }

    // Closes the file, now named `name`; a late failure (a full disk) takes the name away.
    OsResult<void> closed_or_unlinked(const std::string& name) {
      auto closed = file_->close();
      if (closed) return {};
      ::unlinkat(folder_.dir_.get(), name.c_str(), 0);
      folder_.forget_name(name);
      return closed;
    }

    HeldFolder& folder_;
    std::unique_ptr<File> file_;
    int fd_;  // file_'s descriptor, owned by it
    std::string name_;
    std::string partial_path_;
    bool named_ = false;
    bool aside_ = false;  // linked in under its partial name, its descriptor closed
    bool let_go_ = false;
  };

  // A plain file of this folder opened for reading by its own name, with no look for other
  // spellings: null where it is not one (the path call's steps then tell).
  std::unique_ptr<File> open_plain_file(std::string_view name, const std::string& path) {
    if (!is_valid_windows_name(name) || !stored_as_asked(name) || !drive_ok()) return nullptr;
    std::string host(name);
    struct stat st;
    // On a network volume another machine can put a device where a file was, so the name is
    // looked at before it is opened. On this machine's own volumes only its administrator can
    // make a device, and the file is looked at through its handle alone.
    if (mount_.network && (::fstatat(dir_.get(), host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                           !S_ISREG(st.st_mode))) {
      return nullptr;
    }
    // O_NONBLOCK means nothing to a plain file, and keeps a pipe that took the name from
    // holding the call; it is then refused here, before any read.
    HostFd fd(::openat(dir_.get(), host.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto file = FdFile::for_reading(fd.release(), mount_.network, machine_.fault(path, "read"), st);
    if (!mount_.keeps_modes) file->keep_no_modes();
    return file;
  }

  // Whether a new file for `name` may be made unnamed and linked in: the name reaches the host
  // as it is, and no other spelling needs a look at the folder (the volume tells case apart,
  // or the folder is fresh).
  bool takes_unnamed(std::string_view name) {
    return !root_handle_->unnamed_refused.load(std::memory_order_relaxed) && !mount_.read_only &&
           is_valid_windows_name(name) && stored_as_asked(name) &&
           (mount_.case_sensitive || fresh_) && drive_ok();
  }

  // Whether the volume stores Windows name `name` under that very name.
  bool stored_as_asked(std::string_view name) const {
    return name_to_store(name, mount_.windows_names_only) == name;
  }

  // Links the unnamed file `fd` in as `name`, never in place of an entry there (183).
  OsResult<void> link_new(int fd, const std::string& name) {
    std::string from = "/proc/self/fd/" + std::to_string(fd);
    auto link = [&] {
      if (::linkat(AT_FDCWD, from.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return OsResult<void>{};
      }
      return OsResult<void>(fail(errno == EEXIST ? OsError{win::kAlreadyExists} : error(errno)));
    };
    if (mount_.case_sensitive) {
      // The kernel refuses a name that is taken, and only that very name is.
      if (auto linked = link(); !linked) return linked;
      note_name(name);
      return {};
    }
    // Another spelling of the name is looked for among the fresh folder's names, with no
    // other name of that spelling made meanwhile.
    std::lock_guard lock(making_lock(name));
    bool taken = false, looked = false;
    {
      std::lock_guard names_lock(fresh_->mu);
      if (fresh_->valid) {
        taken = !lowest_name_of(name).empty();
        looked = true;
      }
    }
    if (!looked) {
      auto p = place(name, join_path(path_, name), Intent::kCreate);
      if (!p) return fail(p.error());
      taken = p->exists;
    }
    if (taken) return fail(OsError{win::kAlreadyExists});
    if (auto linked = link(); !linked) return linked;
    note_name(name);
    return {};
  }

  // The key a stored name is found by among the fresh folder's names.
  std::string lower_listed(const std::string& stored) const {
    return to_lower(listed_name(stored, mount_.windows_names_only));
  }

  std::string lowest_name_of(const std::string& name) {
    std::string match;
    auto [first, last] = fresh_->by_lower.equal_range(lower_listed(name));
    for (auto m = first; m != last; ++m) {
      if (match.empty() || m->second < match) match = m->second;
    }
    return match;
  }

  // Whether this is a fresh folder and no name it holds is `name` in any spelling. A new file
  // is made only where no name is, so for one the names this machine made there tell; a rename
  // `onto` the name may replace what stands there, so for it the names must have been listed
  // too (read_names), as another program may have made some.
  bool not_made_here(std::string_view name, bool onto) {
    if (!fresh_ || !stored_as_asked(name)) return false;
    std::lock_guard lock(fresh_->mu);
    return fresh_->valid && (fresh_->listed || !onto) && lowest_name_of(std::string(name)).empty();
  }

  // Keeps the names of the folder right after this Folder made or lost `name`.
  void note_name(const std::string& name) { change_name({}, name); }
  void forget_name(const std::string& name) { change_name(name, {}); }
  void change_name(const std::string& gone, const std::string& added) {
    if (fresh_) {
      std::lock_guard lock(fresh_->mu);
      if (fresh_->valid) {
        if (!gone.empty()) {
          auto [first, last] = fresh_->by_lower.equal_range(lower_listed(gone));
          for (auto m = first; m != last; ++m) {
            if (m->second == gone) {
              fresh_->by_lower.erase(m);
              break;
            }
          }
        }
        if (!added.empty()) fresh_->by_lower.emplace(lower_listed(added), added);
        return;
      }
    }
    machine_.names_.note(dir_.get(), mount_.windows_names_only, gone, added);
  }

  // Whether the volume is still the one this Folder was opened on: looked at once for each new
  // file (when it is made, not again when it is named) and each file read.
  bool drive_ok() {
    auto p = machine_.mount_place(root_, Intent::kRead);
    return p && p->root == root_handle_;
  }

  OsError error(int e) const { return OsError{windows_code_for_errno(e, mount_.network)}; }

  OsResult<std::unique_ptr<File>> create(std::string_view name, bool only_new,
                                         uint32_t permissions = kNewFilePermissions) {
    std::string path = join_path(path_, name);
    if (!is_one_name(name)) {
      return only_new ? machine_.create_new_file(path) : machine_.create_file(path);
    }
    if (auto f = machine_.check_fault(path, "create"); !f) return fail(f.error());
    std::lock_guard lock(making_lock(name));
    auto p = place(name, path, Intent::kCreate);
    if (!p) return fail(p.error());
    return machine_.create_file_at(*p, path, only_new, permissions);
  }

  // Where entry `name` (at `path`) is: as find gives it, looked up in the open folder. `onto`:
  // the place a rename is to replace (see not_made_here).
  OsResult<Place> place(std::string_view name, const std::string& path, Intent intent,
                        bool onto = false) {
    if (!is_valid_windows_name(name)) return fail(OsError{win::kInvalidName});
    auto p = machine_.mount_place(root_, intent);
    if (!p) return p;
    // The volume was mounted anew since: the path leads to the folder there.
    if (p->root != root_handle_) return machine_.find(path, intent);
    if (fence_) p->set_fence(fence_);
    p->dir = dir_.get();
    p->rel = rel_;
    p->exact = exact_;
    p->known_dir = id_;
    if (intent == Intent::kCreate && not_made_here(name, onto)) {
      // Not there, as find_entry would find, without a look on the volume.
      p->wanted = std::string(name);
      p->name = p->wanted;
      p->rel = join_host(p->rel, p->name);
      return p;
    }
    if (auto found = machine_.find_entry(*p, name, intent); !found) return fail(found.error());
    return p;
  }

  MappedMachine& machine_;
  const std::string path_;
  const std::string root_;
  const std::shared_ptr<RootHandle> root_handle_;
  const Mount mount_;  // as it was when the folder was opened
  const HostFd dir_;
  // The fence the folder was found below, if any: its names are looked up as below it.
  const std::shared_ptr<const FenceEntry> fence_;
  const std::string rel_;  // the folder's host path below its base (the root or the fence)
  const bool exact_;       // the folder was found as spelled
  const FolderId id_;
  // The names this machine made in the folder, while it is fresh; null for any other folder.
  const std::shared_ptr<FreshNames> fresh_;
  // Held while a name is made, so its look for other spellings and its making are one step.
  // One lock per group of names, by the name without case: names that could clash share one,
  // and workers making files of other names in the folder do not wait for each other.
  std::mutex& making_lock(std::string_view name) {
    return making_[std::hash<std::string>()(to_lower(name)) % kMakingLocks];
  }
  static constexpr size_t kMakingLocks = 16;
  std::mutex making_[kMakingLocks];
};

OsResult<std::unique_ptr<Folder>> MappedMachine::open_folder(std::string_view path, bool make,
                                                             const FolderModes& modes) {
  // Without `make` the folder is looked at as metadata looks; with it, made as create_dirs
  // makes it.
  if (!make) {
    if (auto f = check_fault(path, "metadata"); !f) return fail(f.error());
  }
  auto p = find(path, Intent::kRead);
  bool fresh = false;
  if (make) {
    bool found = p && p->exists && (p->exact || !p->mount.case_sensitive);
    bool looked_for = p && !p->exists;
    auto made = make_folder(p, path, modes);
    if (!made) return fail(made.error());
    fresh = *made;
    // Made in one step where it was looked for, it is where `p` says, under the name asked for.
    if (fresh && looked_for) {
      p->exists = true;
    } else if (!found) {
      p = find(path, Intent::kRead);
    }
  }
  if (!p) return fail(p.error());
  if (!p->exists) return fail(OsError{win::kFileNotFound});
  HostFd fd(p->open(O_PATH | O_DIRECTORY));
  if (fd.get() < 0) {
    return fail(errno == ENOTDIR ? OsError{win::kDirectory} : p->open_error(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(p->error(errno));
  FolderId id{st.st_dev, st.st_ino};
  std::shared_ptr<FreshNames> names = fresh ? names_.begin_fresh(id) : nullptr;
  return std::unique_ptr<Folder>(
      std::make_unique<HeldFolder>(*this, std::string(path), *p, std::move(fd), id, names));
}

}  // namespace hv::platform
