// The data report's lines about what is plugged in: phones and the other drives.
#pragma once

#include "report/report.h"
#include "report/report_build.h"
#include "report/report_lines.h"

namespace hv {

// A line for each phone `list_phones` gives, or one saying none is plugged in.
void add_phone_lines(Report& report, const PhoneLister& list_phones);

// A line for each drive other than the system's and the backup's that holds top-level folders
// the backup leaves out.
void add_drive_lines(Report& report, const ReportInputs& in);

}  // namespace hv
