#include "lib/commands.h"

#include <string.h>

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
#include "phones/phone_list.h"
#include "phones/phone_look.h"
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

Reply done(const Result<void>& result) {
  return result ? Reply::null() : Reply::error(result.error());
}

Reply answer(const Result<Json>& result) {
  return result ? Reply::value(*result) : Reply::error(result.error());
}

template <class T>
Json json_list(const std::vector<T>& items) {
  Json list = Json::array();
  for (const T& item : items) list.push_back(to_json(item));
  return list;
}

// A password on its way to the share connection: zeroed however the call ends, also when
// its body never runs.
class Secret {
 public:
  // Copies and then zeroes the source: a moved-from short text would keep its bytes.
  explicit Secret(std::string&& text) : text_(text) { wipe(text); }
  ~Secret() { wipe(text_); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string& text() { return text_; }

 private:
  static void wipe(std::string& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
  }
  std::string text_;
};

void add_job_commands(CommandTable& table, const AppState& state) {
  table.add_sync("job_status", [state](Args&) { return Reply::value(job_status(state)); });
  table.add_sync("pause_job", [state](Args& args) {
    bool on = args.flag("on");
    if (args.refused()) return Reply::error(*args.refused());
    pause_job(state, on);
    return Reply::null();
  });
  table.add_sync("clear_job", [state](Args&) {
    clear_job(state);
    return Reply::null();
  });
  table.add_sync("start_backup", [state](Args&) { return done(start_backup(state)); });
  table.add_sync("start_restore", [state](Args& args) {
    std::string path = args.text("path");
    std::string name = args.text("name");
    std::optional<std::string> into = args.optional_text("into");
    if (args.refused()) return Reply::error(*args.refused());
    return done(start_restore(state, std::move(path), std::move(name), std::move(into)));
  });
  table.add_sync("start_phone_backup", [state](Args& args) {
    std::string key = args.text("key");
    if (args.refused()) return Reply::error(*args.refused());
    return done(start_phone_backup(state, std::move(key)));
  });
}

// The phone list as the data report's phones section reads it.
std::vector<ReportPhone> report_phones() {
  std::vector<ReportPhone> phones;
  for (PhoneEntry& entry : list_phones()) {
    phones.push_back({std::move(entry.key), std::move(entry.name), std::move(entry.kind),
                      std::move(entry.state), entry.on, entry.last_ok, std::move(entry.folder),
                      std::move(entry.last)});
  }
  return phones;
}

void add_phone_commands(CommandTable& table, const AppState& state) {
  // A list that cannot be made answers as no phones, never as an error.
  table.add_async(
      "phones",
      [](Args&) -> std::variant<Reply, AsyncBody> {
        return [] { return Reply::value(json_list(list_phones())); };
      },
      Json::array());
  table.add_async("phone_look", [state](Args& args) -> std::variant<Reply, AsyncBody> {
    std::string key = args.text("key");
    if (args.refused()) return Reply::error(*args.refused());
    if (state.job->with([](const Job& job) { return job.running; })) {
      return Reply::error("A copy is running. The phone's details show when it is done.");
    }
    return [key = std::move(key)] {
      Result<PhoneInfo> info = phone_look(key);
      return info ? Reply::value(to_json(*info)) : Reply::error(info.error());
    };
  });
  // Asks the phones, so it runs on a worker.
  table.add_async("set_phone", [](Args& args) -> std::variant<Reply, AsyncBody> {
    std::string key = args.text("key");
    bool on = args.flag("on");
    if (args.refused()) return Reply::error(*args.refused());
    return [key = std::move(key), on] { return done(set_phone(key, on)); };
  });
}

void add_quick_commands(CommandTable& table) {
  table.add_sync(
      "drives", [](Args&) { return Reply::json(drives_reply()); }, Json::array());
  table.add_sync(
      "user_folders", [](Args&) { return Reply::value(json_list(user_folders())); }, Json::array());
  table.add_sync(
      "history", [](Args&) { return Reply::json(history_reply()); }, Json::array());
  table.add_sync("save_settings", [](Args& args) {
    Json value = args.value("settings");
    if (args.refused()) return Reply::error(*args.refused());
    Result<Settings> sent = settings_from_value(value);
    if (!sent) args.refuse("settings", sent.error());
    if (args.refused()) return Reply::error(*args.refused());
    return done(save_settings(std::move(sent).value()));
  });
  table.add_sync("open_folder", [](Args& args) {
    std::string path = args.text("path");
    if (args.refused()) return Reply::error(*args.refused());
    return done(open_folder(path));
  });
  table.add_sync("open_store", [](Args& args) {
    std::string app = args.text("app");
    if (args.refused()) return Reply::error(*args.refused());
    return done(open_store(app));
  });
}

void add_place_commands(CommandTable& table, const AppState& state) {
  const Json no_folder = to_json(FolderReply{});
  table.add_async(
      "connect_share",
      [](Args& args) -> std::variant<Reply, AsyncBody> {
        std::string path = args.text("path");
        std::string user = args.text("user");
        auto password = std::make_shared<Secret>(args.text("password"));
        bool remember = args.flag("remember");
        if (args.refused()) return Reply::error(*args.refused());
        return [path = std::move(path), user = std::move(user), password, remember] {
          return Reply::value(to_json(connect_share(path, user, password->text(), remember)));
        };
      },
      to_json(ShareReply{}));
  table.add_async(
      "eject_now",
      [](Args&) -> std::variant<Reply, AsyncBody> {
        Result<std::string> root = backup_drive_root();
        if (!root) return Reply::error(root.error());
        return [root = std::move(root).value()] { return Reply::value(eject_drive(root)); };
      },
      Json(false));
  table.add_async(
      "find_folders",
      [](Args& args) -> std::variant<Reply, AsyncBody> {
        std::string query = args.text("query");
        if (args.refused()) return Reply::error(*args.refused());
        return [query = std::move(query)] { return Reply::value(to_json(find_folders(query))); };
      },
      to_json(FolderSearch{{}, false}));
  table.add_async(
      "rename_backup_folder",
      [state](Args& args) -> std::variant<Reply, AsyncBody> {
        std::string name = args.text("name");
        if (args.refused()) return Reply::error(*args.refused());
        return [state, name = std::move(name)] {
          return Reply::value(to_json(rename_backup_folder(state, name)));
        };
      },
      no_folder);
  table.add_async(
      "set_destination",
      [](Args& args) -> std::variant<Reply, AsyncBody> {
        std::string root = args.text("root");
        std::string kind = args.text("kind");
        std::string label = args.text("label");
        std::string folder = args.text("folder");
        if (args.refused()) return Reply::error(*args.refused());
        return [root = std::move(root), kind = std::move(kind), label = std::move(label),
                folder = std::move(folder)] {
          return Reply::value(to_json(set_destination(root, kind, label, folder)));
        };
      },
      no_folder);
}

// Their bodies end abnormally with the failure text as the error.
void add_backup_commands(CommandTable& table) {
  table.add_async("browse", [](Args& args) -> std::variant<Reply, AsyncBody> {
    std::string path = args.text("path");
    if (args.refused()) return Reply::error(*args.refused());
    return [path = std::move(path)] { return answer(browse(path)); };
  });
  table.add_async("find_files", [](Args& args) -> std::variant<Reply, AsyncBody> {
    std::string query = args.text("query");
    if (args.refused()) return Reply::error(*args.refused());
    return [query = std::move(query)] { return answer(find_files(query)); };
  });
  table.add_async("home_files", [](Args&) -> std::variant<Reply, AsyncBody> {
    return [] { return answer(home_files()); };
  });
}

void add_source_commands(CommandTable& table) {
  table.add_async(
      "cloud_folders",
      [](Args&) -> std::variant<Reply, AsyncBody> {
        return [] { return Reply::value(json_list(cloud_folders())); };
      },
      Json::array());
  table.add_async(
      "folder_size",
      [](Args& args) -> std::variant<Reply, AsyncBody> {
        std::string path = args.text("path");
        if (args.refused()) return Reply::error(*args.refused());
        return [path = std::move(path)] { return Reply::value(to_json(folder_size(path))); };
      },
      to_json(FolderSize{}));
  table.add_async(
      "pick_folder",
      [](Args& args) -> std::variant<Reply, AsyncBody> {
        std::optional<std::string> start = args.optional_text("start");
        std::optional<std::string> title = args.optional_text("title");
        if (args.refused()) return Reply::error(*args.refused());
        return [start = std::move(start), title = std::move(title)] {
          std::optional<std::string> chosen = pick_folder(title, start);
          return chosen ? Reply::value(*chosen) : Reply::null();
        };
      },
      Json(nullptr));
}

void add_report_commands(CommandTable& table, const AppState& state) {
  table.add_async("data_report", [state](Args& args) -> std::variant<Reply, AsyncBody> {
    bool force = args.flag("force");
    if (args.refused()) return Reply::error(*args.refused());
    bool running = state.job->with([](const Job& job) { return job.running; });
    if (!force) {
      if (std::optional<Report> cached = cached_report()) return Reply::value(to_json(*cached));
    }
    return [running] {
      return Reply::value(to_json(
          cached_or_built(true, [running] { return build_report(running, report_phones); })));
    };
  });
  table.add_async("report_add_folder", [](Args& args) -> std::variant<Reply, AsyncBody> {
    std::string path = args.text("path");
    if (args.refused()) return Reply::error(*args.refused());
    return [path = std::move(path)] { return done(report_add_folder(path)); };
  });
  table.add_async("set_cloud_fetch", [](Args& args) -> std::variant<Reply, AsyncBody> {
    bool on = args.flag("on");
    if (args.refused()) return Reply::error(*args.refused());
    return [on] { return done(set_cloud_fetch(on)); };
  });
}

void add_home_commands(CommandTable& table) {
  // No fallback: a failed overview answers with its error text, which the page shows.
  table.add_async("overview", [](Args&) -> std::variant<Reply, AsyncBody> {
    return [] { return Reply::json(overview_reply(build_overview())); };
  });
  table.add_sync("terms_info", [](Args&) { return Reply::json(terms_info_reply()); });
  table.add_sync("accept_terms", [](Args& args) {
    Json value = args.value("version");
    if (args.refused()) return Reply::error(*args.refused());
    Result<uint32_t> version = terms_version_arg(value);
    if (!version) args.refuse("version", version.error());
    if (args.refused()) return Reply::error(*args.refused());
    return done(accept_terms(*version));
  });
  table.add_sync("decline_terms", [](Args&) { return done(decline_terms()); });
}

// The check runs on this worker, never handed on to the pool; it returns at once while
// another check runs, and the reply is the status as that check has left it.
void add_update_commands(CommandTable& table, const AppState& state,
                         std::shared_ptr<const UpdateServicesSlot> updates) {
  table.add_async("check_updates_now", [state, updates](Args&) -> std::variant<Reply, AsyncBody> {
    return [state, updates] {
      if (std::shared_ptr<const UpdateServices> services = updates ? updates->get() : nullptr) {
        check_updates(*services, state);
      }
      return Reply::value(to_json(read_update_status()));
    };
  });
}

}  // namespace

CommandTable app_commands(const AppState& state,
                          std::shared_ptr<const UpdateServicesSlot> updates) {
  CommandTable table;
  add_job_commands(table, state);
  add_quick_commands(table);
  add_place_commands(table, state);
  add_backup_commands(table);
  add_source_commands(table);
  add_report_commands(table, state);
  add_home_commands(table);
  add_phone_commands(table, state);
  add_update_commands(table, state, std::move(updates));
  return table;
}

}  // namespace hv
