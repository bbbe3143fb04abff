#include "phones/phone_copy.h"

#include <algorithm>
#include <future>
#include <memory>
#include <system_error>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/file_copy.h"
#include "phones/phone_listing.h"
#include "phones/phone_objects.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "records/now.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

namespace pd = platform;

constexpr uint32_t kSmallestBuffer = 65'536;
constexpr uint32_t kLargestBuffer = 4'194'304;
constexpr std::string_view kClashText = "another file on the phone has the same name";

bool is_iphone(const PluggedPhone& phone) { return phone.kind == "iphone"; }

std::string hint_for(const PluggedPhone& phone) {
  return is_iphone(phone) ? "Unlock the iPhone and tap Trust if it asks, then back up again."
                          : "Unlock the phone, swipe down from the top, tap the USB message and "
                            "pick File transfer, then back up again.";
}

std::string waiting_text(const PluggedPhone& phone) {
  return "Waiting for " + phone.name + " to show its photos. " +
         (is_iphone(phone) ? "Unlock it and keep the screen on."
                           : "Unlock it and keep it on File transfer.");
}

void set_title(Locked<Progress>& progress, std::string title) {
  progress.with([&](Progress& p) { p.title = std::move(title); });
}

std::string target_of(std::string_view folder, const PhoneFile& file) {
  std::string target(folder);
  for (const std::string& part : file.parts) target = join_path(target, part);
  return target;
}

// Targets that name the same file on Windows, where letter case does not count.
std::string target_key(std::string_view target) { return to_lower(target); }

// One listed file that is to be copied, or that clashes with an earlier one.
struct Planned {
  const PhoneFile* file;
  std::string target;
  bool clash = false;
};

// A folder of the phone's folder in the backup, listed once when the plan first needs it and
// opened once when the first file goes in, so each file costs no lookups of its whole path.
// `held` follows what this run puts there.
struct TargetFolder {
  std::unordered_map<std::string, pd::FileInfo> held;  // by lower-cased name
  std::unique_ptr<pd::Folder> open;

  const pd::FileInfo* find(std::string_view name) const {
    auto it = held.find(to_lower(name));
    return it == held.end() ? nullptr : &it->second;
  }
  void add(std::string_view name) {
    pd::FileInfo info;
    info.name = std::string(name);
    held[to_lower(name)] = std::move(info);
  }
  void drop(std::string_view name) { held.erase(to_lower(name)); }
};

// What the phone's folder in the backup holds, folder by folder (by lower-cased path), read
// while the phone is listed so that the plan waits on neither walk twice. `whole` when every
// folder below the root was read: a folder missing then is not there.
struct HeldTree {
  std::unordered_map<std::string, std::vector<pd::FileInfo>> folders;
  bool whole = false;
};

HeldTree read_held_tree(const std::string& root) {
  constexpr size_t kDeepest = 64;
  HeldTree tree;
  tree.whole = true;
  std::vector<std::pair<std::string, size_t>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    pd::OsResult<std::vector<pd::FileInfo>> entries = pd::machine().list_dir(folder);
    if (!entries) {
      if (folder != root) tree.whole = false;
      continue;
    }
    for (const pd::FileInfo& e : *entries) {
      if (!e.is_dir() || e.is_link()) continue;
      if (depth < kDeepest) stack.emplace_back(join_path(folder, e.name), depth + 1);
      else tree.whole = false;
    }
    tree.folders[to_lower(folder)] = std::move(*entries);
  }
  return tree;
}

// read_held_tree on a thread of its own, or later on the caller's when none can be had.
std::future<HeldTree> start_reading_held(const std::string& root) {
  try {
    return std::async(std::launch::async, read_held_tree, root);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, read_held_tree, root);
  }
}

// The run's state, shared by its steps.
struct PhoneCopy {
  const PluggedPhone& phone;
  std::string folder;
  Locked<Progress>& progress;
  std::string hint;
  PhoneRun run;
  std::unordered_set<std::string> targets;  // every target of this run, by target_key
  std::unordered_map<std::string, TargetFolder> folders;  // by path
  HeldTree held;  // what the backup held when the run began

