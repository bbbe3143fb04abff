// Reads of what a file system tells of itself from its block device, for what udev does not
// keep (no udev runs in a container). A device may hang for as long as it likes and take the
// reading thread with it, where no signal reaches it: each probe runs on a thread of its own, at
// most one per device at a time, and is waited for a bounded time only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/fs_facts.h"

namespace hv::platform {

// The file system's type, label and UUID read from `device` itself (libblkid): every fact known
// when it was read (a device with no file system it knows has none of them), nothing when the
// device cannot be opened or read. Blocks while the device does.
std::optional<FsFacts> probe_device(const std::string& device);

class DeviceProbes {
 public:
  using Probe = std::function<std::optional<FsFacts>(const std::string& device)>;
  // A device whose facts are wanted, for one mount of it (the mount's own name): an answer read
  // for other mounts of the device (of a stick since pulled out, and another plugged in) is never
  // given.
  struct Ask {
    std::string device;
    std::string mount;
  };

  // `probe` runs on threads that may outlive this object; it must not refer to anything that
  // goes with it.
  explicit DeviceProbes(std::chrono::milliseconds limit, Probe probe = probe_device);

  // The facts of the devices asked for, by device; a device missing from the answer is not known
  // for now. A device with no probe going starts one, for the mounts asked for; each probe is
  // waited for until the limit past its start or past this call's, whichever comes first, so a
  // probe that has run past its limit is not waited for again. A probe that answers later keeps
  // its answer for the next call that asks for one of its mounts; a device asked for once its
  // answer was taken is read again. Blocks up to the limit.
  std::map<std::string, FsFacts> read(const std::vector<Ask>& asks);

 private:
  struct State;
  std::chrono::milliseconds limit_;
  Probe probe_;
  std::shared_ptr<State> state_;
};

}  // namespace hv::platform
