/*
 * Counts the CPUs in the affinity mask, or else takes hardware_concurrency(), whose 0 for
 * "unknown" becomes 1.
 */
#include <kavora/base/UsableCpus.h>

#include <sched.h>

#include <thread>

namespace kavora::base {

std::size_t UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&cpus));
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

}  // namespace kavora::base
