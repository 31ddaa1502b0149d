/*
 * Asks the scheduler first, then the standard library, whose own count may be 0 when it is
 * unknown.
 */
#include "core/base/cores.h"

#include <sched.h>

#include <thread>

namespace morrowen {

long usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<long>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

}  // namespace morrowen
