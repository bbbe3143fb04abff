#include "phones/phone_copy.h"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/file_copy.h"
#include "engine/file_outcome.h"
#include "jobs/job_control.h"
#include "phones/phone_listing.h"
#include "phones/phone_objects.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/dot_names.h"
#include "platform/files.h"
#include "platform/portable_devices.h"
#include "platform/volumes.h"
#include "records/now.h"
#include "util/unicode.h"
#include "util/win_error.h"
#include "util/win_path.h"

namespace hv {
namespace {

namespace pd = platform;

constexpr uint32_t kSmallestBuffer = 65'536;
constexpr uint32_t kLargestBuffer = 4'194'304;
constexpr std::string_view kRefusedText = "a name on this path cannot be used on this PC";
constexpr std::string_view kFolderThereText = "a folder in the backup has this name";
// Partial names tried for one file before giving up.
constexpr int kPartialTries = 100;

bool is_iphone(const PluggedPhone& phone) { return phone.kind == PhoneKind::kIphone; }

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

// Names and paths that are one on a backup place that ignores case, in any script.
std::string target_key(std::string_view target) { return fold_case(target); }

// "{stem}{suffix}{ext}", the stem cut (fit_name) so that the whole fits in a name; the stem and
// extension split at the last "." that does not start the name.
std::string name_with_suffix(std::string_view file_name, std::string_view suffix) {
  size_t dot = file_name.rfind('.');
  if (dot == 0) dot = std::string_view::npos;
  std::string_view stem = file_name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : file_name.substr(dot);
  constexpr size_t kLeastStem = 16;
  if (suffix.size() + ext.size() + kLeastStem > kMaxNameBytes) {
    return fit_name(std::string(stem) + std::string(suffix) + std::string(ext), kMaxNameBytes);
  }
  return fit_name(stem, kMaxNameBytes - suffix.size() - ext.size()) + std::string(suffix) +
         std::string(ext);
}

// Each file's own place in the folder, each name cut to fit; none when a name on its path
// would reach the host as "", "." or "..", which would stay in or climb out of its folder.
// A phone lists a folder's files one after another, so their folder's place is made once.
class OwnPlaces {
 public:
  explicit OwnPlaces(std::string_view folder) : folder_(folder) {}

  std::optional<std::string> of(const PhoneFile& file) {
    if (file.parts.empty()) return std::nullopt;
    const std::string& name = file.parts.back();
    if (pd::is_dot_name(name)) return std::nullopt;
    auto up = file.parts.end() - 1;
    if (!made_ || !std::equal(file.parts.begin(), up, parts_.begin(), parts_.end())) {
      parts_.assign(file.parts.begin(), up);
      place_ = folder_place();
      made_ = true;
    }
    if (!place_) return std::nullopt;
    return join_path(*place_, name_with_suffix(name, ""));
  }

 private:
  std::optional<std::string> folder_place() const {
    std::string place = folder_;
    for (const std::string& part : parts_) {
      if (pd::is_dot_name(part)) return std::nullopt;
      place = join_path(place, fit_name(part, kMaxNameBytes));
    }
    return place;
  }

  std::string folder_;
  std::vector<std::string> parts_;  // of the last file's folder
  std::optional<std::string> place_;
  bool made_ = false;
};

// What a folder of the backup holds, by target_key of the name.
using HeldNames = std::unordered_map<std::string, pd::FileInfo>;

HeldNames held_names(std::vector<pd::FileInfo> entries) {
  HeldNames names;
  names.reserve(entries.size());
  for (pd::FileInfo& e : entries) names[target_key(e.name)] = std::move(e);
  return names;
}

// A folder of the phone's folder in the backup, listed once when the plan first needs it and
// opened once when the first file goes in, so each file costs no lookups of its whole path.
// `held` follows what this run puts there.
struct TargetFolder {
  HeldNames held;
  std::unique_ptr<pd::Folder> open;

