/*
 * Finds the user's folders from the environment, the user database and the desktop's
 * user-dirs.dirs file, with fixed names below the home folder as the last resort. The other
 * lookups build on home_dir, so a changed HOME moves every default with it. Results are worked out
 * anew at each call, and no folder is checked for being there.
 */
#include "platform/host/host_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hv::platform {
namespace {

// An XDG base folder; a value that is not absolute is ignored, as the XDG rules say.
std::string xdg_dir(const char* var, const std::string& fallback) {
  const char* v = std::getenv(var);
  return (v && *v == '/') ? std::string(v) : fallback;
}

std::string config_home() { return xdg_dir("XDG_CONFIG_HOME", home_dir() + "/.config"); }
std::string data_home() { return xdg_dir("XDG_DATA_HOME", home_dir() + "/.local/share"); }
std::string cache_home() { return xdg_dir("XDG_CACHE_HOME", home_dir() + "/.cache"); }
std::string state_home() { return xdg_dir("XDG_STATE_HOME", home_dir() + "/.local/state"); }

// A user folder from user-dirs.dirs ("XDG_DOCUMENTS_DIR="$HOME/Documents"").
std::string user_dir(const char* key, const std::string& fallback_name) {
  std::string home = home_dir();
  // A file that does not open gives no lines, so the loop ends at once and the fallback name is
  // used.
  std::ifstream in(config_home() + "/user-dirs.dirs", std::ios::binary);
  std::string prefix = std::string(key) + "=\"";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // With home "/home/u", "$HOME/Music" becomes "/home/u/Music"; 5 is the length of "$HOME". The
    // first line that ends up absolute wins, others are passed over.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return home + "/" + fallback_name;
}

}  // namespace

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto entry = user_entry(); entry && !entry->home.empty()) return entry->home;
  return "/";
}

std::optional<UserEntry> user_entry() {
  // sysconf gives -1 when it knows no limit; 1024 bytes are then the first try.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(hint > 0 ? static_cast<size_t>(hint) : 1024, '\0');
  passwd entry{};
  passwd* found = nullptr;
  int error;
  // ERANGE means the buffer was too small. It doubles up to 1 MiB, ten times from 1024 bytes, and
  // the last size is still tried before giving up.
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null.
  if (error != 0 || !found) return std::nullopt;
  // The entry's strings point into `buffer`, so they are copied before it goes.
  return UserEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::string known_folder_host(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kProfile:
      return home_dir();
    case KnownFolder::kDesktop:
      return user_dir("XDG_DESKTOP_DIR", "Desktop");
    case KnownFolder::kDocuments:
      return user_dir("XDG_DOCUMENTS_DIR", "Documents");
    case KnownFolder::kPictures:
      return user_dir("XDG_PICTURES_DIR", "Pictures");
    case KnownFolder::kMusic:
      return user_dir("XDG_MUSIC_DIR", "Music");
    case KnownFolder::kVideos:
      return user_dir("XDG_VIDEOS_DIR", "Videos");
    case KnownFolder::kDownloads:
      return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
    case KnownFolder::kRoamingAppData:
      return config_home();
    case KnownFolder::kLocalAppData:
      return data_home();
  }
  // Reached only with a value that no case names.
  return home_dir();
}

std::string data_folder_host() { return config_home() + "/Holvanta Backup"; }

std::vector<std::string> left_out_folders_host() {
  // The window keeps its browser profile with the user's caches (see the window shell); the
  // program's state folder holds its log, which changes at every run.
  return {data_home(), cache_home(), data_home() + "/Trash",
          cache_home() + "/holvanta-backup/window", state_home() + "/holvanta-backup"};
}

}  // namespace hv::platform
