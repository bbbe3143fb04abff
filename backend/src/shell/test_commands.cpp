/*
 * Gives browser tests a shifted wall clock and two extra commands. The clock is installed
 * process-wide, and the waiting command sleeps through whichever clock is current, so its waits
 * stay real even when the date is shifted. Both commands refuse bad arguments before they do
 * anything.
 */
#include "shell/test_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "updates/update_status.h"
#include "util/json_record.h"

namespace hv {
namespace {

int64_t system_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The system clock moved to another start; ages and waits are the real ones.
class ShiftedClock final : public platform::Clock {
 public:
  // The shift is taken once: for a start of 1,000,000 when the system reads 1,700,000 it is
  // -700,000, so 5,000 ms later unix_ms gives 1,005,000.
  explicit ShiftedClock(int64_t start_unix_ms) : shift_ms_(start_unix_ms - system_unix_ms()) {}
  int64_t unix_ms() override { return system_unix_ms() + shift_ms_; }
  int64_t monotonic_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep_ms(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  const int64_t shift_ms_;
};

}  // namespace

void add_test_commands(CommandTable& table) {
  table.add_async("test_wait", [](Args& args) -> std::variant<Reply, AsyncBody> {
    nlohmann::ordered_json ms = args.value("ms");
    // The type is checked only if reading the argument was not refused already, so the first
    // refusal stands. Negative numbers, fractions and strings are refused here.
    if (!args.refused() && !ms.is_number_unsigned()) args.refuse("ms", "expected a count of ms");
    if (args.refused()) return Reply::error(*args.refused());
    // Capped while still unsigned, so the later cast to int64_t cannot overflow. The answer is the
    // capped figure: 90000 waits and returns 60000.
    uint64_t wait = std::min<uint64_t>(ms.get<uint64_t>(), 60'000);
    return [wait] {
      platform::clock().sleep_ms(static_cast<int64_t>(wait));
      return Reply::value(wait);
    };
  });
  table.add_sync("test_set_update_status", [](Args& args) {
    nlohmann::ordered_json value = args.value("status");
    if (args.refused()) return Reply::error(*args.refused());
    Result<UpdateStatus, std::string> status = from_json<UpdateStatus>(value);
    if (!status) args.refuse("status", status.error());
    if (args.refused()) return Reply::error(*args.refused());
    update_status().replace(*status);
    return Reply::null();
  });
}

Result<void> install_test_clock() {
  const char* start = std::getenv("HOLVANTA_TEST_CLOCK");
  if (!start || !*start) return {};
  char* end = nullptr;
  long long ms = std::strtoll(start, &end, 10);
  // Trailing text such as "12x" leaves end on the "x" and fails.
  if (*end != '\0') return fail(std::string("HOLVANTA_TEST_CLOCK is not a number: ") + start);
  // Both live as long as the process: the clock is never put back.
  static ShiftedClock clock(ms);
  // Constructed after the clock, so it is destroyed before the clock it refers to.
  static platform::ScopedClock installed(clock);
  return {};
}

}  // namespace hv
