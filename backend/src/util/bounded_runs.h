// Work that may wait on a volume for as long as the volume hangs, run where its caller waits for
// it no longer than a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "util/remembered_runs.h"

namespace hv {

// Without a limit, the work runs on its caller's thread. With one, it runs on a thread of its
// own, one run per key at a time: a caller waits for the run no longer than the limit from its
// own arrival, nor past the run's deadline (its start plus the limit), and gets nothing past
// that. A caller that comes while a run of its key goes takes that run's answer; once the run is
// past its deadline, such a caller gets nothing at once, until the run ends. A run past its
// deadline is left to end alone, never stopped nor waited for: the work must own what it uses,
// as it may outlive its callers and this object. What the work throws reaches the callers that
// take its answer. RememberedRuns with only fresh answers taken.
template <class T>
class BoundedRuns {
 public:
  // How many callers wait for the run of `key` now.
  int callers_waiting(const std::string& key) const { return runs_.callers_waiting(key); }

  std::optional<T> run(const std::string& key, std::optional<std::chrono::milliseconds> limit,
                       std::function<T()> work) {
    if (!limit) return work();
    auto answer = runs_.run(key, std::chrono::steady_clock::now() + *limit, limit, std::move(work));
    if (!answer || !answer->fresh) return std::nullopt;
    return std::move(answer->value);
  }

 private:
  RememberedRuns<T> runs_;
};

}  // namespace hv
