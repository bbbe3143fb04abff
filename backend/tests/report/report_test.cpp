/*
 * Checks how report lines are put together and how a report is turned into JSON. The builders take
 * a line and hand it back, so calls can be nested; to_json then writes the records with a fixed
 * key order, which the tests compare as whole lists so that an added, lost or moved key shows up.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/strict_json.h"

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

// Relies on ordered_json, which iterates in insertion order; the plain json type would return the
// keys sorted and hide a change of order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(ReportLines, BuildersChainAndFactsKeepTheirOrder) {
  // Read this from the inside out: report_line runs first, then text, path, the three facts and
  // last the action. The facts therefore arrive as "Last changed", "Kept in", "Files".
  ReportLine line = set_line_action(
      add_line_fact_if_set(
          add_line_fact(add_line_fact_if_set(
                            set_line_path(set_line_text(report_line("pc", "warn", "Music", "s"),
                                                        "This folder is not in the backup."),
                                          "C:\\Users\\Ann\\Music"),
                            "Last changed", ""),
                        "Kept in", ""),
          "Files", "12"),
      "add", "C:\\Users\\Ann\\Music", "Add it");
  EXPECT_EQ(line.section, "pc");
  EXPECT_EQ(line.kind, "warn");
  EXPECT_EQ(line.title, "Music");
  EXPECT_EQ(line.summary, "s");
  EXPECT_EQ(line.text, "This folder is not in the backup.");
  EXPECT_EQ(line.path, "C:\\Users\\Ann\\Music");
  // The empty value given to add_line_fact_if_set is left out; add_line_fact keeps it.
  using Facts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(line.facts, (Facts{{"Kept in", ""}, {"Files", "12"}}));
  EXPECT_EQ(line.action, "add");
  EXPECT_EQ(line.arg, "C:\\Users\\Ann\\Music");
  EXPECT_EQ(line.label, "Add it");

  // The shortcuts each fix one field: info_line takes the section and sets the kind, phone_line
  // takes the kind and sets the section.
  EXPECT_EQ(info_line("note", "t", "s"), report_line("note", "info", "t", "s"));
  EXPECT_EQ(phone_line("ok", "t", "s"), report_line("phones", "ok", "t", "s"));
}

TEST(ReportJson, KeysComeInRecordOrder) {
  Report report;
  report.made = 1'700'000'000;
  report.seconds = 2.5;
  report.lines.push_back(add_line_fact(info_line("note", "t", "s"), "Size", "2 MB"));
  Json json = to_json(report);
  EXPECT_EQ(keys(json), (std::vector<std::string>{"made", "seconds", "total_files", "total_bytes",
                                                  "backup", "lines"}));
  // A report without a backup still has the key, with null as its value.
  EXPECT_TRUE(json["backup"].is_null());
  EXPECT_EQ(keys(json["lines"][0]),
            (std::vector<std::string>{"section", "kind", "title", "summary", "text", "facts",
                                      "path", "action", "arg", "label"}));
  // A fact is a two-element array and not an object member, so facts keep their order and could
  // repeat a name.
  EXPECT_EQ(dump_compact(json["lines"][0]["facts"]), R"([["Size","2 MB"]])");
  EXPECT_EQ(json["seconds"], 2.5);

  // The JSON is a copy made earlier, so it has to be built again after the backup is filled in.
  report.backup.emplace();
  report.backup->last_ok = -5;
  report.backup->fetch_bytes = 7;
  json = to_json(report);
  EXPECT_EQ(keys(json["backup"]),
            (std::vector<std::string>{"name", "path", "place", "present", "exists", "used", "free",
                                      "last_ok", "next_files", "next_bytes", "fetch_files",
                                      "fetch_bytes"}));
  EXPECT_EQ(json["backup"]["last_ok"], -5);
  EXPECT_EQ(json["backup"]["fetch_bytes"], 7);
}

TEST(ReportJson, TextThatIsNotUtf8IsWrittenAsReplacement) {
  // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on such text by default. It
  // has to come out as U+FFFD, the three bytes EF BF BD.
  ReportLine line = report_line("drives", "warn", "Photos\xff", "");
  EXPECT_EQ(dump_compact(to_json(line)["title"]), "\"Photos\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace hv
