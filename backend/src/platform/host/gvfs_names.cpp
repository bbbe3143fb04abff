/*
 * Turns a server, a share and a port into the address to mount and into the folder name the
 * mounted share shows at, and reads server and share back out of such a name. The folder name is
 * built by folding and escaping each name before joining the pairs with commas; the parser goes
 * the other way and splits before it unescapes. GLib does the folding and escaping, and its
 * allocated strings are freed once copied.
 */
#include "platform/host/gvfs_names.h"

#include <glib.h>

#include <map>
#include <memory>

namespace hv::platform {
namespace {

constexpr char kShareType[] = "smb-share";
// What GVfs leaves unescaped in a mount's folder name besides letters, digits and "-._~".
constexpr char kFolderKept[] = "$&'()*+";

struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

std::string escaped(std::string_view text, const char* kept) {
  // Copied to a std::string first: GLib wants a terminated string, which a view need not be.
  GText out(g_uri_escape_string(std::string(text).c_str(), kept, TRUE));
  return out.get();
}

// "%41" as "A"; nothing when an escape is broken or the result is no UTF-8 text.
std::optional<std::string> unescaped(std::string_view text) {
  GText out(g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr));
  if (!out || !g_utf8_validate(out.get(), -1, nullptr)) return std::nullopt;
  return std::string(out.get());
}

}  // namespace

std::string case_folded(std::string_view text) {
  // g_utf8_casefold takes valid UTF-8 only, so other bytes go through the ASCII path.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return GText(g_ascii_strdown(text.data(), static_cast<gssize>(text.size()))).get();
  }
  return GText(g_utf8_casefold(text.data(), static_cast<gssize>(text.size()))).get();
}

std::string smb_uri(std::string_view server, std::string_view share, uint16_t port) {
  std::string uri = "smb://" + escaped(server, G_URI_RESERVED_CHARS_SUBCOMPONENT_DELIMITERS);
  if (port != 0) uri += ":" + std::to_string(port);
  return uri + "/" + escaped(share, G_URI_RESERVED_CHARS_ALLOWED_IN_PATH_ELEMENT) + "/";
}

std::string gvfs_share_folder(std::string_view server, std::string_view share, uint16_t port) {
  // Keys in the order GVfs sorts them.
  std::string name = std::string(kShareType) + ":";
  if (port != 0) name += "port=" + std::to_string(port) + ",";
  // A "," or "=" inside a name is not in kFolderKept and comes out as %2C or %3D, so the
  // separators stay unambiguous: "My,Files" gives "my%2Cfiles".
  name += "server=" + escaped(case_folded(server), kFolderKept);
  name += ",share=" + escaped(case_folded(share), kFolderKept);
  return name;
}

std::optional<GvfsShare> share_of_gvfs_folder(std::string_view name) {
  std::string_view prefix = std::string_view(kShareType);
  // The length is tested first, so that the ":" can be looked up past the prefix.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
      name[prefix.size()] != ':') {
    return std::nullopt;
  }
  std::map<std::string, std::string, std::less<>> keys;
  std::string_view rest = name.substr(prefix.size() + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.find('=', eq + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    auto value = unescaped(pair.substr(eq + 1));
    if (!value) return std::nullopt;
    // A key that comes twice keeps its last value.
    keys[std::string(pair.substr(0, eq))] = std::move(*value);
  }
  auto server = keys.find("server"), share = keys.find("share");
  if (server == keys.end() || share == keys.end()) return std::nullopt;
  // Each becomes one part of a Windows path.
  for (const auto& part : {server->second, share->second}) {
    // Tested after unescaping, as "a%2Fb" only now shows its slash.
    if (part.empty() || part.find_first_of("\\/") != std::string::npos) return std::nullopt;
  }
  return GvfsShare{server->second, share->second};
}

}  // namespace hv::platform
