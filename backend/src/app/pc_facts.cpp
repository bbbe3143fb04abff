/*
 * Gathers the header's facts about the computer, one source per fact, with a fallback where a
 * source gives nothing. The desktop's system kind picks the path: on Linux the name and processor
 * are parsed out of host files, otherwise they come from registry strings. Memory is asked of the
 * host kernel on both paths. The parsers take plain text and keep no state, so they can run on
 * sample text without the files.
 */
#include "app/pc_facts.h"

#include <sys/sysinfo.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "places/text_parts.h"
#include "platform/desktop.h"
#include "platform/volumes.h"
#include "util/unicode.h"

namespace hv {
namespace {

constexpr std::string_view kCurrentVersionKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kProcessorKey =
    "HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
// Registry strings are read into a buffer of this many UTF-16 units, the NUL included.
constexpr size_t kRegistryBufferUnits = 512;
// Compared with the build number the registry gives: 22000 and above is named Windows 11, 21999
// and below keeps the name as stored.
constexpr uint32_t kWindows11Build = 22000;

// Runs of Unicode white space become one space; both ends are trimmed.
std::string collapse_white(std::string_view text) {
  std::string out;
  for (const std::string& word : split_white(utf8_lossy(text))) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// None for a missing value, for a value of another kind and for text too long for the buffer, so
// callers need just one fallback.
std::optional<std::string> registry_string(std::string_view key, std::string_view name) {
  std::optional<platform::RegValue> value = platform::desktop().read_registry(key, name);
  if (!value || value->kind != platform::RegValue::Kind::kString) return std::nullopt;
  // Text of 511 units still fits beside its NUL; 512 or more is refused whole, not cut. The length
  // is taken before the cut at the first NUL, so whatever follows that NUL counts too.
  if (utf16_length(value->text) >= kRegistryBufferUnits) return std::nullopt;
  std::string_view text = value->text;
  text = text.substr(0, text.find('\0'));
  return trim_white(utf8_lossy(text));
}

// An unsigned 32-bit decimal number, a leading plus sign allowed.
std::optional<uint32_t> parse_build(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit: n is at most UINT32_MAX before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// With "Windows 10 Pro" and build "22631" the result is "Windows 11 Pro 64-bit". A missing or
// unreadable build number leaves the product name as it stands.
std::string windows_name() {
  std::string name = registry_string(kCurrentVersionKey, "ProductName").value_or("Windows");
  std::optional<std::string> build_text = registry_string(kCurrentVersionKey, "CurrentBuildNumber");
  std::optional<uint32_t> build = build_text ? parse_build(*build_text) : std::nullopt;
  // Windows 11 still names itself Windows 10 in this value.
  if (build && *build >= kWindows11Build) name = replace_all(name, "Windows 10", "Windows 11");
  return name + " 64-bit";
}

std::string ram_text() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return "";
  // The kernel counts memory in blocks of mem_unit bytes. Multiplying as doubles keeps the product
  // from wrapping; 16,777,216,000 bytes give 15.625, shown as "15.6 GB RAM".
  double bytes = static_cast<double>(info.totalram) * static_cast<double>(info.mem_unit);
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f GB RAM", bytes / 1073741824.0);
  return text;
}

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0. A file that cannot be opened gives empty text.
std::string host_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An os-release value: quotes removed and backslash escapes resolved.
std::string shell_value(std::string_view raw) {
  // For text that is all blanks the search gives npos, and npos + 1 wraps to 0, which leaves an
  // empty value.
  raw = std::string_view(raw).substr(0, raw.find_last_not_of(" \t\r") + 1);
  if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front()) {
    return std::string(raw);
  }
  char quote = raw.front();
  raw = raw.substr(1, raw.size() - 2);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A backslash escapes just within double quotes; single-quoted text is kept as it is. A
    // backslash at the very end has nothing to escape and stays.
    if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

}  // namespace

std::string computer_name() {
  std::optional<std::string> name = platform::desktop().env("COMPUTERNAME");
  return name && is_valid_utf8(*name) ? *name : "PC";
}

// When a key is repeated its last line counts. An empty PRETTY_NAME is treated like a missing one,
// and collapsing the white space removes the stray blank when NAME or VERSION is missing.
std::string os_release_name(std::string_view text) {
  std::string pretty, name, version;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, eq);
    std::string value = shell_value(std::string_view(line).substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
  }
  if (!pretty.empty()) return collapse_white(pretty);
  return collapse_white(name + " " + version);
}

// The order of kKeys decides, not the order of the lines: a "model name" further down beats an
// earlier "Hardware". Keys match by case, so the "processor : 0" lines that number the cores are
// not taken for a name.
std::string cpuinfo_model(std::string_view text) {
  std::optional<std::string> found[3];
  constexpr std::string_view kKeys[3] = {"model name", "Processor", "Hardware"};
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim_white(std::string_view(line).substr(0, colon));
    for (size_t k = 0; k < 3; ++k) {
      if (key == kKeys[k] && !found[k]) found[k] = line.substr(colon + 1);
    }
  }
  for (const auto& value : found) {
    if (value) return collapse_white(*value);
  }
  return "";
}

PcFacts pc_facts() {
  platform::Desktop& machine = platform::desktop();
  PcFacts facts;
  facts.system = machine.system();
  if (facts.system == SystemKind::kLinux) {
    std::string name = os_release_name(host_file("/etc/os-release"));
    facts.windows = (name.empty() ? "Linux" : name) + " 64-bit";
    facts.cpu = cpuinfo_model(host_file("/proc/cpuinfo"));
  } else {
    facts.windows = windows_name();
    facts.cpu = collapse_white(registry_string(kProcessorKey, "ProcessorNameString").value_or(""));
  }
  facts.ram = ram_text();
  facts.name = computer_name();
  facts.home = utf8_lossy(machine.known_folder(platform::KnownFolder::kProfile).value_or(""));
  std::optional<std::string> user = machine.env("USERNAME");
  // A name that is not UTF-8 is dropped whole, while the home folder above keeps its readable
  // part.
  facts.user = user && is_valid_utf8(*user) ? *user : "";
  facts.paths = platform::volumes().shown_roots();
  return facts;
}

}  // namespace hv
