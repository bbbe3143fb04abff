/*
 * Runs the program's real command table against a simulated PC and compares replies with their
 * exact text. The fixture builds a temporary PC, a clock moved by hand, the application state and
 * a dispatcher over app_commands, and most tests feed it rows of command, arguments and expected
 * reply. Rows run in order on shared state, so an early row often sets up a later one. Effects
 * that a reply does not show are read back from the machine, the settings file, the job or the
 * report slot. Other tests swap in machines that throw or refuse, or hold job threads back, to
 * reach failures and half-finished states.
 */
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "caches/caches.h"
#include "jobs/job_control.h"
#include "lib/reply_printer.h"
#include "phones/phone_details.h"
#include "platform/clock.h"
#include "platform/mapped/mapped_machine.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"
#include "util/json_record.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Where stored() looks for the settings, and the path one test blocks with a folder to make the
// write fail.
constexpr char kSettingsFile[] = "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\settings.json";
// Must equal the password of the nas login in ann_pc, which is spelled out again there and in the
// raw JSON of the share test.
constexpr char kPassword[] = "Zq81-hunter2";

// Takes text that is already JSON and is compared as it stands, so key order and spacing count,
// and a string result needs its own quotes inside the raw literal.
Reply ok(std::string json) { return Reply::json(std::move(json)); }
Reply err(std::string text) { return Reply::error(std::move(text)); }

// The PC most tests start from: system drive C, removable drive E that serves as the backup place,
// one share with one login, and the folder that the folder dialog hands back.
json ann_pc() {
  return json::parse(R"({
    "drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows", "total": 9000, "free": 400},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "total": 800,
       "free": 700}
    ],
    "shares": [{"root": "\\\\nas\\Backups", "host": "nas",
                "logins": [{"user": "ann", "password": "Zq81-hunter2"}]}],
    "folder_dialog": "C:\\Users\\Ann\\Documents"
  })");
}

struct Row {
  std::string name;
  std::string args;
  Reply reply;
};

// Ann's PC with the program's commands on a dispatcher; time stands still unless moved.
class Commands : public ::testing::Test {
 protected:
  // Blocks until the reply is there, for async commands too, so the next call sees what this one
  // did.
  Reply call(const std::string& name, const std::string& args = "{}") {
    return dispatcher_.dispatch(name, args);
  }
  // Rows share one PC and one state, so their order is part of the test. A mismatch is reported
  // with its name and arguments, and the remaining rows still run.
  void expect_transcript(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      EXPECT_EQ(call(row.name, row.args), row.reply) << row.name << " " << row.args;
    }
  }
  // Reads the file itself instead of asking a command, so a test sees what really reached the
  // disk.
  Settings stored() { return from_json_text<Settings>(pc_.read(kSettingsFile)).value(); }

  // The order of these members matters: the clock must exist before it is installed, and state_
  // before the commands are built on it. Destruction runs backwards, so the dispatcher goes before
  // the state its commands were given.
  testing::TempPc pc_{ann_pc()};
  platform::ManualClock clock_;
  platform::ScopedClock clock_installed_{clock_};
  AppState state_ = new_app_state();
  Dispatcher dispatcher_{app_commands(state_)};
};

