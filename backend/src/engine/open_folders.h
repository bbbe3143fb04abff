// Folders held open once however many copy workers need them: the folders files are copied
// into, made by the first file that needs one (so a folder the run made is known to hold only
// what the run puts there), and the folders they are read from. Workers take the files of one
// folder side by side, so each folder is opened once, not once per worker.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/files.h"

namespace hv {

using SharedFolder = platform::OsResult<std::shared_ptr<platform::Folder>>;

class OpenFolders {
 public:
  // Paths are told apart by letter case only with `names_differ_by_case`; with `make`, a
  // folder is made (with its missing parents, each with the bits `modes` gives) when first
  // asked for.
  OpenFolders(bool names_differ_by_case, bool make, platform::FolderModes modes = {})
      : by_case_(names_differ_by_case), make_(make), modes_(std::move(modes)) {}

  // The folder at `path`, opened by the first caller; others asking meanwhile wait for that
  // opening without holding up callers of other folders. A folder that could not be opened
  // is tried again by the next caller, and so is one whose opening threw: that caller and those
  // waiting on it get what was thrown. Safe from any thread.
  SharedFolder get(const std::string& path);

 private:
  struct Entry {
    uint64_t id;
    std::shared_future<SharedFolder> ready;
  };

  void forget(const std::string& key, uint64_t id);

  bool by_case_;
  bool make_;
  platform::FolderModes modes_;
  std::mutex mu_;  // guards what follows
  std::unordered_map<std::string, Entry> open_;
  std::deque<std::string> order_;
  uint64_t last_id_ = 0;
};

// Opens the file `path` for reading through its folder, held open in `folders` for the files
// of it that follow; a folder that would not open gives the file's own answer through its path.
platform::OsResult<std::unique_ptr<platform::File>> open_in_folder(OpenFolders& folders,
                                                                   const std::string& path);

}  // namespace hv
