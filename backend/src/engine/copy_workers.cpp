#include "engine/copy_workers.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace hv {

size_t default_copy_workers() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostCopyWorkers);
}

void run_copy_workers(size_t workers, size_t jobs, const ThreadMaker& start,
                      const std::function<void()>& work) {
  size_t wanted = std::min(std::max<size_t>(workers, 1), std::max<size_t>(jobs, 1));
  std::vector<std::thread> threads = start_threads(wanted - 1, start, work);
  work();
  for (std::thread& t : threads) t.join();
}

}  // namespace hv