  const pd::FileInfo* find(std::string_view name) const {
    auto it = held.find(target_key(name));
    return it == held.end() ? nullptr : &it->second;
  }
  void add(std::string_view name) {
    pd::FileInfo info;
    info.name = std::string(name);
    held[target_key(name)] = std::move(info);
  }
  void drop(std::string_view name) { held.erase(target_key(name)); }
};

// What the phone's folder in the backup holds, folder by folder (by target_key), read
// while the phone is listed so that the plan waits on neither walk twice. `whole` when every
// folder below the root was read: a folder missing then is not there.
struct HeldTree {
  std::unordered_map<std::string, HeldNames> folders;
  bool whole = false;
  std::vector<std::string> partials;  // paths of the partial files found, left by earlier runs
};

// A partial file of the copy: named as the program names them, case and all.
bool is_partial_name(std::string_view name) { return name.ends_with(kPartialSuffix); }

HeldTree read_held_tree(const std::string& root) {
  constexpr size_t kDeepest = 64;
  HeldTree tree;
  tree.whole = true;
  std::vector<std::pair<std::string, size_t>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    // Names, kinds and sizes are all the plan reads: no stored attributes to fetch per entry.
    pd::OsResult<std::vector<pd::FileInfo>> entries = pd::files().list_dir(folder, false);
    if (!entries) {
      if (folder != root) tree.whole = false;
      continue;
    }
    for (const pd::FileInfo& e : *entries) {
      if (!e.is_dir() && is_partial_name(e.name))
        tree.partials.push_back(join_path(folder, e.name));
      if (!e.is_dir() || e.is_link()) continue;
      if (depth < kDeepest)
        stack.emplace_back(join_path(folder, e.name), depth + 1);
      else
        tree.whole = false;
    }
    // Keyed here rather than by the plan, which waits for it.
    tree.folders[target_key(folder)] = held_names(std::move(*entries));
  }
  return tree;
}

// Removes the partial files an earlier copy left when it was stopped mid-file: no copy of the
// phone runs beside this one, so none is in use, and each would hold its room for good and push
// the next partial of its file to a "~2" name. One that cannot be removed stays held.
void remove_left_partials(HeldTree& tree) {
  for (const std::string& path : tree.partials) {
    if (!pd::files().remove_file(path)) continue;
    auto folder = tree.folders.find(target_key(path_parent(path)));
    if (folder != tree.folders.end()) folder->second.erase(target_key(path_file_name(path)));
  }
  tree.partials.clear();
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
  std::unordered_set<std::string> targets;                // every target of this run, by target_key
  std::unordered_map<std::string, TargetFolder> folders;  // by path
  HeldTree held;                                          // what the backup held when the run began

  // The folder that holds `target`, with what it held (a missing folder holds nothing).
  TargetFolder& folder_of(const std::string& target) {
    std::string parent = path_parent(target);
    auto [it, fresh] = folders.try_emplace(parent);
    if (!fresh) return it->second;
    if (auto read = held.folders.find(target_key(parent)); read != held.folders.end()) {
      it->second.held = std::move(read->second);
    } else if (!held.whole) {
      it->second.held =
          held_names(pd::files().list_dir(parent, false).value_or(std::vector<pd::FileInfo>{}));
    }
    return it->second;
  }

  // A failed file's note; the phone copy goes on past every failure.
  void note(FileOutcome fate) {
    if (fate.told == Told::kNothing || run.errors.size() >= kMostPhoneNotes) return;
    run.errors.push_back(std::move(fate.text));
  }
};

// The step of one file that failed and why, in the words of the system or the phone.
struct StepFailed {
  FailedStep step;
  std::string reason;
  uint32_t code = 0;  // the system's code where the backup drive failed; 0 otherwise
};

// One listed file that is to be copied, or that cannot be.
struct Planned {
  const PhoneFile* file;
  std::string target;
  bool refused = false;            // a name on its path cannot be used on this PC
  std::string key;                 // target_key of the target
  TargetFolder* folder = nullptr;  // the folder that holds the target
  // What the folder held at the target when it was planned; only the plan reads it, since
  // copying changes what the folder holds.
  const pd::FileInfo* held = nullptr;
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
    // Led by the words the page answers with its steps of what to try.
    copy.run.problem = "Could not see the files on " + name + ". " + last_error + " " + copy.hint;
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

// Gives every listed file a target of its own. A file keeps its own place unless a file
// before it in name order takes that name (names compared by target_key), or the backup holds a
// folder there or this run makes one; then it takes the first free "{stem} ({n}){ext}" that is
// no other file's own place. Only the listing and the folders decide, so the same listing gets
// the same targets run after run. A file whose path cannot be used is refused.
std::vector<Planned> name_targets(PhoneCopy& copy, const PhoneListing& listing) {
  std::vector<Planned> plan;
  plan.reserve(listing.files.size());
  std::unordered_set<std::string> own;      // every file's own place
  std::unordered_set<std::string> folders;  // every folder the targets need
  own.reserve(listing.files.size());
  copy.targets.reserve(listing.files.size());
  OwnPlaces places(copy.folder);
  // A phone lists a folder's files one after another: their folder is looked up once.
  std::string last_parent;
  TargetFolder* last_folder = nullptr;
  for (const PhoneFile& file : listing.files) {
    std::optional<std::string> target = places.of(file);
    if (!target) {
      plan.push_back({&file, {}, true, {}, nullptr, nullptr});
      continue;
    }
    std::string key = target_key(*target);
    own.insert(key);
    std::string parent = path_parent(*target);
    if (!last_folder || parent != last_parent) {
      for (std::string up = parent; up.size() > copy.folder.size(); up = path_parent(up)) {
        if (!folders.insert(target_key(up)).second) break;
      }
      last_folder = &copy.folder_of(*target);
      last_parent = std::move(parent);
    }
    plan.push_back({&file, std::move(*target), false, std::move(key), last_folder, nullptr});
  }
  auto held_at = [](const Planned& item, const std::string& target) {
    return item.folder->find(path_file_name(target));
  };
  auto is_folder = [&](const std::string& key, const pd::FileInfo* held) {
    return folders.count(key) || (held && held->is_dir());
  };
  // Name order: by place, then the phone's path and name, so the order the phone lists its
  // files in does not matter.
  std::vector<Planned*> order;
  for (Planned& item : plan) {
    if (!item.refused) order.push_back(&item);
  }
  std::sort(order.begin(), order.end(), [](const Planned* a, const Planned* b) {
    if (a->key != b->key) return a->key < b->key;
    std::string a_path = a->file->path(), b_path = b->file->path();
    return std::tie(a_path, a->file->raw_name, a->file->id) <
           std::tie(b_path, b->file->raw_name, b->file->id);
  });
  for (Planned* ranked : order) {
    Planned& item = *ranked;
    item.held = held_at(item, item.target);
    if (!copy.targets.count(item.key) && !is_folder(item.key, item.held)) {
      copy.targets.insert(item.key);
      continue;
    }
    std::string name = path_file_name(item.target);
    for (int n = 2;; ++n) {
      std::string other =
          with_name(item.target, name_with_suffix(name, " (" + std::to_string(n) + ")"));
      std::string key = target_key(other);
      const pd::FileInfo* held = held_at(item, other);
      if (own.count(key) || copy.targets.count(key) || is_folder(key, held)) continue;
      copy.targets.insert(key);
      item.target = std::move(other);
      item.key = std::move(key);
      item.held = held;
      break;
    }
  }
  return plan;
}

// What to copy, in listing order, with the refused files; the bytes it needs go to `needed`.
std::vector<Planned> plan_copy(PhoneCopy& copy, const PhoneListing& listing, uint64_t& needed) {
  std::vector<Planned> plan;
  for (Planned& item : name_targets(copy, listing)) {
    if (!item.refused) {
      const pd::FileInfo* held = item.held;
      if (held && !held->is_dir() && held->size == item.file->size) {
        ++copy.run.kept;
        continue;
      }
      needed += item.file->size;
    }
    plan.push_back(std::move(item));
  }
  return plan;
}

// A new partial file beside the target, under a name nothing in the folder holds and no target
// of this run takes: the engine's short partial name of the target's name, then of "{name}~2",
// "~3"... Made only new, so no file that is there is ever emptied.
pd::OsResult<std::unique_ptr<pd::File>> make_partial(const PhoneCopy& copy, TargetFolder& folder,
                                                     const std::string& target, std::string& part) {
  std::string name = path_file_name(target);
  pd::OsResult<std::unique_ptr<pd::File>> made = fail(OsError{win::kFileExists});
  for (int n = 1; n <= kPartialTries; ++n) {
    std::string base = n == 1 ? name : name + "~" + std::to_string(n);
    part = path_file_name(partial_path(with_name(target, base)));
    if (folder.find(part) || copy.targets.count(target_key(with_name(target, part)))) continue;
    made = folder.open->create_new_file(part);
    if (made || made.error().code != win::kFileExists) return made;
    folder.add(part);
  }
  return made;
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
  uint32_t code = 0;     // the drive's code where the file refused bytes
};

// Each read asks for at most one byte past the size the phone reported, so a phone that sends
// more, or without end, is caught after one byte too many and never fills the drive.
size_t next_read(size_t chunk, uint64_t reported, uint64_t written) {
  uint64_t left = reported - written;
  return left < chunk ? static_cast<size_t>(left) + 1 : chunk;
}

std::optional<StreamFailure> too_long(uint64_t reported) {
  return StreamFailure{
      "the phone sent more than the " + std::to_string(reported) + " bytes it reported", true};
}

std::optional<StreamFailure> pour(PhoneCopy& copy, pd::DeviceStream& stream, pd::File& out,
                                  uint64_t reported, uint64_t& written) {
  const size_t chunk = buffer_size(stream.optimal_buffer_size());
  for (;;) {
    bool to_failed = false;
    pd::DeviceResult<size_t> n =
        stream.copy_to(out.copy_target(), next_read(chunk, reported, written), &to_failed);
    if (!n && n.error().code == pd::hr::kNotSupported) break;
    if (!n && to_failed) {
      uint32_t code = n.error().code & 0xFFFF;
      return StreamFailure{OsError{code}.message(), false, code};
    }
    if (!n) return StreamFailure{pd::device_error_text(n.error().code), true};
    if (*n == 0) return std::nullopt;
    if (*n > reported - written) return too_long(reported);
    written += *n;
    add_progress(copy.progress, *n);
    wait_while_paused(copy.progress);
  }
  std::vector<char> buffer(chunk);
  for (;;) {
    // A large video comes in many blocks: a pause holds between them, not only between files.
    wait_while_paused(copy.progress);
    pd::DeviceResult<size_t> n = stream.read(buffer.data(), next_read(chunk, reported, written));
    if (!n) return StreamFailure{pd::device_error_text(n.error().code), true};
    if (*n == 0) return std::nullopt;
    if (*n > reported - written) return too_long(reported);
    if (pd::OsResult<void> w = out.write(buffer.data(), *n); !w) {
      return StreamFailure{w.error().message(), false, w.error().code};
    }
    written += *n;
    add_progress(copy.progress, *n);
  }
}

// A partial file that will not be finished only takes room. One that cannot be removed stays
// held, so no later partial takes its name.
void drop_partial(TargetFolder& folder, const std::string& part) {
  if (!folder.open->remove_file(part)) folder.add(part);
}

// Streams one file into its partial file and gives the partial the target's name. The step
// that failed, or nothing.
std::optional<StepFailed> stream_file(PhoneCopy& copy, pd::PortableDevice& device,
                                      TargetFolder& folder, const Planned& item,
                                      uint64_t& written) {
  pd::DeviceResult<std::unique_ptr<pd::DeviceStream>> stream = device.open_stream(item.file->id);
  if (!stream) return StepFailed{FailedStep::kOpen, pd::device_error_text(stream.error().code)};
  if (!*stream) return StepFailed{FailedStep::kOpen, "the phone did not send the file"};
  std::string part;
  pd::OsResult<std::unique_ptr<pd::File>> out = make_partial(copy, folder, item.target, part);
  if (!out) return StepFailed{FailedStep::kWrite, out.error().message(), out.error().code};
  if (std::optional<StreamFailure> failed = pour(copy, **stream, **out, item.file->size, written)) {
    (void)(*out)->close();
    drop_partial(folder, part);
    if (failed->reading) {
      return StepFailed{FailedStep::kRead, "reading stopped (" + failed->text + ")"};
    }
    return StepFailed{FailedStep::kWrite, std::move(failed->text), failed->code};
  }
  if (pd::OsResult<void> closed = (*out)->close(); !closed) {
    drop_partial(folder, part);
    return StepFailed{FailedStep::kWrite, closed.error().message(), closed.error().code};
  }
  std::string name = path_file_name(item.target);
  if (pd::OsResult<void> r = folder.open->rename(part, name, false); !r) {
    folder.add(part);
    return StepFailed{FailedStep::kName, r.error().message(), r.error().code};
  }
  folder.add(name);
  return std::nullopt;
}

// Makes and opens the target's folder once per run.
std::optional<StepFailed> open_parent(TargetFolder& folder, const std::string& target) {
  if (folder.open) return std::nullopt;
  pd::OsResult<std::unique_ptr<pd::Folder>> opened =
      pd::files().open_folder(path_parent(target), true);
  if (!opened) {
    return StepFailed{FailedStep::kFolder, opened.error().message(), opened.error().code};
  }
  folder.open = std::move(*opened);
  return std::nullopt;
}

// Steps of one file; the first that failed, or nothing.
std::optional<StepFailed> copy_one(PhoneCopy& copy, pd::PortableDevice& device, const Planned& item,
                                   std::string_view date) {
  TargetFolder& folder = *item.folder;
  if (auto failed = open_parent(folder, item.target)) return failed;
  std::string name = path_file_name(item.target);
  if (const pd::FileInfo* there = folder.find(name)) {
    // A folder of the backup is never moved; the plan names no file after one.
    if (there->is_dir()) return StepFailed{FailedStep::kOldCopy, std::string(kFolderThereText)};
    std::string stored = there->name;  // the name as the folder holds it
    std::string aside = aside_name(folder, stored, date);
    pd::OsResult<void> moved = folder.open->rename(stored, aside, false);
    if (!moved)
      return StepFailed{FailedStep::kOldCopy, moved.error().message(), moved.error().code};
    folder.drop(stored);
    folder.add(aside);
  }
  uint64_t written = 0;
  if (auto failed = stream_file(copy, device, folder, item, written)) return failed;
  ++copy.run.files;
  copy.run.bytes += written;
  return std::nullopt;
}

// A backup drive that refuses every file ends the copy with its text in `problem`.
void copy_files(PhoneCopy& copy, const std::vector<Planned>& plan, pd::PortableDevice& device) {
  std::string date = format_ymd(unix_now());
  PlaceRefusals refusals;
  for (const Planned& item : plan) {
    std::optional<StepFailed> failed;
    if (item.refused) {
      failed = StepFailed{FailedStep::kRefused, std::string(kRefusedText)};
    } else {
      wait_while_paused(copy.progress);
      // Asked to stop, the copy begins no other file.
      if (auto asked = stop_asked(copy.progress)) {
        copy.run.problem = std::move(*asked);
        return;
      }
      copy.progress.with([&](Progress& p) { p.current = item.file->name(); });
      failed = copy_one(copy, device, item, date);
    }
    if (!failed) {
      refusals.took();
      continue;
    }
    FileFailure failure{CopyJob::kPhone, failed->step, item.file->path(),
                        item.target,     failed->code, failed->reason};
    FileOutcome fate = refusals.weigh(failure, file_outcome(failure, {}));
    if (fate.told == Told::kStop) {
      copy.run.problem = std::move(fate.text);
      return;
    }
    copy.note(std::move(fate));
  }
}

}  // namespace

std::string dated_name(std::string_view file_name, std::string_view date, int counter) {
  std::string inner(date);
  if (counter > 1) inner += ", " + std::to_string(counter);
  return name_with_suffix(file_name, " (before " + inner + ")");
}

PhoneRun copy_phone_photos(const PluggedPhone& phone, std::string_view folder,
                           const VolumeRoom& room, Locked<Progress>& progress) {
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
  remove_left_partials(copy.held);
  if (!listing) return copy.run;
  count_files(*listing, copy.run);

  uint64_t needed = 0;
  std::vector<Planned> plan = plan_copy(copy, *listing, needed);
  uint64_t margin =
      room.total == 0 ? kPhoneRoomMargin : std::min(kPhoneRoomMargin, room.total / 10);
  if (needed + margin > room.free) {
    copy.run.problem = "The backup drive does not have room for the new photos on " + phone.name +
                       " (needs about " + std::to_string((needed + margin) / 1'000'000) +
                       " MB, has " + std::to_string(room.free / 1'000'000) + " MB free).";
    return copy.run;
  }
  progress.with([&](Progress& p) {
    p.title = "Copying photos and videos from " + phone.name;
    p.moved_at = unix_now_ms();
    p.total = needed;
    p.bytes = true;
  });
  // The phone's folder fenced in: whatever the phone names its files, nothing lands outside.
  pd::OsResult<void> made = pd::files().create_dirs(folder);
  pd::OsResult<std::unique_ptr<pd::Fence>> fence =
      made ? pd::files().fence(folder) : fail(made.error());
  if (!fence) {
    copy.run.problem = "Could not make the folder " + pd::path_as_shown(copy.run.folder) + " (" +
                       fence.error().message() + ").";
    return copy.run;
  }
  Result<std::unique_ptr<pd::PortableDevice>> device = open_phone(phone.id);
  if (!device) {
    copy.run.problem = "Could not open " + phone.name + " (" + device.error() + "). " + copy.hint;
    return copy.run;
  }
  copy_files(copy, plan, **device);
  (*device)->close();
  if (!copy.run.problem.empty()) return copy.run;
  if (size_t n = copy.run.errors.size()) {
    copy.run.problem = std::to_string(n) + (n == 1 ? " file" : " files") +
                       " could not be copied from " + phone.name + ". " + copy.hint;
  }
  return copy.run;
}

}  // namespace hv
