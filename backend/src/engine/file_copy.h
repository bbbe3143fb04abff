// What the job threads share to move bytes: one file copy that reports progress per block and
// honours the pause, the two ways of touching Progress while bytes move, the name of a
// partial copy beside its target and the date text of a phone copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "jobs/app_state.h"
#include "platform/files.h"

namespace hv {

inline constexpr size_t kCopyBlock = 1 << 20;
inline constexpr int64_t kPauseLookMs = 300;
// The longest file name, in bytes of UTF-8, that every file system under a path takes (ext4
// counts bytes; Windows' 255 UTF-16 units are never fewer).
inline constexpr size_t kMaxNameBytes = 255;

// Adds n to Progress.done and stamps moved_at with now, under the Progress lock.
void add_progress(Locked<Progress>& progress, uint64_t n);

// Returns once Progress.paused is false, the job was asked to stop (Progress.stop), or `stop`
// (when given) is set; while paused, looks again every 300 ms of the installed clock, with no
// time limit. Never holds the lock while sleeping.
void wait_while_paused(Locked<Progress>& progress, const std::atomic<bool>* stop = nullptr);

// Copies `source` into `target` (created, or emptied first) in 1 MiB blocks; after each block
// adds it to Progress.done and waits while paused. The target gets the source's last-write
// time (a failure to set it is ignored). Returns the bytes copied, which may exceed the size
// seen at the start when the source grows meanwhile. On failure returns the first system
// error: the target keeps what was written and the blocks already counted stay counted; the
// caller deals with the half-written target. `outcome`, when given, tells whether this call
// got as far as creating (or emptying) the target, so a caller removes only what it made, and
// on failure whether reading the source or writing the target failed.
enum class CopyEnd { kSource, kTarget };
struct CopyOutcome {
  bool target_made = false;
  CopyEnd failed_end = CopyEnd::kSource;
  uint64_t counted = 0;  // bytes this call added to Progress.done
  bool stopped = false;  // left unfinished because of a stop
  // The source's size or times moved while it was read (or could not be looked at again): the
  // copy may mix two versions, so it got a time an hour off the source's.
  bool source_moved = false;
  uint64_t time_set = 0;  // the last-write time given to the copy; 0 for none
};
platform::OsResult<uint64_t> copy_file(std::string_view source, std::string_view target,
                                       Locked<Progress>& progress, CopyOutcome* outcome = nullptr);

// The same copy between files already open: the blocks, the time and the closing of both.
// Blocks move inside the system where it can, else through one buffer per thread;
// `before_block`, when given, is called before each (and before the read that finds the end).
// A copy that sees the job asked to stop (Progress.stop) after a block (or while paused), or
// `stop` set when given, ends as a failure with `outcome->stopped` set.
platform::OsResult<uint64_t> copy_open_file(platform::File& from, platform::File& to,
                                            Locked<Progress>& progress, CopyOutcome& outcome,
                                            const std::atomic<bool>* stop = nullptr,
                                            const std::function<void()>& before_block = {});

// Whether the copies of one run keep the times given to them: the first copy that took a time
// is read back, which shows a volume that gives a file the time it was closed, or keeps none.
// Whether a listing of the volume shows every copy's time in the whole second given is told by
// reading back, besides, the first copy given an odd second (a FAT volume keeps even seconds
// only) and the first given a time a FAT volume cannot hold (fat_drives_hold), each until one
// shows its second kept. May be called from several threads at once.
class TimeCheck {
 public:
  // After the copy at `target` took the time `given` (CopyOutcome::time_set): false only for
  // the run's first such copy, when its time is not `given` as a drive keeps it
  // (same_time_kept) or cannot be read.
  bool kept(std::string_view target, uint64_t given);
  // Whether a listing of the volume shows each copy so far in the whole second of the time it
  // was given.
  bool seconds_kept() const;

 private:
  std::mutex mu_;  // one look at a time
  std::atomic<bool> looked_{false};
  std::atomic<bool> odd_given_{false};    // a copy was given an odd second
  std::atomic<bool> odd_kept_{false};     // one such copy kept it
  std::atomic<bool> beyond_fat_{false};   // a copy was given a time a FAT volume cannot hold
  std::atomic<bool> beyond_kept_{false};  // one such copy kept it
  std::atomic<bool> not_kept_{false};     // a copy read back shows another second
};

// What the files one run makes show of the process's mask, which takes the same bits from every
// file made: once a file made with some bits had them all, a later one made with no other bits
// has them too and needs no look. (A folder's default access list may leave a file fewer bits
// than it was made with, never more.) Any thread.
class MadeModes {
 public:
  // Whether a file made with `bits` surely has them.
  bool surely_kept(uint32_t bits) const { return (bits & ~kept_.load()) == 0; }
  // A file made with `bits` was found to have them.
  void kept(uint32_t bits) { kept_.fetch_or(bits); }

 private:
  std::atomic<uint32_t> kept_{0};
};

// A new file in `dir` that is to take `name` (Folder::create_unnamed), for a copy of `from`
// with `from`'s permission bits where both file systems keep them: made with no more than those
// from the start, then given exactly those, unless `made` tells that it has them. Its owner may
// always read and write it, so the backup can replace and remove its copies and a restored file
// can be changed.
platform::OsResult<std::unique_ptr<platform::NewFile>> new_copy_file(
    platform::Folder& dir, platform::File& from, std::string_view name, std::string_view partial,
    platform::Folder::PartialThere there, MadeModes* made = nullptr);

// `path` with its last component replaced by `name`; `name` is appended when the path has no
// last component (a root, or nothing).
std::string with_name(std::string_view path, std::string_view name);

// Where the copy of `target` is written before it takes the target's name: beside it, as
// "{name}.holvanta-copy". When that would pass kMaxNameBytes, the name is cut at a character
// boundary and a hash of the whole name added ("{start}~{16 hex digits}.holvanta-copy"), so long
// names sharing a start get partial files of their own and a leftover is still found by its end.
std::string partial_path(std::string_view target);

// The longest start of `text` of at most `max_bytes` bytes that does not split a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// The local date and time of `unix_seconds` in a strftime pattern, in the PC's time zone.
std::string format_local(int64_t unix_seconds, const char* pattern);

// The local date of `unix_seconds` as "YYYY-MM-DD".
std::string format_ymd(int64_t unix_seconds);

}  // namespace hv
