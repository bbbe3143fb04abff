// Commands that only the browser tests use, added when HOLVANTA_TEST_COMMANDS=1 is set; a
// normal run never has them.
#pragma once

#include "lib/dispatcher.h"

namespace hv {

// test_wait {"ms": N}: an async command that waits N ms (at most a minute) and answers N.
void add_test_commands(CommandTable& table);

}  // namespace hv
