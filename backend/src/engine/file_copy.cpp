#include "engine/file_copy.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "engine/file_time.h"
#include "engine/kept_files.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "records/now.h"
#include "util/win_path.h"

namespace hv {

namespace {

// How far a copy that may mix two versions is dated from its source (one hour, in Windows file
// time units): further than any change test allows.
constexpr uint64_t kMixedCopyShift = 36'000'000'000ULL;

// Adds a block to Progress.done and waits while paused; whether the job was asked to stop. The
// lock is taken once for a block unless the copy is held.
bool count_block(Locked<Progress>& progress, uint64_t n, const std::atomic<bool>* stop) {
  bool held = progress.with([&](Progress& p) {
    p.done += n;
    p.moved_at = unix_now_ms();
    return p.paused || p.stop;
  });
  if (!held) return false;
  wait_while_paused(progress, stop);
  return progress.with([](Progress& p) { return p.stop.has_value(); });
}

}  // namespace

void add_progress(Locked<Progress>& progress, uint64_t n) {
  progress.with([&](Progress& p) {
    p.done += n;
    p.moved_at = unix_now_ms();
  });
}

void wait_while_paused(Locked<Progress>& progress, const std::atomic<bool>* stop) {
  while (progress.with([](Progress& p) { return p.paused && !p.stop; })) {
    if (stop && stop->load()) return;
    platform::clock().sleep_ms(kPauseLookMs);
  }
}

platform::OsResult<uint64_t> copy_file(std::string_view source, std::string_view target,
                                       Locked<Progress>& progress, CopyOutcome* outcome) {
  CopyOutcome ignored;
  CopyOutcome& out = outcome ? *outcome : ignored;
  platform::Files& machine = platform::files();
  auto from = machine.open_read(source);
  if (!from) return fail(from.error());
  auto to = machine.create_file(target);
  if (!to) {
    out.failed_end = CopyEnd::kTarget;
    return fail(to.error());
  }
  out.target_made = true;
  return copy_open_file(**from, **to, progress, out);
}

platform::OsResult<std::unique_ptr<platform::NewFile>> new_copy_file(
    platform::Folder& dir, platform::File& from, std::string_view name, std::string_view partial,
    platform::Folder::PartialThere there, MadeModes* made) {
  std::optional<uint32_t> kept = from.permissions();
  if (!kept) return dir.create_unnamed(name, partial, there, platform::kNewFilePermissions);
  uint32_t bits = kept_file_bits(*kept);
  auto file = dir.create_unnamed(name, partial, there, bits);
  if (!file || (made && made->surely_kept(bits))) return file;
  // What the process's mask took away.
  auto changed = (*file)->set_permissions(bits);
  if (made && changed && !*changed) made->kept(bits);
  return file;
}

platform::OsResult<uint64_t> copy_open_file(platform::File& from, platform::File& to,
                                            Locked<Progress>& progress, CopyOutcome& outcome,
                                            const std::atomic<bool>* stop,
                                            const std::function<void()>& before_block) {
  auto failed = [&](CopyEnd end, const OsError& error) {
    outcome.failed_end = end;
    return fail(error);
  };
  auto stopped = [&] {
    outcome.stopped = true;
    return failed(CopyEnd::kTarget, OsError{win::kOperationAborted});
  };
  auto last_write = from.last_write();
  if (!last_write) return failed(CopyEnd::kSource, last_write.error());

  // One block buffer per thread, made once: a backup copies up to millions of files.
  thread_local std::unique_ptr<char[]> buffer(new char[kCopyBlock]);
  bool in_system = true;
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (before_block) {
      before_block();
      // A stop met while the block waited for the drive comes before it.
      if (stop && stop->load()) return stopped();
    }
    if (in_system) {
      bool to_failed = false;
      auto moved = from.copy_to(to, kCopyBlock, &to_failed);
      if (moved) {
        got = *moved;
      } else if (moved.error().code == win::kNotSupported) {
        in_system = false;  // this block and the rest go through the buffer
      } else {
        return failed(to_failed ? CopyEnd::kTarget : CopyEnd::kSource, moved.error());
      }
    }
    if (!in_system) {
      auto read = from.read(buffer.get(), kCopyBlock);
      if (!read) return failed(CopyEnd::kSource, read.error());
      got = *read;
      if (got != 0) {
        if (auto put = to.write(buffer.get(), got); !put) {
          return failed(CopyEnd::kTarget, put.error());
        }
      }
    }
    if (got == 0) break;
    bool asked = count_block(progress, got, stop);
    outcome.counted += got;
    total += got;
    if (asked || (stop && stop->load())) return stopped();
  }