// The first two rows show that command names match by case. Later rows cover refused arguments, an
// idle job, the drive list, and what is handed to the shell.
TEST_F(Commands, TranscriptOfTheQuickCommands) {
  // A file that does exist, to show that open_folder refuses a file with the same words as a
  // missing folder.
  pc_.write("C:\\Users\\Ann\\notes.txt", "n");
  expect_transcript({
      {"Job_status", "{}", err("Command Job_status not found")},
      {"Phones", "{}", err("Command Phones not found")},
      {"job_status", "{}",
       ok(R"({"job":{"running":false,"kind":"","phase":"","started":0,"est_bytes":0,)"
          R"("est_files":0,"error":null,"result":null},"progress":{"title":"","done":0,)"
          R"("total":0,"bytes":false,"errors":[],"paused":false,"current":"","moved_at":0}})")},
      {"pause_job", "{}",
       err("invalid args `on` for command `pause_job`: "
           "command pause_job missing required key on")},
      {"pause_job", R"({"on": "true"})",
       err("invalid args `on` for command `pause_job`: invalid type: string, expected a boolean")},
      {"pause_job", R"({"on": true})", ok("null")},
      {"clear_job", "{}", ok("null")},
      {"history", "{}", ok("[]")},
      {"drives", "{}",
       ok(R"([{"root":"C:\\","letter":"C:","label":"Windows","kind":"fixed","total":9000,)"
          R"("free":400,"is_system":true},{"root":"E:\\","letter":"E:","label":"Backup",)"
          R"("kind":"removable","total":800,"free":700,"is_system":false}])")},
      {"open_folder", R"({"path": "C:\\Users\\Ann\\notes.txt"})",
       err("This folder is not there yet: C:\\Users\\Ann\\notes.txt")},
      {"open_folder", R"({"path": "C:\\Users\\Ann\\Nowhere"})",
       err("This folder is not there yet: C:\\Users\\Ann\\Nowhere")},
      {"open_folder", R"({"path": "c:\\users\\ann\\documents"})", ok("null")},
      {"open_store", R"({"app": "iCloud"})", err("Unknown app.")},
      {"open_store", R"({"app": "icloud"})", ok("null")},
      {"open_store", R"({"app": "apple-devices"})", ok("null")},
  });
  // Three entries, so the refused calls opened nothing. The folder arrives in the lower case the
  // caller typed, not in the spelling on disk.
  EXPECT_EQ(pc_.machine().opened(),
            (std::vector<std::string>{"c:\\users\\ann\\documents",
                                      "ms-windows-store://pdp/?productid=9PKTQ5699M62",
                                      "ms-windows-store://pdp/?productid=9NP83LWLPZ9K"}));
}

// Follows a backup place through its life: commands that need one are refused, set_destination
// makes E:\Family, browse lists it empty, rename turns it into E:\Ours, and eject then has a drive
// to act on.
TEST_F(Commands, TranscriptOfTheAsyncCommands) {
  // The two files hold 5 and 6 bytes, which gives folder_size its 11 bytes in 2 files. The folder
  // Old also answers the search for "old", while the single letter "o" finds nothing.
  pc_.write("C:\\Users\\Ann\\Documents\\a.txt", "hello");
  pc_.write("C:\\Users\\Ann\\Documents\\Old\\b.txt", "world!");
  expect_transcript({
      {"pick_folder", R"({"title": "Where?"})", ok(R"("C:\\Users\\Ann\\Documents")")},
      {"pick_folder", R"({"start": null, "title": null})", ok(R"("C:\\Users\\Ann\\Documents")")},
      {"pick_folder", R"({"start": 3})",
       err("invalid args `start` for command `pick_folder`: "
           "invalid type: integer, expected a string")},
      {"folder_size", R"({"path": "C:\\Users\\Ann\\Documents"})", ok(R"({"bytes":11,"files":2})")},
      {"folder_size", R"({"path": "C:\\Users\\Ann\\Gone"})", ok(R"({"bytes":0,"files":0})")},
      {"folder_size", "{}",
       err("invalid args `path` for command `folder_size`: "
           "command folder_size missing required key path")},
      {"find_folders", R"({"query": "o"})", ok(R"({"folders":[],"finished":true})")},
      {"find_folders", R"({"query": "old"})",
       ok(R"({"folders":[{"name":"Old","path":"C:\\Users\\Ann\\Documents\\Old","cloud":""}],)"
          R"("finished":true})")},
      {"cloud_folders", "{}", ok("[]")},
      {"browse", "{}",
       err("invalid args `path` for command `browse`: command browse missing required key path")},
      {"browse", R"({"path": ""})", err("Pick where the backup is kept first.")},
      {"find_files", R"({"query": "a"})", err("Pick where the backup is kept first.")},
      {"home_files", "{}", err("Pick where the backup is kept first.")},
      {"eject_now", "{}", err("No backup drive is picked.")},
      {"rename_backup_folder", R"({"name": "Family"})",
       ok(R"({"ok":false,"status":"error","message":"Pick where to keep the backup first.",)"
          R"("folder":""})")},
      {"set_destination", R"({"root": "E:\\", "kind": "removable", "label": "Backup"})",
       err("invalid args `folder` for command `set_destination`: "
           "command set_destination missing required key folder")},
      {"set_destination",
       R"({"root": "E:\\", "kind": "removable", "label": "Backup", "folder": "Family"})",
       ok(R"({"ok":true,"status":"created","message":"Your backups go in E:\\Family.",)"
          R"("folder":"E:\\Family"})")},
      {"browse", R"({"path": ""})",
       ok(R"({"root":"E:\\Family","path":"E:\\Family","entries":[]})")},
      {"rename_backup_folder", R"({"name": "Ours"})",
       ok(R"({"ok":true,"status":"renamed","message":"The backup folder is now E:\\Ours.",)"
          R"("folder":"E:\\Ours"})")},
      {"eject_now", "{}", ok("true")},
      {"data_report", "{}",
       err("invalid args `force` for command `data_report`: "
           "command data_report missing required key force")},
      {"report_add_folder", R"({"path": "C:\\Users\\Ann\\Gone"})",
       err("That folder is not there any more.")},
      {"report_add_folder", R"({"path": "C:\\Users\\Ann\\Documents\\Old"})", ok("null")},
      {"set_cloud_fetch", R"({"on": "yes"})",
       err("invalid args `on` for command `set_cloud_fetch`: "
           "invalid type: string, expected a boolean")},
      {"set_cloud_fetch", R"({"on": false})", ok("null")},
  });
  // The folder that was gone is not stored, just the one that exists.
  EXPECT_EQ(stored().extra, std::vector<std::string>{"C:\\Users\\Ann\\Documents\\Old"});
  EXPECT_FALSE(stored().cloud_fetch);
  // Two dialogs for three pick_folder rows: the call with a number for start was refused before a
  // dialog opened. The size is asserted because the next lines index into the list.
  ASSERT_EQ(pc_.machine().dialog_calls().size(), 2u);
  EXPECT_EQ(pc_.machine().dialog_calls()[0].title, "Where?");
  // A null title reaches the machine as no title, not as an empty one.
  EXPECT_EQ(pc_.machine().dialog_calls()[1].title, std::nullopt);
  // One eject, from the call after a place was picked. The earlier call was refused without
  // touching the machine.
  EXPECT_EQ(pc_.machine().ejected(), std::vector<char>{'E'});
}

