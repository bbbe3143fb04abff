// Folder listings for a walk that must go on past a folder that does not answer: one on a
// volume that hangs, or one holding the mount point of such a volume, which a look at each of
// its entries reaches.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace hv {

class BoundedLister {
 public:
  using Listing = platform::OsResult<std::vector<platform::FileInfo>>;

  // Each listing is waited for `wait` at most; without one (a machine whose volumes always
  // answer), listings are made on the caller's thread for as long as they take.
  explicit BoundedLister(std::optional<std::chrono::milliseconds> wait);
  ~BoundedLister();
  BoundedLister(const BoundedLister&) = delete;
  BoundedLister& operator=(const BoundedLister&) = delete;

  // platform::files().list_dir(folder), made on the lister's thread. Nothing when it has not
  // come within the wait: it is left to end alone on that thread, a new thread takes the next
  // listing, and until it ends no lister lists that folder again (nothing at once).
  std::optional<Listing> list(const std::string& folder);

 private:
  struct Worker;
  std::optional<std::chrono::milliseconds> wait_;
  std::shared_ptr<Worker> worker_;  // none before the first listing and after one given up
};

// The lister of a walk the page asks for: each listing waits the page's wait at most, on a
// machine whose volumes may not answer (one with a volume limit).
BoundedLister page_lister();

}  // namespace hv
