/*
 * Appends a run's changes under one mutex, keeping copies and moves in one ordered list.
 */
#include "engine/run_changes.h"

#include <utility>

namespace hv {

// A single zero time marks the whole run's track lost; the copy is still listed.
void RunChanges::copied(size_t item, uint64_t size, uint64_t time) {
  std::lock_guard lock(mu_);
  if (time == 0) lost_ = true;
  changes_.push_back({size, time, static_cast<uint32_t>(item), false});
}

// Item is read before moves_ grows, so the first move gets index 0.
void RunChanges::moved(std::string from, std::string to) {
  std::lock_guard lock(mu_);
  changes_.push_back({0, 0, static_cast<uint32_t>(moves_.size()), true});
  moves_.push_back({std::move(from), std::move(to)});
}

void RunChanges::set_removed(std::string path) {
  std::lock_guard lock(mu_);
  removed_sets_.push_back(std::move(path));
}

void RunChanges::lose_track() {
  std::lock_guard lock(mu_);
  lost_ = true;
}

}  // namespace hv
