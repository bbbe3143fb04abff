/*
 * Runs a whole phone backup job on the test's own thread and checks what it leaves behind: the
 * job's result or error, the history records, the remembered phone in the settings, the files on
 * the backup drive and the search index. A PhonePc stands for the computer with a phone plugged in
 * and has to exist before settings are saved or the phone's key is looked up. The usual order is
 * to put files on the phone, call save_place(), take plugged_key() and pass it to run_job(). The
 * last test calls backup_phones() directly, the step that copies phones as part of a larger
 * backup.
 */
#include "phones/phone_backup_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "caches/caches.h"
#include "engine/search_index.h"
#include "jobs/job_control.h"
#include "phone_test_support.h"
#include "phones/phone_pc.h"
#include "phones/phone_settings.h"
#include "platform/clock.h"
#include "records/history.h"
#include "records/settings_file.h"

namespace hv {
namespace {

using hv::testing::HostTree;
using hv::testing::PhonePc;
using nlohmann::json;

// The third field is the name people see: it turns up as the dest of a history record and in the
// message for a place that is away.
const Dest kUsb{"E:\\", PlaceKind::kRemovable, "Backup", ""};

// Passing nullopt saves finished settings with no place picked. The assertion inside returns from
// this helper alone, so a test goes on even when saving failed.
void save_place(std::optional<Dest> dest = kUsb) {
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.setup_done = true;
    s.dest = dest;
    return {};
  }));
}

// Needs a live PhonePc with one phone. With none plugged in the expectation fails and an empty key
// comes back, which avoids reading past the end of an empty vector.
std::string plugged_key() {
  std::vector<PluggedPhone> plugged = list_plugged_phones();
  EXPECT_EQ(plugged.size(), 1u);
  return plugged.empty() ? "" : plugged[0].key;
}

// One phone job on this thread, as its own thread would run it.
Job run_job(const std::string& key) {
  // Each run gets a state of its own, so no error or result carries over from an earlier one. The
  // job is marked as a running phone job first, because run_phone_backup() is handed a job that
  // has already been started.
  AppState state = new_app_state();
  state.job->with([](Job& j) {
    j.running = true;
    j.kind = JobKind::kPhone;
  });
  run_phone_backup(state, key);
  return state.job->copy();
}

class PhoneJobTest : public ::testing::Test {
 protected:
  // The search index sits in a slot shared by the whole process, so it is cleared before and after
  // each test. Otherwise the index one job leaves could answer a search in another test.
  PhoneJobTest() : clock_(1'780'000'000'000), use_clock_(clock_) { clear_search_index(); }
  ~PhoneJobTest() override { clear_search_index(); }
  platform::ManualClock clock_;
  platform::ScopedClock use_clock_;
};

