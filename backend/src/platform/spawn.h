// Runs a host program without a shell (arguments passed as they are) and waits for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hv::platform {

struct ProgramResult {
  int exit_code = -1;
  std::string output;  // standard output, when asked for
  std::string errors;  // standard error, when asked for
};

// Nothing when the program cannot be started (not installed, for one). A program still
// running after `timeout_ms` (when positive) is killed and counts as exit code -1, with what it
// wrote until then.
std::optional<ProgramResult> run_program(const std::vector<std::string>& argv,
                                         bool capture_output = false, int timeout_ms = 0,
                                         bool capture_errors = false);

// True when `name` is an executable file on PATH.
bool program_installed(const std::string& name);

}  // namespace hv::platform