  // The folder that holds `target`, with what it held (a missing folder holds nothing).
  TargetFolder& folder_of(const std::string& target) {
    std::string parent = path_parent(target);
    auto [it, fresh] = folders.try_emplace(parent);
    if (!fresh) return it->second;
    std::vector<pd::FileInfo> entries;
    if (auto read = held.folders.find(to_lower(parent)); read != held.folders.end()) {
      entries = std::move(read->second);
    } else if (!held.whole) {
      entries = pd::machine().list_dir(parent).value_or(std::vector<pd::FileInfo>{});
    }
    for (pd::FileInfo& e : entries) it->second.held[to_lower(e.name)] = std::move(e);
    return it->second;
  }

  void note(const PhoneFile& file, std::string_view error) {
    if (run.errors.size() < kMostPhoneNotes)
      run.errors.push_back(file.path() + ": " + std::string(error));
  }
};

// Lists the phone until it shows a file, at most kPhoneListings times. The listing with files,
// or nothing with `problem` set.
std::optional<PhoneListing> wait_for_files(PhoneCopy& copy) {
  PhoneListing last_good;
  std::string last_error;
  for (int i = 0; i < kPhoneListings; ++i) {
    if (i > 0) {
      set_title(copy.progress, waiting_text(copy.phone));
      pd::clock().sleep_ms(kPhoneListingWaitMs);
    }
    Result<PhoneListing> listing = list_phone_photos(copy.phone.id);
    if (!listing) {
      last_error = listing.error();
      continue;
    }
    last_good = std::move(*listing);
    last_error.clear();
    if (!last_good.files.empty()) return last_good;
  }
  const std::string& name = copy.phone.name;
  if (last_good.storages == 0 && !last_error.empty()) {
    copy.run.problem = last_error + " " + copy.hint;
  } else if (last_good.storages == 0) {
    copy.run.problem = "Could not see the files on " + name + ". " + copy.hint;
  } else if (is_iphone(copy.phone)) {
    copy.run.problem = "Nothing was copied: " + name +
                       " did not show any photos to this PC. Unlock it, keep the screen on, and "
                       "click Back up this phone now again. (The iPhone showed: " +
                       last_good.shown + ".)";
  } else {
    copy.run.problem = "Nothing was copied: " + name +
                       " did not show any photos to this PC. Unlock it, check it is set to File "
                       "transfer, and click Back up this phone now again. (The phone showed: " +
                       last_good.shown + ".)";
  }
  return std::nullopt;
}

void count_files(const PhoneListing& listing, PhoneRun& run) {
  ListingSummary sum = summarize_listing(listing);
  run.on_phone_files = sum.files;
  run.on_phone_bytes = sum.bytes;
  run.media = sum.media;
  run.oldest = std::move(sum.oldest);
  run.newest = std::move(sum.newest);
  run.storage_total = sum.storage_total;
  run.storage_free = sum.storage_free;
}

// What to copy, in listing order; the bytes it needs go to `needed`. A file whose target an
// earlier file already takes is planned as a clash, never copied over it.
std::vector<Planned> plan_copy(PhoneCopy& copy, const PhoneListing& listing, uint64_t& needed) {
  std::vector<Planned> plan;
  for (const PhoneFile& file : listing.files) {
    std::string target = target_of(copy.folder, file);
    if (!copy.targets.insert(target_key(target)).second) {
      plan.push_back({&file, std::move(target), true});
      continue;
    }
    const pd::FileInfo* held = copy.folder_of(target).find(path_file_name(target));
    if (held && !held->is_dir() && held->size == file.size) {
      ++copy.run.kept;
      continue;
    }
    needed += file.size;
    plan.push_back({&file, std::move(target), false});
  }
  return plan;
}

