#include "engine/file_outcome.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "testing/temp_pc.h"
#include "util/win_error.h"

namespace hv {

// So a failed comparison shows the outcome rather than its bytes.
void PrintTo(const FileOutcome& o, std::ostream* out) {
  *out << "{told " << static_cast<int>(o.told) << ", \"" << o.text << "\", "
       << (o.on_pc ? "on the PC" : "gone from the PC") << "}";
}

namespace {

constexpr const char* kSource = "C:\\Users\\Ann\\Documents\\a.txt";
constexpr const char* kTarget = "E:\\Holvanta Backup\\Documents\\a.txt";
constexpr const char* kDenied = "Access is denied. (os error 5)";
constexpr const char* kFull = "The backup drive is full.";
constexpr const char* kGone = "The backup drive was unplugged or can't be reached.";
constexpr const char* kFailing =
    "The backup drive stopped taking changes (it may be failing). Check it or use another drive.";
constexpr const char* kNoRoom = "There is not enough space on the disk. (os error 112)";
constexpr const char* kNoAnswer =
    "The backup drive does not answer. Check that it is plugged in and working, then try again.";
constexpr const char* kTooMany = "The system cannot open the file. (os error 4)";
// A failure in the job's own words, with no system code.
constexpr const char* kOwnWords = "a name on this path cannot be used on this PC";

enum class Place { kThere, kGone, kNotAsked };

// Whether the file still counts among the PC's files.
constexpr bool kOnPc = true;
constexpr bool kGoneFromPc = false;

TEST(FileOutcome, DecidesEachFailureWithItsText) {
  testing::TempPc windows;  // notes name paths as the machine shows them: Windows's here
  using enum CopyJob;
  using enum FailedStep;
  using enum Told;
  struct Case {
    CopyJob job;
    FailedStep step;
    uint32_t code;
    bool online_only;
    Place place;  // what the place check answers, or that it must not be asked
    Told told;
    std::string text;
    bool on_pc;
  };
  const std::string denied = std::string(" (") + kDenied + ").";
  const Case cases[] = {
      // The backup: a file gone before it was opened is one file fewer, whatever the drive.
      {kBackup, kOpen, win::kFileNotFound, false, Place::kNotAsked, kNothing, "", kGoneFromPc},
      {kBackup, kOpen, win::kPathNotFound, false, Place::kNotAsked, kNothing, "", kGoneFromPc},
      // Gone once its copy was begun, it is a failed read.
      {kBackup, kRead, win::kFileNotFound, false, Place::kThere, kNote,
       std::string(kSource) + ": could not be read, it may be open in a program (The system "
                              "cannot find the file specified. (os error 2)).",
       kOnPc},
      // A full drive stops the run before the drive is looked at.
      {kBackup, kFolder, win::kDiskFull, false, Place::kNotAsked, kStop, kFull, kOnPc},
      {kBackup, kWrite, win::kHandleDiskFull, false, Place::kNotAsked, kStop, kFull, kOnPc},
      {kBackup, kName, win::kDiskFull, false, Place::kNotAsked, kStop, kFull, kOnPc},
      {kBackup, kRead, win::kDiskFull, false, Place::kNotAsked, kStop, kFull, kOnPc},
      // Moving an old copy aside takes no room: only a drive gone stops it.
      {kBackup, kOldCopy, win::kDiskFull, false, Place::kGone, kStop, kGone, kOnPc},
      {kBackup, kFolder, win::kAccessDenied, false, Place::kGone, kStop, kGone, kOnPc},
      {kBackup, kOpen, win::kAccessDenied, false, Place::kGone, kStop, kGone, kOnPc},
      {kBackup, kName, win::kAccessDenied, false, Place::kGone, kStop, kGone, kOnPc},
      // A drive that takes nothing more stops the run: turned read-only, or failing to write
      // copies out (a flush that failed for a full drive says so).
      {kBackup, kWrite, win::kWriteProtect, false, Place::kThere, kStop, kFailing, kOnPc},
      {kBackup, kFlush, win::kIoDevice, false, Place::kThere, kStop, kFailing, kOnPc},
      {kBackup, kFlush, win::kIoDevice, false, Place::kGone, kStop, kGone, kOnPc},
      {kBackup, kFlush, win::kDiskFull, false, Place::kNotAsked, kStop, kFull, kOnPc},
      // A drive that did not answer stops the run where it is the backup's drive.
      {kBackup, kWrite, win::kSemTimeout, false, Place::kNotAsked, kStop, kNoAnswer, kOnPc},
      {kBackup, kFlush, win::kSemTimeout, false, Place::kNotAsked, kStop, kNoAnswer, kOnPc},
      {kRestore, kRead, win::kSemTimeout, false, Place::kNotAsked, kStop,
       "The backup drive does not answer, so the files could not all be brought back. Check "
       "that it is plugged in and working, then try again.",
       kOnPc},
      // Out of open files is never the drive's fault: a note, and at the flush the system's text.
      {kBackup, kFlush, win::kTooManyOpenFiles, false, Place::kNotAsked, kStop, kTooMany, kOnPc},
      {kBackup, kWrite, win::kTooManyOpenFiles, false, Place::kNotAsked, kNote,
       std::string(kTarget) + ": could not be written (" + kTooMany + ").", kOnPc},
      {kBackup, kOpen, win::kTooManyOpenFiles, false, Place::kNotAsked, kNote,
       std::string(kSource) + ": could not be read, it may be open in a program (" + kTooMany +
           ").",
       kOnPc},
      // A file too large for the drive's file system is a note in words of its own.
      {kBackup, kWrite, win::kFileTooLarge, false, Place::kThere, kNote,
       std::string(kSource) +
           ": this file is larger than 4 GB, which this drive's file system cannot hold.",
       kOnPc},
      // Otherwise a note, worded by the step.
      {kBackup, kFolder, win::kAccessDenied, false, Place::kThere, kNote,
       "E:\\Holvanta Backup\\Documents: could not make the folder" + denied, kOnPc},
      {kBackup, kWrite, win::kAccessDenied, false, Place::kThere, kNote,
       std::string(kTarget) + ": could not be written" + denied, kOnPc},
      {kBackup, kOldCopy, win::kAccessDenied, false, Place::kThere, kNote,
       std::string(kTarget) + ": could not move the old copy to Older copies" + denied, kOnPc},
      {kBackup, kName, win::kAccessDenied, false, Place::kThere, kNote,
       std::string(kTarget) + ": could not finish the copy" + denied, kOnPc},
      {kBackup, kOpen, win::kAccessDenied, false, Place::kThere, kNote,
       std::string(kSource) + ": could not be read, it may be open in a program" + denied, kOnPc},
      {kBackup, kRead, win::kAccessDenied, true, Place::kThere, kNote,
       std::string(kSource) +
           ": this file is kept online only and could not be downloaded to copy it. Check the "
           "internet connection and that the cloud app (like OneDrive) is signed in" +
           denied,
       kOnPc},
      // The restore: a folder it cannot make ends it with the system's own text.
      {kRestore, kFolder, win::kAccessDenied, false, Place::kNotAsked, kStop, kDenied, kOnPc},
      {kRestore, kFolder, win::kDiskFull, false, Place::kNotAsked, kStop, kNoRoom, kOnPc},
      // A failed read or write stops it when the backup's drive is gone, else is a note.
      {kRestore, kRead, win::kAccessDenied, false, Place::kGone, kStop, kGone, kOnPc},
      {kRestore, kWrite, win::kDiskFull, false, Place::kGone, kStop, kGone, kOnPc},
      {kRestore, kOpen, win::kAccessDenied, false, Place::kThere, kNote,
       std::string(kSource) + ": " + kDenied, kOnPc},
      // A file gone from the backup is a note: only a backup's file is ever gone from the PC.
      {kRestore, kOpen, win::kFileNotFound, false, Place::kThere, kNote,
       std::string(kSource) + ": The system cannot find the file specified. (os error 2)", kOnPc},
      // Naming the copy touches only the PC: the backup's drive is not looked at.
      {kRestore, kName, win::kAccessDenied, false, Place::kNotAsked, kNote,
       std::string(kSource) + ": " + kDenied, kOnPc},
      {kRestore, kRefused, 0, false, Place::kNotAsked, kNote,
       std::string(kSource) + ": " + kOwnWords, kOnPc},
      // The phone copy goes on past everything, a full drive too.
      {kPhone, kWrite, win::kDiskFull, false, Place::kNotAsked, kNote,
       std::string(kSource) + ": " + kNoRoom, kOnPc},
      {kPhone, kRefused, 0, false, Place::kNotAsked, kNote, std::string(kSource) + ": " + kOwnWords,
       kOnPc},
  };
  for (const Case& c : cases) {
    std::string reason = c.code != 0 ? OsError{c.code}.message() : kOwnWords;
    FileFailure failure{c.job, c.step, kSource, kTarget, c.code, reason, c.online_only};
    int asked = 0;
    FileOutcome got = file_outcome(failure, [&] {
      ++asked;
      return c.place == Place::kGone;
    });
    SCOPED_TRACE(::testing::Message() << "job " << static_cast<int>(c.job) << ", step "
                                      << static_cast<int>(c.step) << ", code " << c.code);
    EXPECT_EQ(got, (FileOutcome{c.told, c.text, c.on_pc}));
    EXPECT_EQ(asked, c.place == Place::kNotAsked ? 0 : 1);
  }
}

// A place that refuses file after file with an error of its own ends the run; the file's own
// failures never do, and a file the place took breaks the row.
TEST(FileOutcome, APlaceThatRefusesEveryFileEndsTheRun) {
  using enum CopyJob;
  using enum FailedStep;
  struct Case {
    const char* name;
    CopyJob job;
    FailedStep step;
    uint32_t code;
    bool took_one_midway;
    std::string stop;  // empty: every failure stays a note
  };
  const Case cases[] = {
      {"backup, fence no longer on the volume", kBackup, kWrite, win::kNotReady, false, kGone},
      {"backup, device failing", kBackup, kName, win::kIoDevice, false, kFailing},
      {"backup, folders refused", kBackup, kFolder, win::kIoDevice, false, kFailing},
      {"phone copy onto a drive gone", kPhone, kWrite, win::kNotReady, false, kGone},
      {"restore from a drive gone", kRestore, kRead, win::kNotReady, false, kGone},
      {"restore into a folder that fails", kRestore, kWrite, win::kIoDevice, false,
       OsError{win::kIoDevice}.message()},
      {"backup, a file taken in between", kBackup, kWrite, win::kNotReady, true, ""},
      {"backup, unreadable sources", kBackup, kRead, win::kIoDevice, false, ""},
      {"backup, names the place refuses", kBackup, kWrite, win::kAccessDenied, false, ""},
      {"phone, photos the phone did not send", kPhone, kRead, win::kNotReady, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceRefusals refusals;
    std::string stopped;
    for (int i = 0; i < PlaceRefusals::kInARow && stopped.empty(); ++i) {
      if (c.took_one_midway && i == PlaceRefusals::kInARow / 2) refusals.took();
      FileFailure failure{c.job, c.step, kSource, kTarget, c.code, OsError{c.code}.message()};
      FileOutcome fate = refusals.weigh(failure, file_outcome(failure, [] { return false; }));
      if (fate.told == Told::kStop) {
        EXPECT_EQ(i, PlaceRefusals::kInARow - 1);
        stopped = fate.text;
      } else {
        EXPECT_EQ(fate.told, Told::kNote);
      }
    }
    EXPECT_EQ(stopped, c.stop);
  }
}

TEST(FileOutcome, FailedStepFollowsTheEndThatFailed) {
  struct Case {
    CopyOutcome outcome;
    FailedStep step;
  };
  const Case cases[] = {
      {{.target_made = false, .failed_end = CopyEnd::kSource}, FailedStep::kOpen},
      {{.target_made = true, .failed_end = CopyEnd::kSource}, FailedStep::kRead},
      {{.target_made = false, .failed_end = CopyEnd::kTarget}, FailedStep::kWrite},
      {{.target_made = true, .failed_end = CopyEnd::kTarget}, FailedStep::kWrite},
  };
  for (const Case& c : cases) EXPECT_EQ(failed_step(c.outcome), c.step);
}

}  // namespace
}  // namespace hv