TEST_F(Commands, DataReportIsReusedUntilTheSettingsChangeAndSkipsItsEstimateDuringAJob) {
  // Gives the estimate something to count, so next_files is at least 1 and the zero seen during a
  // job stands out.
  pc_.write("C:\\Users\\Ann\\Documents\\a.txt", "hello");
  ASSERT_TRUE(call("set_destination", R"({"root": "E:\\", "kind": "removable",)"
                                      R"( "label": "Backup", "folder": "B"})")
                  .ok);
  // Parses the reply so that tests can compare single fields. A failed call is flagged first,
  // because its text need not be JSON.
  auto report = [&](const char* args) {
    Reply reply = call("data_report", args);
    EXPECT_TRUE(reply.ok) << reply.text;
    return json::parse(reply.text);
  };
  json first = report(R"({"force": false})");
  EXPECT_GE(first["backup"]["next_files"].get<uint64_t>(), 1u);
  // Moves the clock so that a report built anew would carry a later made time. Equality on the
  // next line therefore proves reuse.
  clock_.advance_ms(10'000);
  EXPECT_EQ(report(R"({"force": false})"), first);  // as stored: same made and seconds
  // Saving a setting drops the stored report, so the next call builds one although force is false.
  ASSERT_EQ(call("set_cloud_fetch", R"({"on": true})"), ok("null"));
  json rebuilt = report(R"({"force": false})");
  // made counts seconds: the 10'000 ms added above show up as 10. The exact match works because
  // the clock stands still otherwise.
  EXPECT_EQ(rebuilt["made"], first["made"].get<int64_t>() + 10);

  // Sets just the flag, without a job thread, which is enough for the report to leave out its
  // estimate.
  state_.job->with([](Job& job) { job.running = true; });
  // force is needed here, since the report stored a moment ago would be returned otherwise.
  json during_job = report(R"({"force": true})");
  EXPECT_EQ(during_job["backup"]["next_files"], 0);
  EXPECT_EQ(during_job["total_files"], 0);
  EXPECT_EQ(report(R"({"force": false})"), during_job);  // cached like any other
  state_.job->with([](Job& job) { job.running = false; });
}

TEST_F(Commands, PhonesListAndTheQuickLookThatWaitsForTheJob) {
  // Looks are kept for the process's life; an earlier run of this test left one.
  forget_phone_looks();
  // The fixture's PC has no phones, so the list is empty until the second PC below takes over.
  EXPECT_EQ(call("phones"), ok("[]"));
  json pc = ann_pc();
  pc["phones"] = json::parse(R"([{"id": "\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878}",
      "host": "pixel", "friendly_name": "Pixel 8", "manufacturer": "Google"}])");
  // From here the commands see this PC, although state_ and dispatcher_ stay those of the fixture.
  // The backup place has to be set again for it.
  testing::TempPc with_phone(pc);
  // Stands in for a file already on the backup drive. Its one file and 3 bytes come back below as
  // on_drive_files and on_drive_bytes.
  with_phone.write("E:\\B\\Phones\\Pixel 8\\a.jpg", "abc");
  // Made directly in the temporary folder under the phone's host name, because the phone has no
  // drive letter to write through.
  std::filesystem::create_directories(with_phone.dir() + "/pixel/Internal shared storage");
  ASSERT_TRUE(call("set_destination", R"({"root": "E:\\", "kind": "removable",)"
                                      R"( "label": "Backup", "folder": "B"})")
                  .ok);

  Reply list = call("phones");
  ASSERT_TRUE(list.ok) << list.text;
  json phones = json::parse(list.text);
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0]["state"], "ready");
  EXPECT_EQ(phones[0]["folder"], "E:\\B\\Phones\\Pixel 8");
  EXPECT_EQ(phones[0]["info"]["model"], "Pixel 8");
  // Listing the phones does not look into them, so look stays null until phone_look is called.
  EXPECT_EQ(phones[0]["info"]["look"], nullptr);
  // The key comes from the list, as it would for the page. It is pasted in without escaping, so
  // this needs a key free of quotes and backslashes.
  const std::string key_args = R"({"key": ")" + phones[0]["key"].get<std::string>() + R"("})";

  state_.job->with([](Job& job) { job.running = true; });
  EXPECT_EQ(call("phone_look", key_args),
            err("A copy is running. The phone's details show when it is done."));
  // Must be cleared before the next call, which would otherwise get the same refusal.
  state_.job->with([](Job& job) { job.running = false; });
  Reply look = call("phone_look", key_args);
  ASSERT_TRUE(look.ok) << look.text;
  EXPECT_EQ(json::parse(look.text)["look"]["problem"], "");
  EXPECT_EQ(json::parse(look.text)["on_drive_files"], 1);
  // The list now carries the figures from the look, without a second phone_look.
  EXPECT_EQ(json::parse(call("phones").text)[0]["info"]["on_drive_bytes"], 3);
  EXPECT_EQ(call("phone_look", R"({"key": "0000000000000000"})"),
            err("That phone is not plugged in now."));

  Reply report = call("data_report", R"({"force": true})");
  ASSERT_TRUE(report.ok) << report.text;
  // The photo put on the drive by hand does not count as a backup of this phone, so the report
  // still says none was made.
  EXPECT_NE(report.text.find("Plugged in \u00b7 photos not backed up yet"), std::string::npos);
}

