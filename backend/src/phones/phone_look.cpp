/*
 * Takes a fresh look at one plugged phone and compares nothing itself: it gathers counts from the
 * phone and from its backup folder into one StoredLook. phone_look finds the phone by key, lists
 * it, counts the folder under a time limit, stores the result and then asks for the details. A
 * listing that fails is stored too, as the look's problem text.
 */
#include "phones/phone_look.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "phones/phone_discovery.h"
#include "phones/phone_listing.h"
#include "phones/phone_settings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "records/settings_file.h"
#include "util/win_path.h"

namespace hv {

namespace {

constexpr std::string_view kNotSharing = "The phone is not sharing its files yet.";

PhoneLook look_of(const PhoneListing& listing) {
  ListingSummary sum = summarize_listing(listing);
  PhoneLook look;
  look.files = sum.files;
  look.bytes = sum.bytes;
  look.media = sum.media;
  look.oldest = std::move(sum.oldest);
  look.newest = std::move(sum.newest);
  look.storage_total = sum.storage_total;
  look.storage_free = sum.storage_free;
  // The phone could be opened but has no storage to show, so the zero counts come with a reason.
  if (listing.storages == 0) look.problem = std::string(kNotSharing);
  return look;
}

PhoneLook look_at(const PluggedPhone& phone) {
  // Taken before the listing, which may be slow, and cut to whole seconds: 1999 ms gives 1.
  const int64_t at = platform::clock().unix_ms() / 1000;
  auto listing = list_phone_photos(phone.id);
  PhoneLook look;
  if (listing) {
    look = look_of(*listing);
  } else {
    look.problem = listing.error();
  }
  // Set last, because the assignment from look_of replaces the whole look.
  look.at = at;
  return look;
}

// The phone's folder in the backup as the phone list gives it; "" when there is none.
std::string backup_folder_of(const PluggedPhone& phone) {
  const Settings settings = load_settings();
  return plugged_phone_folder_path(phones_folder(settings), phone,
                                   find_phone_setting(settings, phone.key));
}

}  // namespace

FolderCount count_folder(const std::string& folder, int64_t deadline_ms) {
  FolderCount count;
  std::vector<std::string> stack = {folder};
  while (!stack.empty()) {
    // Past the deadline the count so far is returned; a folder already being read is finished
    // first.
    if (platform::clock().monotonic_ms() > deadline_ms) break;
    // Moved out before the pop, since later pushes reuse the stack's memory.
    const std::string current = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::files().list_dir(current);
    if (!entries) continue;
    for (const platform::FileInfo& entry : *entries) {
      // Entering links could count files twice or go round in a circle.
      if (entry.is_dir() && !entry.is_link()) {
        stack.push_back(join_path(current, entry.name));
      } else {
        ++count.files;
        count.bytes += entry.size;
      }
    }
  }
  return count;
}

Result<PhoneInfo> phone_look(std::string_view key) {
  auto phone = find_plugged_phone(key);
  if (!phone) return fail("That phone is not plugged in now.");
  StoredLook stored;
  stored.look = look_at(*phone);
  if (std::string folder = backup_folder_of(*phone); !folder.empty()) {
    // The limit starts after the phone's listing, so a slow phone takes nothing from it.
    FolderCount count = count_folder(folder, platform::clock().monotonic_ms() + kLookWalkMs);
    stored.on_drive_files = count.files;
    stored.on_drive_bytes = count.bytes;
  }
  // Stored before phone_details runs, which receives only the phone and not the new look.
  store_phone_look(key, stored);
  return phone_details(*phone);
}

}  // namespace hv
