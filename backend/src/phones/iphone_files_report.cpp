/*
 * Appends text lines to one report string by asking an iPhone's file service for its storage, its
 * root folder and the folders under /DCIM, in that order. Each request goes through afc_step,
 * which gets a usable client from the session and runs the request under its own limit. The steps
 * share only the session and the output string, so one that fails does not keep the next from
 * running. A connection found closed is reopened by whichever request comes next.
 */
#include "phones/iphone_files_report.h"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "phones/apple_link.h"

namespace hv {

namespace dl = device_link;

namespace {

constexpr size_t kMostTopNames = 12;
constexpr size_t kMostNotes = 12;
constexpr size_t kMostExamples = 3;

// One request on the session under `seconds`: its value or the text to show.
template <class Step>
auto afc_step(AfcSession& afc, uint64_t seconds, Step step) {
  using Value =
      std::decay_t<decltype(step(std::declval<dl::AfcClient&>(), dl::Deadline{}).value())>;
  // Taken before the timed part, so reopening the connection does not use up the request's own
  // seconds.
  auto client = afc.client();
  if (!client) return Result<Value>(fail(client.error()));
  return with_timeout(seconds, [&](dl::Deadline d) { return step(**client, d); });
}

// Entries that not_dot_entry turns down are dropped here, so they reach neither the folder walk
// nor the file counts.
Result<std::vector<std::string>> read_dir(AfcSession& afc, uint64_t seconds,
                                          const std::string& path) {
  auto names = afc_step(afc, seconds, [&](dl::AfcClient& client, dl::Deadline d) {
    return dl::afc_read_dir(client, path, d);
  });
  if (!names) return fail(names.error());
  std::vector<std::string> out;
  for (auto& name : *names) {
    if (dl::not_dot_entry(name)) out.push_back(std::move(name));
  }
  return out;
}

// Bytes as decimal gigabytes with one decimal, rounded: "47.5".
std::string gb_one_decimal(uint64_t bytes) {
  constexpr uint64_t kTenth = 100'000'000;
  // Rounds on the remainder instead of adding half to the bytes first, which could overflow near
  // the top of the range. 47,450,000,000 bytes give 474 tenths with 50,000,000 left over, so 475
  // and "47.5".
  uint64_t tenths = bytes / kTenth + (bytes % kTenth >= kTenth / 2 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string joined(const std::vector<std::string>& items, size_t most) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < most; ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// A failed request leaves the storage line out, with no error text.
void append_storage(AfcSession& afc, const AppleLimits& limits, std::string& out) {
  auto info = afc_step(afc, limits.storage, [](dl::AfcClient& client, dl::Deadline d) {
    return dl::afc_device_info(client, d);
  });
  if (!info) return;
  // The sizes are unsigned: with more free than total, the subtraction would wrap to a huge
  // number, so used is shown as 0.
  uint64_t used = info->free_bytes > info->total_bytes ? 0 : info->total_bytes - info->free_bytes;
  out += "   storage: " + gb_one_decimal(used) + " GB used of " +
         gb_one_decimal(info->total_bytes) + " GB\n";
}

void append_top_folders(AfcSession& afc, const AppleLimits& limits, std::string& out) {
  auto names = read_dir(afc, limits.top_folders, "/");
  if (names) out += "   top folders: " + joined(*names, kMostTopNames) + "\n";
}

struct CameraCount {
  uint64_t total = 0;
  std::vector<std::string> notes;
  std::vector<std::string> examples;
};

// Adds exactly one note per folder, listed or failed, which lets append_camera work out how many
// folders it left out from the number of notes.
void count_folder(AfcSession& afc, const AppleLimits& limits, const std::string& folder,
                  CameraCount& count) {
  auto names = read_dir(afc, limits.dcim_folder, "/DCIM/" + folder);
  if (!names) {
    count.notes.push_back("DCIM/" + folder + ": could not list (" + names.error() + ")");
    return;
  }
  count.total += names->size();
  // Examples come from the first folder that has entries; an empty or failed one leaves the choice
  // to the next.
  if (count.examples.empty()) {
    count.examples.assign(
        names->begin(), names->begin() + static_cast<long>(std::min(names->size(), kMostExamples)));
  }
  count.notes.push_back("DCIM/" + folder + ": " + std::to_string(names->size()) + " files");
}

void append_camera(AfcSession& afc, const AppleLimits& limits, std::string& out) {
  auto folders = read_dir(afc, limits.camera_folder, "/DCIM");
  if (!folders) {
    out += "   DCIM: could not list it (" + folders.error() + ")\n";
    return;
  }
  CameraCount count;
  for (const auto& folder : *folders) count_folder(afc, limits, folder, count);
  out += "   DCIM: " + std::to_string(folders->size()) + " folder(s), " +
         std::to_string(count.total) + " photo and video files in all\n";
  for (size_t i = 0; i < count.notes.size() && i < kMostNotes; ++i) {
    out += "      " + count.notes[i] + "\n";
  }
  // With 15 folders, 12 get a line and this one says "... and 3 more folders"; the total still
  // covers those 3.
  if (count.notes.size() > kMostNotes) {
    out += "      ... and " + std::to_string(count.notes.size() - kMostNotes) + " more folders\n";
  }
  if (!count.examples.empty()) out += "      e.g. " + joined(count.examples, kMostExamples) + "\n";
  out += count.total == 0
             ? "   RESULT: this way also sees no photos (they may be in iCloud only: Settings, "
               "Photos, Optimize iPhone Storage).\n"
             : "   RESULT: this way CAN see the photos.\n";
}

}  // namespace

// The pointer is to the session's own member, so a later reopening replaces the client behind it.
// After a failed reopening the socket is still empty, and the next call tries again.
Result<dl::AfcClient*> AfcSession::client() {
  if (!client_.connection.socket) {
    auto reopened = reopen_();
    if (!reopened) return fail(reopened.error());
    client_ = std::move(*reopened);
  }
  return &client_;
}

void iphone_files_report(AfcSession& afc, std::string& out) {
  const AppleLimits limits = apple_limits();
  append_storage(afc, limits, out);
  append_top_folders(afc, limits, out);
  append_camera(afc, limits, out);
}

}  // namespace hv