// Replies are compared whole, so a password that slipped into an error or a message would fail the
// row. The cases are a good password beside a bad flag, a password of the wrong type, and a wrong
// password.
TEST_F(Commands, ConnectShareNeverEchoesThePassword) {
  // The password is right and remember is the wrong type, so the refusal should name remember
  // alone.
  const std::string wrong_remember = R"({"path": "\\\\nas\\Backups", "user": "ann", )"
                                     R"("password": "Zq81-hunter2", "remember": "yes"})";
  expect_transcript({
      {"connect_share", wrong_remember,
       err("invalid args `remember` for command `connect_share`: "
           "invalid type: string, expected a boolean")},
      {"connect_share", R"({"path": "\\\\nas\\Backups", "user": "ann", "password": 81})",
       err("invalid args `password` for command `connect_share`: "
           "invalid type: integer, expected a string")},
      {"connect_share",
       R"({"path": "\\\\nas\\Backups", "user": "ann", "password": "nope", "remember": true})",
       ok(R"({"ok":false,"status":"wrong_login","message":"That user name or password did not )"
          R"(work for nas. Check them and try again.","path":"\\\\nas\\Backups","label":""})")},
  });
  // The wrong login asked to be remembered, yet nothing was kept: a login is stored after it has
  // worked.
  EXPECT_TRUE(pc_.machine().credentials().empty());

  // The path lacks its two leading backslashes. The reply gives it back completed, as
  // \\nas\Backups.
  Reply connected = call("connect_share", R"({"path": "nas\\Backups", "user": "ann", )"
                                          R"("password": "Zq81-hunter2", "remember": true})");
  EXPECT_EQ(connected, ok(R"({"ok":true,"status":"ok","message":"Connected to nas.",)"
                          R"("path":"\\\\nas\\Backups","label":"Backups on nas"})"));
  ASSERT_EQ(pc_.machine().credentials().size(), 1u);
  EXPECT_EQ(pc_.machine().credentials()[0].password, kPassword);
}

