// The data report's lines about what is plugged in: phones and the other drives.
#pragma once

#include <chrono>
#include <vector>

#include "report/report.h"
#include "report/report_build.h"
#include "report/report_lines.h"

namespace hv {

// A line for each phone `list_phones` gives, or one saying none is plugged in.
void add_phone_lines(Report& report, const PhoneLister& list_phones);

// A line for each drive other than the system's and the backup's that holds top-level folders
// the backup leaves out, in the order of list_drives. Each drive's room and top-level folders
// are waited for until `by`, all side by side; past it, what its last look found while that
// look is not stale, else the drive has no line (RememberedRuns).
std::vector<ReportLine> other_drive_lines(const ReportInputs& in,
                                          std::chrono::steady_clock::time_point by);

}  // namespace hv
