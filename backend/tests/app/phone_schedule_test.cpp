// The scheduler's phone pass with the real phone job on a described phone and a clock of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jobs/job_control.h"
#include "phones/phone_backup_run.h"
#include "phones/phone_discovery.h"
#include "phones/phone_pc.h"
#include "phones/phone_settings.h"
#include "platform/clock.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "schedule/scheduler.h"

namespace hv {
namespace {

using hv::testing::PhonePc;
using nlohmann::json;

// A backup place where the backup folder cannot be made fails every phone job; once the phone
// is remembered, each failure counts as a try, so the scheduler waits before the next.
TEST(PhoneSchedule, AFailedJobHoldsTheSchedulerOff) {
  platform::ManualClock clock(1'780'000'000'000);
  platform::ScopedClock use_clock(clock);
  PhonePc pc(json::object(),
             json{{"faults", {{{"path", "E:\\Ann's Backup"}, {"op", "create_dir"}, {"code", 5}}}}});
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.setup_done = true;
    s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    return {};
  }));
  std::vector<PluggedPhone> plugged = list_plugged_phones();
  ASSERT_EQ(plugged.size(), 1u);
  const std::string key = plugged[0].key;
  ASSERT_TRUE(set_phone(key, true));

  std::vector<std::function<void()>> jobs;
  ScopedThreadStarter held([&](std::function<void()> work) { jobs.push_back(std::move(work)); });
  PhoneHooks hooks;
  hooks.list_plugged_phones = [] {
    std::vector<PhoneHooks::Plugged> out;
    for (const PluggedPhone& p : list_plugged_phones()) out.push_back({p.key, p.id});
    return out;
  };
  hooks.phone_ready = [](const std::string& id) { return phone_ready(id) > 0; };
  hooks.run_phone_backup = run_phone_backup;
  AppState state = new_app_state();
  auto tick = [&] {
    scheduler_tick(state, hooks);
    for (auto& work : jobs) work();
    bool started = !jobs.empty();
    jobs.clear();
    return started;
  };
  // A look every minute for two hours, with no backup due: a phone job only after each wait.
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.freq = "manual";
    return {};
  }));
  int started = 0;
  for (int minute = 0; minute < 120; ++minute) {
    if (tick()) ++started;
    clock.advance_ms(60'000);
  }
  EXPECT_EQ(started, 4);  // minutes 0, 31, 62 and 93
  std::vector<hv::Run> history = load_history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_TRUE(history[0].message.starts_with("Could not make the backup folder E:\\Ann's Backup: "))
      << history[0].message;
  EXPECT_EQ(load_settings().phones.at(0).last_try, 1'780'000'000 + 93 * 60);
}

}  // namespace
}  // namespace hv
