// A thread of its own that runs the tasks handed to it one after another, in the order they
// were handed over, so the threads handing them over go on with their own work meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ahead_pool.h"

namespace hv {

class SerialThread {
 public:
  // Starts the thread; where the system refuses one, each task runs on the thread that hands
  // it over. At most `most_waiting` tasks wait at once: hand() blocks while that many do.
  SerialThread(size_t most_waiting, const ThreadMaker& start = make_thread);
  // Waits for the tasks handed over (as finish()).
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  // Hands `task` over; any thread. Without a thread of its own the task runs here, and what it
  // throws comes out of this call.
  void hand(std::function<void()> task);
  // Returns once every task handed over has run, and ends the thread; rethrows what the first
  // task that threw threw (the tasks after it still run). Call from one thread, once no more
  // tasks are handed over.
  void finish();

 private:
  void work();

  size_t most_waiting_;
  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> thread_;  // none where the system refused it
};

}  // namespace hv