TEST_F(Commands, SaveSettingsRefusesUnreadableSettingsAndTouchesNothing) {
  // Plants a 7 in the report slot as a marker. Whether it can still be fetched afterwards tells if
  // a command dropped the stored report.
  report_slot().put(std::make_shared<const int>(7), 0, report_slot().epoch());
  // A fault deep inside the record is still reported against the settings argument, with the inner
  // type in the text, as with the "2" among the days.
  expect_transcript({
      {"save_settings", "{}",
       err("invalid args `settings` for command `save_settings`: "
           "command save_settings missing required key settings")},
      {"save_settings", R"({"settings": {"setup_done": "yes"}})",
       err("invalid args `settings` for command `save_settings`: "
           "invalid type: string, expected a boolean")},
      {"save_settings", R"({"settings": "all"})",
       err("invalid args `settings` for command `save_settings`: "
           "invalid type: string, expected struct Settings")},
      {"save_settings", R"({"settings": {"days": [1, "2"]}})",
       err("invalid args `settings` for command `save_settings`: "
           "invalid type: string, expected u8")},
  });
  // The settings file was never there, so its absence shows that no refused call wrote even
  // defaults.
  EXPECT_FALSE(pc_.exists(kSettingsFile));
  EXPECT_TRUE(report_slot().get<int>());
}

// The page sends the whole record, but the accepted terms, the phones and the backup folder's name
// belong to other commands. The stored values of those must survive whatever the request says.
TEST_F(Commands, SaveSettingsWritesTheNormalisedRecordAndKeepsWhatOthersOwn) {
  Settings before;
  before.terms_accepted = 3;
  PhoneSetting phone;
  phone.key = "usb:1";
  phone.name = "Ann's phone";
  before.phones = {phone};
  before.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", "My Backup"};
  // Written directly, not through save_settings, which would keep these very fields from being
  // set.
  ASSERT_TRUE(write_settings(before));
  report_slot().put(std::make_shared<const int>(7), 0, report_slot().epoch());

  EXPECT_EQ(
      call("save_settings",
           R"({"settings": {"mode": "pick", "every_hours": 5, "days": [7, 3, 1, 3],)"
           R"( "terms_accepted": 999, "phones": [{"key": "x"}], "unknown": 1,)"
           R"( "dest": {"root": "E:\\", "kind": "removable", "label": "B", "folder": "Old"}}})"),
      ok("null"));
  // Shows both the tidying and the protection. every_hours 5 becomes 4, and days 7, 3, 1, 3 become
  // 1, 3: sorted, without the repeat and without the 7.
  Settings after = stored();
  EXPECT_EQ(after.mode, "pick");
  EXPECT_EQ(after.every_hours, 4u);
  EXPECT_EQ(after.days, (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(after.terms_accepted, 3u);
  EXPECT_EQ(after.phones, before.phones);
  // The place is a blend: the label "B" comes from the request, while the folder stays "My Backup"
  // and the requested "Old" is ignored.
  EXPECT_EQ(after.dest, (Dest{"E:\\", PlaceKind::kRemovable, "B", "My Backup"}));
  // A successful save drops the marker, so the next report is built from the new settings.
  EXPECT_FALSE(report_slot().get<int>());

  // An empty object stores the defaults, the place removed, and what others own kept.
  EXPECT_EQ(call("save_settings", R"({"settings": {}})"), ok("null"));
  // The expected record starts from the defaults and adds back just the two fields the command
  // protects. The place is not among them, so leaving it out removes it.
  Settings expected = default_settings();
  expected.terms_accepted = 3;
  expected.phones = before.phones;
  EXPECT_EQ(stored(), expected);
}

TEST_F(Commands, SaveSettingsGivesTheWriteFailureText) {
  // A folder sitting at the file's path makes the write fail, and the operating system's text
  // becomes the reply.
  pc_.mkdir(kSettingsFile);
  report_slot().put(std::make_shared<const int>(7), 0, report_slot().epoch());
  EXPECT_EQ(call("save_settings", R"({"settings": {}})"), err("Access is denied. (os error 5)"));
  // The report is dropped even though the write failed. A needless rebuild costs time, while a
  // stale report would mislead.
  EXPECT_FALSE(report_slot().get<int>());
}

TEST_F(Commands, UserFoldersListsTheUserFolder) {
  // Projects is the one folder made here. Desktop and Documents come with the simulated PC.
  pc_.mkdir("C:\\Users\\Ann\\Projects");
  EXPECT_EQ(call("user_folders"),
            ok(R"([{"name":"Desktop","path":"C:\\Users\\Ann\\Desktop","cloud":""},)"
               R"({"name":"Documents","path":"C:\\Users\\Ann\\Documents","cloud":""},)"
               R"({"name":"Projects","path":"C:\\Users\\Ann\\Projects","cloud":""}])"));
}

TEST_F(Commands, StartBackupAndTheHistoryOfItsFailure) {
  std::function<void()> job_thread;
  // Catches the job's work instead of starting a thread, so the job stays running until the test
  // calls it. That makes the refusal of a second start certain and not a matter of timing.
  ScopedThreadStarter held([&](std::function<void()> work) { job_thread = std::move(work); });
  expect_transcript({
      {"start_backup", "{}", ok("null")},
      {"start_backup", "{}", err("A backup or restore is already running.")},
      {"clear_job", "{}", ok("null")},
  });
  // clear_job answered null above but left the running job in place.
  EXPECT_TRUE(state_.job->copy().running);
  // Asserted because calling an empty std::function throws.
  ASSERT_TRUE(job_thread);
  // Runs on the test's own thread, so the job has ended when this returns.
  job_thread();  // no backup place: the run stops and records why

  Job job = state_.job->copy();
  EXPECT_FALSE(job.running);
  ASSERT_TRUE(job.error);
  // Qualified because inside a fixture plain Run would find the member function of testing::Test.
  std::vector<hv::Run> runs = load_history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].message, *job.error);
  EXPECT_EQ(call("history"), ok(serialize_runs(runs)));
  // With the job over, the same command does clear it, error included, back to a fresh Job.
  EXPECT_EQ(call("clear_job"), ok("null"));
  EXPECT_EQ(state_.job->copy(), Job{});
}

