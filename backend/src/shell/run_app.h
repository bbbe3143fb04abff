// The program's body, from the machine it runs on to the window.
#pragma once

namespace hv {

// Installs the machine (HOLVANTA_PC's description, else this host), makes the shared Job and
// Progress, starts the scheduler thread, builds the commands and the set-up hook, builds the
// application context on a thread with an 8 MiB stack and runs the shell. Ends the process
// when the window closes; returns an exit status only when it cannot go on, after writing
// "error while running Holvanta Backup: " and the reason to standard error.
int run_app();

}  // namespace hv
