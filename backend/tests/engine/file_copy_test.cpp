/*
 * Checks the copying of a single file, along with the helpers that name partial copies, judge how
 * a drive keeps times and format local dates. In the FileCopy fixture a manual clock replaces the
 * real one, and its hooks run inside copy_file whenever that reads the time or sleeps, so a test
 * can look at the target and the shared Progress halfway through without a second thread. The
 * failure tests build their own TempPc, because faults are passed in when it is made.
 */
#include "engine/file_copy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "testing/temp_pc.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

using testing::TempPc;

constexpr int64_t kNowMs = 1'700'000'000'000;
constexpr uint64_t kMiB = 1 << 20;
// Lies apart from the clock's time, so a write time carried over from the source can be told from
// one left by the copying.
constexpr uint64_t kFileTime = 133'500'000'000'000'000;  // some day in 2024
constexpr const char* kSource = "C:\\Users\\Ann\\Documents\\big.bin";
constexpr const char* kTarget = "E:\\Backup\\big.bin";

// A manual clock that lets a test look in whenever the code reads the time or sleeps.
class WatchedClock : public platform::ManualClock {
 public:
  WatchedClock() : ManualClock(kNowMs) {}
  // The step comes before the hook and the return, so the n-th reading is kNowMs + n. A hook must
  // not read this clock itself, or it would call itself without end.
  int64_t unix_ms() override {
    advance_ms(1);  // every stamp is a new time
    if (on_read) on_read();
    return ManualClock::unix_ms();
  }
  void sleep_ms(int64_t ms) override {
    // Recorded before the hook runs, so the hook already finds the current sleep in the list.
    slept.push_back(ms);
    if (on_sleep) on_sleep();
    ManualClock::sleep_ms(ms);
  }

  std::function<void()> on_read;
  std::function<void()> on_sleep;
  std::vector<int64_t> slept;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The values repeat every 251 bytes, which does not divide a mebibyte. The second block
  // therefore starts with 39 and not 0, and swapped or repeated blocks would show in the
  // comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

class FileCopy : public ::testing::Test {
 protected:
  // copy_file does not make the target's folder, so it has to be there first.
  FileCopy() { pc_.mkdir("E:\\Backup"); }

  void write_source(const std::string& content) {
    pc_.write(kSource, content);
    ASSERT_TRUE(platform::machine().set_last_write(kSource, kFileTime));
  }

  TempPc pc_;
  WatchedClock clock_;
  // Declared after clock_, which it refers to, so that the old clock is back before clock_ is
  // destroyed.
  platform::ScopedClock scoped_{clock_};
  Locked<Progress> progress_;
};

TEST_F(FileCopy, CopiesInMebibyteBlocksCountingEach) {
  std::string content = pattern(2 * kMiB + kMiB / 2);
  write_source(content);
  // add_progress stamps the time right after each block is written, so the target's size
  // at that moment is what `done` has just become.
  std::vector<uint64_t> done_at_stamp;
  clock_.on_read = [&] { done_at_stamp.push_back(std::filesystem::file_size(pc_.host(kTarget))); };

  auto copied = copy_file(kSource, kTarget, progress_);
  // Taken off once the copy is done, so later readings of the clock add no sizes to the list.
  clock_.on_read = nullptr;

  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 2'621'440u);
  // Two full blocks and a last one of half a mebibyte: 1'048'576, 2'097'152 and 2'621'440.
  EXPECT_EQ(done_at_stamp, (std::vector<uint64_t>{kMiB, 2 * kMiB, 2'621'440}));
  Progress p = progress_.copy();
  EXPECT_EQ(p.done, 2'621'440u);
  EXPECT_EQ(p.moved_at, kNowMs + 3);  // renewed by each of the three blocks
  EXPECT_TRUE(clock_.slept.empty());
  EXPECT_EQ(pc_.read(kTarget), content);
  EXPECT_EQ(platform::machine().metadata(kTarget, false)->last_write, kFileTime);
}

