/*
 * Turns Windows path text into the form the user reads, by means of a table of roots. The table
 * must first go through sorted_roots, because path_as_shown takes the first root that matches.
 * What follows the root is then joined on with "/". A separate function builds a shown root from a
 * host folder.
 */
#include "util/shown_paths.h"

#include <algorithm>

#include "util/win_path.h"
#include "util/windows_names.h"

namespace hv {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// `shown` then the non-empty parts of `rest`, "/" between them and never doubled.
std::string with_rest(std::string_view shown, std::string_view rest) {
  std::string out(shown);
  // The bound includes rest.size(), so an empty rest ends after one pass. "Docs\a\" added to "/"
  // gives "/Docs/a": the slash is there already and the empty last part is skipped.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('\\', at);
    if (end == std::string_view::npos) end = rest.size();
    if (end > at) {
      if (out.empty() || out.back() != '/') out += '/';
      out.append(rest.substr(at, end - at));
    }
    at = end + 1;
  }
  return out;
}

// "C:" and "C:\x" pass; "C:x", which is relative to the drive's current folder, does not.
bool is_drive_path(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         (p.size() == 2 || p[2] == '\\');
}

}  // namespace

std::vector<ShownRoot> sorted_roots(std::vector<ShownRoot> roots) {
  std::stable_sort(roots.begin(), roots.end(), [](const ShownRoot& a, const ShownRoot& b) {
    bool a_any = a.root == kAnyDriveRoot, b_any = b.root == kAnyDriveRoot;
    // True only when b alone is "*", which puts a first.
    if (a_any != b_any) return b_any;
    return a.root.size() > b.root.size();
  });
  return roots;
}

std::string path_as_shown(std::string_view path, const std::vector<ShownRoot>& sorted) {
  if (sorted.empty()) return std::string(path);
  // Roots end in "\", so the added one lets "E:" match "E:\" and keeps "\\nas\Back" from matching
  // "\\nas\Backups\".
  std::string p = backslashes(path) + "\\";
  for (const ShownRoot& r : sorted) {
    if (r.root != kAnyDriveRoot && starts_with_folded(p, r.root)) {
      return with_rest(r.shown, std::string_view(p).substr(r.root.size()));
    }
  }
  // A lone "\\" is 3 characters long by now and names no server, so it is passed over.
  if (p.starts_with("\\\\") && p.size() > 3) return with_rest("smb://", p.substr(2));
  if (is_drive_path(p)) {
    auto any = std::find_if(sorted.begin(), sorted.end(),
                            [](const ShownRoot& r) { return r.root == kAnyDriveRoot; });
    if (any != sorted.end()) return with_rest(any->shown, std::string_view(p).substr(2));
  }
  return std::string(path);
}

std::string shown_host_folder(std::string_view host) {
  std::string out;
  for (size_t at = 0; at <= host.size();) {
    size_t end = host.find('/', at);
    if (end == std::string_view::npos) end = host.size();
    if (end > at) out += "/" + windows_name(host.substr(at, end - at));
    at = end + 1;
  }
  // Only an empty path or one made of slashes leaves nothing.
  return out.empty() ? "/" : out;
}

}  // namespace hv