// "{name}.part" beside the target, unless that is itself a target of this run.
std::string partial_name(const PhoneCopy& copy, const std::string& target) {
  std::string name = path_file_name(target);
  std::string part = name + ".part";
  for (int n = 2; copy.targets.count(target_key(with_name(target, part))); ++n) {
    part = name + "." + std::to_string(n) + ".part";
  }
  return part;
}

// The first dated name not taken in the folder.
std::string aside_name(const TargetFolder& folder, std::string_view name, std::string_view date) {
  std::string aside = dated_name(name, date, 1);
  for (int counter = 2; folder.find(aside); ++counter) aside = dated_name(name, date, counter);
  return aside;
}

uint32_t buffer_size(uint32_t preferred) {
  return std::clamp(preferred, kSmallestBuffer, kLargestBuffer);
}

// The bytes of one stream into `out`, moved inside the system where the stream allows it,
// else through one buffer. What stopped it, or nothing.
struct StreamFailure {
  std::string text;
  bool reading = false;  // the phone stopped sending, rather than the file refusing bytes
};

std::optional<StreamFailure> pour(PhoneCopy& copy, pd::DeviceStream& stream, pd::File& out,
                                  uint64_t& written) {
  const size_t chunk = buffer_size(stream.optimal_buffer_size());
  for (;;) {
    bool to_failed = false;
    pd::DeviceResult<size_t> n = stream.copy_to(out.copy_target(), chunk, &to_failed);
    if (!n && n.error().code == pd::hr::kNotSupported) break;
    if (!n && to_failed) return StreamFailure{OsError{n.error().code & 0xFFFF}.message()};
    if (!n) return StreamFailure{pd::device_error_text(n.error().code), true};
    if (*n == 0) return std::nullopt;
    written += *n;
    add_progress(copy.progress, *n);
  }
  std::vector<char> buffer(chunk);
  for (;;) {
    pd::DeviceResult<size_t> n = stream.read(buffer.data(), buffer.size());
    if (!n) return StreamFailure{pd::device_error_text(n.error().code), true};
    if (*n == 0) return std::nullopt;
    if (pd::OsResult<void> w = out.write(buffer.data(), *n); !w) {
      return StreamFailure{w.error().message()};
    }
    written += *n;
    add_progress(copy.progress, *n);
  }
}

// Streams one file into its partial file and gives the partial the target's name. The error
// text of the step that failed, or nothing.
std::optional<std::string> stream_file(PhoneCopy& copy, pd::PortableDevice& device,
                                       TargetFolder& folder, const Planned& item,
                                       uint64_t& written) {
  pd::DeviceResult<std::unique_ptr<pd::DeviceStream>> stream = device.open_stream(item.file->id);
  if (!stream) return pd::device_error_text(stream.error().code);
  if (!*stream) return "the phone did not send the file";
  std::string part = partial_name(copy, item.target);
  pd::OsResult<std::unique_ptr<pd::File>> out = folder.open->create_file(part);
  if (!out) return out.error().message();
  if (std::optional<StreamFailure> failed = pour(copy, **stream, **out, written)) {
    (void)(*out)->close();
    if (failed->reading) {
      (void)folder.open->remove_file(part);
      return "reading stopped (" + failed->text + ")";
    }
    folder.add(part);  // a failed write leaves its partial file
    return failed->text;
  }
  if (pd::OsResult<void> closed = (*out)->close(); !closed) {
    folder.add(part);
    return closed.error().message();
  }
  std::string name = path_file_name(item.target);
  if (pd::OsResult<void> r = folder.open->rename(part, name, false); !r) {
    folder.add(part);
    return r.error().message();
  }
  folder.add(name);
  return std::nullopt;
}

// Makes and opens the target's folder once per run.
std::optional<std::string> open_parent(TargetFolder& folder, const std::string& target) {
  if (folder.open) return std::nullopt;
  pd::OsResult<std::unique_ptr<pd::Folder>> opened =
      pd::machine().open_folder(path_parent(target), true);
  if (!opened) return opened.error().message();
  folder.open = std::move(*opened);
  return std::nullopt;
}