TEST_F(Commands, StartRestoreHandsItsArgumentsToTheRestoreJob) {
  std::vector<std::function<void()>> job_threads;
  // Collects the work in a list, so that the size shows how many jobs were really started.
  ScopedThreadStarter held([&](std::function<void()> work) { job_threads.push_back(work); });
  // The first row has two faults, a missing name and a numeric into. It reports name, which fixes
  // the reading order as path, name, into. Refused arguments do not claim the job, so the third
  // row can still start it.
  expect_transcript({
      {"start_restore", R"({"path": "E:\\B\\a.txt", "into": 5})",
       err("invalid args `name` for command `start_restore`: "
           "command start_restore missing required key name")},
      {"start_restore", R"({"path": "E:\\B\\a.txt", "name": "a.txt", "into": 5})",
       err("invalid args `into` for command `start_restore`: "
           "invalid type: integer, expected a string")},
      {"start_restore", R"({"path": "E:\\B\\a.txt", "name": "a.txt"})", ok("null")},
      {"start_restore", R"({"path": "E:\\B\\a.txt", "name": "a.txt", "into": null})",
       err("A backup or restore is already running.")},
      {"start_backup", "{}", err("A backup or restore is already running.")},
  });
  ASSERT_EQ(job_threads.size(), 1u);
  EXPECT_EQ(state_.job->copy().kind, JobKind::kRestore);
  // The file to restore was never created, so the job ends with an error.
  job_threads[0]();
  Job job = state_.job->copy();
  EXPECT_FALSE(job.running);
  EXPECT_TRUE(job.error);
  // A failed restore leaves no history entry, unlike the failed backup in the test before.
  EXPECT_TRUE(load_history().empty());
}

