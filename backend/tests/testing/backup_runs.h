// Backups run straight on the test's thread, for tests that back up the same tree again and
// again. Header only: the engine is linked by the test binaries that use it, not by hv_testing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/backup_run.h"
#include "records/history.h"
#include "records/settings_file.h"

namespace hv::testing {

// Saves the removable drive E: as the backup place, backing up `mode` with `picked`.
inline void save_usb_place(const std::string& mode, std::vector<std::string> picked = {},
                           Dest dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""}) {
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.mode = mode;
    s.picked = picked;
    s.dest = dest;
    return {};
  }));
}

// One backup on this thread, as the job thread would run it; its history record.
inline Run back_up(const BackupOptions& options = {}) {
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {}, options);
  Job job = state.job->copy();
  EXPECT_TRUE(job.result) << job.error.value_or("");
  return load_history().at(0);
}

}  // namespace hv::testing
