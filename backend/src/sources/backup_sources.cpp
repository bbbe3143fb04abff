/*
 * Turns the settings into the folders to copy and gives each a place inside the backup.
 * picked_folders gathers candidate paths and without_nesting drops those another one already
 * covers; backup_sources then names the rest through unique_rel. All naming shares one growing set
 * of reserved names, so whoever is named first gets the plain name. The user folder is handled
 * before the others because its entries must be reserved by then.
 */
#include "sources/backup_sources.h"

#include <algorithm>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "sources/existing_folder.h"
#include "sources/known_folders.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr std::string_view kOutlookRel = "Outlook email";

// A picked name must be one folder of the user folder; anything else would reach outside it.
bool is_plain_name(std::string_view name) {
  // The colon is refused along with the separators, since "D:" would name a drive instead of a
  // folder below the user folder.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\/:") == std::string_view::npos;
}

// Lower-cased, trailing backslashes removed, one appended: a prefix of the key of every
// folder inside it.
std::string nesting_key(std::string_view path) {
  // The closing backslash keeps "C:\Data" from counting as the parent of "C:\Database": "c:\data\"
  // is no prefix of "c:\database\".
  std::string key = to_lower(path);
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key + "\\";
}

std::vector<std::string> without_nesting(std::vector<std::string> folders) {
  // Keys are made up front because the loop below moves paths out of `folders`; after that only
  // the keys may be read.
  std::vector<std::string> keys;
  for (const auto& f : folders) keys.push_back(nesting_key(f));
  std::vector<std::string> out;
  for (size_t i = 0; i < folders.size(); ++i) {
    bool drop = false;
    for (size_t j = 0; j < folders.size() && !drop; ++j) {
      if (j == i) continue;
      bool holds = keys[j].size() < keys[i].size() && keys[i].starts_with(keys[j]);
      // A strictly shorter key that is a prefix means a parent. Of equal keys the earliest stays,
      // so two spellings of one folder do not remove each other.
      drop = holds || (j < i && keys[j] == keys[i]);
    }
    if (!drop) out.push_back(std::move(folders[i]));
  }
  return out;
}

// The backup folder's name for a source, unique among `reserved` (lower-cased names), which
// it joins.
std::string unique_rel(std::string_view path, std::string name,
                       std::unordered_set<std::string>& reserved) {
  // "d:\Photos" gives the tag "D drive"; a path such as "\\server\share" starts with no letter and
  // gives "network".
  char c = path.empty() ? '\0' : path[0];
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  std::string tag = c >= 'A' && c <= 'Z' ? std::string(1, c) + " drive" : "network";
  if (name.empty()) name = tag;
  std::string rel = name;
  if (name_set_contains(reserved, to_lower(rel))) {
    std::string base = name + " (from " + tag + ")";
    rel = base;
    // With "photos" reserved, D:\Photos becomes "Photos (from D drive)" and a further one "Photos
    // (from D drive) (2)". Each round tries a new name against a finite set, so the loop ends.
    for (int n = 2; name_set_contains(reserved, to_lower(rel)); ++n) {
      rel = base + " (" + std::to_string(n) + ")";
    }
  }
  reserved.insert(to_lower(rel));
  return rel;
}

}  // namespace

std::vector<std::string> picked_folders(const Settings& settings) {
  std::vector<PcFolder> known = known_folders();
  std::string profile = profile_folder();
  std::vector<std::string> folders;
  if (settings.mode == "pick") {
    for (const auto& name : settings.picked) {
      // Known folders are tried before the plain name, so a "Documents" the user has moved is
      // found at its real place.
      auto k = std::ranges::find_if(
          known, [&](const PcFolder& f) { return equals_ascii_ci(f.name, name); });
      std::string path;
      if (k != known.end()) {
        path = k->path;
      } else if (is_plain_name(name)) {
        path = join_path(profile, name);
      } else {
        continue;
      }
      if (is_existing_folder(path)) folders.push_back(std::move(path));
    }
  } else {
    // Known folders still inside the user folder are dropped again by without_nesting; those moved
    // elsewhere remain as sources of their own.
    folders.push_back(profile);
    for (const auto& f : known) folders.push_back(f.path);
  }
  for (const auto& e : settings.extra) {
    if (is_existing_folder(e)) folders.push_back(e);
  }
  return without_nesting(std::move(folders));
}

std::vector<Source> backup_sources(const Settings& settings) {
  std::vector<std::string> folders = picked_folders(settings);
  std::string profile = profile_folder();
  std::string profile_key = path_key(profile);
  // Entries must be lower-case, because name_set_contains compares exactly and unique_rel looks up
  // lower-cased names.
  std::unordered_set<std::string> reserved = {"older copies", "phones"};
  std::vector<Source> out;

  // The user folder may be absent: in "pick" mode, or when an extra folder such as its parent has
  // swallowed it.
  if (std::ranges::any_of(folders, [&](const auto& f) { return path_key(f) == profile_key; })) {
    // The user folder's own entries lie at the top of the backup beside the other sources.
    if (auto entries = platform::files().list_dir(profile)) {
      for (const auto& e : *entries) reserved.insert(to_lower(e.name));
    }
    out.push_back({profile, "", std::nullopt});
  }
  for (const auto& f : folders) {
    if (path_key(f) == profile_key) continue;
    std::string rel = unique_rel(f, path_file_name(f), reserved);
    out.push_back({f, std::move(rel), std::nullopt});
  }

  bool wants_outlook =
      settings.mode != "pick" || std::ranges::any_of(settings.picked, [](const auto& name) {
        return equals_ascii_ci(name, "Documents");
      });
  if (wants_outlook) {
    if (auto outlook = outlook_data_folder()) {
      // Added after the nesting check, so this source stays even when a folder above it is copied
      // too.
      std::string rel = unique_rel(*outlook, std::string(kOutlookRel), reserved);
      out.push_back({*outlook, std::move(rel), "pst"});
    }
  }
  return out;
}

std::optional<std::string> outlook_data_folder() {
  auto local = platform::desktop().known_folder(platform::KnownFolder::kLocalAppData);
  if (!local) return std::nullopt;
  std::string folder = join_path(join_path(*local, "Microsoft"), "Outlook");
  auto entries = platform::files().list_dir(folder);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (to_lower(e.name).ends_with(".pst")) return folder;
  }
  return std::nullopt;
}

std::string path_key(std::string_view path) {
  std::string text = utf8_lossy(path);
  while (!text.empty() && is_path_sep(text.back())) text.pop_back();
  return to_lower(text);
}

bool source_accepts(const Source& source, std::string_view file_name) {
  if (!source.ext) return true;
  // Only the file name is lowered here, so `ext` itself has to be lower-case and without its dot.
  return to_lower(file_name).ends_with("." + *source.ext);
}

bool name_set_contains(const std::unordered_set<std::string>& set, std::string_view text) {
  return set.contains(std::string(text));
}

}  // namespace hv
