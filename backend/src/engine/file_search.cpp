// Searching the index and describing its files to the page.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/search_index.h"
#include "platform/volumes.h"
#include "util/search_text.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Calls `hit(offset)` for occurrences of `needle` in `text`, in order; `hit` returns where to look
// on from, which must lie after the offset. Compares 16 places at a time by the needle's first and
// last bytes, so a scan over many keys costs no more than a pass over their bytes.
template <class Hit>
void for_each_occurrence(std::string_view text, std::string_view needle, Hit&& hit) {
  const size_t k = needle.size();
  if (k == 0 || k > text.size()) return;
  const char* data = text.data();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  while (i + k - 1 + 16 <= text.size()) {
    __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + k - 1));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last))));
    size_t next = i + 16;
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (k > 2 && std::memcmp(data + at + 1, needle.data() + 1, k - 2) != 0) continue;
      next = hit(at);
      break;
    }
    i = next;
  }
#endif
  while (i + k <= text.size()) {
    const void* found = ::memmem(data + i, text.size() - i, needle.data(), k);
    if (!found) return;
    i = hit(static_cast<size_t>(static_cast<const char*>(found) - data));
  }
}

// The query in search form split at runs of white space, each piece without its outer quote
// characters; pieces left empty are dropped.
std::vector<std::string> query_tokens(std::string_view query) {
  std::string form = search_form(query);
  std::vector<std::string> tokens;
  auto take = [&](size_t from, size_t to) {
    std::string_view piece(form.data() + from, to - from);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (!piece.empty()) tokens.emplace_back(piece);
  };
  const auto* s = reinterpret_cast<const uint8_t*>(form.data());
  int32_t length = static_cast<int32_t>(form.size());
  int32_t start = 0;
  for (int32_t i = 0; i < length;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (u_isUWhiteSpace(c)) {
      take(start, at);
      start = i;
    }
  }
  take(start, form.size());
  return tokens;
}

// A search is shared among up to this many threads.
constexpr size_t kMostSearchThreads = 4;

// A hit with what ranks it, read while the scan passes its entry rather than by the sort.
struct Hit {
  int64_t modified;
  uint32_t entry;
  uint8_t rank;
  bool in_latest;
};

}  // namespace

SearchResult search_files(const SearchIndex& index, std::string_view query, size_t limit,
                          size_t entries_per_thread) {
  SearchResult result;
  std::vector<std::string> tokens = query_tokens(query);
  if (tokens.empty() || index.size() == 0) return result;
  std::string phrase = search_form(trim_white(query));

  // A key is its folder, "\" and its name, so a token without "\" lies in one of the two: which
  // folders hold it is worked out once per folder. A token with "\" is looked for in the whole key
  // (and in the name, which holds a "\" when the host's name did).
  std::vector<bool> spans(tokens.size());
  std::vector<std::vector<bool>> in_dir(tokens.size());
  const size_t dirs = index.dir_key_count();
  for (size_t t = 0; t < tokens.size(); ++t) {
    spans[t] = contains(tokens[t], "\\");
    if (spans[t]) continue;
    in_dir[t].resize(dirs);
    for (size_t d = 0; d < dirs; ++d) in_dir[t][d] = contains(index.dir_form(d), tokens[t]);
  }

  auto rank_of = [&](size_t e, std::string_view name) -> std::optional<uint8_t> {
    uint32_t dir = index.dir_key_id(e);
    std::optional<std::string> key;
    bool any_in_name = false, all_in_name = true;
    for (size_t t = 0; t < tokens.size(); ++t) {
      bool in_name = contains(name, tokens[t]);
      if (!in_name) {
        if (!spans[t]) {
          if (!in_dir[t][dir]) return std::nullopt;
        } else {
          if (!key) key = index.key_form(e);
          if (!contains(*key, tokens[t])) return std::nullopt;
        }
      }
      any_in_name |= in_name;
      all_in_name &= in_name;
    }
    if (!any_in_name) return std::nullopt;
    size_t dot = name.find_last_of('.');
    if (name == phrase || (dot != std::string_view::npos && name.substr(0, dot) == phrase)) {
      return 0;
    }
    if (!all_in_name) return 3;
    return name.starts_with(tokens.front()) ? 1 : 2;
  };

  // Rank, then the current copy first, then newer first, then index order: a total order, so only
  // the first `limit` need sorting.
  auto before = [](const Hit& a, const Hit& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.in_latest != b.in_latest) return a.in_latest;
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.entry < b.entry;
  };
  auto keep_first = [&](std::vector<Hit>& hits) {
    size_t keep = std::min(limit, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + keep, hits.end(), before);
    hits.resize(keep);
  };

  // Every hit has a token in its name, so scans of the name blocks for each token find all
  // candidates; only they are looked at closely. A name met again for a later token is skipped.
  // Gives how many hits the blocks hold and keeps the first `limit` of them in `best`.
  const TextList& names = index.name_forms();
  auto scan = [&](size_t from, size_t to, std::vector<Hit>& best) -> uint64_t {
    std::vector<Hit> hits;
    for (size_t t = 0; t < tokens.size(); ++t) {
      if (from == to) continue;
      for (size_t b = names.block_of(from); b < names.blocks().size() && names.first_in(b) < to;
           ++b) {
        size_t e = std::max(names.first_in(b), from);
        size_t end = std::min(names.first_in(b + 1), to);
        if (e == end) continue;
        // The names from..to that lie in this block, back to back.
        const size_t start = names.offset(e);
        const size_t stop =
            end < names.first_in(b + 1) ? names.offset(end) : names.blocks()[b].used;
        std::string_view text(names.blocks()[b].data.get() + start, stop - start);
        for_each_occurrence(text, tokens[t], [&](size_t at) -> size_t {
          const size_t off = start + at;
          while (e + 1 < end && names.offset(e + 1) <= off) ++e;
          std::string_view name = names.in_block(b, e);
          // A match that runs on into the next name is none.
          if (contains(name, tokens[t])) {
            bool met = false;
            for (size_t u = 0; u < t && !met; ++u) met = contains(name, tokens[u]);
            if (!met) {
              if (auto rank = rank_of(e, name)) {
                hits.push_back(
                    {index.first_modified(e), static_cast<uint32_t>(e), *rank, index.in_latest(e)});
              }
            }
          }
          return names.offset(e) + name.size() - start;
        });
      }
    }
    uint64_t total = hits.size();
    keep_first(hits);
    best = std::move(hits);
    return total;
  };

  // A large index is scanned in parts on a few threads, so a short query that matches most
  // names still answers within a keystroke; the parts' first hits, merged, are a single scan's.
  const size_t n = index.size();
  size_t parts = std::min({kMostSearchThreads,
                           static_cast<size_t>(std::max(2u, std::thread::hardware_concurrency())),
                           n / std::max<size_t>(entries_per_thread, 1)});
  parts = std::max<size_t>(parts, 1);
  std::vector<std::vector<Hit>> bests(parts);
  std::vector<std::future<uint64_t>> others;
  for (size_t p = 1; p < parts; ++p) {
    others.push_back(std::async(std::launch::async, scan, n * p / parts, n * (p + 1) / parts,
                                std::ref(bests[p])));
  }
  result.total = scan(0, n / parts, bests[0]);
  for (auto& other : others) result.total += other.get();
  std::vector<Hit> hits = std::move(bests[0]);
  for (size_t p = 1; p < parts; ++p) hits.insert(hits.end(), bests[p].begin(), bests[p].end());
  keep_first(hits);
  for (const Hit& hit : hits) result.entries.push_back(hit.entry);
  return result;
}

