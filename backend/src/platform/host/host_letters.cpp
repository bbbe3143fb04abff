/*
 * Gives each present volume a letter from D to Z and keeps the pairs of identity and letter in a
 * JSON file between runs. The caller loads the memory once, passes it with the present volumes to
 * the assignment, and saves what comes back when it differs. The assignment works on a copy and
 * touches no disk. Loading and assigning both keep one rule that the searches rely on: no two
 * identities in the memory hold the same letter.
 */
#include "platform/host/host_letters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "util/strict_json.h"

namespace hv::platform {
namespace {

constexpr char kFirstLetter = 'D';
constexpr char kLastLetter = 'Z';

bool held(const LetterMemory& memory, char letter) {
  return std::any_of(memory.begin(), memory.end(),
                     [&](const auto& e) { return e.second == letter; });
}

// The first letter that no remembered volume holds and no present volume was given.
char free_letter(const LetterMemory& memory, const std::set<char>& given) {
  // Both tests are needed: letters given to copies and to volumes of unknown identity are in
  // `given` but not in the memory.
  for (char l = kFirstLetter; l <= kLastLetter; ++l) {
    if (!given.contains(l) && !held(memory, l)) return l;
  }
  return 0;
}

// Every letter is held: the first one whose volume is not plugged in, and is not kept, is
// taken back.
char reclaimed_letter(LetterMemory& memory, const std::set<char>& given,
                      const std::set<std::string>& present,
                      const std::optional<std::string>& kept) {
  for (char l = kFirstLetter; l <= kLastLetter; ++l) {
    if (given.contains(l)) continue;
    // With no `kept` volume the last comparison is true for every identity, so none is spared.
    auto it = std::find_if(memory.begin(), memory.end(), [&](const auto& e) {
      return e.second == l && !present.contains(e.first) && e.first != kept;
    });
    if (it != memory.end()) {
      // The old holder goes before the letter is handed on, or two identities would hold it.
      memory.erase(it);
      return l;
    }
  }
  return 0;
}

bool write_all(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool make_folders(const std::string& dir) {
  // For "/a/b" this makes "/a", then "/a/b"; the search starts at 1 to pass the leading slash.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    if (::mkdir(dir.substr(0, end).c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) return true;
  }
}

}  // namespace

LetterChoice assign_letters(const LetterMemory& remembered, const std::vector<std::string>& present,
                            const std::optional<std::string>& kept) {
  LetterChoice out{std::vector<char>(present.size(), 0), remembered};
  std::set<char> given;
  std::set<std::string> seen;
  // Whether a present volume remembers its letter: not a copy of one before it, nor a volume
  // whose identity is not known.
  std::vector<bool> own(present.size(), false);
  // This pass ends before any new letter is given, because taking a letter back needs `seen` to
  // hold every present identity; otherwise a new volume could take the letter of one listed after
  // it.
  for (size_t i = 0; i < present.size(); ++i) {
    own[i] = !present[i].empty() && seen.insert(present[i]).second;
    auto it = out.memory.find(present[i]);
    if (own[i] && it != out.memory.end()) given.insert(out.letters[i] = it->second);
  }
  for (size_t i = 0; i < present.size(); ++i) {
    if (out.letters[i]) continue;
    // With A remembered at D and A, "" and N present, A keeps D, "" gets F if E is held by an
    // unplugged volume, and N gets G; only N's letter is added to the memory.
    char l = free_letter(out.memory, given);
    if (!l && !present[i].empty()) l = reclaimed_letter(out.memory, given, seen, kept);
    if (!l) continue;
    given.insert(out.letters[i] = l);
    if (own[i]) out.memory[present[i]] = l;
  }
  return out;
}

LetterMemory load_letters(const std::string& host_file) {
  std::ifstream in(host_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  LetterMemory memory;
  auto json = parse_strict(text.str());
  if (!json || !json->is_object() || !json->contains("volumes")) return memory;
  const auto& volumes = (*json)["volumes"];
  if (!volumes.is_array()) return memory;
  for (const auto& v : volumes) {
    if (!v.is_object() || !v.contains("volume") || !v.contains("letter")) continue;
    const auto& id = v["volume"];
    const auto& letter = v["letter"];
    if (!id.is_string() || !letter.is_string() || id.get<std::string>().empty()) continue;
    std::string l = letter.get<std::string>();
    if (l.size() != 1 || l[0] < kFirstLetter || l[0] > kLastLetter || held(memory, l[0])) continue;
    // An identity listed twice keeps its first letter, as emplace leaves an existing entry alone.
    memory.emplace(id.get<std::string>(), l[0]);
  }
  return memory;
}

bool save_letters(const std::string& host_file, const LetterMemory& memory) {
  nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
  for (const auto& [id, letter] : memory) {
    volumes.push_back({{"volume", id}, {"letter", std::string(1, letter)}});
  }
  std::string data = dump_pretty({{"volumes", volumes}}) + "\n";
  std::string dir = host_file.substr(0, host_file.find_last_of('/'));
  if (dir.empty() || !make_folders(dir)) return false;
  std::string temp = host_file + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Flushed before the rename, so a crash cannot leave the final name on a file whose data never
  // reached the disk.
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), host_file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk only with its folder.
  if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace hv::platform
