// The program's stored records: the user's choices (settings.json), the backup history
// (history.json) and what the last backup copied (recent.json). Plain data; the field order
// is the key order of their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/kinds.h"
#include "util/json_record.h"

namespace hv {

// The backup place.
struct Dest {
  std::string root;  // "E:\", "\\nas\Backups" or a folder path
  OpenEnum<PlaceKind> kind;
  std::string label;   // the place's shown name
  std::string folder;  // the backup folder's name under root; empty: the default name
  // The identity of the volume the place was picked on; nothing when the machine could not
  // tell it (a share, a place saved before it was kept): then any volume at root is the place.
  std::optional<std::string> volume = std::nullopt;
  bool operator==(const Dest&) const = default;
};

// The result of one phone copy.
struct PhoneRun {
  std::string name;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t kept = 0;
  uint64_t media = 0;
  std::string oldest;  // "YYYY-MM" or empty
  std::string newest;
  uint64_t also_in_backup = 0;
  std::string folder;
  uint64_t on_phone_files = 0;
  uint64_t on_phone_bytes = 0;
  uint64_t storage_total = 0;
  uint64_t storage_free = 0;
  std::string problem;  // empty when the copy went well
  std::vector<std::string> errors;
  bool operator==(const PhoneRun&) const = default;
};

// One remembered phone.
struct PhoneSetting {
  std::string key;
  std::string name;
  OpenEnum<PhoneKind> kind;
  std::string folder;  // under the backup folder's "Phones"
  bool on = false;     // copy by itself
  int64_t last_ok = 0;
  int64_t last_try = 0;
  PhoneRun last;
  bool operator==(const PhoneSetting&) const = default;
};

// The user's choices.
struct Settings {
  std::string mode = "all";
  std::vector<std::string> picked;
  std::vector<std::string> extra;
  std::optional<Dest> dest;
  bool eject_after = false;
  bool watch_drive = true;
  std::string freq = "daily";
  uint32_t every_hours = 4;
  std::vector<uint8_t> days = {1, 3, 5};
  std::string month_mode = "day";
  uint8_t month_day = 1;
  uint8_t month_nth = 1;
  uint8_t month_wday = 6;
  std::vector<std::string> dates;
  uint32_t at_min = 1200;
  bool setup_done = false;
  uint32_t terms_accepted = 0;
  std::vector<PhoneSetting> phones;
  bool cloud_fetch = true;
  // When the schedule in force was made (Unix seconds): the end of the first-run setup, or
  // the latest change of the schedule since. Nothing before, and in files written before it
  // was kept; no slot before it was ever planned.
  std::optional<int64_t> planned = std::nullopt;
  bool operator==(const Settings&) const = default;
};

// One history record: a backup or a phone copy, finished or failed.
struct Run {
  int64_t when = 0;
  bool ok = false;
  OpenEnum<RunKind> kind;
  std::string message;
  std::string dest;
  std::string snapshot;
  uint64_t files_new = 0;
  uint64_t files_changed = 0;
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
  uint64_t bytes_added = 0;
  double seconds = 0;
  std::vector<std::string> problems;  // the first 1,000 notes
  bool ejected = false;
  std::vector<PhoneRun> phones;
  // The backup folder the run went into (the place's root and the folder on it); empty when
  // the run never got to one. Every record this program writes says it; nothing in records
  // written without it (before runs named it, or by another program of the same format).
  std::optional<std::string> place = std::nullopt;
  // A finished backup's files and folders left out for trouble (a copy that failed, a folder
  // that could not be read), each with its note among `problems`. 0 in older records.
  uint64_t missed_files = 0;
  uint64_t missed_folders = 0;
  uint64_t more_problems = 0;  // notes beyond those kept in `problems`
  bool operator==(const Run&) const = default;
};

// What the last backup into one backup folder copied.
struct FolderRecent {
  std::string dir;
  int64_t when = 0;
  std::vector<std::string> copied;
  bool operator==(const FolderRecent&) const = default;
};

// What the last backup copied, and what the last backups into other folders copied (newest
// first), so that going back to a folder still shows what its own last backup copied.
struct Recent {
  std::string dir;
  int64_t when = 0;
  std::vector<std::string> copied;
  std::optional<std::vector<FolderRecent>> elsewhere = std::nullopt;  // nothing while none is
  bool operator==(const Recent&) const = default;
};

template <>
struct JsonFields<Dest> {
  static constexpr std::string_view kName = "struct Dest";
  static constexpr auto kFields = std::make_tuple(
      field("root", &Dest::root), field("kind", &Dest::kind), field("label", &Dest::label),
      field("folder", &Dest::folder), field_when_set("volume", &Dest::volume));
};

template <>
struct JsonFields<PhoneRun> {
  static constexpr std::string_view kName = "struct PhoneRun";
  static constexpr auto kFields = std::make_tuple(
      field("name", &PhoneRun::name), field("files", &PhoneRun::files),
      field("bytes", &PhoneRun::bytes), field("kept", &PhoneRun::kept),
      field("media", &PhoneRun::media), field("oldest", &PhoneRun::oldest),
      field("newest", &PhoneRun::newest), field("also_in_backup", &PhoneRun::also_in_backup),
      field("folder", &PhoneRun::folder), field("on_phone_files", &PhoneRun::on_phone_files),
      field("on_phone_bytes", &PhoneRun::on_phone_bytes),
      field("storage_total", &PhoneRun::storage_total),
      field("storage_free", &PhoneRun::storage_free), field("problem", &PhoneRun::problem),
      field("errors", &PhoneRun::errors));
};

template <>
struct JsonFields<PhoneSetting> {
  static constexpr std::string_view kName = "struct PhoneSetting";
  static constexpr auto kFields = std::make_tuple(
      field("key", &PhoneSetting::key), field("name", &PhoneSetting::name),
      field("kind", &PhoneSetting::kind), field("folder", &PhoneSetting::folder),
      field("on", &PhoneSetting::on), field("last_ok", &PhoneSetting::last_ok),
      field("last_try", &PhoneSetting::last_try), field("last", &PhoneSetting::last));
};

template <>
struct JsonFields<Settings> {
  static constexpr std::string_view kName = "struct Settings";
  static constexpr auto kFields = std::make_tuple(
      field("mode", &Settings::mode), field("picked", &Settings::picked),
      field("extra", &Settings::extra), field("dest", &Settings::dest),
      field("eject_after", &Settings::eject_after), field("watch_drive", &Settings::watch_drive),
      field("freq", &Settings::freq), field("every_hours", &Settings::every_hours),
      field("days", &Settings::days), field("month_mode", &Settings::month_mode),
      field("month_day", &Settings::month_day), field("month_nth", &Settings::month_nth),
      field("month_wday", &Settings::month_wday), field("dates", &Settings::dates),
      field("at_min", &Settings::at_min), field("setup_done", &Settings::setup_done),
      field("terms_accepted", &Settings::terms_accepted), field("phones", &Settings::phones),
      field("cloud_fetch", &Settings::cloud_fetch), field_when_set("planned", &Settings::planned));
};

template <>
struct JsonFields<Run> {
  static constexpr std::string_view kName = "struct Run";
  static constexpr auto kFields = std::make_tuple(
      field("when", &Run::when), field("ok", &Run::ok), field("kind", &Run::kind),
      field("message", &Run::message), field("dest", &Run::dest), field("snapshot", &Run::snapshot),
      field("files_new", &Run::files_new), field("files_changed", &Run::files_changed),
      field("total_files", &Run::total_files), field("total_bytes", &Run::total_bytes),
      field("bytes_added", &Run::bytes_added), field("seconds", &Run::seconds),
      field("problems", &Run::problems), field("ejected", &Run::ejected),
      field("phones", &Run::phones), field_when_set("place", &Run::place),
      field("missed_files", &Run::missed_files), field("missed_folders", &Run::missed_folders),
      field("more_problems", &Run::more_problems));
};

template <>
struct JsonFields<FolderRecent> {
  static constexpr std::string_view kName = "struct FolderRecent";
  static constexpr auto kFields =
      std::make_tuple(field("dir", &FolderRecent::dir), field("when", &FolderRecent::when),
                      field("copied", &FolderRecent::copied));
};

template <>
struct JsonFields<Recent> {
  static constexpr std::string_view kName = "struct Recent";
  static constexpr auto kFields = std::make_tuple(
      field("dir", &Recent::dir), field("when", &Recent::when), field("copied", &Recent::copied),
      field_when_set("elsewhere", &Recent::elsewhere));
};

}  // namespace hv
