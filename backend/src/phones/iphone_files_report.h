// The phone report's lines for one iPhone whose file service is open: its storage, its top
// folders, the entries of each folder in the camera folder and whether photos can be seen.
#pragma once

#include <functional>
#include <string>

#include "device_link/afc.h"
#include "util/result.h"

namespace hv {

// The file service of one iPhone. A request that runs out of time closes the connection, so a
// late reply is never read as the answer to the next request; the next request opens the
// service afresh through `reopen` (which gives the client or the error text to show).
class AfcSession {
 public:
  using Opener = std::function<Result<device_link::AfcClient>()>;
  AfcSession(device_link::AfcClient client, Opener reopen)
      : client_(std::move(client)), reopen_(std::move(reopen)) {}

  // The client, opened again first when its connection was closed.
  Result<device_link::AfcClient*> client();

 private:
  device_link::AfcClient client_;
  Opener reopen_;
};

// Appends the phone's file lines to `out`. Never fails: a step that fails or runs out of time
// writes what the report says for it. Blocks for at most the file steps' limits (plus one
// reopening of the service per late request).
void iphone_files_report(AfcSession& afc, std::string& out);

}  // namespace hv
