// Contents and trees of host folders for the tests that copy many files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace hv::testing {

// `n` bytes that differ with `seed`, so a file copied from the wrong place shows.
inline std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// Every file under a host folder by its path below it, with its content; with `folders`, each
// folder too, as its path and "/" with no content.
inline std::map<std::string, std::string> tree_of(const std::string& host, bool folders) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(host)) {
    std::string rel = std::filesystem::relative(e.path(), host).string();
    if (e.is_directory()) {
      if (folders) tree[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

}  // namespace hv::testing
