/*
 * Binds command names to the code that answers them. The argument structs fix which keys a command
 * reads and in what order, and the add_* helpers register one group each into a single
 * CommandTable. Sync commands run on the dispatcher thread in call order; worker commands run
 * their whole body on a pool thread; two-step commands test first on the dispatcher thread and
 * then hand over a body. Lambdas that need the shared state hold their own copy of AppState. A
 * trailing JSON value is the fallback, which answers instead of an error when the command throws.
 */
#include "lib/commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/overview.h"
#include "app/quick_commands.h"
#include "app/settings_command.h"
#include "app/user_folders.h"
#include "engine/browse.h"
#include "engine/home_files.h"
#include "engine/search_index.h"
#include "jobs/job_control.h"
#include "lib/command_args.h"
#include "phones/phone_list.h"
#include "phones/phone_look.h"
#include "phones/phone_report_apple.h"
#include "phones/phone_settings.h"
#include "places/backup_place.h"
#include "places/eject.h"
#include "places/folder_search.h"
#include "places/rename_folder.h"
#include "places/shares.h"
#include "records/settings_value.h"
#include "report/report_build.h"
#include "report/report_cache.h"
#include "report/report_fixes.h"
#include "sources/cloud_folders.h"
#include "sources/folder_size.h"
#include "terms/terms_commands.h"
#include "updates/update_status.h"
#include "util/json_record.h"

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

// Success carries no value, so the page gets JSON null; a failure passes its text on unchanged as
// the error reply.
Reply done(const Result<void>& result) {
  return result ? Reply::null() : Reply::error(result.error());
}

// A Result that holds an error becomes an error reply even for a command with a fallback, since
// fallbacks replace only thrown faults.
Reply answer(const Result<Json>& result) {
  return result ? Reply::value(*result) : Reply::error(result.error());
}

// The to_json overload is picked by the item type, and the order of the items is kept.
template <class T>
Json json_list(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector answer [] rather than null.
  Json list = Json::array();
  for (const T& item : items) list.push_back(to_json(item));
  return list;
}

// The key is required: the false here is only the value before reading, so a call with {} is
// refused.
struct OnArgs {
  bool on = false;
  static constexpr auto kArgs = std::make_tuple(arg("on", &OnArgs::on));
};

struct KeyArgs {
  std::string key;
  static constexpr auto kArgs = std::make_tuple(arg("key", &KeyArgs::key));
};

struct PathArgs {
  std::string path;
  static constexpr auto kArgs = std::make_tuple(arg("path", &PathArgs::path));
};

struct QueryArgs {
  std::string query;
  static constexpr auto kArgs = std::make_tuple(arg("query", &QueryArgs::query));
};

// Checked in the order path, name, into, so a call that lacks both path and name is refused for
// path. The last key may be absent or null, and both leave `into` empty.
struct RestoreArgs {
  std::string path;
  std::string name;
  std::optional<std::string> into;
  static constexpr auto kArgs =
      std::make_tuple(arg("path", &RestoreArgs::path), arg("name", &RestoreArgs::name),
                      arg("into", &RestoreArgs::into));
};

struct PhoneSwitchArgs {
  std::string key;
  bool on = false;
  static constexpr auto kArgs =
      std::make_tuple(arg("key", &PhoneSwitchArgs::key), arg("on", &PhoneSwitchArgs::on));
};

// Settings has no built-in argument rule, so the whole JSON value goes through
// settings_from_value. Its error text becomes the reason of the refusal, and save_settings is then
// not reached.
struct SettingsArgs {
  Settings settings;
  static constexpr auto kArgs =
      std::make_tuple(arg("settings", &SettingsArgs::settings,
                          [](const Json& value) { return settings_from_value(value); }));
};

struct StoreArgs {
  std::string app;
  static constexpr auto kArgs = std::make_tuple(arg("app", &StoreArgs::app));
};

// SecretText can be neither copied nor moved, and so neither can this struct. It works with
// worker_command, which keeps the arguments behind a shared_ptr; async_command would have to move
// them into its start function.
struct ShareArgs {
  std::string path;
  std::string user;
  SecretText password;
  bool remember = false;
  static constexpr auto kArgs =
      std::make_tuple(arg("path", &ShareArgs::path), arg("user", &ShareArgs::user),
                      arg("password", &ShareArgs::password), arg("remember", &ShareArgs::remember));
};

