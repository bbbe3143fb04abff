#include "engine/kept_folders.h"

#include <utility>
#include <vector>

#include "util/win_path.h"

namespace hv {
namespace {

constexpr uint32_t kOwnerAll = 0700;

}  // namespace

std::optional<uint32_t> kept_folder_bits(std::optional<uint32_t> source_bits) {
  if (!source_bits) return std::nullopt;
  return (*source_bits & platform::kPermissionBits) | kOwnerAll;
}

KeptFolders::KeptFolders(std::string top)
    : top_(std::move(top)), top_parts_(path_components(top_).size()) {}

void KeptFolders::add(KeptFolder folder) {
  folders_.push_back(std::move(folder));
  const KeptFolder& added = folders_.back();
  if (added.bits) with_bits_.insert_or_assign(std::string_view(added.rel), folders_.size() - 1);
}

platform::FolderModes KeptFolders::modes() const {
  return [this](std::string_view path) { return bits_for(path); };
}

std::optional<uint32_t> KeptFolders::bits_for(std::string_view path) const {
  if (with_bits_.empty() || !path_is_within(path, top_)) return std::nullopt;
  // The path's own parts below the top: a folder made is named as the run spelled it.
  std::vector<std::string_view> parts = path_components(path);
  std::string rel;
  for (size_t i = top_parts_; i < parts.size(); ++i) rel = join_path(rel, parts[i]);
  auto it = with_bits_.find(rel);
  if (it == with_bits_.end()) return std::nullopt;
  return folders_[it->second].bits;
}

void KeptFolders::set_bits() const {
  auto& files = platform::files();
  for (const KeptFolder& f : folders_) {
    if (f.bits_differ && f.bits) (void)files.set_permissions(join_path(top_, f.rel), *f.bits);
  }
}

void KeptFolders::set_times() const {
  auto& files = platform::files();
  // Deepest first, so each folder's time is set after all that is done below it.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    if (it->rel.empty() || it->last_write == 0) continue;
    (void)files.set_last_write(join_path(top_, it->rel), it->last_write);
  }
}

}  // namespace hv