TEST_F(Commands, StartRestoreRefusesAnIntoThatIsNotAFullPath) {
  std::vector<std::function<void()>> job_threads;
  ScopedThreadStarter held([&](std::function<void()> work) { job_threads.push_back(work); });
  const Reply refused = err("The folder to restore into must be a full path, like D:\\Restored.");
  // Each value is a JSON literal with its own quotes: empty, the current folder, a relative path,
  // a drive without a folder, a path relative to a drive, and a server without a share.
  for (const char* into :
       {R"("")", R"(".")", R"("rel\\sub")", R"("C:")", R"("E:rel")", R"("\\\\nas")"}) {
    EXPECT_EQ(
        call("start_restore",
             std::string(R"({"path": "E:\\B\\a.txt", "name": "a.txt", "into": )") + into + "}"),
        refused)
        << into;
  }
  // The refusal comes before the job is claimed: no thread was asked for and the job is still a
  // fresh one.
  EXPECT_TRUE(job_threads.empty());
  EXPECT_EQ(state_.job->copy(), Job{});
  // A full path is accepted although E:\Restored does not exist yet. The held work is not run,
  // since the start is what matters here.
  EXPECT_EQ(
      call("start_restore", R"({"path": "E:\\B\\a.txt", "name": "a.txt", "into": "E:\\Restored"})"),
      ok("null"));
  EXPECT_EQ(job_threads.size(), 1u);
}

// The program's commands and "slow", whose bodies wait until the test ends.
class SlowCommands : public Commands {
 protected:
  // Opens the latch before the members are destroyed, so waiting bodies can finish. As it sits in
  // the destructor, it also happens when an assertion ends the test early.
  ~SlowCommands() override { release_.count_down(); }

  CommandTable slow_table() {
    CommandTable table = app_commands(state_);
    table.add_async("slow", [this](Args&) -> std::variant<Reply, AsyncBody> {
      return [this] {
        // One count_down frees all waiting bodies together, and a body that starts later passes
        // straight through.
        release_.wait();
        return Reply::null();
      };
    });
    return table;
  }
  // Declared before the dispatcher, so the latch is destroyed after it and is still there for
  // bodies finishing late.
  std::latch release_{1};
  Dispatcher slow_dispatcher_{slow_table()};
};

TEST_F(SlowCommands, SlowBodiesHoldUpNeitherJobStatusNorOtherBodies) {
  // The replies come once the fixture lets the bodies go, after this frame has returned; the
  // calls past what one command may have under way are refused at once.
  auto slow_replies = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 40; ++i) {
    // The counter is captured as a shared pointer by value, because replies arrive when the test's
    // locals are gone.
    slow_dispatcher_.call("slow", "{}", [slow_replies](Reply reply) {
      // Busy refusals arrive during the loop. Counting them would raise the number before a single
      // slow body had finished.
      if (reply != Reply::error(kTooBusyText)) ++*slow_replies;
    });
  }
  EXPECT_TRUE(slow_dispatcher_.dispatch("job_status").ok);
  // This needs a body of its own to run to its end. If the slow ones held every thread, the call
  // would wait for a latch that opens after the test, and hang.
  EXPECT_EQ(slow_dispatcher_.dispatch("folder_size", R"({"path": "C:\\Users\\Ann"})"),
            ok(R"({"bytes":0,"files":0})"));
  // Still zero, which proves that the two answers above came while the slow bodies were waiting.
  EXPECT_EQ(*slow_replies, 0);
}

// A machine on which every call fails with an exception, so every body ends abnormally. File
// calls fail when they look for their drive.
class BrokenMachine : public platform::MappedMachine {
 public:
  // Marked noreturn so that overrides with a result can call it without a return statement.
  [[noreturn]] static void broke() { throw std::runtime_error("the machine broke"); }
  uint32_t logical_drives() override { broke(); }
  platform::DriveType drive_type(std::string_view) override { broke(); }
  platform::OsResult<std::string> volume_label(std::string_view) override { broke(); }
  std::optional<std::string> env(std::string_view) override { broke(); }
  std::optional<std::string> known_folder(platform::KnownFolder) override { broke(); }
  std::optional<platform::RegValue> read_registry(std::string_view, std::string_view) override {
    broke();
  }
  std::optional<std::vector<std::string>> running_programs() override { broke(); }
  uint32_t add_connection(std::string_view, const std::optional<std::string>&,
                          const std::optional<std::string>&) override {
    broke();
  }
  bool store_credential(std::string_view, std::string_view, std::string_view) override {
    broke();
    return false;
  }
  Result<void> eject(char) override { broke(); }
  std::optional<std::string> pick_folder(const std::optional<std::string>&,
                                         const std::optional<std::string>&) override {
    broke();
  }
  void shell_open(std::string_view) override { broke(); }

 protected:
  // The hook through which file calls find their drive, so they fail without overrides of their
  // own.
  platform::OsResult<platform::Mount> mount_for(std::string_view) override { broke(); }
};