  // Looked at again through the same handle: a file rewritten meanwhile, even one that kept
  // its size and time, may have given half of each version.
  auto moved = from.changed_since_open();
  outcome.source_moved = !moved || *moved;
  static_cast<void>(from.close());
  // Set once every byte is written, so nothing moves the time again (where the volume writes
  // the file at its close, the close or the file's naming sets it); a failure is ignored. A
  // copy that may mix two versions never carries the source's time, so it is copied again.
  uint64_t time = *last_write;
  if (outcome.source_moved && time != 0) {
    time = time > kMixedCopyShift ? time - kMixedCopyShift : time + kMixedCopyShift;
  }
  if (time != 0 && to.set_last_write(time)) outcome.time_set = time;
  // A late write failure (a full disk) shows only here; the copy is not whole then.
  if (auto closed = to.close(); !closed) return failed(CopyEnd::kTarget, closed.error());
  return total;
}

bool TimeCheck::kept(std::string_view target, uint64_t given) {
  if (given == 0) return true;
  constexpr int64_t kSecondMs = 1000;
  const int64_t given_ms = filetime_to_ms(given);
  const bool odd = (given_ms / kSecondMs) % 2 != 0, beyond_fat = !fat_drives_hold(given);
  if (odd) odd_given_ = true;
  if (beyond_fat) beyond_fat_ = true;
  // Only copies that can show something not shown yet are read back.
  auto telling = [&] {
    return !looked_ || (!not_kept_ && ((odd && !odd_kept_) || (beyond_fat && !beyond_kept_)));
  };
  if (!telling()) return true;
  std::lock_guard lock(mu_);
  if (!telling()) return true;
  auto there = platform::files().metadata(target, false);
  bool first = !looked_.exchange(true);
  int64_t there_ms = there ? filetime_to_ms(there->last_write) : -kSecondMs;
  if (there_ms / kSecondMs != given_ms / kSecondMs) {
    not_kept_ = true;
  } else {
    if (odd) odd_kept_ = true;
    if (beyond_fat) beyond_kept_ = true;
  }
  return !first || (there && same_time_kept(given, there->last_write));
}

bool TimeCheck::seconds_kept() const {
  return !not_kept_ && (!odd_given_ || odd_kept_) && (!beyond_fat_ || beyond_kept_);
}

std::string with_name(std::string_view path, std::string_view name) {
  if (path_file_name(path).empty()) return join_path(path, name);
  return join_path(path_parent(path), name);
}

std::string partial_path(std::string_view target) {
  std::string name = path_file_name(target);
  if (name.size() + kPartialSuffix.size() <= kMaxNameBytes) {
    return with_name(target, name + std::string(kPartialSuffix));
  }
  // FNV-1a of the whole name: cheap, and the same from run to run.
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
  char tail[18];
  std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
  size_t room = kMaxNameBytes - kPartialSuffix.size() - (sizeof tail - 1);
  return with_name(target,
                   std::string(utf8_prefix(name, room)) + tail + std::string(kPartialSuffix));
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string format_local(int64_t unix_seconds, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  tzset();
  if (!localtime_r(&t, &local)) return "";
  char text[128];
  size_t n = std::strftime(text, sizeof text, pattern, &local);
  return std::string(text, n);
}

std::string format_ymd(int64_t unix_seconds) { return format_local(unix_seconds, "%Y-%m-%d"); }

}  // namespace hv
