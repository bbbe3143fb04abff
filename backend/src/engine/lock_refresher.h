// Keeps a held lock fresh while its holder works: a thread of its own runs the refresh at a
// steady pace, each time on a thread of that refresh's own, so a drive that does not answer
// never holds up the holder, nor the end of its run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/answer_windows.h"
#include "platform/volumes.h"

namespace hv {

struct RefreshTimes {
  int64_t every_ms = platform::kLockRefreshMs;       // between the starts of two refreshes
  int64_t limit_ms = platform::kLockRefreshLimitMs;  // how long one may take before it is given up
  // How long after the start of the last refresh that ended the holder is stopped, however busy
  // its device: before the lock could be taken as stale.
  int64_t give_up_ms = platform::kLockGiveUpMs;
};

class LockRefresher {
 public:
  // One refresh: nothing when the lock is still the holder's and its time moved, else the text
  // that stops the holder's work. It may be left running when it hangs, so it must hold what it
  // needs by value.
  using Refresh = std::function<std::optional<std::string>()>;
  // Called at most once, on the refresher's thread, with the text from `refresh`, or with
  // `no_answer` when a refresh took longer than its limit. Must not block.
  using Lost = std::function<void(std::string)>;

  // Starts the thread. The first refresh comes `every_ms` after now. A refresh past its limit
  // is waited for another limit while `activity` shows the device moving: a slow stick busy
  // writing out what the holder gave it answers late, and is no dead one. But never past
  // `give_up_ms` after the start of the last refresh that ended well: by then the lock could
  // soon be taken as stale.
  LockRefresher(Refresh refresh, Lost lost, std::string no_answer, RefreshTimes times,
                platform::DeviceActivity activity = {});
  // Stops the thread and returns without waiting for a refresh in flight, which then ends on
  // its own and starts no other.
  ~LockRefresher();
  LockRefresher(const LockRefresher&) = delete;
  LockRefresher& operator=(const LockRefresher&) = delete;

 private:
  struct State;
  void loop();

  Refresh refresh_;
  Lost lost_;
  std::string no_answer_;
  RefreshTimes times_;
  platform::DeviceActivity activity_;  // the held lock's device
  int64_t first_;  // when the first refresh is due, taken as the holder starts it
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace hv
