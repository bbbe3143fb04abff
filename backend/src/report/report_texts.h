// How the data report words numbers, dates and months, and how it compares folder paths. All
// pure; dates use the local time zone (TZ) but never the process locale, so the words are
// always English.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/size_texts.h"  // thousands_text

namespace hv {

// "1 file", otherwise "{n} files" with thousands_text(n) (records/size_texts.h).
std::string count_text(uint64_t files);

// A Unix time as its local date: "Today", "Yesterday", "March 5" within the current year,
// "March 5, 2023" otherwise (also for a date after today); "" when the time has no date.
std::string day_text(int64_t unix_seconds);

// A month key "2024-03" as "March 2024"; any key whose part after the first "-" is not a whole
// number from 1 to 12 comes back unchanged.
std::string month_text(std::string_view key);

// The comparison key of a folder path: invalid UTF-8 as U+FFFD, "/" as "\", every trailing
// "\" removed, lower-cased by the full Unicode rules.
std::string folder_key(std::string_view path);

// A Unix time as its local date and time, "March 5 at 2:07 PM"; "" when it has no date.
std::string day_time_text(int64_t unix_seconds);

// Whether the path is one of the folders or lies inside one of them.
bool is_in_backup(const std::vector<std::string>& folders, std::string_view path);

// Stable sort by the names' Unicode lower-case forms, code point by code point.
void sort_folder_names(std::vector<std::string>& names);

}  // namespace hv
