#include "platform/host/host_eject.h"

#include <string>

#include "platform/spawn.h"
#include "util/log.h"

namespace hv::platform {
namespace {

constexpr std::string_view kNoDaemon = "Error connecting to the udisks daemon";

// Its message's last line after the last ": ", before which udisksctl names the operation, the
// device and the D-Bus error ("Error unmounting /dev/sdb1: GDBus.Error:...: target is busy").
std::string udisks_reason(std::string_view errors) {
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) {
    errors.remove_suffix(1);
  }
  if (auto line = errors.rfind('\n'); line != std::string_view::npos) {
    errors.remove_prefix(line + 1);
  }
  if (auto colon = errors.rfind(": "); colon != std::string_view::npos) {
    errors.remove_prefix(colon + 2);
  }
  while (!errors.empty() && (errors.back() == '.' || errors.back() == ' ')) {
    errors.remove_suffix(1);
  }
  return std::string(errors);
}

// Runs one step; the cause for the user when udisks did not do it.
Result<void> udisks_step(const std::string& step, const std::string& device, int step_ms) {
  auto ran =
      run_program({"udisksctl", step, "--no-user-interaction", "-b", device}, false, step_ms, true);
  std::string what = "Ejecting " + device + ": udisksctl " + step;
  if (!ran) {
    log_warning(what + " could not be started (is udisks installed?)");
    return fail(std::string(kNoUdisksText));
  }
  if (ran->exit_code == 0) return {};
  log_warning(what + " ended with " + std::to_string(ran->exit_code) + ": " + ran->errors);
  if (ran->errors.find(kNoDaemon) != std::string::npos) return fail(std::string(kNoUdisksText));
  std::string why = udisks_reason(ran->errors);
  if (why.empty()) {
    why = ran->exit_code < 0 ? "udisks did not answer in time" : "udisks refused it";
  }
  return fail("The drive could not be ejected: " + why + ".");
}

}  // namespace

Result<void> udisks_eject(const std::string& device, int step_ms) {
  if (auto unmounted = udisks_step("unmount", device, step_ms); !unmounted) return unmounted;
  // Unmounted, the drive holds all it was given; a device that stays powered is still safe to
  // pull.
  (void)udisks_step("power-off", device, step_ms);
  return {};
}

}  // namespace hv::platform
