// The updater's state as the page sees it: one process-wide record behind its own lock. The
// update check writes it; the overview and the update-check reply read copies of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "jobs/app_state.h"
#include "util/json_record.h"

namespace hv {

// Field order is the key order of its JSON form.
struct UpdateStatus {
  std::string state;       // "" before the first check, then "checking", "current", ...
  std::string version;     // the release being downloaded, waited for or installed
  std::string message;     // the error text in the state "error"
  int64_t checked_at = 0;  // Unix seconds of the last check that got an answer; 0 when none
  bool operator==(const UpdateStatus&) const = default;
};

template <>
struct JsonFields<UpdateStatus> {
  static constexpr std::string_view kName = "struct UpdateStatus";
  static constexpr auto kFields = std::make_tuple(
      field("state", &UpdateStatus::state), field("version", &UpdateStatus::version),
      field("message", &UpdateStatus::message), field("checked_at", &UpdateStatus::checked_at));
};

// The process-wide record: empty texts and 0 until the first check writes it. Hold its lock
// only to assign or copy fields.
Locked<UpdateStatus>& update_status();

// A copy of the process-wide record, taken under its lock.
UpdateStatus read_update_status();

}  // namespace hv
