// The processes of this host: the programs of the host machine and of a described one alike.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/mapped/mapped_machine.h"

namespace hv::platform {

uint32_t MappedMachine::process_id() { return static_cast<uint32_t>(::getpid()); }

bool MappedMachine::process_running(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // Signal 0 only asks; a process of another user refuses it and so is there.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace hv::platform
