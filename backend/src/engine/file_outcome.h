// What became of one file a job set out to copy and did not: what the user is told of it, and
// whether it is still one of the PC's files. The backup, the restore and the phone copy decide
// it for a failed file in one function, file_outcome, so each rule and each text stands once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/file_copy.h"

namespace hv {

// The texts that end a backup for its drive; a restore reading from a drive gone ends with the
// second too.
inline constexpr std::string_view kDriveFullText = "The backup drive is full.";
inline constexpr std::string_view kDriveGoneText =
    "The backup drive was unplugged or can't be reached.";
// A drive that no longer keeps what is written to it: turned read-only, or failing to write out.
inline constexpr std::string_view kDriveFailingText =
    "The backup drive stopped taking changes (it may be failing). Check it or use another drive.";
// A drive whose calls no longer come back (its driver stopped, a network server gone).
inline constexpr std::string_view kDriveNoAnswerText =
    "The backup drive does not answer. Check that it is plugged in and working, then try again.";
inline constexpr std::string_view kRestoreNoAnswerText =
    "The backup drive does not answer, so the files could not all be brought back. Check that it "
    "is plugged in and working, then try again.";

// The texts that end a run stuck on a folder of the PC that does not answer (a folder backed up
// from a stick whose driver stopped, a restore's target on a share whose server went), with the
// folder as the user sees it.
std::string backup_folder_no_answer_text(std::string_view folder);
std::string restore_folder_no_answer_text(std::string_view folder);

// What the user is told of the file.
enum class Told {
  kNothing,  // no word of it
  kNote,     // `text` is recorded and the run goes on
  kStop,     // `text` ends the run
};

struct FileOutcome {
  Told told = Told::kNothing;
  std::string text;  // the note, or the text that ends the run; empty otherwise
  // The file is still one of the PC's files, so the run counts it as one it did not back up;
  // one gone from the PC since the scan is no longer among the files the run's totals count.
  bool on_pc = true;

  bool operator==(const FileOutcome&) const = default;
};

// The job the file is copied by: each words its notes its own way, and each watches a
// different drive.
enum class CopyJob { kBackup, kRestore, kPhone };

// The step of one file's copy that failed.
enum class FailedStep {
  kFolder,   // making the folder the copy goes into
  kOpen,     // opening the file to copy, before anything was made
  kRead,     // reading it, once its copy was begun
  kWrite,    // making or writing the copy
  kOldCopy,  // moving aside the old copy that holds the copy's place
  kName,     // giving the whole copy its name
  kFlush,    // writing copies out to the drive before they take their names
  kRefused,  // none: the copy's name cannot be used (taken, or no name on this PC)
};

struct FileFailure {
  CopyJob job = CopyJob::kBackup;
  FailedStep step = FailedStep::kWrite;
  std::string source;        // the file copied, as the job names it in notes
  std::string target;        // where its copy goes
  uint32_t code = 0;         // the system's Windows error code; 0 when none is known
  std::string reason;        // the failure in words, as the note ends with it
  bool online_only = false;  // the file was to be downloaded from the cloud as it was read
};

// The step a copy_file or copy_open_file failure met, from its CopyOutcome.
FailedStep failed_step(const CopyOutcome& outcome);

// The outcome of a failed file. `place_gone` tells whether the drive the job watches (the
// backup's target, the restore's source) is gone; it is asked only where the answer depends
// on it, and never for the phone copy.
// The backup: a file gone from the PC before it was opened is no longer on the PC, and nothing
// is told of it; a full drive stops the run (but for moving an old copy aside), then a drive
// gone does; anything else is a note worded by its step. The restore: a folder that cannot be
// made stops the run with the system's text; a failed read or write stops it when the backup's
// drive is gone; anything else is a note "{source}: {reason}". The phone copy: always a note
// "{source}: {reason}". Only a backup's file is ever gone from the PC.
// For a backup and a restore, a drive that did not answer (121) where the job watches it stops
// the run with kDriveNoAnswerText or kRestoreNoAnswerText. Out of open files (4) says nothing of
// a drive: it is a note, and a backup's flush stops with the system's text.
FileOutcome file_outcome(const FileFailure& failure, const std::function<bool()>& place_gone);

// The failures of a job's place that come one after another, whichever thread met them: a place
// that refuses every file with an error of its own (not ready, write-protected, failing, gone
// from the network, not answering) ends the run rather than giving each file left a note. One
// such failure, or failures with the file's own errors, stay notes.
class PlaceRefusals {
 public:
  // Refusals in a row that end the run.
  static constexpr int kInARow = 8;

  // `fate` as file_outcome gave it for `failure`, or, when it is a note and makes kInARow
  // refusals of the place in a row, the stop with the place's text: for a backup and a phone
  // copy the backup drive's (gone, not answering, or failing), for a restore the system's text.
  FileOutcome weigh(const FileFailure& failure, FileOutcome fate);
  // A file the place took: the refusals are no longer in a row.
  void took();

 private:
  std::mutex mu_;
  int in_a_row_ = 0;
};

}  // namespace hv