TEST_F(PhoneJobTest, AGoodCopyRemembersThePhoneAndLeavesOneRecord) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  save_place();
  std::string key = plugged_key();
  // The phone has not been set up with set_phone(), so the settings checked below can come only
  // from this job.
  Job job = run_job(key);
  ASSERT_TRUE(job.result) << job.error.value_or("");
  EXPECT_FALSE(job.error);
  EXPECT_EQ((*job.result)["folder"], "E:\\Ann's Backup\\Phones\\Pixel 8");
  EXPECT_EQ((*job.result)["phone"]["files"], 1);

  std::vector<hv::Run> history = load_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].ok);
  EXPECT_EQ(history[0].kind, RunKind::kPhone);
  EXPECT_EQ(history[0].message, "Photos and videos copied from Pixel 8");
  EXPECT_EQ(history[0].dest, "Backup");
  // The three bytes of "abc".
  EXPECT_EQ(history[0].bytes_added, 3u);
  ASSERT_EQ(history[0].phones.size(), 1u);
  EXPECT_EQ(history[0].phones[0].files, 1u);

  Settings settings = load_settings();
  ASSERT_EQ(settings.phones.size(), 1u);
  const PhoneSetting& phone = settings.phones[0];
  EXPECT_EQ(phone.key, key);
  // A phone remembered through a good copy is switched on from the start.
  EXPECT_TRUE(phone.on);
  // The clock stands at 1'780'000'000'000 ms, and the settings keep seconds.
  EXPECT_EQ(phone.last_ok, 1'780'000'000);
  EXPECT_EQ(phone.last_try, 1'780'000'000);
  EXPECT_EQ(phone.last.files, 1u);
  EXPECT_EQ(pc.pc().read("E:\\Ann's Backup\\Phones\\Pixel 8\\Internal shared storage\\DCIM\\a.jpg"),
            "abc");
  // The job left an index that holds the photo, so a search finds it without a build.
  auto index = search_index_slot().get<SearchIndex>();
  ASSERT_TRUE(index);
  // A total of 1 also shows that the photo was indexed once and not twice.
  EXPECT_EQ(search_files(*index->value, "a.jpg", kMaxFileHits).total, 1u);
}

TEST_F(PhoneJobTest, NamesThatReachTheHostAsDotsNeverLeaveThePhonesFolder) {
  // "." and U+F02E reaches the host as "..", U+F02E alone as ".": the phone, its second
  // storage and a folder and a file on it are named so.
  const std::string dot_dot = ".\xef\x80\xae";
  const std::string dot = "\xef\x80\xae";
  PhonePc pc(json{{"friendly_name", dot_dot}, {"objects", {{"Card", {{"name", dot_dot}}}}}});
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  pc.put("Internal shared storage/DCIM/" + dot + "/b.jpg", "in a dot folder");
  pc.put("Internal shared storage/Download/" + dot, "a dot file");
  pc.put("Card/DCIM/new_from_phone.jpg", "from the card");
  // A file outside the phone's folder. A path that climbed out through ".." could touch it, and
  // the tree comparison below would show that.
  pc.pc().write("E:\\Family photos\\2019\\beach.jpg", "the user's own");
  save_place();
  // Taken after the user's file is written and before the job runs, so any difference is the job's
  // doing.
  HostTree before = hv::testing::read_tree(pc.pc().dir() + "/E");
  Job job = run_job(plugged_key());
  ASSERT_TRUE(job.error);
  // The three are b.jpg inside the dot folder, the dot file in Download, and the photo on the
  // card, whose storage name is itself two dots. The plain a.jpg is still copied, so the job fails
  // only in part.
  EXPECT_TRUE(job.error->starts_with("3 files could not be copied from")) << *job.error;
  // A phone name made of dots cannot name a folder, so the plain word is used instead.
  EXPECT_EQ(load_settings().phones.at(0).folder, "Phone");
  EXPECT_EQ(pc.pc().read("E:\\Ann's Backup\\Phones\\Phone\\Internal shared storage\\DCIM\\a.jpg"),
            "abc");
  hv::testing::expect_changes_only_inside(before, hv::testing::read_tree(pc.pc().dir() + "/E"),
                                          "Ann's Backup/Phones/Phone");
  std::vector<hv::Run> history = load_history();
  // The last entry is the record that carries the phone's own notes. A failed job also leaves a
  // shorter record ahead of it.
  ASSERT_FALSE(history.empty());
  ASSERT_EQ(history.back().phones.size(), 1u);
  const std::vector<std::string>& notes = history.back().phones[0].errors;
  ASSERT_EQ(notes.size(), 3u);
  for (const std::string& note : notes) {
    EXPECT_TRUE(note.ends_with(": a name on this path cannot be used on this PC")) << note;
  }
}

TEST_F(PhoneJobTest, AFailedCopyLeavesTwoRecordsAndOnlyATry) {
  // Opening b.jpg on the phone fails while a.jpg can be read, which makes a copy that succeeds in
  // part.
  PhonePc pc(json{{"faults",
                   {{{"op", "stream"},
                     {"path", "Internal shared storage/DCIM/b.jpg"},
                     {"code", 2147942431u}}}}});
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  pc.put("Internal shared storage/DCIM/b.jpg", "def");
  save_place();
  std::string key = plugged_key();
  ASSERT_TRUE(set_phone(key, true));
  Job job = run_job(key);
  ASSERT_TRUE(job.error);
  EXPECT_TRUE(job.error->starts_with("1 file could not be copied from Pixel 8.")) << *job.error;
  std::vector<hv::Run> history = load_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].message, *job.error);
  // The two records share a message but not their content: the first has no phone and no place,
  // the second holds the phone's run with the one file that did arrive.
  EXPECT_TRUE(history[0].phones.empty());
  EXPECT_EQ(history[0].dest, "");
  EXPECT_EQ(history[1].message, *job.error);
  EXPECT_FALSE(history[1].ok);
  ASSERT_EQ(history[1].phones.size(), 1u);
  EXPECT_EQ(history[1].phones[0].files, 1u);
  const PhoneSetting phone = load_settings().phones.at(0);
  EXPECT_EQ(phone.last_try, 1'780'000'000);
  // One file was copied, yet the run counts as a try only. The time of the last good copy and its
  // numbers keep their defaults.
  EXPECT_EQ(phone.last_ok, 0);
  EXPECT_EQ(phone.last, PhoneRun{});
}

