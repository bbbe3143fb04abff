#include "platform/host/host_space.h"

#include <sys/statvfs.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/host_errors.h"
#include "platform/mapped/mapped_machine.h"

namespace hv::platform {

struct SpaceReadings::State {
  struct Reading {
    std::string host;
    std::shared_future<OsResult<DiskSpace>> answer;
    std::chrono::steady_clock::time_point deadline;
    uint64_t serial = 0;
  };
  std::mutex mu;
  std::map<std::string, Reading> in_flight;  // by volume
  uint64_t serial = 0;
};

SpaceReadings::SpaceReadings(std::chrono::milliseconds limit, ReadFn read)
    : limit_(limit),
      read_(read ? std::move(read) : ReadFn(statvfs_space)),
      state_(std::make_shared<State>()) {}

OsResult<DiskSpace> SpaceReadings::read(const std::string& volume, const std::string& host) {
  for (;;) {
    State::Reading reading;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->in_flight.find(volume);
      if (it == state_->in_flight.end()) {
        auto promise = std::make_shared<std::promise<OsResult<DiskSpace>>>();
        State::Reading started{host, promise->get_future().share(),
                               std::chrono::steady_clock::now() + limit_, ++state_->serial};
        std::thread([state = state_, read = read_, volume, host, serial = started.serial, promise] {
          auto answer = read(host);
          {
            std::lock_guard lock(state->mu);
            auto mine = state->in_flight.find(volume);
            if (mine != state->in_flight.end() && mine->second.serial == serial) {
              state->in_flight.erase(mine);
            }
          }
          promise->set_value(std::move(answer));
        }).detach();
        it = state_->in_flight.emplace(volume, std::move(started)).first;
      }
      reading = it->second;
    }
    if (reading.answer.wait_until(reading.deadline) != std::future_status::ready) {
      return fail(OsError{win::kNotReady});
    }
    if (reading.host == host) return reading.answer.get();
    // The volume answered for another folder: this folder's own reading comes next.
  }
}

OsResult<DiskSpace> statvfs_space(const std::string& host) {
  struct statvfs vfs;
  if (::statvfs(host.c_str(), &vfs) != 0) return fail(OsError{windows_code_for_errno(errno)});
  DiskSpace space;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  space.free_to_caller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  space.total_free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return space;
}

}  // namespace hv::platform
