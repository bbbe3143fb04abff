// Folders of a mapped machine held open for calls by name.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>

#include "platform/host_names.h"
#include "platform/mapped_machine.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

// A name a Folder looks up in itself; anything else ("", ".", "..", "a\b") is left to the
// path calls, which take the joined path apart (and refuse what would climb).
bool is_one_name(std::string_view name) {
  return !is_dot_name(name) && name.find_first_of("\\/") == std::string_view::npos;
}

}  // namespace

// Each call looks its name up in the open folder and then takes the path call's own steps.
class MappedMachine::HeldFolder final : public Folder {
 public:
  HeldFolder(MappedMachine& machine, std::string path, const Place& folder, HostFd fd, FolderId id,
             bool fresh)
      : machine_(machine),
        path_(std::move(path)),
        root_(path_root(path_)),
        root_handle_(folder.root),
        dir_(std::move(fd)),
        fence_(folder.fence),
        rel_(folder.rel),
        exact_(folder.exact),
        id_(id),
        fresh_(fresh) {}
  ~HeldFolder() override {
    if (fresh_) machine_.end_fresh(id_);
  }

  const std::string& path() const override { return path_; }

  OsResult<std::unique_ptr<File>> open_read(std::string_view name) override {
    std::string path = join_path(path_, name);
    if (!is_one_name(name)) return machine_.open_read(path);
    if (auto f = machine_.check_fault(path, "open"); !f) return fail(f.error());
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
    auto dst = place(to, to_path, Intent::kCreate);
    if (!dst) return fail(dst.error());
    return machine_.rename_at(*src, *dst, replace);
  }

  OsResult<void> remove_file(std::string_view name) override {
    std::string path = join_path(path_, name);
    if (!is_one_name(name)) return machine_.remove_file(path);
    if (auto f = machine_.check_fault(path, "remove"); !f) return f;
    auto p = place(name, path, Intent::kChange);
    if (!p) return fail(p.error());
    return machine_.remove_file_at(*p);
  }

 private:
  OsResult<std::unique_ptr<File>> create(std::string_view name, bool only_new) {
    std::string path = join_path(path_, name);
    if (!is_one_name(name)) {
      return only_new ? machine_.create_new_file(path) : machine_.create_file(path);
    }
    if (auto f = machine_.check_fault(path, "create"); !f) return fail(f.error());
    std::lock_guard lock(making_lock(name));
    auto p = place(name, path, Intent::kCreate);
    if (!p) return fail(p.error());
    return machine_.create_file_at(*p, path, only_new);
  }

  // Where entry `name` (at `path`) is: as find gives it, looked up in the open folder.
  OsResult<Place> place(std::string_view name, const std::string& path, Intent intent) {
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
    if (auto found = machine_.find_entry(*p, name, intent); !found) return fail(found.error());
    return p;
  }

  MappedMachine& machine_;
  const std::string path_;
  const std::string root_;
  const std::shared_ptr<RootHandle> root_handle_;
  const HostFd dir_;
  // The fence the folder was found below, if any: its names are looked up as below it.
  const std::shared_ptr<const FenceEntry> fence_;
  const std::string rel_;  // the folder's host path below its base (the root or the fence)
  const bool exact_;       // the folder was found as spelled
  const FolderId id_;
  const bool fresh_;
  // Held while a name is made, so its look for other spellings and its making are one step.
  // One lock per group of names, by the name without case: names that could clash share one,
  // and workers making files of other names in the folder do not wait for each other.
  std::mutex& making_lock(std::string_view name) {
    return making_[std::hash<std::string>()(to_lower(name)) % kMakingLocks];
  }
  static constexpr size_t kMakingLocks = 16;
  std::mutex making_[kMakingLocks];
};

OsResult<std::unique_ptr<Folder>> MappedMachine::open_folder(std::string_view path, bool make) {
  // Without `make` the folder is looked at as metadata looks; with it, made as create_dirs
  // makes it.
  if (!make) {
    if (auto f = check_fault(path, "metadata"); !f) return fail(f.error());
  }
  auto p = find(path, Intent::kRead);
  bool fresh = false;
  if (make) {
    bool found = p && p->exists && (p->exact || !p->mount.case_sensitive);
    auto made = make_folder(p, path);
    if (!made) return fail(made.error());
    fresh = *made;
    if (!found) p = find(path, Intent::kRead);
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
  if (fresh) begin_fresh(id);
  return std::unique_ptr<Folder>(
      std::make_unique<HeldFolder>(*this, std::string(path), *p, std::move(fd), id, fresh));
}

}  // namespace hv::platform
