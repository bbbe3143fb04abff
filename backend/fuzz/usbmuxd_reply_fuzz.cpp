// The usbmuxd client on any stream of replies: device lists and pair records in turn, each
// reading its reply from the input, until the input runs out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "device_link/usbmuxd.h"
#include "replay_socket.h"

namespace dl = hv::device_link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto owned = std::make_unique<hv::fuzz::ReplaySocket>(std::span(data, size));
  hv::fuzz::ReplaySocket* socket = owned.get();
  dl::UsbmuxdConnection connection{std::move(owned), 1};
  auto deadline = dl::deadline_in(std::chrono::hours(1));
  for (int step = 0; !socket->exhausted(); ++step) {
    if (step % 2 == 0) {
      (void)dl::list_devices(connection, deadline);
    } else {
      (void)dl::read_pair_record(connection, "00008030-001A2B3C4D5E6F70", deadline);
    }
  }
  return 0;
}
