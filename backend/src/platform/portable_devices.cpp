/*
 * Turns HRESULT codes into display texts, and hands out an id list in batches from a position that
 * only moves forward.
 */
#include "platform/portable_devices.h"

#include <cstdio>

#include "util/win_error.h"

namespace hv::platform {
namespace {

// Texts of the COM codes that are not Windows errors.
const char* com_text(uint32_t code) {
  switch (code) {
    case hr::kNotImplemented:
      return "Not implemented";
    case hr::kPointer:
      return "Invalid pointer";
    case hr::kAbort:
      return "Operation aborted";
    case hr::kFail:
      return "Unspecified error";
    case hr::kUnexpected:
      return "Catastrophic failure";
    default:
      return nullptr;
  }
}

}  // namespace

std::string device_error_text(uint32_t code) {
  std::string text;
  if (const char* com = com_text(code)) {
    text = com;
  } else if ((code & 0xFFFF0000u) == 0x80070000u) {
    // The low 16 bits are the Windows error: 0x80070005 looks up 5. Closing full stops go because
    // the code follows in parentheses.
    text = windows_error_text(code & 0xFFFF);
    while (!text.empty() && text.back() == '.') text.pop_back();
  } else {
    text = "Unknown error";
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return text + " (" + hex + ")";
}

DeviceBatch IdList::next(size_t count) {
  DeviceBatch batch;
  while (batch.ids.size() < count && pos_ < ids_.size()) batch.ids.push_back(ids_[pos_++]);
  // A full batch gives kOk even when it empties the list: four ids taken in twos give kOk, kOk,
  // then no ids with kFalse.
  batch.code = batch.ids.size() == count ? hr::kOk : hr::kFalse;
  return batch;
}

}  // namespace hv::platform
