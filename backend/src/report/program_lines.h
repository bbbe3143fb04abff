// The data report's lines about what programs keep on this PC: mail and company files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/report.h"
#include "report/report_lines.h"
#include "sources/known_folders.h"

namespace hv {

// A folder holding company files, and how many.
struct FolderCount {
  std::string folder;
  uint64_t count = 0;
};

// The Outlook lines: each mail-file folder with its files, else one line when the mail is
// kept by the mail company.
void add_outlook_lines(Report& report, const ReportInputs& in);

// The Thunderbird line, when its profiles are on this PC.
void add_thunderbird_line(Report& report, const ReportInputs& in);

// The folders under Documents, the Desktop and the public Documents holding company files,
// searched a few levels deep for a few seconds at most.
std::vector<FolderCount> find_company_files(const std::vector<PcFolder>& known);

// A line for each folder `find_company_files` found.
void add_company_file_lines(Report& report, const ReportInputs& in,
                            const std::vector<FolderCount>& found);

}  // namespace hv
