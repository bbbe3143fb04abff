#include "updates/update_flow.h"

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "terms/terms.h"
#include "updates/update_status.h"
#include "util/log.h"
#include "util/unicode.h"

namespace hv {
namespace {

// Runs `clear` when the scope ends, however it ends, unless dismissed first.
class ClearOnExit {
 public:
  explicit ClearOnExit(void (*clear)()) : clear_(clear) {}
  ~ClearOnExit() {
    if (clear_) clear_();
  }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;
  void dismiss() { clear_ = nullptr; }

 private:
  void (*clear_)();
};

// Returns once no job runs, with installing_update set under the same hold of the Job lock,
// so no job can start between the look and the install.
void wait_until_no_job(const AppState& state, const std::string& version) {
  for (;;) {
    bool started_install = state.job->with([](const Job& job) {
      if (job.running) return false;
      set_installing_update(true);
      return true;
    });
    if (started_install) return;
    set_update_status("waiting", version, "");
    platform::clock().sleep_ms(kJobWaitMs);
  }
}

// Saves the server's Terms of Use, byte for byte, when it is a valid document newer than the
// one in force. Every failure leaves the saved document as it was and is not reported.
void check_terms(const UpdateServices& services) {
  HttpsLimits limits{
      .timeout_ms = kTermsTimeoutMs, .max_bytes = kTermsMaxBytes, .ca_file = services.ca_file};
  Result<std::string> text = services.fetch(terms_url(services.base), limits);
  if (!text) log_info("the Terms of Use could not be fetched: " + text.error());
  if (!text || text->size() > kTermsMaxBytes || !is_valid_utf8(*text)) return;
  Result<Terms> terms = parse_terms(*text);
  if (!terms || !terms_valid(*terms)) return;
  if (terms->version <= current_terms().version) return;
  // terms_path makes the data folder; a failed write keeps the old document.
  (void)platform::replace_file(terms_path(), *text);
}

}  // namespace

void UpdateServicesSlot::set(std::shared_ptr<const UpdateServices> services) {
  std::lock_guard lock(mu_);
  services_ = std::move(services);
}

std::shared_ptr<const UpdateServices> UpdateServicesSlot::get() const {
  std::lock_guard lock(mu_);
  return services_;
}

std::string trim_base(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string manifest_url(std::string_view base) {
  return std::string(base) + "/backup/latest.json";
}

std::string terms_url(std::string_view base) { return std::string(base) + "/backup/terms.json"; }

std::atomic<bool>& update_check_running() {
  static std::atomic<bool> running{false};
  return running;
}

void set_update_status(std::string state, std::string version, std::string message) {
  update_status().with([&](UpdateStatus& status) {
    status.state = std::move(state);
    status.version = std::move(version);
    status.message = std::move(message);
  });
}

Result<void> run_updater(UpdateInstaller& installer, const AppState& state) {
  set_update_status("checking", "", "");
  Result<std::optional<Release>> found = installer.check();
  if (!found) return fail("Could not check for updates: " + found.error());
  const int64_t now = unix_now();
  update_status().with([now](UpdateStatus& status) { status.checked_at = now; });
  if (!*found) {
    set_update_status("current", "", "");
    return {};
  }

  const Release release = std::move(**found);
  const std::string& v = release.version;
  set_update_status("downloading", v, "");
  Result<std::string> package = installer.download(release);
  if (!package) return fail("Could not download version " + v + ": " + package.error());

  ClearOnExit installing([] { set_installing_update(false); });
  wait_until_no_job(state, v);
  set_update_status("installing", v, "");
  Result<void> installed = installer.install(release, *package);
  if (!installed) return fail("Could not install version " + v + ": " + installed.error());
  Result<void> restarted = installer.restart();
  if (!restarted) {
    return fail("Version " + v + " is installed but the program could not start again: " +
                restarted.error() + ". Close Holvanta Backup and open it again.");
  }
  // Only a test's restart returns: the flag stays as the restarted program would leave this
  // one, taking no jobs.
  installing.dismiss();
  return {};
}

void check_updates(const UpdateServices& services, const AppState& state) {
  if (update_check_running().exchange(true)) return;
  ClearOnExit running([] { update_check_running().store(false); });
  try {
    check_terms(services);
    Result<void> updated = run_updater(*services.installer, state);
    if (!updated) {
      log_warning(updated.error());
      set_update_status("error", "", updated.error());
    }
  } catch (const std::exception& e) {
    // Without this the page would show a busy state until the next check, hours later.
    std::string text = std::string("The update stopped: ") + e.what();
    log_error(text);
    set_update_status("error", "", text);
  }
}

void update_thread(std::shared_ptr<const UpdateServices> services, AppState state) {
  platform::clock().sleep_ms(kFirstCheckMs);
  for (;;) {
    check_updates(*services, state);
    platform::clock().sleep_ms(kCheckIntervalMs);
  }
}

void start_update_thread(std::shared_ptr<const UpdateServices> services, AppState state) {
  std::thread(update_thread, std::move(services), std::move(state)).detach();
}

}  // namespace hv
