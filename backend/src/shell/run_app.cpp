#include "shell/run_app.h"

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/search_index.h"
#include "jobs/app_state.h"
#include "lib/commands.h"
#include "phones/phone_backup_run.h"
#include "phones/phone_discovery.h"
#include "platform/machine.h"
#include "records/record_file.h"
#include "schedule/scheduler.h"
#include "shell/app_context.h"
#include "shell/block_return.h"
#include "shell/shell.h"
#include "shell/test_commands.h"
#include "shell/update_setup.h"
#include "util/log.h"

namespace hv {
namespace {

constexpr size_t kContextStack = 8 << 20;

int stop(std::string_view reason) {
  std::fprintf(stderr, "error while running Holvanta Backup: %.*s\n",
               static_cast<int>(reason.size()), reason.data());
  return 1;
}

void* make_context(void* out) {
  *static_cast<std::optional<AppContext>*>(out) = build_app_context(built_page());
  return nullptr;
}

// The context is built on a thread of its own with a large stack, and waited for.
Result<AppContext> context_on_own_thread() {
  std::optional<AppContext> context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, make_context, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("the context thread cannot be started: " + std::to_string(rc));
  pthread_join(thread, nullptr);
  return std::move(*context);
}

// The log's folder, $XDG_STATE_HOME/holvanta-backup (by default under ~/.local/state), read
// through the machine: a described machine names no such host folder, so a test's program
// logs to standard error only.
std::optional<std::string> log_folder() {
  platform::Desktop& machine = platform::desktop();
  std::optional<std::string> state = machine.env("XDG_STATE_HOME");
  if (!state || !state->starts_with('/')) {
    std::optional<std::string> home = machine.env("HOME");
    if (!home || !home->starts_with('/')) return std::nullopt;
    state = *home + "/.local/state";
  }
  return *state + "/holvanta-backup";
}

PhoneHooks phone_hooks() {
  PhoneHooks hooks;
  hooks.list_plugged_phones = [] {
    std::vector<PhoneHooks::Plugged> plugged;
    for (const PluggedPhone& phone : list_plugged_phones())
      plugged.push_back({phone.key, phone.id});
    return plugged;
  };
  hooks.phone_ready = [](const std::string& device_id) { return phone_ready(device_id) > 0; };
  hooks.run_phone_backup = run_phone_backup;
  hooks.backup_phones = backup_phones;
  return hooks;
}

}  // namespace

int run_app() {
  give_large_blocks_back();
  const char* test = std::getenv("HOLVANTA_TEST_COMMANDS");
  bool testing = test && std::string_view(test) == "1";
  if (testing) {
    if (Result<void> clock = install_test_clock(); !clock) return stop(clock.error());
  }
  auto machine = platform::machine_from_environment();
  if (!machine) return stop(machine.error());
  platform::install_machine(std::move(*machine));
  if (std::optional<std::string> folder = log_folder(); folder && !open_log_file(*folder)) {
    log_warning("the log file cannot be opened in " + *folder);
  }
  // A write cut short by a crash leaves its temporary file in the data folder.
  remove_leftover_temp_files();
  remove_update_leftovers();
  // A browser that drops its connection must fail a write, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Copy workers, folders opened ahead and the page's connections share one limit on open
  // files; desktops start programs with a soft limit far below what the system allows them.
  if (rlimit files; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }

  AppState state = new_app_state();
  try {
    start_scheduler(state, phone_hooks());
  } catch (const std::system_error& e) {
    return stop(std::string("the scheduler thread cannot be started: ") + e.what());
  }
  // The index is built while nobody waits, so the first search finds it ready; a backup keeps it
  // current itself, and this builds it again after a run that could not.
  keep_search_index_built();

  // The folder dialog is the installed machine's (commands reach it there), the update
  // service's settings come with the context, and AppState is handed to every command as
  // the table is built.
  // Runs once the page can be served: the update check gets its installer from the context,
  // for the update thread and for check_updates_now.
  auto updates = std::make_shared<UpdateServicesSlot>();
  SetupHook setup = [state, updates](const AppContext& context) -> Result<void> {
    std::shared_ptr<const UpdateServices> services = program_update_services(context);
    if (!services) return {};
    updates->set(services);
    try {
      start_update_thread(services, state);
    } catch (const std::system_error& e) {
      return fail(std::string("the update thread cannot be started: ") + e.what());
    }
    return {};
  };
  CommandTable commands = app_commands(state, updates);
  if (testing) add_test_commands(commands);

  Result<AppContext> context = context_on_own_thread();
  if (!context) return stop(context.error());
  Result<void> ran = run_shell(std::move(*context), std::move(commands), std::move(setup));
  return stop(ran.error());
}

}  // namespace hv
