/*
 * Sizes a group of copy threads and runs one shared task on them and the caller, holding back
 * exceptions until all are joined.
 */
#include "engine/copy_workers.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace hv {

size_t default_copy_workers() {
  // hardware_concurrency may return 0 when the count is unknown; the lower bound makes that 1.
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostCopyWorkers);
}

void run_copy_workers(size_t workers, size_t jobs, const ThreadMaker& start,
                      const std::function<void()>& work) {
  std::mutex mu;
  std::exception_ptr first_error;
  auto run = [&] {
    // An exception leaving a started thread would end the process.
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mu);
      if (!first_error) first_error = std::current_exception();
    }
  };
  // Raising zeros to 1 keeps wanted - 1 from wrapping; 8 workers with 3 jobs start 2 threads.
  size_t wanted = std::min(std::max<size_t>(workers, 1), std::max<size_t>(jobs, 1));
  std::vector<std::thread> threads = start_threads(wanted - 1, start, run);
  run();
  // The threads use this call's locals by reference, so all must end before it returns or throws.
  for (std::thread& t : threads) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace hv