TEST_F(FileCopy, AddsToWhatProgressAlreadyCounted) {
  write_source(pattern(10));
  // Stands for bytes of files copied earlier in a run; the ten new ones must be added to them, not
  // replace them.
  progress_.with([](Progress& p) { p.done = 100; });
  ASSERT_TRUE(copy_file(kSource, kTarget, progress_));
  EXPECT_EQ(progress_.copy().done, 110u);
}

TEST_F(FileCopy, EmptySourceGivesEmptyTargetAndNoProgress) {
  write_source("");
  // No block is written for an empty source, so the old content has to go when the target is
  // opened.
  pc_.write(kTarget, "old content");
  auto copied = copy_file(kSource, kTarget, progress_);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 0u);
  EXPECT_EQ(pc_.read(kTarget), "");
  EXPECT_EQ(platform::machine().metadata(kTarget, false)->last_write, kFileTime);
  // Not even moved_at is renewed, as there was no block to stamp.
  EXPECT_EQ(progress_.copy(), Progress{});
}

TEST_F(FileCopy, HoldsStillWhilePausedAndGoesOnWhenLetGo) {
  write_source(pattern(2 * kMiB));
  // Set before the copy starts, yet one block still goes through: the pause is looked at after a
  // block, not before the first.
  progress_.with([](Progress& p) { p.paused = true; });
  std::vector<uint64_t> done_while_paused;
  std::vector<int64_t> moved_while_paused;
  clock_.on_sleep = [&] {
    Progress p = progress_.copy();
    done_while_paused.push_back(p.done);
    moved_while_paused.push_back(p.moved_at);
    // The third look lifts the pause from within the copying thread; without it the copy would go
    // on sleeping for ever.
    if (done_while_paused.size() == 3) progress_.with([](Progress& q) { q.paused = false; });
  };

  auto copied = copy_file(kSource, kTarget, progress_);

  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 2 * kMiB);
  // Stopped after the first block; three looks 300 ms apart saw nothing move.
  EXPECT_EQ(clock_.slept, (std::vector<int64_t>{300, 300, 300}));
  EXPECT_EQ(done_while_paused, (std::vector<uint64_t>(3, kMiB)));
  // The time of the last movement stands still during a pause, so waiting does not pass for
  // progress.
  EXPECT_EQ(moved_while_paused, (std::vector<int64_t>(3, moved_while_paused[0])));
  EXPECT_EQ(progress_.copy().done, 2 * kMiB);
}

TEST_F(FileCopy, WaitWhilePausedReturnsAtOnceWhenNotPaused) {
  wait_while_paused(progress_);
  EXPECT_TRUE(clock_.slept.empty());
}

