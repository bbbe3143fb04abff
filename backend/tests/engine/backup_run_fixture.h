// The backup run's tests on Ann's PC: her documents backed up to drive E, each run on the
// test's thread as the job thread would run it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/backup_run.h"
#include "records/settings_file.h"
#include "testing/temp_pc.h"

namespace hv::testing {

inline constexpr char kBackup[] = "E:\\Ann's Backup";
inline constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";

class BackupRunTest : public ::testing::Test {
 protected:
  explicit BackupRunTest(const nlohmann::json& patch = nlohmann::json::object()) : pc_(patch) {}

  void save_place(Dest dest, bool eject_after = false) {
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.mode = "pick";
      s.picked = {"Documents"};
      s.dest = dest;
      s.eject_after = eject_after;
      return {};
    }));
  }
  void save_usb() { save_place({"E:\\", PlaceKind::kRemovable, "Backup", ""}); }

  // Runs one backup on this thread, as the job thread would.
  AppState run(const PhoneStep& phones = {}) {
    AppState state = new_app_state();
    state.job->with([](Job& j) {
      j.running = true;
      j.kind = JobKind::kBackup;
      j.phase = "Checking space";
    });
    run_backup(state, phones);
    EXPECT_FALSE(state.job->copy().running);
    return state;
  }
  std::string error_of(const AppState& s) { return s.job->copy().error.value_or("(none)"); }

  testing::TempPc pc_;
};

}  // namespace hv::testing
