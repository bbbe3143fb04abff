// Free-space readings of volumes that may hang (a network mount whose server has gone).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/machine.h"

namespace hv::platform {

// At most one reading per volume is in flight. A caller that comes while one runs waits for
// it, no longer than its time limit: for the same folder it shares the answer or the time-out;
// for another folder of the volume it reads next, once the volume has answered. A reading
// that hangs is given up, not stopped: its thread ends whenever the system answers, holding
// only state it shares, so it may outlive this object and the machine.
class SpaceReadings {
 public:
  using ReadFn = std::function<OsResult<DiskSpace>(const std::string& host)>;

  // `read` must not refer to the machine; by default statvfs.
  explicit SpaceReadings(std::chrono::milliseconds limit, ReadFn read = nullptr);

  // The space at host folder `host` on the volume named `volume`; 21 when the volume has not
  // answered within the time limit of the reading in flight. Blocks up to that limit.
  OsResult<DiskSpace> read(const std::string& volume, const std::string& host);

 private:
  struct State;
  std::chrono::milliseconds limit_;
  ReadFn read_;
  std::shared_ptr<State> state_;
};

// statvfs of a host folder; an error as its Windows code.
OsResult<DiskSpace> statvfs_space(const std::string& host);

}  // namespace hv::platform
