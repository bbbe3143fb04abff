// What a phone holds in its photo folders: its storages, the folders that hold the user's
// photos and videos and every file in them, read through one read-only connection per listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phones/phone_objects.h"
#include "util/result.h"

namespace hv {

// One file found in a photo folder. Its path is kept as components (the storage's name, the
// folders on the way, the file name), each cleaned by phone_folder_name, so a path is only ever
// built by joining them.
struct PhoneFile {
  std::string id;
  std::vector<std::string> parts;
  uint64_t size = 0;     // as the phone reports it; 0 when it reports none
  std::string raw_name;  // the file's name as the phone gave it, before cleaning

  // The components joined with "\".
  std::string path() const;
  // The last component; empty when there is none.
  const std::string& name() const;
  bool operator==(const PhoneFile&) const = default;
};

struct PhoneListing {
  std::vector<PhoneFile> files;  // storages in order, each walked depth first
  std::string shown;             // what the phone showed at its top, then its failure notes
  uint64_t storages = 0;
  uint64_t storage_total = 0;
  uint64_t storage_free = 0;
};

// The counts a listing adds up to.
struct ListingSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t media = 0;
  std::string oldest;  // "YYYY-MM" of the oldest dated media file, or ""
  std::string newest;
  uint64_t storage_total = 0;
  uint64_t storage_free = 0;
  bool operator==(const ListingSummary&) const = default;
};

ListingSummary summarize_listing(const PhoneListing& listing);

// Folders below the walked one that are still listed; one deeper is seen but not opened.
inline constexpr int kDeepestPhoneFolder = 24;

// Opens the phone read-only, finds its photo folders and lists every file in them. Fails only
// when the phone cannot be opened ("Could not open the phone ({system text}).");
// later failures become notes at the end of `shown`. Blocks as long as the phone takes.
Result<PhoneListing> list_phone_photos(std::string_view device_id);

// Adds every file under the folder `id` whose path is `path`, depth first, skipping names that
// are empty or start with "."; folders deeper than kDeepestPhoneFolder are not opened.
void walk_phone_folder(PhoneReader& reader, std::string_view id,
                       const std::vector<std::string>& path, std::vector<PhoneFile>& files,
                       int depth);

// A photo or video by its extension (the text after the last ".", lower-cased).
bool is_media_name(std::string_view name);

// The year and month ("YYYY-MM") a media file was taken, from the first run of six or more
// ASCII digits that reads as a year 1995-2100 and a month 1-12 in the file name, then its
// folder, then the folder above; none when no run does.
std::optional<std::string> media_month(const std::vector<std::string>& parts);

}  // namespace hv
