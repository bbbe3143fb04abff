/*
 * Supplies the default behaviour of Folder and Files, built on the path calls a machine must
 * implement itself. Files::open_folder hands out a Folder that keeps only a path and turns each
 * name back into a full path for the machine. Folder::create_unnamed makes the partial file and
 * wraps it; the wrapper forwards reads and writes to the open file, then renames through the same
 * Folder, or cleans up when destroyed unnamed. The expected order is write, close, flush, then
 * give_name. Files::walk needs nothing but list_dir.
 */
#include "platform/files.h"

#include "util/win_path.h"

namespace hv::platform {
namespace {

// A Folder over the machine's path calls: each call joins the folder's path and the name.
class PathFolder final : public Folder {
 public:
  PathFolder(Files& machine, std::string path) : machine_(machine), path_(std::move(path)) {}
  const std::string& path() const override { return path_; }
  OsResult<std::unique_ptr<File>> open_read(std::string_view name) override {
    return machine_.open_read(join_path(path_, name));
  }
  OsResult<std::unique_ptr<File>> create_file(std::string_view name) override {
    return machine_.create_file(join_path(path_, name));
  }
  OsResult<std::unique_ptr<File>> create_new_file(std::string_view name) override {
    return machine_.create_new_file(join_path(path_, name));
  }
  OsResult<void> rename(std::string_view from, std::string_view to, bool replace) override {
    return machine_.rename(join_path(path_, from), join_path(path_, to), replace);
  }
  OsResult<void> remove_file(std::string_view name) override {
    return machine_.remove_file(join_path(path_, name));
  }
  OsResult<void> flush_volume(std::string_view name) override {
    return machine_.flush_volume(join_path(path_, name));
  }
  OsResult<void> flush(std::string_view name) override {
    return machine_.flush(join_path(path_, name));
  }

 private:
  // Borrowed, so the machine must outlive every Folder opened from it.
  Files& machine_;
  std::string path_;
};

// A NewFile written as a partial file of its folder and renamed to its name.
class PartialFile final : public NewFile {
 public:
  PartialFile(Folder& folder, std::unique_ptr<File> file, std::string name, std::string partial)
      : folder_(folder),
        file_(std::move(file)),
        name_(std::move(name)),
        partial_(std::move(partial)) {
    // Told before any write or close, so that a file which sets its time through its name knows at
    // close() to leave that to took_name().
    file_->name_follows(name_);
  }
  // Once named, the partial name is gone and there is nothing to remove. Otherwise the handle is
  // closed first and the partial file then removed, unless let_go() asked for it to stay. Errors
  // are dropped, as a destructor has no one to give them to.
  ~PartialFile() override {
    if (named_) return;
    (void)file_->close();
    if (!let_go_) (void)folder_.remove_file(partial_);
  }
  void let_go() override { let_go_ = true; }
  OsResult<size_t> read(char* buf, size_t n) override { return file_->read(buf, n); }
  OsResult<void> write(const char* buf, size_t n) override { return file_->write(buf, n); }
  OsResult<uint64_t> last_write() override { return file_->last_write(); }
  OsResult<void> set_last_write(uint64_t file_time) override {
    return file_->set_last_write(file_time);
  }
  OsResult<void> close() override { return file_->close(); }
  OsResult<size_t> copy_to(File& to, size_t n, bool* to_failed) override {
    return file_->copy_to(to, n, to_failed);
  }
  File& copy_target() override { return file_->copy_target(); }
  OsResult<bool> set_permissions(uint32_t bits) override { return file_->set_permissions(bits); }
  OsResult<void> give_name(bool replace) override {
    // Only a rename that worked sets named_. After a failure such as 183 the partial file is still
    // there, so the caller may try again, and the destructor still removes it if no try succeeds.
    auto renamed = folder_.rename(partial_, name_, replace);
    named_ = bool(renamed);
    if (named_) file_->took_name();
    return renamed;
  }
  void start_write_out() override { file_->start_write_out(); }
  // Both flushes go through the partial name, so they must come before give_name(): after the
  // rename that name no longer leads to the file.
  OsResult<void> flush_volume() override { return folder_.flush_volume(partial_); }
  OsResult<void> flush_file() override { return folder_.flush(partial_); }