struct FolderNameArgs {
  std::string name;
  static constexpr auto kArgs = std::make_tuple(arg("name", &FolderNameArgs::name));
};

// All four texts must be present, though an empty string passes this check; judging the values is
// left to set_destination.
struct DestinationArgs {
  std::string root;
  std::string kind;
  std::string label;
  std::string folder;
  static constexpr auto kArgs = std::make_tuple(
      arg("root", &DestinationArgs::root), arg("kind", &DestinationArgs::kind),
      arg("label", &DestinationArgs::label), arg("folder", &DestinationArgs::folder));
};

// Both keys may be absent or null, so a call with {} is valid, but a number in either is still
// refused.
struct PickArgs {
  std::optional<std::string> start;
  std::optional<std::string> title;
  static constexpr auto kArgs =
      std::make_tuple(arg("start", &PickArgs::start), arg("title", &PickArgs::title));
};

// Required like any bool argument: the page has to send false to accept a cached report, because
// leaving the key out is a refusal.
struct ReportArgs {
  bool force = false;
  static constexpr auto kArgs = std::make_tuple(arg("force", &ReportArgs::force));
};

// read_arg has no rule for uint32_t and would stop the build, so the number needs a reader of its
// own, terms_version_arg.
struct TermsArgs {
  uint32_t version = 0;
  static constexpr auto kArgs =
      std::make_tuple(arg("version", &TermsArgs::version, terms_version_arg));
};

// A snapshot taken under the Job lock. A job may start or end right after it, so the result suits
// an early answer but does not keep a job from starting; hold_job_slot does that.
bool job_running(const AppState& state) {
  return state.job->with([](const Job& job) { return job.running; });
}

// All of these are sync, so they take effect in the order the page sent them: a pause followed by
// a status request shows the pause unless something else changed it in between.
void add_job_commands(CommandTable& table, const AppState& state) {
  table.add_sync("job_status", sync_command([state] { return Reply::value(job_status(state)); }));
  table.add_sync("pause_job", sync_command<OnArgs>([state](OnArgs& args) {
                   pause_job(state, args.on);
                   return Reply::null();
                 }));
  table.add_sync("clear_job", sync_command([state] {
                   clear_job(state);
                   return Reply::null();
                 }));
  // The reply tells whether the start was accepted, not how the job went; its progress and its end
  // are read through job_status.
  table.add_sync("start_backup", sync_command([state] { return done(start_backup(state)); }));
  // The bound arguments belong to this one call and are not read again, so their texts can be
  // moved out.
  table.add_sync("start_restore", sync_command<RestoreArgs>([state](RestoreArgs& args) {
                   return done(start_restore(state, std::move(args.path), std::move(args.name),
                                             std::move(args.into)));
                 }));
  table.add_sync("start_phone_backup", sync_command<KeyArgs>([state](KeyArgs& args) {
                   return done(start_phone_backup(state, std::move(args.key)));
                 }));
}

// The phone list as the data report's phones section reads it.
std::vector<ReportPhone> report_phones() {
  std::vector<ReportPhone> phones;
  for (PhoneEntry& entry : list_phones()) {
    // ReportPhone is filled by position. The order here has to follow its field order, and a swap
    // of two neighbours of the same type would compile and put values in the wrong fields.
    phones.push_back({std::move(entry.key), std::move(entry.name), std::move(entry.kind),
                      std::move(entry.state), entry.on, entry.last_ok, std::move(entry.folder),
                      std::move(entry.last)});
  }
  return phones;
}

void add_phone_commands(CommandTable& table, const AppState& state) {
  // A list that cannot be made answers as no phones, never as an error.
  table.add_async("phones", worker_command([] { return Reply::value(json_list(list_phones())); }),
                  Json::array());
  // The job test runs on the dispatcher thread, so a refusal comes at once and takes no worker.
  // Only the look at the phone itself goes to the pool.
  table.add_async(
      "phone_look", async_command<KeyArgs>([state](KeyArgs args) -> Started {
        if (job_running(state)) {
          return Reply::error("A copy is running. The phone's details show when it is done.");
        }
        // The body outlives this call's arguments, so it owns the key. It does not test for a job
        // again: one that starts while the body waits for its turn does not stop the look.
        return [key = std::move(args.key)] {
          Result<PhoneInfo> info = phone_look(key);
          return info ? Reply::value(to_json(*info)) : Reply::error(info.error());
        };
      }));
  // Asks the phones, so it runs on a worker.
  table.add_async("set_phone", worker_command<PhoneSwitchArgs>([](PhoneSwitchArgs& args) {
                    return done(set_phone(args.key, args.on));
                  }));
}

