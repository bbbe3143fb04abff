// Facts about this PC as the Home screen's header shows them. On a described Windows machine
// they come from its registry and environment; on the Linux host from the system's own files.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.h"
#include "util/shown_paths.h"
#include "util/system_texts.h"

namespace hv {

// Field order is the key order of the overview's "pc" object.
struct PcFacts {
  std::string windows;  // the system's name, " 64-bit" after it
  std::string cpu;      // the processor's name, runs of white space made one space
  std::string ram;      // "{:.1} GB RAM" in units of 2^30 bytes; "" when unknown
  std::string name;     // computer_name()
  std::string home;     // the Profile folder; "" when unknown
  std::string user;     // USERNAME; "" when unset
  // Whose words the page speaks: Windows', or a Linux desktop's on this Linux PC.
  SystemKind system = SystemKind::kWindows;
  // Each root's shown form, for the page to show paths as the back end's texts do; empty where
  // paths show as Windows writes them.
  std::vector<ShownRoot> paths;
  bool operator==(const PcFacts&) const = default;
};

template <>
struct JsonFields<PcFacts> {
  static constexpr std::string_view kName = "struct PcFacts";
  static constexpr auto kFields = std::make_tuple(
      field("windows", &PcFacts::windows), field("cpu", &PcFacts::cpu), field("ram", &PcFacts::ram),
      field("name", &PcFacts::name), field("home", &PcFacts::home), field("user", &PcFacts::user),
      field("system", &PcFacts::system), field("paths", &PcFacts::paths));
};

// COMPUTERNAME, or "PC" when it is not set.
std::string computer_name();

// The facts of the installed machine. A machine that is or stands for this Linux PC names the
// system and the processor from this PC's own files. Every fact that cannot be read takes its
// fallback ("Windows" as the system's name on Windows, "Linux" on Linux); never fails.
PcFacts pc_facts();

// The system's name in /etc/os-release text: PRETTY_NAME, else NAME and VERSION; "" when none.
std::string os_release_name(std::string_view text);

// The processor's name in /proc/cpuinfo text (its first "model name", "Processor" or "Hardware"
// line), white space collapsed; "" when none.
std::string cpuinfo_model(std::string_view text);

}  // namespace hv
