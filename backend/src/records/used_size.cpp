/*
 * Measures a folder's size by walking it, and reuses the result for a while. used_size_by runs
 * backup_used_size through RememberedRuns with a deadline; that calls cached_used_size, which
 * looks in one shared slot and falls back to measure_folder. The slot holds one folder's size, so
 * storing another folder's replaces it.
 */
#include "records/used_size.h"

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "util/remembered_runs.h"
#include "util/win_path.h"

namespace hv {
namespace {

struct Measured {
  std::string folder;
  uint64_t size = 0;
};

bool same_folder(std::string_view a, std::string_view b) {
  return path_root(a) == path_root(b) && path_components(a) == path_components(b);
}

uint64_t measure_folder(std::string_view folder) {
  platform::Files& machine = platform::files();
  uint64_t total = 0;
  std::vector<std::string> stack{std::string(folder)};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto entries = machine.list_dir(dir, false);
    if (!entries) continue;
    for (const platform::FileInfo& entry : *entries) {
      // A link adds its own entry's size; entering a junction that points to a parent folder would
      // keep the walk from ending.
      if (entry.is_dir() && !entry.is_link()) {
        stack.push_back(join_path(dir, entry.name));
      } else {
        total += entry.size;
      }
    }
  }
  return total;
}

}  // namespace

uint64_t cached_used_size(std::string_view folder,
                          const std::function<uint64_t(std::string_view)>& measure) {
  CacheSlot& slot = used_size_slot();
  auto& clock = platform::clock();
  if (auto entry = slot.get<Measured>(); entry && same_folder(entry->value->folder, folder)) {
    // Division drops the part second: an age of 299,999 ms counts as 299 and is reused, 300,000 ms
    // is not.
    int64_t age_seconds = (clock.monotonic_ms() - entry->stored_ms) / 1000;
    if (age_seconds <= kUsedSizeReuseSeconds) return entry->value->size;
  }
  // Taken before the walk, so that put can tell whether the slot was forgotten while measuring.
  uint64_t epoch = slot.epoch();
  uint64_t size = measure(folder);
  slot.put(std::make_shared<const Measured>(Measured{std::string(folder), size}),
           clock.monotonic_ms(), epoch);
  return size;
}

uint64_t backup_used_size(std::string_view folder) {
  return cached_used_size(folder, measure_folder);
}

std::optional<uint64_t> used_size_by(std::string_view folder,
                                     std::chrono::steady_clock::time_point by) {
  static RememberedRuns<uint64_t> measures;
  // The lambda owns its copy of the name, since the measure may still run after this call has
  // returned and the caller's view is gone.
  auto size = measures.run(std::string(folder), by, platform::volumes().volume_limit(),
                           [folder = std::string(folder)] { return backup_used_size(folder); });
  if (!size) return std::nullopt;
  return size->value;
}

}  // namespace hv
