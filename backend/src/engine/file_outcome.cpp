#include "engine/file_outcome.h"

#include "engine/older_copies.h"
#include "platform/volumes.h"
#include "util/file_gone.h"
#include "util/win_error.h"
#include "util/win_path.h"

namespace hv {

std::string backup_folder_no_answer_text(std::string_view folder) {
  return platform::path_as_shown(folder) +
         " does not answer, so the backup could not finish. Check that its drive is plugged in "
         "and working, then try again.";
}

std::string restore_folder_no_answer_text(std::string_view folder) {
  return platform::path_as_shown(folder) +
         " does not answer, so the files could not all be brought back. Check that its drive is "
         "plugged in and working, then try again.";
}
namespace {

FileOutcome note(std::string text) { return {Told::kNote, std::move(text)}; }

FileOutcome stop(std::string_view text) { return {Told::kStop, std::string(text)}; }

// Notes name paths as the user's file manager shows them.
std::string shown(std::string_view path) { return platform::path_as_shown(path); }

bool is_disk_full(uint32_t code) { return code == win::kHandleDiskFull || code == win::kDiskFull; }

// Deleted from the PC since the scan: it could not even be opened.
bool gone_from_pc(const FileFailure& f) {
  return f.job == CopyJob::kBackup && f.step == FailedStep::kOpen && is_gone(f.code);
}

std::string backup_note(const FileFailure& f) {
  std::string why = " (" + f.reason + ").";
  switch (f.step) {
    case FailedStep::kFolder:
      return shown(path_parent(f.target)) + ": could not make the folder" + why;
    case FailedStep::kWrite:
      if (f.code == win::kFileTooLarge) {
        return shown(f.source) +
               ": this file is larger than 4 GB, which this drive's file system cannot hold.";
      }
      return shown(f.target) + ": could not be written" + why;
    case FailedStep::kOldCopy:
      return shown(f.target) + ": could not move the old copy to " + std::string(kOlderCopies) +
             why;
    case FailedStep::kName:
      return shown(f.target) + ": could not finish the copy" + why;
    case FailedStep::kFlush:  // stops the run; never a note
    case FailedStep::kOpen:
    case FailedStep::kRead:
    case FailedStep::kRefused:
      break;
  }
  if (f.online_only) {
    return shown(f.source) +
           ": this file is kept online only and could not be downloaded to copy it. Check the "
           "internet connection and that the cloud app (like OneDrive) is signed in" +
           why;
  }
  return shown(f.source) + ": could not be read, it may be open in a program" + why;
}

bool is_reading(FailedStep step) { return step == FailedStep::kOpen || step == FailedStep::kRead; }

FileOutcome backup_outcome(const FileFailure& f, const std::function<bool()>& place_gone) {
  // A file deleted since the scan is no failure to tell of.
  if (gone_from_pc(f)) return {};
  if (f.step != FailedStep::kOldCopy && is_disk_full(f.code)) return stop(kDriveFullText);
  bool reading = is_reading(f.step);
  if (!reading && f.code == win::kSemTimeout) return stop(kDriveNoAnswerText);
  // Out of open files, the program could not look: a note of the file, never the drive's fault.
  // Copies that cannot be written out cannot take their names, so a flush still stops the run.
  if (f.code == win::kTooManyOpenFiles) {
    if (f.step == FailedStep::kFlush) return stop(f.reason);
    return note(backup_note(f));
  }
  // Any failed operation on the backup place may mean the place itself is gone; the run then
  // stops instead of turning every file left into a note.
  if (place_gone()) return stop(kDriveGoneText);
  // A drive that takes nothing more would give every file left a note of its own.
  if (f.step == FailedStep::kFlush || (!reading && f.code == win::kWriteProtect)) {
    return stop(kDriveFailingText);
  }
  return note(backup_note(f));
}

FileOutcome restore_outcome(const FileFailure& f, const std::function<bool()>& place_gone) {
  switch (f.step) {
    case FailedStep::kFolder:
      return stop(f.reason);
    case FailedStep::kOpen:
    case FailedStep::kRead:
      if (f.code == win::kSemTimeout) return stop(kRestoreNoAnswerText);
      [[fallthrough]];
    case FailedStep::kWrite:
      if (place_gone()) return stop(kDriveGoneText);
      break;
    case FailedStep::kOldCopy:
    case FailedStep::kName:
    case FailedStep::kFlush:
    case FailedStep::kRefused:
      break;
  }
  return note(shown(f.source) + ": " + f.reason);
}

// What the user is told: each job's rules.
FileOutcome told_of(const FileFailure& failure, const std::function<bool()>& place_gone) {
  switch (failure.job) {
    case CopyJob::kBackup:
      return backup_outcome(failure, place_gone);
    case CopyJob::kRestore:
      return restore_outcome(failure, place_gone);
    case CopyJob::kPhone:
      break;
  }
  return note(shown(failure.source) + ": " + failure.reason);
}

}  // namespace

FailedStep failed_step(const CopyOutcome& outcome) {
  if (outcome.failed_end == CopyEnd::kTarget) return FailedStep::kWrite;
  return outcome.target_made ? FailedStep::kRead : FailedStep::kOpen;
}

FileOutcome file_outcome(const FileFailure& failure, const std::function<bool()>& place_gone) {
  FileOutcome outcome = told_of(failure, place_gone);
  outcome.on_pc = !gone_from_pc(failure);
  return outcome;
}

namespace {

// Errors that tell of the volume rather than of one file.
bool is_place_error(uint32_t code) {
  switch (code) {
    case win::kWriteProtect:
    case win::kNotReady:
    case win::kUnexpNetErr:
    case win::kNetNameDeleted:
    case win::kSemTimeout:
    case win::kIoDevice:
      return true;
    default:
      return false;
  }
}

// Whether the step worked on the place the job watches: where a backup or a phone copy writes,
// and for a restore both the backup it reads and the folder it writes.
bool on_place(CopyJob job, FailedStep step) {
  if (step == FailedStep::kRefused) return false;
  return job == CopyJob::kRestore || !is_reading(step);
}

std::string refused_text(const FileFailure& f) {
  if (f.code == win::kSemTimeout) {
    return std::string(f.job == CopyJob::kRestore ? kRestoreNoAnswerText : kDriveNoAnswerText);
  }
  bool gone = f.code == win::kNotReady || f.code == win::kNetNameDeleted;
  if (f.job == CopyJob::kRestore) {
    return gone && is_reading(f.step) ? std::string(kDriveGoneText) : f.reason;
  }
  return std::string(gone ? kDriveGoneText : kDriveFailingText);
}

}  // namespace

FileOutcome PlaceRefusals::weigh(const FileFailure& failure, FileOutcome fate) {
  if (fate.told != Told::kNote) return fate;
  {
    std::lock_guard lock(mu_);
    // The file's own failures (one it could not read) neither count nor break the row.
    if (!on_place(failure.job, failure.step) || !is_place_error(failure.code)) return fate;
    if (++in_a_row_ < kInARow) return fate;
  }
  fate.told = Told::kStop;
  fate.text = refused_text(failure);
  return fate;
}

void PlaceRefusals::took() {
  std::lock_guard lock(mu_);
  in_a_row_ = 0;
}

}  // namespace hv