// Whether a drive shows the copies' times to the whole second, told from copies read back: how
// each drive keeps a time given, and what the copies of one run were given.
TEST_F(FileCopy, TimesReadBackTellWhetherADriveKeepsTheirSeconds) {
  constexpr uint64_t kSecond = 10'000'000, kMs = 10'000;
  // kFileTime / kSecond is 13'350'000'000 with nothing left over, an even number of seconds.
  constexpr uint64_t kEven = kFileTime;                // a whole, even second
  constexpr uint64_t k1975 = 118'022'400'000'000'000;  // 1975-01-01
  // given is the time the copy was meant to get, kept the time the drive shows for it afterwards.
  struct Copy {
    uint64_t given;
    uint64_t kept;
  };
  struct Case {
    const char* drive;
    std::vector<Copy> copies;
    bool seconds_kept;
  };
  // Only a lost second speaks against a drive; a lost fraction does not. An odd second plus 0.5 s
  // read back as the even second before it gives false, while an even second plus 0.5 s read back
  // as that second gives true, since such a copy cannot show the loss. One bad copy is enough to
  // turn the answer for the whole row.
  const Case cases[] = {
      {"keeps every time", {{kEven + kSecond + 1234567, kEven + kSecond + 1234567}}, true},
      {"keeps hundredths", {{kEven + kSecond + 1234567, kEven + kSecond + 120 * kMs}}, true},
      {"keeps even seconds", {{kEven + kSecond + 500 * kMs, kEven}}, false},
      {"keeps even seconds, given even ones only", {{kEven + 500 * kMs, kEven}}, true},
      {"keeps even seconds, shown by a later odd one",
       {{kEven, kEven}, {kEven + 2 * kSecond, kEven + 2 * kSecond}, {kEven + 3 * kSecond, kEven}},
       false},
      {"keeps whole seconds",
       {{kEven + 500 * kMs, kEven}, {kEven + kSecond, kEven + kSecond}},
       true},
      {"gives the time of the close", {{kEven, kEven + 3600 * kSecond}}, false},
      {"keeps no time before 1980", {{kEven + kSecond, kEven + kSecond}, {k1975, kEven}}, false},
      {"keeps a time before 1980", {{kEven, kEven}, {k1975, k1975}}, true},
  };
  for (const Case& c : cases) {
    // One check gathers all copies of a row, and a new one for each row keeps drives apart.
    TimeCheck check;
    for (size_t i = 0; i < c.copies.size(); ++i) {
      std::string target = "E:\\Backup\\" + std::to_string(i) + ".txt";
      pc_.write(target, "x");
      // Sets the time the imagined drive would have kept, so any rounding comes from the table and
      // not from the temporary PC.
      ASSERT_TRUE(platform::machine().set_last_write(target, c.copies[i].kept));
      (void)check.kept(target, c.copies[i].given);
    }
    EXPECT_EQ(check.seconds_kept(), c.seconds_kept) << c.drive;
  }
}

TEST(FileCopyFailures, GiveTheFirstSystemErrorAndStopThere) {
  struct Case {
    const char* path;
    const char* op;
    uint32_t code;
    bool target_made;
  };
  // The source is opened before the target is created, so the first two faults leave no target.
  // Reading and writing come later, and the target they leave behind is not removed by copy_file.
  const Case cases[] = {
      {kSource, "open", win::kSharingViolation, false},
      {kTarget, "create", win::kAccessDenied, false},
      {kSource, "read", win::kLockViolation, true},
      {kTarget, "write", win::kDiskFull, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    TempPc pc(nlohmann::json{{"faults", {{{"path", c.path}, {"op", c.op}, {"code", c.code}}}}});
    platform::ManualClock clock(kNowMs);
    platform::ScopedClock scoped(clock);
    // Three blocks long, so a copy that carried on past the failing first block would show up in
    // the progress.
    pc.write(kSource, pattern(3 * kMiB));
    pc.mkdir("E:\\Backup");
    Locked<Progress> progress;
    CopyOutcome outcome;
    auto copied = copy_file(kSource, kTarget, progress, &outcome);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, c.code);
    EXPECT_EQ(pc.exists(kTarget), c.target_made);
    // Tells the caller whether a target was made, which the error code alone does not.
    EXPECT_EQ(outcome.target_made, c.target_made);
    EXPECT_EQ(progress.copy(), Progress{});
  }
}

TEST(FileCopyFailures, MissingSourceOrTargetFolder) {
  TempPc pc;
  Locked<Progress> progress;
  auto no_source = copy_file("C:\\nothing.bin", "E:\\a.bin", progress);
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().code, win::kFileNotFound);
  // The missing source is noticed before anything is created at the target.
  EXPECT_FALSE(pc.exists("E:\\a.bin"));

  pc.write("C:\\a.bin", "x");
  auto no_folder = copy_file("C:\\a.bin", "E:\\missing\\a.bin", progress);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code, win::kPathNotFound);
}

