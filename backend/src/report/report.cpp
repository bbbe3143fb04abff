/*
 * Writes the report as JSON and supplies the small builders that its lines are made with. Each
 * builder takes a line by value and hands it back, so a caller passing std::move(line) chains
 * calls without copying the texts, and must use the returned line from then on.
 */
#include "report/report.h"

namespace hv {

using Json = nlohmann::ordered_json;

// Unset texts are written as empty strings, so the page finds the same keys on every line.
Json to_json(const ReportLine& line) {
  Json facts = Json::array();
  // Pairs in an array rather than an object, because a label may repeat: Pictures can have several
  // "Phone photos" facts, and their order must hold.
  for (const auto& [label, value] : line.facts) facts.push_back(Json::array({label, value}));
  Json out = Json::object();
  // ordered_json keeps keys in the order they are added, so the order of these calls is the order
  // in the output.
  out.emplace("section", line.section);
  out.emplace("kind", line.kind);
  out.emplace("title", line.title);
  out.emplace("summary", line.summary);
  out.emplace("text", line.text);
  out.emplace("facts", std::move(facts));
  out.emplace("path", line.path);
  out.emplace("action", line.action);
  out.emplace("arg", line.arg);
  out.emplace("label", line.label);
  return out;
}

Json to_json(const Report& report) {
  Json lines = Json::array();
  for (const ReportLine& line : report.lines) lines.push_back(to_json(line));
  Json out = Json::object();
  out.emplace("made", report.made);
  out.emplace("seconds", report.seconds);
  out.emplace("total_files", report.total_files);
  out.emplace("total_bytes", report.total_bytes);
  // Without a backup place the key stays, with null as its value.
  out.emplace("backup", report.backup ? to_json(*report.backup) : Json(nullptr));
  out.emplace("lines", std::move(lines));
  return out;
}

ReportLine report_line(std::string section, std::string kind, std::string title,
                       std::string summary) {
  ReportLine line;
  line.section = std::move(section);
  line.kind = std::move(kind);
  line.title = std::move(title);
  line.summary = std::move(summary);
  return line;
}

ReportLine info_line(std::string section, std::string title, std::string summary) {
  return report_line(std::move(section), "info", std::move(title), std::move(summary));
}

ReportLine phone_line(std::string kind, std::string title, std::string summary) {
  return report_line("phones", std::move(kind), std::move(title), std::move(summary));
}

// Replaces any text set earlier, so the last call wins.
ReportLine set_line_text(ReportLine line, std::string text) {
  line.text = std::move(text);
  return line;
}

ReportLine set_line_path(ReportLine line, std::string path) {
  line.path = std::move(path);
  return line;
}

ReportLine set_line_action(ReportLine line, std::string action, std::string arg,
                           std::string label) {
  line.action = std::move(action);
  line.arg = std::move(arg);
  line.label = std::move(label);
  return line;
}

// Appends without looking for an equal label, so calling twice gives two facts.
ReportLine add_line_fact(ReportLine line, std::string label, std::string value) {
  line.facts.emplace_back(std::move(label), std::move(value));
  return line;
}

ReportLine add_line_fact_if_set(ReportLine line, std::string label, std::string value) {
  if (value.empty()) return line;
  return add_line_fact(std::move(line), std::move(label), std::move(value));
}

}  // namespace hv
