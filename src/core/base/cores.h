#pragma once
// How many cores this process may run on.

namespace morrowen {

// The cores in the process's CPU affinity set (what a container or `taskset` allows), or the
// machine's count when that cannot be read; at least 1.
long usable_cores();

}  // namespace morrowen