TEST(WithName, ReplacesOrAppendsTheLastComponent) {
  struct Case {
    const char* path;
    const char* name;
    const char* expected;
  };
  // The name after the last backslash is swapped. A bare root has none, so the name is appended,
  // and a path without a backslash is replaced as a whole.
  const Case cases[] = {
      {"C:\\Backup\\Documents\\a.txt", "b.txt", "C:\\Backup\\Documents\\b.txt"},
      {"C:\\Backup\\a.txt", "a.txt.holvanta-copy", "C:\\Backup\\a.txt.holvanta-copy"},
      {"\\\\nas\\Backups\\x", "y", "\\\\nas\\Backups\\y"},
      {"E:\\", "b.txt", "E:\\b.txt"},
      {"", "b.txt", "b.txt"},
      {"a.txt", "b.txt", "b.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_name(c.path, c.name), c.expected) << c.path;
  }
}

TEST(PartialPath, FitsTheNameLimitAndStillEndsAsAPartialCopy) {
  const std::string folder = "E:\\Backup\\Documents\\";
  // The longest name that still fits whole within 255 bytes once the ending is added.
  const std::string fits(241, 'a');  // 241 + 14 = 255 bytes
  const std::string suffix = ".holvanta-copy";
  EXPECT_EQ(partial_path(folder + "a.txt"), folder + "a.txt" + suffix);
  EXPECT_EQ(partial_path(folder + fits), folder + fits + suffix);

  struct Case {
    std::string name;
    std::string kept;  // the start the shortened name keeps
  };
  std::string umlauts;
  for (int i = 0; i < 125; ++i) umlauts += "\xc3\xa4";  // two bytes each
  // A longer name keeps 224 bytes, then come 17 bytes starting with "~" and the 14 of the ending:
  // 255 in all. In the last case "x" and 111 two-byte letters make 223 bytes, so that partial name
  // has 254.
  const Case cases[] = {
      {std::string(242, 'a'), std::string(224, 'a')},
      {std::string(250, 'b') + ".txt", std::string(224, 'b')},
      // 224 bytes would end inside a character; the cut goes back to its start.
      {"x" + umlauts + ".txt", "x" + umlauts.substr(0, 222)},
  };
  for (const Case& c : cases) {
    std::string partial = path_file_name(partial_path(folder + c.name));
    SCOPED_TRACE(c.name);
    EXPECT_LE(partial.size(), 255u);
    EXPECT_TRUE(partial.starts_with(c.kept + "~"));
    EXPECT_EQ(partial.size(), c.kept.size() + 17 + suffix.size());
    EXPECT_TRUE(partial.ends_with(suffix));
    EXPECT_TRUE(is_valid_utf8(partial));
  }
  // Long names that share their start keep partial files of their own.
  EXPECT_NE(partial_path(folder + std::string(250, 'c') + "1"),
            partial_path(folder + std::string(250, 'c') + "2"));

  // The file system takes the shortened name.
  TempPc pc;
  // 250 + 14 = 264 bytes would be too long for a file name, so this copy works only with the
  // shortened one.
  std::string target = "E:\\Backup\\" + std::string(250, 'd');
  pc.write("C:\\a.txt", "abc");
  pc.mkdir("E:\\Backup");
  Locked<Progress> progress;
  ASSERT_TRUE(copy_file("C:\\a.txt", partial_path(target), progress));
  EXPECT_EQ(pc.read(partial_path(target)), "abc");
}

// Pins TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set is removed again, which is not the same as setting it to an
    // empty text.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatYmd, GivesTheLocalDate) {
  // In seconds, unlike the clock's milliseconds.
  constexpr int64_t kJustAfterMidnightUtc = 1'704'070'800;  // 2024-01-01 01:00 UTC
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(format_ymd(kJustAfterMidnightUtc), "2024-01-01");
  }
  {
    // Five hours behind UTC in winter, so 01:00 on 1 January is still 8 PM on 31 December. The
    // rule is spelled out in full and needs no time zone database. The block around it puts the
    // old zone back at its end.
    ScopedTimeZone new_york("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(format_ymd(kJustAfterMidnightUtc), "2023-12-31");
    EXPECT_EQ(format_local(kJustAfterMidnightUtc, "%Y-%m-%d %I.%M %p"), "2023-12-31 08.00 PM");
  }
}

}  // namespace
}  // namespace hv