TEST_F(Commands, EveryCommandAnswersOnceWhenItsBodyFails) {
  // Takes over from the fixture's PC until the end of the test, while the dispatcher stays the
  // same.
  platform::ScopedMachine broken(std::make_unique<BrokenMachine>());
  const std::string broke = R"( failed with message "the machine broke")";
  // Some commands turn the failure into an empty answer, others report it. Work run as a task
  // names its number, the rest say "command". Numbers follow the order of the rows: open_folder is
  // task 5, the eight rows from cloud_folders to set_destination take 6 to 13, and data_report is
  // 14. Adding or moving a row that runs as a task shifts those after it. The last row's expected
  // value is computed before the first call, so it also shows that the failures left the job
  // status alone.
  expect_transcript({
      {"drives", "{}", ok("[]")},
      {"user_folders", "{}", ok("[]")},
      {"history", "{}", ok("[]")},
      {"browse", R"({"path": ""})", err("task 3 (browse)" + broke)},
      {"home_files", "{}", err("task 4 (home_files)" + broke)},
      {"save_settings", R"({"settings": {}})", err("command save_settings" + broke)},
      {"open_folder", R"({"path": "C:\\"})", err("task 5 (open_folder)" + broke)},
      {"open_store", R"({"app": "icloud"})", err("command open_store" + broke)},
      {"cloud_folders", "{}", ok("[]")},
      {"connect_share",
       R"({"path": "\\\\nas\\Backups", "user": "", "password": "x", "remember": false})",
       ok(R"({"ok":false,"status":"","message":"","path":"","label":""})")},
      {"eject_now", "{}", ok("false")},
      {"find_folders", R"({"query": "docs"})", ok(R"({"folders":[],"finished":false})")},
      {"folder_size", R"({"path": "C:\\"})", ok(R"({"bytes":0,"files":0})")},
      {"pick_folder", "{}", ok("null")},
      {"rename_backup_folder", R"({"name": "x"})",
       ok(R"({"ok":false,"status":"","message":"","folder":""})")},
      {"set_destination", R"({"root": "E:\\", "kind": "removable", "label": "B", "folder": ""})",
       ok(R"({"ok":false,"status":"","message":"","folder":""})")},
      {"data_report", R"({"force": true})", err("task 14 (data_report)" + broke)},
      {"report_add_folder", R"({"path": "C:\\"})", err("task 15 (report_add_folder)" + broke)},
      {"set_cloud_fetch", R"({"on": true})", err("task 16 (set_cloud_fetch)" + broke)},
      {"job_status", "{}", Reply::value(job_status(state_))},
  });
}

// The page shows why an eject was refused, in the machine's words.
TEST_F(Commands, ARefusedEjectAnswersWithItsCause) {
  class RefusingEject : public testing::ForwardingMachine {
   public:
    using ForwardingMachine::ForwardingMachine;
    // Returns a failure instead of throwing. That is the difference from the broken machine, where
    // eject_now answers a bare false.
    Result<void> eject(char) override { return fail("The drive could not be ejected: no."); }
  };
  // Without a picked place, eject_now would stop at "No backup drive is picked." and not reach the
  // machine.
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    return {};
  }));
  // Passes the other calls on to the fixture's machine, so the settings written above are still
  // found.
  platform::ScopedMachine refusing(std::make_unique<RefusingEject>(pc_.machine()));
  EXPECT_EQ(call("eject_now"), err("The drive could not be ejected: no."));
}

TEST_F(Commands, PhoneReportAnswersWithItsTextEvenWhenNothingAnswers) {
  // A PC without drives or devices, whose phone service address leads to a socket that does not
  // exist, so the connection fails.
  testing::TempPc pc(json{{"apple_service", "unix:/nonexistent/holvanta-usbmuxd"}});
  // The version is joined in from the build's macro, so the expected text follows it. Reply::value
  // encodes the report as a JSON string, which is why the line breaks can be written plainly here.
  EXPECT_EQ(call("phone_report"),
            Reply::value("Holvanta Backup " HV_VERSION " phone report\n"
                         "Apple USB driver (usbaapl64.sys): not installed\n"
                         "Portable devices: 0\n"
                         "\n== Apple phone service (the iTunes / Apple Devices way)\n"
                         "   service: NOT running. Apple Devices (Microsoft Store) or iTunes is "
                         "not installed, or its service is stopped.\n"));
}

}  // namespace
}  // namespace hv