void add_quick_commands(CommandTable& table) {
  // The reply function returns finished JSON text, which is passed on as it is. If it throws, the
  // page gets an empty list and the log gets the fault.
  table.add_sync("history", sync_command([] { return Reply::json(history_reply()); }),
                 Json::array());
  // There is no fallback here, so a save that throws reaches the page as an error and cannot pass
  // for a success.
  table.add_sync("save_settings", sync_command<SettingsArgs>([](SettingsArgs& args) {
                   return done(save_settings(std::move(args.settings)));
                 }));
  table.add_sync("open_store", sync_command<StoreArgs>(
                                   [](StoreArgs& args) { return done(open_store(args.app)); }));
}

// Each looks at volumes, any of which may not answer for a while: on a worker, so the ordered
// commands (job_status, pause_job, ...) never wait behind them.
void add_volume_commands(CommandTable& table) {
  // With the fallback, a look that throws answers as an empty list, so the page cannot tell that
  // case from having no drives; the log can.
  table.add_async("drives", worker_command([] { return Reply::json(drives_reply()); }),
                  Json::array());
  table.add_async("user_folders",
                  worker_command([] { return Reply::value(json_list(user_folders())); }),
                  Json::array());
  table.add_async("open_folder", worker_command<PathArgs>(
                                     [](PathArgs& args) { return done(open_folder(args.path)); }));
}

void add_place_commands(CommandTable& table, const AppState& state) {
  // A default FolderReply turned to JSON once and copied into both commands that answer with a
  // folder, so their fallback has the same fields as a normal reply.
  const Json no_folder = to_json(FolderReply{});
  // The password is handed over by reference from the bound arguments. They live until the
  // dispatcher drops the body, which it does before sending the reply, and the SecretText zeroes
  // itself then.
  table.add_async("connect_share", worker_command<ShareArgs>([](ShareArgs& args) {
                    return Reply::value(to_json(
                        connect_share(args.path, args.user, args.password.text(), args.remember)));
                  }),
                  to_json(ShareReply{}));
  // Finding the drive happens on the dispatcher thread, so a call without a usable drive is
  // refused at once; the eject itself runs on a worker. A returned error reaches the page as its
  // text, while a throw in either step answers false.
  table.add_async("eject_now", async_command([]() -> Started {
                    Result<Dest> drive = backup_drive();
                    if (!drive) return Reply::error(drive.error());
                    // The body keeps the drive found at the call, so a destination changed before
                    // the worker begins does not redirect the eject.
                    return [drive = std::move(drive).value()] {
                      Result<bool> ejected = eject_backup_drive(drive);
                      return ejected ? Reply::value(*ejected) : Reply::error(ejected.error());
                    };
                  }),
                  Json(false));
  // The fallback is an empty result with its flag false, in the same shape as a real answer.
  table.add_async("find_folders", worker_command<QueryArgs>([](QueryArgs& args) {
                    return Reply::value(to_json(find_folders(args.query)));
                  }),
                  to_json(FolderSearch{{}, false}));
  table.add_async("rename_backup_folder",
                  worker_command<FolderNameArgs>([state](FolderNameArgs& args) {
                    return Reply::value(to_json(rename_backup_folder(state, args.name)));
                  }),
                  no_folder);
  table.add_async("set_destination", worker_command<DestinationArgs>([](DestinationArgs& args) {
                    return Reply::value(
                        to_json(set_destination(args.root, args.kind, args.label, args.folder)));
                  }),
                  no_folder);
}

// Their bodies end abnormally with the failure text as the error.
void add_backup_commands(CommandTable& table) {
  table.add_async(
      "browse", worker_command<PathArgs>([](PathArgs& args) { return answer(browse(args.path)); }));
  table.add_async("find_files", worker_command<QueryArgs>([](QueryArgs& args) {
                    return answer(find_files(args.query));
                  }));
  table.add_async("home_files", worker_command([] { return answer(home_files()); }));
}