// Steps of one file; the error text of the first that failed, or nothing.
std::optional<std::string> copy_one(PhoneCopy& copy, pd::PortableDevice& device,
                                    const Planned& item, std::string_view date) {
  TargetFolder& folder = copy.folder_of(item.target);
  if (auto error = open_parent(folder, item.target)) return error;
  std::string name = path_file_name(item.target);
  if (const pd::FileInfo* there = folder.find(name)) {
    std::string stored = there->name;  // the name as the folder holds it
    std::string aside = aside_name(folder, stored, date);
    pd::OsResult<void> moved = folder.open->rename(stored, aside, false);
    if (!moved) return moved.error().message();
    folder.drop(stored);
    folder.add(aside);
  }
  uint64_t written = 0;
  if (auto error = stream_file(copy, device, folder, item, written)) return error;
  ++copy.run.files;
  copy.run.bytes += written;
  return std::nullopt;
}

void copy_files(PhoneCopy& copy, const std::vector<Planned>& plan, pd::PortableDevice& device) {
  std::string date = format_ymd(unix_now());
  for (const Planned& item : plan) {
    if (item.clash) {
      copy.note(*item.file, kClashText);
      continue;
    }
    wait_while_paused(copy.progress);
    copy.progress.with([&](Progress& p) { p.current = item.file->name(); });
    if (auto error = copy_one(copy, device, item, date)) copy.note(*item.file, *error);
  }
}

}  // namespace

std::string dated_name(std::string_view file_name, std::string_view date, int counter) {
  size_t dot = file_name.rfind('.');
  if (dot == 0) dot = std::string_view::npos;  // ".name" alone is all stem
  std::string_view stem = file_name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : file_name.substr(dot);
  std::string inner(date);
  if (counter > 1) inner += ", " + std::to_string(counter);
  return std::string(stem) + " (before " + inner + ")" + std::string(ext);
}

PhoneRun copy_phone_photos(const PluggedPhone& phone, std::string_view folder, uint64_t free,
                           Locked<Progress>& progress) {
  PhoneCopy copy{phone, std::string(folder), progress, hint_for(phone), {}, {}, {}, {}};
  copy.run.name = phone.name;
  copy.run.folder = utf8_lossy(folder);
  progress.with([&](Progress& p) {
    p.title = "Looking at the photos on " + phone.name;
    p.done = 0;
    p.total = 0;
  });
  std::future<HeldTree> held = start_reading_held(copy.folder);
  std::optional<PhoneListing> listing = wait_for_files(copy);
  copy.held = held.get();
  if (!listing) return copy.run;
  count_files(*listing, copy.run);

  uint64_t needed = 0;
  std::vector<Planned> plan = plan_copy(copy, *listing, needed);
  if (needed + kPhoneRoomMargin > free) {
    copy.run.problem = "The backup drive does not have room for the new photos on " + phone.name +
                       " (needs about " + std::to_string((needed + kPhoneRoomMargin) / 1'000'000) +
                       " MB, has " + std::to_string(free / 1'000'000) + " MB free).";
    return copy.run;
  }
  progress.with([&](Progress& p) {
    p.title = "Copying photos and videos from " + phone.name;
    p.moved_at = unix_now_ms();
    p.total = needed;
    p.bytes = true;
  });
  if (pd::OsResult<void> made = pd::machine().create_dirs(folder); !made) {
    copy.run.problem =
        "Could not make the folder " + copy.run.folder + " (" + made.error().message() + ").";
    return copy.run;
  }
  Result<std::unique_ptr<pd::PortableDevice>> device = open_phone(phone.id);
  if (!device) {
    copy.run.problem = "Could not open " + phone.name + " (" + device.error() + "). " + copy.hint;
    return copy.run;
  }
  copy_files(copy, plan, **device);
  (*device)->close();
  if (size_t n = copy.run.errors.size()) {
    copy.run.problem = std::to_string(n) + (n == 1 ? " file" : " files") +
                       " could not be copied from " + phone.name + ". " + copy.hint;
  }
  return copy.run;
}

}  // namespace hv
