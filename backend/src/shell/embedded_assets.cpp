/*
 * Finds page files by exact path and unpacks them on request. Nothing unpacked is kept, so each
 * file() call decodes again, while stored() hands out a pointer into files_ that must not outlive
 * the object.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <utility>

namespace hv {

EmbeddedAssets::EmbeddedAssets(
    std::vector<Stored> files, std::vector<std::string> global_script_hashes,
    std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes)
    : files_(std::move(files)),
      global_(std::move(global_script_hashes)),
      pages_(std::move(page_script_hashes)) {}

const EmbeddedAssets::Stored* EmbeddedAssets::stored(std::string_view path) const {
  for (const Stored& f : files_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::optional<std::string> EmbeddedAssets::file(std::string_view path) const {
  const Stored* f = stored(path);
  if (!f) return std::nullopt;
  // A stream that fails to decode gives nothing too, just like an unknown path.
  return brotli_decode(f->brotli, f->size);
}

std::vector<std::string_view> EmbeddedAssets::paths() const {
  std::vector<std::string_view> out;
  for (const Stored& f : files_) out.push_back(f.path);
  return out;
}

const std::vector<std::string>* EmbeddedAssets::page_script_hashes(std::string_view page) const {
  auto it = pages_.find(page);
  // A page without inline scripts gives an empty list, not null.
  return it == pages_.end() ? nullptr : &it->second;
}

std::optional<std::string> brotli_decode(std::string_view stream, size_t size) {
  // One byte of room more than expected shows a stream that decodes to more.
  std::string out(size + 1, '\0');
  // Goes in as the room and comes back as the bytes written. For size 100 the room is 101: a
  // stream of 101 bytes decodes but fails the size check, and a longer one does not fit.
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                              &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace hv
