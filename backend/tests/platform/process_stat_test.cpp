/*
 * Checks how a process's start time is taken from its stat line, first on made-up lines and then
 * through HostMachine on live and ended processes.
 */
#include "platform/mapped/process_stat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/host_machine.h"

namespace hv::platform {
namespace {

// Fields 3 to 21, then the start time (field 22), then more.
constexpr char kMiddle[] = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";

TEST(ProcessStat, TheStartIsField22CountedFromTheNamesEnd) {
  struct Case {
    const char* what;
    std::string line;
    // No value means the line could not be read, which differs from a start of 0.
    std::optional<uint64_t> start;
  } cases[] = {
      {"a plain name", std::string("42 (bash)") + kMiddle + "987654 4096 5\n", 987654},
      {"a name with spaces and parentheses", std::string("42 (a) 1 2 (b)") + kMiddle + "77 9", 77},
      {"the line ends at the start", std::string("42 (x)") + kMiddle + "5", 5},
      {"too few fields", "42 (x) S 1 2 3", std::nullopt},
      {"no name", "", std::nullopt},
      {"not a number", std::string("42 (x)") + kMiddle + "5x 1", std::nullopt},
  };
  // In "42 (a) 1 2 (b)" the name runs to the last parenthesis; counting from the first would pick
  // a wrong field. "5x" gives nothing, not 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stat_start_time(c.line), c.start);
  }
}

TEST(ProcessStat, AProcessThatEndedHasNoStart) {
  HostMachine host;
  EXPECT_TRUE(host.process_start(static_cast<uint32_t>(::getpid())));
  pid_t child = ::fork();
  // _exit leaves at once, so the child does not run the test program's own exit work.
  if (child == 0) ::_exit(0);
  // The child is reaped before the question, as an unreaped one keeps its stat record.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(host.process_start(static_cast<uint32_t>(child)), std::nullopt);
}

}  // namespace
}  // namespace hv::platform
