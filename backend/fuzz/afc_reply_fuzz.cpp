// The AFC client on any stream of replies: each request in turn reads its reply from the input
// until the input runs out or the client drops its connection. Results are dropped: only a
// fault counts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "device_link/afc.h"
#include "replay_socket.h"

namespace dl = hv::device_link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto owned = std::make_unique<hv::fuzz::ReplaySocket>(std::span(data, size));
  hv::fuzz::ReplaySocket* socket = owned.get();
  dl::AfcClient client{dl::new_device_connection(std::move(owned), "fuzz"), 0};
  auto deadline = dl::deadline_in(std::chrono::hours(1));
  for (int step = 0; client.connection.socket && !socket->exhausted(); ++step) {
    switch (step % 6) {
      case 0:
        (void)dl::afc_read_dir(client, "/DCIM", deadline);
        break;
      case 1:
        (void)dl::afc_device_info(client, deadline);
        break;
      case 2:
        (void)dl::afc_file_info(client, "/DCIM/100APPLE/IMG_0001.JPG", deadline);
        break;
      case 3:
        (void)dl::afc_open_for_reading(client, "/DCIM/100APPLE/IMG_0001.JPG", deadline);
        break;
      case 4:
        (void)dl::afc_read(client, 1, 65536, deadline);
        break;
      case 5:
        (void)dl::afc_close(client, 1, deadline);
        break;
    }
  }
  return 0;
}
