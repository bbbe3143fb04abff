// The phone list: the phones plugged in (sharing or waiting for the user's OK), phones seen only
// on the USB bus, and remembered phones with automatic copy on that are away.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "phones/phone_details.h"
#include "records/records.h"
#include "util/json_record.h"

namespace hv {

struct PhoneEntry {
  std::string key;
  std::string name;
  OpenEnum<PhoneKind> kind;
  std::string state;  // "ready", "needs_ok", "not_sharing" or "away"
  bool plugged = false;
  bool on = false;
  int64_t last_ok = 0;  // 0 when there is no good copy that counted anything
  std::string folder;   // the phone's folder in the backup, "" without a backup place
  PhoneRun last;
  PhoneInfo info;
  bool operator==(const PhoneEntry&) const = default;
};

// The plugged phones in the system's order, then those seen only on the USB bus, then the
// remembered ones away. Never fails: a source that cannot be asked gives no entries. Blocks
// while each plugged phone is opened twice, plus the Apple checks of phone_details.
std::vector<PhoneEntry> list_phones();

template <>
struct JsonFields<PhoneEntry> {
  static constexpr std::string_view kName = "struct PhoneEntry";
  static constexpr auto kFields =
      std::make_tuple(field("key", &PhoneEntry::key), field("name", &PhoneEntry::name),
                      field("kind", &PhoneEntry::kind), field("state", &PhoneEntry::state),
                      field("plugged", &PhoneEntry::plugged), field("on", &PhoneEntry::on),
                      field("last_ok", &PhoneEntry::last_ok), field("folder", &PhoneEntry::folder),
                      field("last", &PhoneEntry::last), field("info", &PhoneEntry::info));
};

}  // namespace hv
