// The data report: what on this PC is in the backup and what is not, with the backup place and
// an estimate of the next backup. The records here are what the page receives; the lines are
// made with the builders below, each taking a line and returning it so calls chain.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "util/json_record.h"

namespace hv {

// The backup place and the next-backup estimate. Field order is the key order of its JSON.
struct ReportBackup {
  std::string name;   // last component of the backup folder's path; "" when it has none
  std::string path;   // the backup folder's full path
  std::string place;  // the place's label, or its root when the label is empty
  bool present = false;
  bool exists = false;  // the backup folder is a folder; false when not present
  // Bytes under the backup folder; 0 when it does not exist; none (null) when not known: not
  // measured within the page's wait, nor before.
  std::optional<uint64_t> used = 0;
  uint64_t free = 0;    // 0 when not present
  int64_t last_ok = 0;  // when of the newest good history record; 0 when none
  // What the next backup would copy and download; all 0 when no estimate ran.
  uint64_t next_files = 0;
  uint64_t next_bytes = 0;
  uint64_t fetch_files = 0;
  uint64_t fetch_bytes = 0;
  bool operator==(const ReportBackup&) const = default;
};

template <>
struct JsonFields<ReportBackup> {
  static constexpr std::string_view kName = "struct ReportBackup";
  static constexpr auto kFields = std::make_tuple(
      field("name", &ReportBackup::name), field("path", &ReportBackup::path),
      field("place", &ReportBackup::place), field("present", &ReportBackup::present),
      field("exists", &ReportBackup::exists), field("used", &ReportBackup::used),
      field("free", &ReportBackup::free), field("last_ok", &ReportBackup::last_ok),
      field("next_files", &ReportBackup::next_files),
      field("next_bytes", &ReportBackup::next_bytes),
      field("fetch_files", &ReportBackup::fetch_files),
      field("fetch_bytes", &ReportBackup::fetch_bytes));
};

// One line of the report. A text that is not set is empty.
struct ReportLine {
  std::string section;  // "pc", "cloud", "email", "business", "phones", "drives" or "note"
  std::string kind;     // "ok", "warn" or "info"
  std::string title;
  std::string summary;
  std::string text;
  std::vector<std::pair<std::string, std::string>> facts;  // (label, value), in order added
  std::string path;
  std::string action;  // "", "add", "fetch", "phone" or "phones"
  std::string arg;
  std::string label;  // the button's caption
  bool operator==(const ReportLine&) const = default;
};

// One build of the report.
struct Report {
  int64_t made = 0;          // Unix seconds when the build finished
  double seconds = 0;        // how long the build took
  uint64_t total_files = 0;  // what the estimate's scan saw; 0 when no estimate ran
  uint64_t total_bytes = 0;
  std::optional<ReportBackup> backup;  // none without a backup place
  std::vector<ReportLine> lines;       // in the order built, never re-sorted
  bool operator==(const Report&) const = default;
};

// JSON with the keys in field order; facts are [label, value] pairs.
nlohmann::ordered_json to_json(const ReportLine& line);
nlohmann::ordered_json to_json(const Report& report);

ReportLine report_line(std::string section, std::string kind, std::string title,
                       std::string summary);
ReportLine info_line(std::string section, std::string title, std::string summary);
ReportLine phone_line(std::string kind, std::string title, std::string summary);
ReportLine set_line_text(ReportLine line, std::string text);
ReportLine set_line_path(ReportLine line, std::string path);
ReportLine set_line_action(ReportLine line, std::string action, std::string arg, std::string label);
ReportLine add_line_fact(ReportLine line, std::string label, std::string value);
// As add_line_fact, but an empty value leaves the line as it was.
ReportLine add_line_fact_if_set(ReportLine line, std::string label, std::string value);

}  // namespace hv
