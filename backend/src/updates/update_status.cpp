/*
 * Creates the process-wide record on the first call, which C++ makes thread-safe.
 */
#include "updates/update_status.h"

namespace hv {

Locked<UpdateStatus>& update_status() {
  static Locked<UpdateStatus> status;
  return status;
}

UpdateStatus read_update_status() { return update_status().copy(); }

}  // namespace hv
