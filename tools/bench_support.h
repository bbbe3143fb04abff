// What the benchmarks share: their work folder, timing and medians.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/described/described_machine.h"

namespace bench {

namespace fs = std::filesystem;

// Left in the work folder so that a later run may clear it; a folder without it is not ours.
inline constexpr const char* kMarker = ".bench-work";

// Starts from an empty work folder, clearing only one a benchmark made.
inline void fresh_work_folder(const fs::path& work) {
  if (fs::exists(work) && !fs::is_empty(work) && !fs::exists(work / kMarker)) {
    std::cerr << work << " is not empty and was not made by a benchmark; not clearing it\n";
    std::exit(1);
  }
  fs::remove_all(work);
  fs::create_directories(work);
  std::ofstream(work / kMarker) << "benchmark work folder\n";
}

// A whole number above 0, else the usage text and exit status 2.
inline long positive_number(const char* text, const char* usage) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n <= 0) {
    std::cerr << usage;
    std::exit(2);
  }
  return n;
}

// The described machine of `description` (JSON), its drives' host folders under `work`, as the
// machine every call of the process sees.
inline void install_described_machine(const fs::path& work, const char* description) {
  auto machine =
      hv::platform::DescribedMachine::create(nlohmann::json::parse(description), work.string());
  if (!machine) {
    std::cerr << machine.error() << "\n";
    std::exit(1);
  }
  hv::platform::install_machine(std::move(*machine));
}

inline double seconds_of(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
