#include "engine/copy_list.h"

#include <algorithm>
#include <limits>

namespace hv {
namespace {

// Where the name begins: after the last separator of either kind. A name longer than a file's
// record holds (none a file system makes) is kept whole in its folder's text instead.
size_t name_start(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  size_t start = cut == std::string_view::npos ? 0 : cut + 1;
  if (path.size() - start > std::numeric_limits<uint16_t>::max()) return path.size();
  return start;
}

}  // namespace

void CopyList::add(const FileToCopy& file) {
  const std::string_view src = file.src, rel = file.rel;
  const size_t src_cut = name_start(src), rel_cut = name_start(rel);
  const std::string_view name = src.substr(src_cut), rel_name = rel.substr(rel_cut);
  const std::string_view src_dir = src.substr(0, src_cut), rel_dir = rel.substr(0, rel_cut);
  if (folders_.empty() || folders_.back().src != src_dir || folders_.back().rel != rel_dir) {
    folders_.push_back({std::string(src_dir), std::string(rel_dir)});
  }
  File f;
  f.size = file.size;
  f.name = names_.add(name);
  f.name_size = static_cast<uint16_t>(name.size());
  f.folder = static_cast<uint32_t>(folders_.size() - 1);
  f.flags = (file.changed ? kChanged : 0) | (file.fetch ? kFetch : 0);
  // The backup's name for a file is most often its name on the PC: then only that is kept.
  if (rel_name != name) {
    f.flags |= kOwnRelName;
    own_rel_names_.emplace_back(static_cast<uint32_t>(files_.size()), std::string(rel_name));
  }
  files_.push_back(f);
}

std::string_view CopyList::name_in_backup(size_t i) const {
  const File& f = files_[i];
  if (!(f.flags & kOwnRelName)) return names_.view(f.name, f.name_size);
  return std::lower_bound(own_rel_names_.begin(), own_rel_names_.end(), i,
                          [](const auto& entry, size_t n) { return entry.first < n; })
      ->second;
}

FileToCopy CopyList::operator[](size_t i) const {
  const File& f = files_[i];
  const Folder& folder = folders_[f.folder];
  std::string_view name = names_.view(f.name, f.name_size);
  FileToCopy out;
  out.src.reserve(folder.src.size() + name.size());
  out.src.append(folder.src).append(name);
  std::string_view rel_name = name_in_backup(i);
  out.rel.reserve(folder.rel.size() + rel_name.size());
  out.rel.append(folder.rel).append(rel_name);
  out.size = f.size;
  out.changed = (f.flags & kChanged) != 0;
  out.fetch = (f.flags & kFetch) != 0;
  return out;
}

size_t CopyList::memory_bytes() const {
  size_t n = sizeof(*this) + files_.capacity() * sizeof(File) + names_.memory_bytes() +
             folders_.capacity() * sizeof(Folder);
  for (const Folder& f : folders_) n += f.src.capacity() + f.rel.capacity();
  for (const auto& [i, name] : own_rel_names_) n += sizeof(i) + sizeof(name) + name.capacity();
  return n;
}

}  // namespace hv
