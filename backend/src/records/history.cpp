/*
 * Keeps the run history and the record of recent copies as JSON files. A change to the history
 * takes history_mutex against this process's other threads, then RecordLock against other
 * programs, and holds both from the read to the replacement, so no other change slips in between.
 * write_recent uses the RecordLock alone. The damaged flag from the read travels to
 * replace_record_file with the new text, while the load functions drop it and hand out just the
 * value.
 */
#include "records/history.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "caches/caches.h"
#include "records/now.h"
#include "records/record_file.h"
#include "records/settings_file.h"
#include "util/json_record.h"
#include "util/strict_json.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// The history holds every note of every run, so it may grow past the usual read limit; a
// refused read would show as an empty history and the next append would drop all of it.
constexpr size_t kNoReadLimit = std::numeric_limits<size_t>::max();

// The shortest text that reads back as the same double, always with a fraction or exponent
// ("7.0", "83.5", "1e+20"). A value that is not finite is written as 0, since the reader
// refuses null and one such record would make the whole history unreadable.
std::string seconds_text(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), seconds);
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::mutex& history_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string history_path() { return join_path(app_data_dir(), "history.json"); }
std::string recent_path() { return join_path(app_data_dir(), "recent.json"); }

std::vector<Run> load_history() {
  return read_record_file<std::vector<Run>>(history_path(), kNoReadLimit).value;
}

void append_history(const Run& run, IndexAfterRun index) {
  // Comes before the record is written and does not depend on it: the folder has changed even if
  // the write fails.
  if (index == IndexAfterRun::kDropped) clear_search_index();
  std::lock_guard lock(history_mutex());
  const std::string path = history_path();
  RecordLock other_programs(path);
  StoredRecord<std::vector<Run>> stored = read_record_file<std::vector<Run>>(path, kNoReadLimit);
  std::vector<Run>& runs = stored.value;
  runs.insert(runs.begin(), run);
  // A full history of 500 becomes 501 with the new run in front, and the cut takes the last,
  // oldest one.
  if (runs.size() > kHistoryCap) runs.resize(kHistoryCap);
  (void)replace_record_file(path, serialize_runs(runs), stored.damaged);
}

bool went_into(const Run& run, std::string_view place, const Dest& dest) {
  // A set place decides alone, so dest is looked at only in records that lack one. An old backup
  // naming just its root counts for every folder on that root.
  if (run.place) return !run.place->empty() && same_path(*run.place, place);
  if (run.dest.empty()) return true;
  if (run.kind == RunKind::kPhone) return run.dest == dest.label;
  return same_path(run.dest, dest.root);
}

std::vector<Run> runs_into(std::vector<Run> runs, std::string_view place, const Dest& dest) {
  std::erase_if(runs, [&](const Run& run) { return !went_into(run, place, dest); });
  return runs;
}

void rename_history_place(std::string_view from, std::string_view to) {
  std::lock_guard lock(history_mutex());
  const std::string path = history_path();
  RecordLock other_programs(path);
  StoredRecord<std::vector<Run>> stored = read_record_file<std::vector<Run>>(path, kNoReadLimit);
  bool changed = false;
  for (Run& run : stored.value) {
    // Records without a place are left alone: they are matched by root or label, which a folder
    // rename does not touch.
    if (!run.place || run.place->empty() || !same_path(*run.place, from)) continue;
    run.place = std::string(to);
    changed = true;
  }
  if (changed) (void)replace_record_file(path, serialize_runs(stored.value), stored.damaged);
}

std::string serialize_run(const Run& run) {
  // The ordered type keeps the fields as to_json lists them; plain nlohmann::json would sort them.
  nlohmann::ordered_json value = to_json(run);
  drop_unset_keys(run, value);
  std::string out = "{";
  for (const auto& [key, member] : value.items()) {
    if (out.size() > 1) out += ',';
    out += dump_compact(key);
    out += ':';
    // Taken from the run, not from member, so that 7 seconds gives 7.0 and an infinite value 0.0.
    out += key == "seconds" ? seconds_text(run.seconds) : dump_compact(member);
  }
  out += '}';
  return out;
}

std::string serialize_runs(const std::vector<Run>& runs) {
  std::string out = "[";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) out += ',';
    out += serialize_run(runs[i]);
  }
  out += ']';
  return out;
}

namespace {

bool is_recent_of(const FolderRecent& record, std::string_view folder) {
  return record.dir.size() == folder.size() && equals_ascii_ci(record.dir, folder);
}

}  // namespace

void write_recent(const std::string& dir, const std::vector<std::string>& copied) {
  Recent recent{.dir = dir, .when = unix_now(), .copied = copied};
  const std::string path = recent_path();
  RecordLock other_programs(path);
  StoredRecord<Recent> stored = read_record_file<Recent>(path);
  // The newest record of each other folder, newest first.
  std::vector<FolderRecent> elsewhere;
  // Records are offered newest first, so the first one for a folder wins and a full list turns
  // away the oldest. With A as the last backup, then B and C, a backup into B leaves B in front
  // and A, C elsewhere.
  auto keep = [&](FolderRecent record) {
    if (record.dir.empty() || is_recent_of(record, dir) || elsewhere.size() == kRecentElsewhere) {
      return;
    }
    for (const FolderRecent& kept : elsewhere) {
      if (is_recent_of(kept, record.dir)) return;
    }
    elsewhere.push_back(std::move(record));
  };
  Recent& old = stored.value;
  // The former head goes first, since it is newer than those in elsewhere. A missing file gives an
  // empty dir, which keep refuses.
  keep({.dir = std::move(old.dir), .when = old.when, .copied = std::move(old.copied)});
  if (old.elsewhere) {
    for (FolderRecent& record : *old.elsewhere) keep(std::move(record));
  }
  if (!elsewhere.empty()) recent.elsewhere = std::move(elsewhere);
  (void)replace_record_file(path, dump_compact(to_json(recent)), stored.damaged);
}

Recent load_recent() { return read_record_file<Recent>(recent_path()).value; }

// The head is put in the shape of the others so that one comparison serves all, and it is tried
// first.
std::optional<FolderRecent> recent_of(const Recent& recent, std::string_view folder) {
  FolderRecent last{.dir = recent.dir, .when = recent.when, .copied = recent.copied};
  if (is_recent_of(last, folder)) return last;
  if (!recent.elsewhere) return std::nullopt;
  for (const FolderRecent& record : *recent.elsewhere) {
    if (is_recent_of(record, folder)) return record;
  }
  return std::nullopt;
}

nlohmann::json phone_run_value(const PhoneRun& phone) { return nlohmann::json(to_json(phone)); }

nlohmann::json run_to_value(const Run& run) {
  nlohmann::json value(to_json(run));
  if (!std::isfinite(run.seconds)) value["seconds"] = nullptr;
  drop_unset_keys(run, value);
  return value;
}

}  // namespace hv
