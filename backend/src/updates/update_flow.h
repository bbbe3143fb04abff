// The update flow (check, download, wait for the running job, install, restart) and the check
// that first looks for newer Terms of Use and then runs it, on the update thread or for the
// update-check command. Every step is published in the process-wide UpdateStatus.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "jobs/app_state.h"
#include "updates/https_get.h"
#include "updates/update_installer.h"
#include "util/result.h"

namespace hv {

inline constexpr int64_t kJobWaitMs = 20'000;            // between looks at the running job
inline constexpr int64_t kFirstCheckMs = 20'000;         // after start-up
inline constexpr int64_t kCheckIntervalMs = 21'600'000;  // from the end of one check
inline constexpr int64_t kTermsTimeoutMs = 25'000;
inline constexpr uint64_t kTermsMaxBytes = 262'144;

// One blocking GET of an https address (https_get in the product).
using FetchFn = std::function<Result<std::string>(std::string_view url, const HttpsLimits&)>;

// What a check reaches: the installer and the vendor's web server.
struct UpdateServices {
  std::shared_ptr<UpdateInstaller> installer;
  std::string base;     // "https://host", without a trailing "/"
  std::string ca_file;  // extra certificate authorities for the terms fetch; "" for none
  FetchFn fetch;
};

// The services shared by the command table, made first, and the shell's set-up hook, which
// fills this once the context exists. It stays empty where updates are off.
class UpdateServicesSlot {
 public:
  void set(std::shared_ptr<const UpdateServices> services);
  std::shared_ptr<const UpdateServices> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const UpdateServices> services_;
};

// `base` with every trailing "/" removed.
std::string trim_base(std::string base);

// The release manifest and the Terms of Use on the vendor's server `base` (no trailing "/").
std::string manifest_url(std::string_view base);
std::string terms_url(std::string_view base);

// Set while a check runs; taken by one exchange so that only one check runs at a time.
std::atomic<bool>& update_check_running();

// Replaces state, version and message of the status under its lock; checked_at stays.
void set_update_status(std::string state, std::string version, std::string message);

// Checks, downloads, waits while a job runs (looking again every 20 s on the installed clock),
// then installs and restarts. Returns the error text of the step that failed. installing_update
// is set under the Job lock once no job runs, and cleared on every way out but the restart,
// exceptions included. Blocks the calling thread for as long as all that takes.
Result<void> run_updater(UpdateInstaller& installer, const AppState& state);

// Saves a newer valid Terms of Use from the server, then runs the update flow and puts its
// error into the status. Returns at once, touching nothing, when another check runs. Never
// fails: an exception of the flow also ends as the status "error". Blocks the calling thread.
void check_updates(const UpdateServices& services, const AppState& state);

// The update thread's body: 20 s, then a check every six hours counted from the end of the
// last one, on the installed clock. Never returns.
[[noreturn]] void update_thread(std::shared_ptr<const UpdateServices> services, AppState state);

// Starts update_thread on a detached thread of its own. Throws std::system_error when no thread
// can be started.
void start_update_thread(std::shared_ptr<const UpdateServices> services, AppState state);

}  // namespace hv