// The cases follow the order of the checks: a place is picked, the place is present, the phone is
// plugged in, the phone shows its files. The phone is locked throughout and "k" is no plugged
// phone's key, so a case also shows that its refusal wins over the later ones.
TEST_F(PhoneJobTest, RefusalsBeforeTheCopy) {
  PhonePc pc(json{{"sharing", false}});
  const struct {
    const char* what;
    std::optional<Dest> dest;
    std::string key;
    std::string error;
  } cases[] = {
      {"no place", std::nullopt, "k", "Pick where the backup is kept first (Where it is kept)."},
      {"place away", Dest{"F:\\", PlaceKind::kRemovable, "Stick", ""}, "k",
       "Stick is not plugged in. Then click Back up this phone now again."},
      {"unplugged", kUsb, "0000000000000000",
       "The phone is not plugged in any more. Plug it in and try again."},
      {"locked", kUsb, plugged_key(),
       "Pixel 8 has not allowed this PC to see its photos yet. Unlock it and tap Allow (or pick "
       "File transfer), then try again."},
  };
  for (const auto& c : cases) {
    save_place(c.dest);
    Job job = run_job(c.key);
    EXPECT_EQ(job.error.value_or(""), c.error) << c.what;
    ASSERT_FALSE(load_history().empty());
    // Nothing clears the history between the cases, so this also relies on the newest record
    // coming first.
    EXPECT_EQ(load_history()[0].message, c.error) << c.what;
    // A refusal must not add the phone to the settings, not even in the locked case, where the
    // phone itself was found.
    EXPECT_TRUE(load_settings().phones.empty()) << c.what;
  }
}

// The target folder is passed in directly, so no place is saved. The calls go through three states
// of the same phone: unknown, remembered but off, and on. Only the last one copies.
TEST_F(PhoneJobTest, TheBackupsPhoneStepCopiesPhonesThatAreOnWithoutARecordOfTheirOwn) {
  PhonePc pc;
  pc.put("Internal shared storage/DCIM/a.jpg", "abc");
  pc.pc().mkdir("E:\\B");
  AppState state = new_app_state();
  EXPECT_TRUE(backup_phones("E:\\B", state).empty());  // no phone remembered
  std::string key = plugged_key();
  ASSERT_TRUE(set_phone(key, false));
  EXPECT_TRUE(backup_phones("E:\\B", state).empty());  // remembered, but off
  ASSERT_TRUE(set_phone(key, true));
  std::vector<PhoneRun> runs = backup_phones("E:\\B", state);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].files, 1u);
  EXPECT_EQ(state.job->copy().phase, "Copying photos from Pixel 8");
  // The runs are returned to the caller instead of being written to the history here, while the
  // phone's own settings are still updated.
  EXPECT_TRUE(load_history().empty());
  EXPECT_EQ(load_settings().phones.at(0).last_ok, 1'780'000'000);
  EXPECT_EQ(pc.pc().read("E:\\B\\Phones\\Pixel 8\\Internal shared storage\\DCIM\\a.jpg"), "abc");
}

}  // namespace
}  // namespace hv
