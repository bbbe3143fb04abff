// What only the browser tests use, when HOLVANTA_TEST_COMMANDS=1 is set; a normal run never has
// any of it.
#pragma once

#include "lib/dispatcher.h"
#include "util/result.h"

namespace hv {

// test_wait {"ms": N}: an async command that waits N ms (at most a minute) and answers N.
// test_set_update_status {"status": UpdateStatus}: a sync command that replaces the process-wide
// update status, so the page can be shown every update state; answers null.
void add_test_commands(CommandTable& table);

// With HOLVANTA_TEST_CLOCK set to Unix milliseconds, the program's clock starts at that instant
// and runs on at the real pace, so the tests see the same dates and times of day on every run.
// Call before any thread reads the clock. Fails on a value that is not a whole number.
Result<void> install_test_clock();

}  // namespace hv
