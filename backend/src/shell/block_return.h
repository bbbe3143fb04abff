// How the process's allocator gives large blocks back to the system.
#pragma once

namespace hv {

// From now on every block of 128 kB or more is mapped from the system on its own and given back
// to it when freed, and each arena gives back the free memory at its top past 128 kB.
// Process-wide; call once, at start. Never fails.
//
// Left to itself the allocator raises both sizes once so large a block is freed, and every later
// MB buffer (each copy worker's, the search index's pieces) then stays, freed, in the arena of
// the thread that made it. Threads left behind on a hung drive keep their arenas busy, so each
// hang's new threads take new arenas (up to eight per core), each keeping its MBs: the memory
// resident grew by MBs with each hang until every arena was taken.
void give_large_blocks_back();

}  // namespace hv