 private:
  Folder& folder_;
  std::unique_ptr<File> file_;
  std::string name_, partial_;
  bool named_ = false;
  bool let_go_ = false;
};

}  // namespace

OsResult<std::unique_ptr<NewFile>> Folder::create_unnamed(std::string_view name,
                                                          std::string_view partial,
                                                          PartialThere there,
                                                          uint32_t permissions) {
  // With kKeep a taken partial name comes back as the error; otherwise what has the name is
  // removed first.
  auto file = there == PartialThere::kKeep ? create_new_file(partial, permissions)
                                           : make_new_file(partial, permissions);
  if (!file) return fail(file.error());
  return std::unique_ptr<NewFile>(std::make_unique<PartialFile>(
      *this, std::move(*file), std::string(name), std::string(partial)));
}

OsResult<void> Folder::flush(std::string_view name) {
  return files().flush(join_path(path(), name));
}

OsResult<std::unique_ptr<File>> Folder::make_new_file(std::string_view name, uint32_t permissions) {
  // Usually nothing is there: made at once, with no look for something to remove.
  auto made = create_new_file(name, permissions);
  // Only a taken name leads to a removal; any other error goes back unchanged. The removal's own
  // result is not needed: if a folder has the name, removing it fails with 5 and the second try
  // reports 80.
  if (made || made.error().code != win::kFileExists) return made;
  (void)remove_file(name);  // whatever it was, it is not written through
  return create_new_file(name, permissions);
}

OsResult<std::unique_ptr<File>> Files::make_new_file(std::string_view path, uint32_t permissions) {
  (void)remove_file(path);
  return create_new_file(path, permissions);
}

OsResult<std::unique_ptr<File>> Files::create_new_file(std::string_view path) {
  // Links are not followed, so a link whose target is missing still counts as taken. Only "file
  // not found" lets the creation go on; any other lookup error is returned, since it does not show
  // that the name is free.
  if (auto there = metadata(path, false); there || there.error().code != win::kFileNotFound) {
    return fail(there ? OsError{win::kFileExists} : there.error());
  }
  return create_file(path);
}

OsResult<void> Files::walk(std::string_view path, const WalkEnter& enter, const WalkVisit& visit,
                           const WalkTrouble& trouble) {
  auto top = list_dir(path, false);
  if (!top) return fail(top.error());
  // Folders yet to list, the last found first.
  std::vector<std::string> stack;
  // Subfolders are picked out before `visit` runs, because `visit` may take the entries. So
  // `enter` is asked about all of a folder's subfolders before that folder is visited.
  auto list_one = [&](const std::string& folder, std::vector<FileInfo>& entries) {
    std::vector<std::string> subs;
    for (const FileInfo& e : entries) {
      if (!e.is_dir() || e.is_link()) continue;
      std::string sub = join_path(folder, e.name);
      if (enter(sub, e)) subs.push_back(std::move(sub));
    }
    visit(folder, entries);
    // The stack is popped from its end: with subfolders A and B, B and everything beneath it is
    // listed before A. Keeping the pending folders here rather than recursing means a deep tree
    // does not use up the call stack.
    stack.insert(stack.end(), std::make_move_iterator(subs.begin()),
                 std::make_move_iterator(subs.end()));
  };
  list_one(std::string(path), *top);
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (auto entries = list_dir(folder, false)) {
      list_one(folder, *entries);
    } else {
      trouble(folder, entries.error());
    }
  }
  return {};
}

OsResult<std::unique_ptr<Fence>> Files::fence(std::string_view folder) {
  auto info = metadata(folder, true);
  if (!info) return fail(info.error());
  // Links were followed above, so a link to a folder passes.
  if (!info->is_dir()) return fail(OsError{win::kDirectory});
  return std::make_unique<Fence>();
}

OsResult<std::unique_ptr<Folder>> Files::open_folder(std::string_view path, bool make,
                                                     const FolderModes& modes) {
  if (make) {
    if (auto made = create_dirs(path, modes); !made) return fail(made.error());
  } else {
    auto info = metadata(path, true);
    if (!info) return fail(info.error());
    if (!info->is_dir()) return fail(OsError{win::kDirectory});
  }
  // No handle is kept: a folder removed later shows up only as failures of the calls made by name.
  return std::unique_ptr<Folder>(std::make_unique<PathFolder>(*this, std::string(path)));
}

}  // namespace hv::platform
