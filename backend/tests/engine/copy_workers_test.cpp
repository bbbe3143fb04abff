#include "engine/copy_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace hv {
namespace {

// Starts threads until `limit` were started, then refuses as a system out of threads does.
ThreadMaker starting_at_most(size_t limit) {
  auto started = std::make_shared<size_t>(0);
  return [started, limit](std::function<void()> body) {
    if (++*started > limit)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

TEST(CopyWorkers, RunsOnTheCallerAndAsManyMoreThreadsAsWantedAndGivenThenWaitsForAll) {
  struct Case {
    size_t workers, jobs, threads_given, runs;
  } cases[] = {
      {4, 100, 8, 4},                  // as many as asked for
      {4, 2, 8, 2},                    // no more than there are jobs
      {0, 5, 8, 1},                    // never fewer than one
      {4, 0, 8, 1},   {4, 100, 1, 2},  // the system gave one thread: that and the caller do it all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.jobs << " jobs, "
                                    << c.threads_given << " threads given");
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    std::atomic<size_t> returned{0};
    run_copy_workers(c.workers, c.jobs, starting_at_most(c.threads_given), [&] {
      {
        std::lock_guard lock(mu);
        ran_on.insert(std::this_thread::get_id());
      }
      ++returned;
    });
    EXPECT_EQ(returned.load(), c.runs);
    EXPECT_EQ(ran_on.size(), c.runs);
    EXPECT_TRUE(ran_on.contains(std::this_thread::get_id()));
  }
}

// A run that throws (a worker out of memory) neither ends the program nor leaves a thread
// running: the others run to their end and the caller gets what was thrown.
TEST(CopyWorkers, WhatAWorkerThrowsReachesTheCallerOnceTheOthersHaveEnded) {
  struct Case {
    const char* what;
    bool on_caller;
  } cases[] = {{"on a started thread", false}, {"on the calling thread", true}};
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> thrown{false};
    std::atomic<size_t> returned{0};
    std::string error;
    try {
      run_copy_workers(4, 100, make_thread, [&] {
        if ((std::this_thread::get_id() == caller) == c.on_caller && !thrown.exchange(true)) {
          throw std::runtime_error("no memory");
        }
        ++returned;
      });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "no memory");
    EXPECT_EQ(returned.load(), 3u);
  }
}

}  // namespace
}  // namespace hv
