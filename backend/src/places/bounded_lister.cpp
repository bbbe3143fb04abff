#include "places/bounded_lister.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "places/page_wait.h"
#include "platform/volumes.h"

namespace hv {
namespace {

// The folders whose listings were given up and have not ended: the same folder would hang
// again, one more thread each time.
struct StuckFolders {
  std::mutex mu;
  std::set<std::string> folders;
};

std::shared_ptr<StuckFolders> stuck_folders() {
  static auto stuck = std::make_shared<StuckFolders>();
  return stuck;
}

}  // namespace

// Shared by the lister and its thread; mu guards what follows it. Lock order: mu, then the
// stuck folders' lock.
struct BoundedLister::Worker {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> asked;  // the folder to list, until its listing ends
  std::optional<Listing> answer;     // until the lister takes it
  bool left = false;                 // the lister has gone, or given up on the listing

  static void serve(std::shared_ptr<Worker> w, std::shared_ptr<StuckFolders> stuck) {
    std::unique_lock lock(w->mu);
    for (;;) {
      w->changed.wait(lock, [&] { return w->left || w->asked; });
      if (!w->asked) return;
      std::string folder = *w->asked;
      lock.unlock();
      Listing listing = platform::files().list_dir(folder);
      lock.lock();
      w->asked.reset();
      if (w->left) {
        std::lock_guard forget(stuck->mu);
        stuck->folders.erase(folder);
        return;
      }
      w->answer = std::move(listing);
      w->changed.notify_all();
    }
  }
};

BoundedLister::BoundedLister(std::optional<std::chrono::milliseconds> wait) : wait_(wait) {}

BoundedLister::~BoundedLister() {
  if (!worker_) return;
  std::lock_guard lock(worker_->mu);
  worker_->left = true;
  worker_->changed.notify_all();
}

std::optional<BoundedLister::Listing> BoundedLister::list(const std::string& folder) {
  if (!wait_) return platform::files().list_dir(folder);
  std::shared_ptr<StuckFolders> stuck = stuck_folders();
  {
    std::lock_guard lock(stuck->mu);
    if (stuck->folders.contains(folder)) return std::nullopt;
  }
  if (!worker_) {
    auto worker = std::make_shared<Worker>();
    try {
      std::thread(Worker::serve, worker, stuck).detach();
    } catch (const std::system_error&) {
      // No thread to be had: listed here, for as long as it takes.
      return platform::files().list_dir(folder);
    }
    worker_ = std::move(worker);
  }
  std::unique_lock lock(worker_->mu);
  worker_->asked = folder;
  worker_->changed.notify_all();
  if (worker_->changed.wait_for(lock, *wait_, [&] { return worker_->answer.has_value(); })) {
    Listing listing = std::move(*worker_->answer);
    worker_->answer.reset();
    return listing;
  }
  {
    std::lock_guard remember(stuck->mu);
    stuck->folders.insert(folder);
  }
  worker_->left = true;
  lock.unlock();
  worker_.reset();
  return std::nullopt;
}

BoundedLister page_lister() {
  return BoundedLister(platform::volumes().volume_limit() ? std::optional(kPageWait)
                                                          : std::nullopt);
}

}  // namespace hv
