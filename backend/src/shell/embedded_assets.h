// The page's files as built into the program: each one brotli stream made from ui/ at build
// time, with the script-hash sources that belong to them. Read-only; any thread may read.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

class EmbeddedAssets {
 public:
  struct Stored {
    std::string_view path;    // "/index.html": the exact key, leading "/" included
    std::string_view brotli;  // one brotli stream (22-bit window)
    size_t size = 0;          // the file's own size
  };

  EmbeddedAssets(std::vector<Stored> files, std::vector<std::string> global_script_hashes,
                 std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes);

  // The stored file of an exact path; nothing for any other path.
  const Stored* stored(std::string_view path) const;
  // The file's own bytes; nothing when the path is not a key.
  std::optional<std::string> file(std::string_view path) const;
  // Every key, in build order.
  std::vector<std::string_view> paths() const;

  // The sources of the page's script files ("'sha256-...'").
  const std::vector<std::string>& global_script_hashes() const { return global_; }
  // The sources of an HTML page's inline scripts; nothing for a path that is no HTML page.
  const std::vector<std::string>* page_script_hashes(std::string_view page) const;

 private:
  std::vector<Stored> files_;
  std::vector<std::string> global_;
  std::map<std::string, std::vector<std::string>, std::less<>> pages_;
};

// The files of ui/ as this program was built with them.
EmbeddedAssets built_page();

// The bytes of a brotli stream that decodes to exactly `size` bytes; nothing when it does not.
std::optional<std::string> brotli_decode(std::string_view stream, size_t size);

}  // namespace hv
