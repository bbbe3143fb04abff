#include "engine/file_outcome.h"

#include "engine/older_copies.h"
#include "util/file_gone.h"
#include "util/win_error.h"
#include "util/win_path.h"

namespace hv {
namespace {

FileOutcome note(std::string text) { return {Told::kNote, std::move(text)}; }

FileOutcome stop(std::string_view text) { return {Told::kStop, std::string(text)}; }

bool is_disk_full(uint32_t code) { return code == win::kHandleDiskFull || code == win::kDiskFull; }

// Deleted from the PC since the scan: it could not even be opened.
bool gone_from_pc(const FileFailure& f) {
  return f.job == CopyJob::kBackup && f.step == FailedStep::kOpen && is_gone(f.code);
}

std::string backup_note(const FileFailure& f) {
  std::string why = " (" + f.reason + ").";
  switch (f.step) {
    case FailedStep::kFolder:
      return path_parent(f.target) + ": could not make the folder" + why;
    case FailedStep::kWrite:
      if (f.code == win::kFileTooLarge) {
        return f.source +
               ": this file is larger than 4 GB, which this drive's file system cannot hold.";
      }
      return f.target + ": could not be written" + why;
    case FailedStep::kOldCopy:
      return f.target + ": could not move the old copy to " + std::string(kOlderCopies) + why;
    case FailedStep::kName:
      return f.target + ": could not finish the copy" + why;
    case FailedStep::kFlush:  // stops the run; never a note
    case FailedStep::kOpen:
    case FailedStep::kRead:
    case FailedStep::kRefused:
      break;
  }
  if (f.online_only) {
    return f.source +
           ": this file is kept online only and could not be downloaded to copy it. Check the "
           "internet connection and that the cloud app (like OneDrive) is signed in" +
           why;
  }
  return f.source + ": could not be read, it may be open in a program" + why;
}

FileOutcome backup_outcome(const FileFailure& f, const std::function<bool()>& place_gone) {
  // A file deleted since the scan is no failure to tell of.
  if (gone_from_pc(f)) return {};
  if (f.step != FailedStep::kOldCopy && is_disk_full(f.code)) return stop(kDriveFullText);
  // Any failed operation on the backup place may mean the place itself is gone; the run then
  // stops instead of turning every file left into a note.
  if (place_gone()) return stop(kDriveGoneText);
  bool reading = f.step == FailedStep::kOpen || f.step == FailedStep::kRead;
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
    case FailedStep::kWrite:
      if (place_gone()) return stop(kDriveGoneText);
      break;
    case FailedStep::kOldCopy:
    case FailedStep::kName:
    case FailedStep::kFlush:
    case FailedStep::kRefused:
      break;
  }
  return note(f.source + ": " + f.reason);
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
  return note(failure.source + ": " + failure.reason);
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

}  // namespace hv
