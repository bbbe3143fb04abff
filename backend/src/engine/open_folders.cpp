/*
 * Opens each folder once and shares it among threads. The first caller of get() records a future
 * under the lock and opens the folder outside it; later callers wait on that future. open_ and
 * order_ hold the same keys, so both change together under mu_.
 */
#include "engine/open_folders.h"

#include <algorithm>

#include "platform/files.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// Folders kept open at once; the files come folder by folder, so only the last few are ever
// in use.
constexpr size_t kOpenFolders = 64;

SharedFolder open_shared(const std::string& path, bool make, const platform::FolderModes& modes) {
  auto opened = platform::files().open_folder(path, make, modes);
  if (!opened) return fail(opened.error());
  return std::shared_ptr<platform::Folder>(std::move(*opened));
}

}  // namespace

SharedFolder OpenFolders::get(const std::string& path) {
  std::string key = by_case_ ? path : to_lower(path);
  std::promise<SharedFolder> made;
  std::shared_future<SharedFolder> opening;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(key); it != open_.end()) {
      opening = it->second.ready;
    } else {
      id = ++last_id_;
      open_.emplace(key, Entry{id, made.get_future().share()});
      order_.push_back(key);
      // The folder added first goes, however lately it was used; callers holding it or waiting on
      // its future keep their own share.
      if (order_.size() > kOpenFolders) {
        open_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  if (opening.valid()) return opening.get();
  try {
    SharedFolder folder = open_shared(path, make_, modes_);
    // Forgotten before the waiters wake, so one that asks again starts a new opening instead of
    // getting this failure.
    if (!folder) forget(key, id);
    made.set_value(folder);
    return folder;
  } catch (...) {
    // Those waiting get what the opening threw, and the next caller opens the folder afresh.
    forget(key, id);
    made.set_exception(std::current_exception());
    throw;
  }
}

void OpenFolders::forget(const std::string& key, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  // The entry may have been pushed out and its key added again by another caller, whose newer id
  // must stay.
  if (it == open_.end() || it->second.id != id) return;
  open_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), key));
}

platform::OsResult<std::unique_ptr<platform::File>> open_in_folder(OpenFolders& folders,
                                                                   const std::string& path) {
  auto folder = folders.get(path_parent(path));
  if (!folder) return platform::files().open_read(path);
  return (*folder)->open_read(path_file_name(path));
}

}  // namespace hv