FileHit file_hit(const SearchIndex& index, size_t entry) {
  FileHit hit;
  hit.path = index.rel(entry);
  hit.in_latest = index.in_latest(entry);
  size_t slash = hit.path.find_last_of('\\');
  hit.name = slash == std::string::npos ? hit.path : hit.path.substr(slash + 1);
  std::string folder = slash == std::string::npos ? "" : hit.path.substr(0, slash);
  std::string folder_lower = to_lower(folder);

  const Source* source = nullptr;
  std::string source_rel_lower;
  for (const Source& s : index.sources()) {
    std::string rel_lower = to_lower(s.rel);
    bool matches = rel_lower.empty() || folder_lower == rel_lower ||
                   (folder_lower.starts_with(rel_lower) && folder_lower.size() > rel_lower.size() &&
                    folder_lower[rel_lower.size()] == '\\');
    if (matches && (!source || s.rel.size() >= source->rel.size())) source = &s;
  }
  if (source && source->rel.empty()) {
    std::string_view first = std::string_view(folder).substr(0, folder.find('\\'));
    if (equals_ascii_ci(first, "Phones")) source = nullptr;
  }
  if (source) {
    std::string_view below =
        std::string_view(folder).substr(std::min(source->rel.size(), folder.size()));
    while (!below.empty() && below.front() == '\\') below.remove_prefix(1);
    hit.folder = below.empty() ? source->path : join_path(source->path, below);
  } else {
    hit.folder = folder.empty() ? index.folder() : join_path(index.folder(), folder);
  }
  // Shown to the user only; `path` and the versions' paths go back in commands.
  hit.folder = platform::path_as_shown(hit.folder);

  for (size_t k = 0; k < index.version_count(entry); ++k) {
    IndexVersion v = index.version(entry, k);
    hit.versions.push_back({std::move(v.path), v.when, v.size, v.modified, v.when == 0});
  }
  return hit;
}

void write_file_hits(nlohmann::ordered_json& object, std::string_view key,
                     const std::vector<FileHit>& hits) {
  auto list = nlohmann::ordered_json::array();
  for (const FileHit& hit : hits) {
    auto versions = nlohmann::ordered_json::array();
    for (const HitVersion& v : hit.versions) {
      versions.push_back({{"path", v.path},
                          {"when", v.when},
                          {"size", v.size},
                          {"modified", v.modified},
                          {"current", v.current}});
    }
    list.push_back({{"name", hit.name},
                    {"path", hit.path},
                    {"folder", hit.folder},
                    {"in_latest", hit.in_latest},
                    {"versions", std::move(versions)}});
  }
  object[std::string(key)] = std::move(list);
}

Result<nlohmann::ordered_json> find_files(std::string_view query) {
  auto index = search_index_at_hand();
  if (!index) return fail(index.error());
  SearchResult found;
  std::vector<FileHit> hits;
  if (*index) {
    found = search_files(**index, query, kMaxFileHits);
    for (size_t e : found.entries) hits.push_back(file_hit(**index, e));
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  write_file_hits(reply, "files", hits);
  reply["total"] = found.total;
  reply["complete"] = *index != nullptr;
  return reply;
}

}  // namespace hv