void add_source_commands(CommandTable& table) {
  // Both lookups have a fallback of the normal reply's shape: an empty list here, a default
  // FolderSize below.
  table.add_async("cloud_folders",
                  worker_command([] { return Reply::value(json_list(cloud_folders())); }),
                  Json::array());
  table.add_async("folder_size", worker_command<PathArgs>([](PathArgs& args) {
                    return Reply::value(to_json(folder_size(args.path)));
                  }),
                  to_json(FolderSize{}));
  table.add_async("pick_folder", worker_command<PickArgs>([](PickArgs& args) {
                    // pick_folder takes the title first, while the arguments are declared start
                    // first. Both are optional texts, so swapping them would still compile.
                    std::optional<std::string> chosen = pick_folder(args.title, args.start);
                    // Null means that no folder was chosen. The fallback is null as well, so a
                    // picker that throws looks the same to the page.
                    return chosen ? Reply::value(*chosen) : Reply::null();
                  }),
                  Json(nullptr));
}

void add_report_commands(CommandTable& table, const AppState& state) {
  table.add_async("data_report", async_command<ReportArgs>([state](ReportArgs args) -> Started {
                    // Read when the call arrives and carried into the body, so the report is built
                    // with the job state of that moment even if the worker begins later.
                    bool running = job_running(state);
                    // Without force, a cached report is answered straight from the dispatcher
                    // thread and no worker is used. With force true, or with nothing cached, the
                    // work goes to the pool.
                    if (!args.force) {
                      if (std::optional<Report> cached = cached_report()) {
                        return Reply::value(to_json(*cached));
                      }
                    }
                    return [running] {
                      return Reply::value(to_json(cached_or_built(
                          true, [running] { return build_report(running, report_phones); })));
                    };
                  }));
  // Neither of the two changes below has a fallback, so a throw or a returned error both reach the
  // page as text.
  table.add_async("report_add_folder", worker_command<PathArgs>([](PathArgs& args) {
                    return done(report_add_folder(args.path));
                  }));
  table.add_async("set_cloud_fetch", worker_command<OnArgs>([](OnArgs& args) {
                    return done(set_cloud_fetch(args.on));
                  }));
}

void add_home_commands(CommandTable& table) {
  // No fallback: a failed overview answers with its error text, which the page shows.
  table.add_async("overview",
                  worker_command([] { return Reply::json(overview_reply(build_overview())); }));
  table.add_sync("terms_info", sync_command([] { return Reply::json(terms_info_reply()); }));
  // The version read from the call is passed on, so accept_terms can judge which text was agreed
  // to.
  table.add_sync("accept_terms", sync_command<TermsArgs>([](TermsArgs& args) {
                   return done(accept_terms(args.version));
                 }));
  table.add_sync("decline_terms", sync_command([] { return done(decline_terms()); }));
}

// The check runs on this worker, never handed on to the pool; it returns at once while
// another check runs, and the reply is the status as that check has left it.
void add_update_commands(CommandTable& table, const AppState& state,
                         std::shared_ptr<const UpdateServicesSlot> updates) {
  table.add_async(
      "check_updates_now", worker_command([state, updates] {
        // The slot is asked on every call, so services put in after registration are found. The
        // shared_ptr lives through the whole check, which keeps the services alive even if the
        // slot is emptied meanwhile.
        if (std::shared_ptr<const UpdateServices> services = updates ? updates->get() : nullptr) {
          check_updates(*services, state);
        }
        // Reached with or without a check, so the reply is a status in either case.
        return Reply::value(to_json(read_update_status()));
      }));
}

// Diagnostics for a person or a script; the page never calls it. Every failure is in the text, so
// it never answers with an error.
void add_phone_report_command(CommandTable& table) {
  // Wrapping the text in Json makes the reply one quoted and escaped JSON string; Reply::json
  // would send the raw text as if it were JSON already.
  table.add_async("phone_report", worker_command([] { return Reply::value(Json(phone_report())); }),
                  Json(""));
}

}  // namespace

CommandTable app_commands(const AppState& state,
                          std::shared_ptr<const UpdateServicesSlot> updates) {
  // The order of the groups matters only if a name is registered twice: the later entry then
  // replaces the earlier one without a word.
  CommandTable table;
  add_job_commands(table, state);
  add_quick_commands(table);
  add_volume_commands(table);
  add_place_commands(table, state);
  add_backup_commands(table);
  add_source_commands(table);
  add_report_commands(table, state);
  add_home_commands(table);
  add_phone_commands(table, state);
  add_update_commands(table, state, std::move(updates));
  add_phone_report_command(table);
  return table;
}

}  // namespace hv
