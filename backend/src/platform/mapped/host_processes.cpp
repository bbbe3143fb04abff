// The processes of this host: the programs of the host machine and of a described one alike.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/mapped/mapped_machine.h"
#include "platform/mapped/process_stat.h"

namespace hv::platform {
namespace {

// A short file of the kernel's, whole; empty when it cannot be read.
std::string read_proc_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buf[512];
  while (text.size() < 4096 && in.read(buf, sizeof buf).gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  return text;
}

// The first line without the white space around it.
std::string first_line(std::string text) {
  size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::optional<uint64_t> stat_start_time(std::string_view stat_line) {
  size_t name_end = stat_line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_line.substr(name_end + 1);
  // After the name come field 3 (the state) and on; field 22 is the 20th of those.
  constexpr int kFieldsAfterName = 20;
  int field = 0;
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    size_t end = rest.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = rest.size();
    if (end == at) break;
    if (++field == kFieldsAfterName) {
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(rest.data() + at, rest.data() + end, value);
      if (ec != std::errc{} || ptr != rest.data() + end) return std::nullopt;
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

uint32_t MappedMachine::process_id() { return static_cast<uint32_t>(::getpid()); }

bool MappedMachine::process_running(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // Signal 0 only asks; a process of another user refuses it and so is there.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<uint64_t> MappedMachine::process_start(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  return stat_start_time(read_proc_text("/proc/" + std::to_string(pid) + "/stat"));
}

std::string MappedMachine::machine_id() { return first_line(read_proc_text("/etc/machine-id")); }

std::string MappedMachine::boot_id() {
  return first_line(read_proc_text("/proc/sys/kernel/random/boot_id"));
}

}  // namespace hv::platform
